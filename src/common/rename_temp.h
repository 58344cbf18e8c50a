#pragma once
// The temp file of a file rewritten by rename.

#include <string>

namespace zirn {

// mkstemp for the temp file of a file rewritten by rename
// (".<name>.tmp-XXXXXX" beside it), locked while its descriptor is open so
// the opening sweep of a data folder (which removes those a kill left)
// passes it over. The descriptor, or -1 with errno set.
int make_rename_temp(std::string& pattern);

}  // namespace zirn
