#pragma once
// GET /formats, GET /licenses and GET /admin/rt-stats: read-only facts about
// the running system. The notices-file lookup is exposed for tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

inline constexpr std::string_view LICENSES_FILE_NAME = "THIRD_PARTY_LICENSES";

// Where GET /licenses looks for the notices file, in order: the working
// directory (the program is never a self-unpacking build), the parent of
// `program_dir`, the parent of that, the working directory again, and its
// "pypi" folder.
std::vector<std::filesystem::path> licenses_candidates(const std::filesystem::path& program_dir,
                                                       const std::filesystem::path& working_dir);

// Test seam: replaces the candidates of GET /licenses; nullopt restores the
// real ones. Thread-safe.
void set_licenses_candidates_for_testing(std::optional<std::vector<std::filesystem::path>> candidates);

// The notices page: `text` with "&" and "<" escaped inside a styled <pre>.
std::string licenses_page(std::string_view text);

}  // namespace zirn
