#pragma once
// The package version reported by the application and GET /stats.

#include "common/version.h"
