#include "common/secret_env.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace zirn {

namespace {

// Filled before any thread starts, read-only afterwards.
std::vector<std::pair<std::string, std::string>>& taken() {
  static std::vector<std::pair<std::string, std::string>> secrets;
  return secrets;
}

// Keeps the value and zeroes its bytes where they are: for a variable the
// process started with, that is the block /proc/<pid>/environ shows.
void take_value(std::string_view name, char* value) {
  const std::size_t size = std::strlen(value);
  bool seen = false;
  for (const auto& [known, kept] : taken()) seen = seen || known == name;
  // The first of two same-named entries is the one getenv() gave.
  if (!seen) taken().emplace_back(std::string(name), std::string(value, size));
  std::memset(value, 0, size);
}

}  // namespace

void keep_memory_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

bool is_secret_variable(std::string_view name) {
  for (std::string_view key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GROQ_API_KEY"}) {
    if (name == key) return true;
  }
  if (!name.starts_with("ZIRN_")) return false;
  for (std::string_view word : {"PASSWORD", "SECRET", "KEY", "TOKEN"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

void take_secrets_from_environment() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    const std::string_view name(*entry, static_cast<std::size_t>(equals - *entry));
    if (!is_secret_variable(name)) continue;
    take_value(name, equals + 1);
    names.emplace_back(name);
  }
  // Only now: unsetenv() moves the entries that follow a removed one.
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

std::optional<std::string> taken_secret(std::string_view name) {
  for (const auto& [known, value] : taken()) {
    if (known == name) return value;
  }
  return std::nullopt;
}

}  // namespace zirn
