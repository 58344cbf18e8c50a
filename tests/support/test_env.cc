/*
 * Gives the source and build trees from their environment variables when set and non-empty,
 * otherwise from the compiled-in ZIRN_TEST_ paths.
 */
#include "support/test_env.h"

namespace zirn::testing {
namespace {

std::filesystem::path from_env_or(const char* name, const char* fallback) {
  const char* dir = std::getenv(name);
  if (dir != nullptr && *dir != '\0') return dir;
  return fallback;
}

}  // namespace

std::filesystem::path source_dir() { return from_env_or("ZIRN_SOURCE_DIR", ZIRN_TEST_SOURCE_DIR); }

std::filesystem::path binary_dir() { return from_env_or("ZIRN_BINARY_DIR", ZIRN_TEST_BINARY_DIR); }

}  // namespace zirn::testing
