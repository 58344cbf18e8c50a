#pragma once
// The direct download of one model file (internal to onboard_llm.cc).

#include "onboard/onboard_llm.h"

namespace zirn {

// GETs location.url (redirects followed) into location.temp_path() in pieces
// of DOWNLOAD_PIECE_BYTES, reporting progress after each, then renames it onto
// location.model_path() and prints "Model saved to: <path>".
// Throws std::runtime_error with the underlying failure text (HTTP status,
// transport error, short body, write or rename failure) after removing the
// temporary file. REQUIRES: the caller holds the model folder's lock.
void download_model_file(const ModelLocation& location, const DownloadProgress& callback);

}  // namespace zirn
