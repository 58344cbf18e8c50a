#pragma once
// The package version every program reports.

#include <string_view>

namespace zirn {

inline constexpr std::string_view ZIRN_VERSION = "0.1.0";

}  // namespace zirn
