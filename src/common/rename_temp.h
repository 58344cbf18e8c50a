#pragma once
// The temp file of a file rewritten by rename.

#include <filesystem>
#include <functional>
#include <string>

namespace zirn {

// mkstemp for the temp file of a file rewritten by rename
// (".<name>.tmp-XXXXXX" beside it), locked while its descriptor is open so
// the opening sweep of a data folder (which removes those a kill left)
// passes it over. The descriptor, or -1 with errno set.
int make_rename_temp(std::string& pattern);

// Renames the temp file `temp` over `target`, then closes `fd` (its
// descriptor, from make_rename_temp): the lock is let go only once the
// temp file has its final name, so a sweep never takes one its writer still
// needs. `fd` is closed either way. False with errno set when the rename
// failed (the temp file is left for the caller to remove).
bool rename_temp_over(int fd, const std::string& temp, const std::filesystem::path& target);

// Test seam: called with the temp file's path just before its rename, the
// writer's work done. Set while no rewrite runs.
void set_before_rename_hook(std::function<void(const std::string& temp)> hook);

// Test seam: called with the path of a temp file (or a work folder, see
// WorkFolder) just made, before its lock is taken. Set while none is made.
void set_made_before_lock_hook(std::function<void(const std::string& made)> hook);
// Calls that hook, if set.
void made_before_lock(const std::string& made);

}  // namespace zirn
