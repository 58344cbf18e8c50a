#include "ingest/ocr/ink_regions.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace zirn::readers {
namespace {

constexpr double RED = 0.2125;
constexpr double GREEN = 0.7154;
constexpr double BLUE = 0.0721;
constexpr int OTSU_BINS = 256;

constexpr std::size_t MIN_AREA = 100;
constexpr double MAX_AREA_SHARE = 0.05;
constexpr int MIN_SIDE = 10;
constexpr double MIN_ASPECT = 1.5;
constexpr int MAX_SIDE = 300;
constexpr double MIN_ORIENTATION_DEGREES = 15;

// Slack around a word's box: at least this many pixels, or this share of
// the word's height when that is more.
constexpr int WORD_SLACK_PIXELS = 2;
constexpr int WORD_SLACK_DIVISOR = 8;
// Word confidences (0 to 100) of the plain pass. A sure word covers every
// region inside it. A fair one covers only its parts: Tesseract makes a
// fair "word" ("a" at 64) of a drawing's slanted line with its label, and
// that region is what the deskew pass is for.
constexpr double SURE_WORD_CONFIDENCE = 85;
constexpr double FAIR_WORD_CONFIDENCE = 50;
constexpr double SPANNING_SHARE = 0.8;

// Union-find over provisional labels; the root of a set is its smallest
// label, which is the label first met in raster order.
class LabelSets {
 public:
  int make() {
    parent_.push_back(static_cast<int>(parent_.size()));
    return parent_.back();
  }
  int find(int label) {
    while (parent_[label] != label) {
      parent_[label] = parent_[parent_[label]];
      label = parent_[label];
    }
    return label;
  }
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent_[b] = a;
  }
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<int> parent_;
};

// Sums for the region's moments.
struct Moments {
  double count = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  void add(double x, double y) {
    count += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
};

// The angle between the horizontal and the major axis of the ellipse with
// the same second central moments. Equal spreads with no covariance have no
// axis; like the usual definition, that counts as 45 degrees.
double orientation_degrees(const Moments& m) {
  const double mean_x = m.sx / m.count;
  const double mean_y = m.sy / m.count;
  const double var_x = m.sxx / m.count - mean_x * mean_x;
  const double var_y = m.syy / m.count - mean_y * mean_y;
  const double cov = m.sxy / m.count - mean_x * mean_y;
  double radians;
  if (var_x - var_y == 0) {
    radians = cov < 0 ? -std::numbers::pi / 4 : std::numbers::pi / 4;
  } else {
    radians = 0.5 * std::atan2(2 * cov, var_x - var_y);
  }
  return radians * 180.0 / std::numbers::pi;
}

}  // namespace

std::vector<double> luminance(const Image& image) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<double> grey(count);
  const std::uint8_t* px = image.pixels.data();
  if (image.channels == 1) {
    const bool scaled = std::any_of(image.pixels.begin(), image.pixels.end(), [](std::uint8_t v) { return v > 1; });
    for (std::size_t at = 0; at < count; ++at) grey[at] = scaled ? px[at] / 255.0 : px[at];
    return grey;
  }
  for (std::size_t at = 0; at < count; ++at, px += image.channels) {
    double r = px[0] / 255.0, g = px[1] / 255.0, b = px[2] / 255.0;
    if (image.channels == 4) {
      const double alpha = px[3] / 255.0;
      r = r * alpha + (1 - alpha);
      g = g * alpha + (1 - alpha);
      b = b * alpha + (1 - alpha);
    }
    grey[at] = RED * r + GREEN * g + BLUE * b;
  }
  return grey;
}

