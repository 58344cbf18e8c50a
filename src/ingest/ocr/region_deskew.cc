// The region deskew pass: small angled ink regions (labels along the
// features of a drawing) read with a sweep of turns.

#include <array>

#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ink_regions.h"
#include "ingest/ocr/ocr.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

// Pixels of padding added on each side of a region's box before cutting it out.
constexpr int REGION_MARGIN = 6;
// Degrees tried around the best coarse angle, without wrapping: a best angle of 0 tries -15
// through 15.
constexpr std::array<int, 7> FINE_OFFSETS = {-15, -10, -5, 0, 5, 10, 15};

// Angle 0 reads the patch as given and skips rotating it.
ScoredText read_turned(const Image& patch, int angle) {
  if (angle == 0) return _ocr_with_conf(patch, true);
  return _ocr_with_conf(rotate_expand(patch, angle).image, true);
}

// Binarises by the Otsu threshold, cuts out each kept region that is not already read, sweeps it,
// and joins the readings one per line.
RegionReading read_regions(const ImageInput& img_or_path, const std::vector<PlacedWord>& words_read) {
  // Holds the decoded image so that the reference below stays valid.
  const Image opened = img_or_path.is_path() ? open_image(img_or_path.path()) : Image();
  const Image& image = img_or_path.is_path() ? opened : img_or_path.image();
  const std::vector<double> grey = luminance(image);
  const std::optional<double> threshold = otsu_threshold(grey);
  // A single grey level gives no threshold, so there is no ink and the result is empty.
  if (!threshold) return {};
  std::vector<bool> ink(grey.size());
  for (std::size_t at = 0; at < grey.size(); ++at) ink[at] = grey[at] < *threshold;
  const std::size_t image_area = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::string> lines;
  std::string engine;
  for (const InkRegion& region : ink_regions(ink, image.width, image.height)) {
    if (!region_worth_reading(region, image_area) || already_read(region, words_read)) continue;
    const Image cut = crop(image, region.top - REGION_MARGIN, region.left - REGION_MARGIN,
                           region.bottom + REGION_MARGIN, region.right + REGION_MARGIN);
    const SweepResult best = _rotation_ocr_patch(cut);
    const std::string_view text = strip(best.text);
    // Readings under two characters after trimming are dropped.
    if (code_point_count(text) < 2) continue;
    // The engine reported is the one that read the first kept line.
    if (lines.empty()) engine = best.engine;
    lines.push_back(best.confidence < CONF_RETRY ? with_confidence_mark(text, best.confidence) : std::string(text));
  }
  return {join(lines, "\n"), std::move(engine)};
}

}  // namespace

// The unturned reading is tried first, then each coarse angle. Only a strictly higher confidence
// replaces the best, so ties keep the earlier reading.
SweepResult _rotation_ocr_patch(const Image& patch_img) {
  const ScoredText unturned = _ocr_with_conf(patch_img, true);
  SweepResult best{unturned.text, unturned.confidence, 0, unturned.engine};
  if (best.confidence >= CONF_ACCEPT) return best;
  for (const int angle : ISO_ANGLES) {
    if (angle == 0) continue;
    ScoredText read = read_turned(patch_img, angle);
    if (read.confidence >= CONF_ACCEPT) return {std::move(read.text), read.confidence, angle, std::move(read.engine)};
    if (read.confidence > best.confidence) best = {std::move(read.text), read.confidence, angle, std::move(read.engine)};
  }
  // A best reading at or above CONF_RETRY skips the fine sweep.
  if (!(best.confidence < CONF_RETRY)) return best;
  for (const int offset : FINE_OFFSETS) {
    // The centre moves with each improvement. From 30, offset -15 gives 15; if that improves,
    // offset -10 gives 5.
    const int candidate = best.angle_degrees + offset;
    // Only offset 0 lands on the current best angle, which has already been read.
    if (candidate == best.angle_degrees) continue;
    ScoredText read = read_turned(patch_img, candidate);
    if (!(read.confidence > best.confidence)) continue;
    best = {std::move(read.text), read.confidence, candidate, std::move(read.engine)};
    if (best.confidence >= CONF_ACCEPT) break;
  }
  return best;
}

RegionReading read_angled_regions(const ImageInput& img_or_path, const std::vector<PlacedWord>& words_read) {
  try {
    return read_regions(img_or_path, words_read);
  } catch (...) {
    return {};
  }
}

std::string _rotation_ocr_regions(const ImageInput& img_or_path, const std::vector<PlacedWord>& words_read) {
  return read_angled_regions(img_or_path, words_read).text;
}

}  // namespace zirn::readers
