#pragma once
// All request and response records of the HTTP API.

#include "models/requests.h"    // IWYU pragma: export
#include "models/responses.h"   // IWYU pragma: export
#include "models/validation.h"  // IWYU pragma: export
