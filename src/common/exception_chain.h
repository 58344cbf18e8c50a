#pragma once
// What a caught exception can tell about where it came from, for console
// reports. A C++ exception carries no call stack; its dynamic type and the
// causes wrapped in it with std::throw_with_nested are what is left.

#include <exception>
#include <string>
#include <vector>

namespace zirn {

// One line per level, outermost first: "<type>: <what>", the type's name
// demangled (e.g. "std::runtime_error: boom"); the levels below are the
// causes nested in it. Never throws but for std::bad_alloc.
std::vector<std::string> exception_chain(const std::exception& error);

}  // namespace zirn
