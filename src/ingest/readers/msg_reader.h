#pragma once
// Outlook .msg messages: the sender, recipients, subject and date string
// properties and the plain-text body of an OLE2 compound file.

#include <string>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

// The message held in `bytes` (the whole file): "From", "To", "Cc",
// "Subject" and "Date" lines from the Unicode string properties of the root
// storage, then the body (Unicode, else 8-bit read as UTF-8), parts joined
// by a blank line; tag "msg". ("", "msg_empty") when none of them has text;
// ("", "msg_error: <why>") when the bytes are no readable compound file.
// A damaged single property stream only loses that part. Never throws.
ReadResult read_msg_bytes(std::string bytes);

}  // namespace zirn::readers
