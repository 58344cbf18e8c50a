#include "common/exception_chain.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zirn {
namespace {

std::string demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void add_level(const std::exception& error, std::vector<std::string>& lines) {
  lines.push_back(demangled(typeid(error).name()) + ": " + error.what());
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested == nullptr || !nested->nested_ptr()) return;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    add_level(cause, lines);
  } catch (...) {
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
