/*
 * Hands out file indices from two queues, heavy and light, each with its largest file at the back.
 * take() pops a heavy file only while none is being read, otherwise a light one. done() on a heavy
 * file clears that flag, which lets the next heavy file out. One mutex guards both queues and the
 * flag.
 */
#include "ingest/read_schedule.h"

#include <algorithm>
#include <numeric>

#include "common/text.h"

namespace zirn {
namespace {

// Indices of `sizes` where `pick` holds, smallest first (taken from the back).
std::vector<std::size_t> largest_last(const std::vector<std::uint64_t>& sizes, const std::vector<bool>& heavy,
                                      bool pick) {
  std::vector<std::size_t> out;
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    if (heavy[index] == pick) out.push_back(index);
  }
  // Equal sizes keep their order: the first listed is taken first.
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  // Reversing the descending sort puts the largest at the back and also flips ties, so among
  // equals the first listed is taken first: {7,7,7} sorts to 0,1,2 and reverses to 2,1,0.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

bool is_heavy_read(std::string_view path, std::uint64_t size) {
  if (size < HEAVY_READ_BYTES || path.size() < 4) return false;
  return ascii_lower(path.substr(path.size() - 4)) == ".pdf";
}

ReadSchedule::ReadSchedule(const std::vector<std::uint64_t>& sizes, const std::vector<bool>& heavy)
    : heavy_(largest_last(sizes, heavy, true)), light_(largest_last(sizes, heavy, false)), is_heavy_(heavy) {}

std::optional<std::size_t> ReadSchedule::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!heavy_reading_ && !heavy_.empty()) {
    const std::size_t index = heavy_.back();
    heavy_.pop_back();
    heavy_reading_ = true;
    return index;
  }
  if (light_.empty()) return std::nullopt;
  const std::size_t index = light_.back();
  light_.pop_back();
  return index;
}

void ReadSchedule::done(std::size_t index) {
  // A light file changes no shared state, so it returns without locking.
  if (!is_heavy_[index]) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  heavy_reading_ = false;
}

}  // namespace zirn
