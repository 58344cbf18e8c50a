/*
 * Turns a caught exception into one report line per level of std::throw_with_nested causes. Each
 * level gives its demangled dynamic type and what(). The walk rethrows each nested cause to reach
 * it and recurses. It stops at a level with no nested pointer or at a cause that isn't a
 * std::exception.
 */
#include "common/exception_chain.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace zirn {
namespace {

std::string demangled(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so it is released with std::free.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  // If demangling fails, the raw mangled name is shown rather than nothing.
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// std::throw_with_nested throws a library type derived from the one given
// (libstdc++: std::_Nested_exception<T>); the name shown is T's.
std::string thrown_type_name(const std::exception& error) {
  std::string name = demangled(typeid(error).name());
  constexpr std::string_view WRAPPER = "std::_Nested_exception<";
  // For example, "std::_Nested_exception<std::logic_error>" becomes "std::logic_error".
  if (name.starts_with(WRAPPER) && name.ends_with('>')) {
    name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
  }
  return name;
}

void add_level(const std::exception& error, std::vector<std::string>& lines) {
  lines.push_back(thrown_type_name(error) + ": " + error.what());
  // Only exceptions thrown through std::throw_with_nested also derive from std::nested_exception.
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested == nullptr || !nested->nested_ptr()) return;
  try {
    // Rethrowing is the only way to reach the stored cause; the catch clauses below then sort it
    // by type.
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    add_level(cause, lines);
  } catch (...) {
    // A cause that isn't a std::exception has no what() or nested cause, so the chain ends here.
    lines.push_back("an exception of an unknown type");
  }
}

}  // namespace

std::vector<std::string> exception_chain(const std::exception& error) {
  std::vector<std::string> lines;
  add_level(error, lines);
  return lines;
}

}  // namespace zirn