std::optional<double> otsu_threshold(const std::vector<double>& grey) {
  if (grey.empty()) return std::nullopt;
  const auto [low_it, high_it] = std::minmax_element(grey.begin(), grey.end());
  const double low = *low_it;
  const double high = *high_it;
  if (!(high > low)) return std::nullopt;
  const double width = (high - low) / OTSU_BINS;
  std::vector<double> counts(OTSU_BINS, 0);
  for (const double value : grey) {
    const auto bin = static_cast<int>((value - low) / (high - low) * OTSU_BINS);
    counts[std::min(bin, OTSU_BINS - 1)] += 1;
  }
  std::vector<double> centres(OTSU_BINS);
  for (int bin = 0; bin < OTSU_BINS; ++bin) centres[bin] = low + (bin + 0.5) * width;
  // Class weights and means below and above each split, as cumulative sums.
  std::vector<double> weight_low(OTSU_BINS), mass_low(OTSU_BINS);
  double weight = 0, mass = 0;
  for (int bin = 0; bin < OTSU_BINS; ++bin) {
    weight += counts[bin];
    mass += counts[bin] * centres[bin];
    weight_low[bin] = weight;
    mass_low[bin] = mass;
  }
  const double total_weight = weight, total_mass = mass;
  int best = 0;
  double best_variance = -1;
  for (int split = 0; split + 1 < OTSU_BINS; ++split) {
    const double w1 = weight_low[split];
    const double w2 = total_weight - w1;
    if (w1 == 0 || w2 == 0) {
      if (best_variance < 0) best_variance = 0;  // a split with an empty side separates nothing
      continue;
    }
    const double mean1 = mass_low[split] / w1;
    const double mean2 = (total_mass - mass_low[split]) / w2;
    const double variance = w1 * w2 * (mean1 - mean2) * (mean1 - mean2);
    if (variance > best_variance) {
      best_variance = variance;
      best = split;
    }
  }
  return centres[best];
}

std::vector<InkRegion> ink_regions(const std::vector<bool>& ink, int width, int height) {
  std::vector<int> labels(static_cast<std::size_t>(width) * height, -1);
  LabelSets sets;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * width + x;
      if (!ink[at]) continue;
      int label = -1;
      // Neighbours already scanned: left, and the three above.
      const int neighbours[4][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
      for (const auto& [dx, dy] : neighbours) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= width) continue;
        const int other = labels[static_cast<std::size_t>(ny) * width + nx];
        if (other < 0) continue;
        if (label < 0) {
          label = other;
        } else {
          sets.join(label, other);
        }
      }
      labels[at] = label >= 0 ? label : sets.make();
    }
  }
  // Final numbers in order of each set's smallest (first met) label.
  std::vector<int> number(sets.size(), -1);
  int regions = 0;
  for (std::size_t label = 0; label < sets.size(); ++label) {
    if (sets.find(static_cast<int>(label)) == static_cast<int>(label)) number[label] = regions++;
  }
  std::vector<InkRegion> out(static_cast<std::size_t>(regions));
  std::vector<Moments> moments(static_cast<std::size_t>(regions));
  for (InkRegion& region : out) {
    region.top = height;
    region.left = width;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int label = labels[static_cast<std::size_t>(y) * width + x];
      if (label < 0) continue;
      const auto id = static_cast<std::size_t>(number[sets.find(label)]);
      InkRegion& region = out[id];
      region.area += 1;
      region.top = std::min(region.top, y);
      region.left = std::min(region.left, x);
      region.bottom = std::max(region.bottom, y + 1);
      region.right = std::max(region.right, x + 1);
      moments[id].add(x, y);
    }
  }
  for (std::size_t id = 0; id < out.size(); ++id) out[id].orientation = orientation_degrees(moments[id]);
  return out;
}

bool region_worth_reading(const InkRegion& region, std::size_t image_area) {
  if (region.area < MIN_AREA || static_cast<double>(region.area) > MAX_AREA_SHARE * static_cast<double>(image_area)) {
    return false;
  }
  const int h = region.bottom - region.top;
  const int w = region.right - region.left;
  if (h < MIN_SIDE || w < MIN_SIDE) return false;
  const int longest = std::max(h, w);
  const double aspect = static_cast<double>(longest) / std::max(std::min(h, w), 1);
  if (aspect < MIN_ASPECT || longest > MAX_SIDE) return false;
  return std::fabs(region.orientation) >= MIN_ORIENTATION_DEGREES;
}

bool already_read(const InkRegion& region, const std::vector<PlacedWord>& words) {
  return std::any_of(words.begin(), words.end(), [&](const PlacedWord& word) {
    if (word.conf < FAIR_WORD_CONFIDENCE) return false;
    const PixelBox& box = word.box;
    const int word_width = box.right - box.left;
    const int word_height = box.bottom - box.top;
    const int slack = std::max(WORD_SLACK_PIXELS, word_height / WORD_SLACK_DIVISOR);
    const bool inside = region.left >= box.left - slack && region.top >= box.top - slack &&
                        region.right <= box.right + slack && region.bottom <= box.bottom + slack;
    if (!inside) return false;
    if (word.conf >= SURE_WORD_CONFIDENCE) return true;
    const bool spans = region.right - region.left >= SPANNING_SHARE * word_width &&
                       region.bottom - region.top >= SPANNING_SHARE * word_height;
    return !spans;
  });
}

}  // namespace zirn::readers
