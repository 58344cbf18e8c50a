#pragma once
// Moving the wall clock that stored times are compared with, for tests of
// expiry: a test steps past a time instead of sleeping until it.

#include "common/clock.h"

namespace zirn::testing {

// While it lives, now_epoch_seconds() and utc_now_iso() run ahead of the
// system's clock by what advance() added; back to the system's at the end.
class WallClockShift {
 public:
  WallClockShift() = default;
  ~WallClockShift() { _set_wall_clock_offset(0); }
  WallClockShift(const WallClockShift&) = delete;
  WallClockShift& operator=(const WallClockShift&) = delete;

  void advance(double seconds) {
    ahead_ += seconds;
    _set_wall_clock_offset(ahead_);
  }

 private:
  double ahead_ = 0;
};

}  // namespace zirn::testing
