// Rotation retry of the lines PaddleOCR read with doubt: the whole image is
// turned so that each distinct slope of those lines comes out level, read
// again, and a better reading near a doubtful line replaces nothing but is
// added after the plain text.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <stdexcept>

#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/temp_image.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

// A detection this close (pixels, centre to centre) may stand for a box.
constexpr double MATCH_DISTANCE = 50;
// Slopes within this of level (or of upside down) are not retried.
constexpr int LEVEL_BIN = 5;
constexpr int UPSIDE_DOWN_BIN = 175;

struct DoubtfulBox {
  std::string text;
  double score = 0;
  double angle = 0;  // degrees; positive: the top edge falls to the right
  Point centre;
  bool improved = false;
};

Point centre_of(const Polygon& polygon) {
  if (polygon.empty()) throw std::runtime_error("a detection without points");
  Point sum;
  for (const Point& point : polygon) {
    sum.x += point.x;
    sum.y += point.y;
  }
  const auto count = static_cast<double>(polygon.size());
  return {sum.x / count, sum.y / count};
}

bool long_enough(const std::string& text) { return code_point_count(strip(text)) >= 2; }

// Lines i of the three lists, up to the shortest list.
std::size_t line_count(const PaddleResult& result) {
  return std::min({result.rec_texts.size(), result.rec_scores.size(), result.rec_polys.size()});
}

std::vector<DoubtfulBox> doubtful_boxes(const PaddleResult& first) {
  std::vector<DoubtfulBox> boxes;
  for (std::size_t line = 0; line < line_count(first); ++line) {
    const std::string& text = first.rec_texts[line];
    const double score = first.rec_scores[line];
    if (!(score < CONF_RETRY) || !long_enough(text)) continue;
    const Polygon& polygon = first.rec_polys[line];
    if (polygon.size() < 2) throw std::runtime_error("a line polygon of fewer than two points");
    const double angle =
        std::atan2(polygon[1].y - polygon[0].y, polygon[1].x - polygon[0].x) * 180.0 / std::numbers::pi;
    boxes.push_back({text, score, angle, centre_of(polygon), false});
  }
  return boxes;
}

// Slopes snapped to 10 degrees (half to even), ascending, without the
// level and upside-down bins.
std::vector<int> slope_bins(const std::vector<DoubtfulBox>& boxes) {
  std::set<int> bins;
  for (const DoubtfulBox& box : boxes) bins.insert(slope_bin(box.angle));
  std::vector<int> kept;
  for (const int bin : bins) {
    if (std::abs(bin) > LEVEL_BIN && std::abs(bin) < UPSIDE_DOWN_BIN) kept.push_back(bin);
  }
  return kept;
}

std::vector<PaddleResult> predict_image(PaddleEngine& engine, const Image& image) {
  const TempImageFile file(image);  // removed whether predict returns or throws
  return engine.predict(file.path());
}

// Gives each good detection of a turned copy to the first unimproved box
// near it that scored lower.
void accept_detections(const PaddleResult& result, const RotationMap& map, std::vector<DoubtfulBox>& boxes,
                       std::vector<std::string>& accepted) {
  for (std::size_t line = 0; line < line_count(result); ++line) {
    const std::string& text = result.rec_texts[line];
    const double score = result.rec_scores[line];
    if (score < CONF_RETRY || !long_enough(text)) continue;
    const Point at = map.to_source(centre_of(result.rec_polys[line]));
    for (DoubtfulBox& box : boxes) {
      if (box.improved) continue;
      const double distance = std::hypot(box.centre.x - at.x, box.centre.y - at.y);
      if (!(distance < MATCH_DISTANCE) || !(box.score < score)) continue;
      box.improved = true;
      const std::string_view trimmed = strip(text);
      accepted.push_back(score >= CONF_ACCEPT ? std::string(trimmed) : with_confidence_mark(trimmed, score));
      break;
    }
  }
}

std::string retry(const ImageInput& img_or_path) {
  Image working = img_or_path.is_path() ? open_image(img_or_path.path()) : img_or_path.image();
  if (working.channels != 3) working = to_rgb(working);
  PaddleEngine* engine = _get_paddle();
  if (!engine) return "";
  const std::vector<PaddleResult> first =
      img_or_path.is_path() ? engine->predict(img_or_path.path()) : predict_image(*engine, img_or_path.image());
  if (first.empty() || first.front().rec_texts.empty() || first.front().rec_scores.empty()) return "";
  std::vector<DoubtfulBox> boxes = doubtful_boxes(first.front());
  std::vector<std::string> accepted;
  for (const int bin : slope_bins(boxes)) {
    // Turned back by its slope, a line of this bin comes out level.
    const RotatedImage turned = rotate_expand(working, -bin);
    const std::vector<PaddleResult> results = predict_image(*engine, turned.image);
    if (results.empty() || results.front().rec_texts.empty()) continue;
    accept_detections(results.front(), turned.map, boxes, accepted);
  }
  return join(accepted, "\n");
}

}  // namespace

int slope_bin(double degrees) {
  // nearbyint rounds in the current mode: to nearest, ties to even.
  return 10 * static_cast<int>(std::nearbyint(degrees / 10.0));
}

std::string _rotation_retry_paddle(const ImageInput& img_or_path) {
  try {
    return retry(img_or_path);
  } catch (...) {
    return "";
  }
}

}  // namespace zirn::readers
