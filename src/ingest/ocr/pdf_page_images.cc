/*
 * Lists the images a PDF page draws and decodes them on request, and renders whole pages in grey
 * as a fallback. PdfImageCatalog opens qpdf lazily over the file plus any tail that pdf_xref_view
 * supplies. page_images walks the page's image XObjects, forms included and each object once, and
 * reads each dictionary into an ImageLayout. Decoding waits in a closure until it is called. At
 * that point DCT and JPX streams go whole to the image codec, and streams under general filters
 * are inflated up to their last row and turned into grey or RGB pixels by samples_to_image. Inline
 * images are only counted, and are listed as undecodable entries after the XObjects.
 */
#include "ingest/ocr/pdf_page_images.h"

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr_budget.h"
#include "ingest/readers/pdf_xref_bounds.h"

namespace zirn::readers {
namespace {

// none marks a colour space that is not read. An image with it is listed as not decodable.
enum class ColourKind { none, grey, rgb, cmyk, indexed };

// For an indexed space, components is 1 (the index), and base and base_components describe each
// palette entry.
struct ColourSpace {
  ColourKind kind = ColourKind::none;
  int components = 0;          // samples per pixel in the stream
  ColourKind base = ColourKind::none;  // indexed: the palette's space
  int base_components = 0;
  // Highest palette index, clamped to 0..255. A larger sample is clamped to it when read.
  int hival = 0;
  std::string lookup;          // indexed: (hival + 1) * base_components bytes
};

// What we need to know of one image XObject.
struct ImageLayout {
  int width = 0;
  int height = 0;
  bool mask = false;  // stencil: 1-bit, painted where the sample is 0 (or 1 with /Decode [1 0])
  // 1 for stencil masks whatever the dictionary says. It is 0 when absent, which layout_of
  // rejects.
  int bits = 0;
  ColourSpace colour;
  std::vector<double> decode;  // the /Decode array, empty when absent
  // encoded: the raw stream goes to the image codec. samples: the stream is inflated and read as
  // samples. unsupported covers every other filter, colour space, bit depth, and any non-positive
  // size.
  enum class Data { encoded, samples, unsupported } data = Data::unsupported;
};

// Maps each abbreviated filter name to its full name, so later checks compare full names only. Any
// other name is returned unchanged.
std::string filter_name(const std::string& name) {
  static const std::pair<const char*, const char*> ABBREVIATIONS[] = {
      {"/Fl", "/FlateDecode"},     {"/LZW", "/LZWDecode"}, {"/A85", "/ASCII85Decode"},
      {"/AHx", "/ASCIIHexDecode"}, {"/RL", "/RunLengthDecode"}, {"/DCT", "/DCTDecode"},
      {"/CCF", "/CCITTFaxDecode"}};
  for (const auto& [short_name, full] : ABBREVIATIONS) {
    if (name == short_name) return full;
  }
  return name;
}

// A single name gives one entry and an array gives one per item. A non-name item becomes "?",
// which general_filter rejects. An absent /Filter gives an empty list, meaning the samples are
// stored unfiltered.
std::vector<std::string> filters_of(QPDFObjectHandle dict) {
  std::vector<std::string> names;
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isName()) names.push_back(filter_name(filter.getName()));
  if (filter.isArray()) {
    for (QPDFObjectHandle item : filter.aitems()) names.push_back(item.isName() ? filter_name(item.getName()) : "?");
  }
  return names;
}

bool general_filter(const std::string& name) {
  return name == "/FlateDecode" || name == "/LZWDecode" || name == "/ASCII85Decode" || name == "/ASCIIHexDecode" ||
         name == "/RunLengthDecode";
}

// Components are 3 for RGB, 4 for CMYK and 1 for every other kind, grey included.
ColourSpace device_space(ColourKind kind) {
  ColourSpace space;
  space.kind = kind;
  space.components = kind == ColourKind::rgb ? 3 : kind == ColourKind::cmyk ? 4 : 1;
  return space;
}

// The palette as a string, or as a stream with its general filters undone. Any other object gives
// an empty palette, which parse_indexed pads with zeros.
std::string lookup_bytes(QPDFObjectHandle lookup) {
  if (lookup.isString()) return lookup.getStringValue();
  if (lookup.isStream()) {
    std::shared_ptr<Buffer> data = lookup.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  return "";
}

// Declared ahead because parse_space and parse_indexed call each other.
ColourSpace parse_space(QPDFObjectHandle space, bool allow_indexed);

// Expects [/Indexed base hival lookup]. The base is parsed with indexed refused, so nesting stops
// at one level. Example: hival 15 over RGB sizes the lookup to 16 * 3 = 48 bytes. A shorter
// palette is padded with zero bytes and a longer one is cut.
ColourSpace parse_indexed(QPDFObjectHandle space) {
  if (space.getArrayNItems() < 4) return {};
  ColourSpace base = parse_space(space.getArrayItem(1), false);
  QPDFObjectHandle hival = space.getArrayItem(2);
  if (base.kind == ColourKind::none || !hival.isInteger()) return {};
  ColourSpace indexed;
  indexed.kind = ColourKind::indexed;
  indexed.components = 1;
  indexed.base = base.kind;
  indexed.base_components = base.components;
  indexed.hival = std::clamp(hival.getIntValueAsInt(), 0, 255);
  indexed.lookup = lookup_bytes(space.getArrayItem(3));
  indexed.lookup.resize(static_cast<std::size_t>(indexed.hival + 1) * base.components, '\0');
  return indexed;
}

// Names map straight to a device kind. Arrays are read by their family name. ICCBased goes by the
// stream's /N, and only 1, 3 or 4 components are accepted. Any other name or family returns none.
ColourSpace parse_space(QPDFObjectHandle space, bool allow_indexed) {
  if (space.isName()) {
    const std::string name = space.getName();
    if (name == "/DeviceGray" || name == "/G" || name == "/CalGray") return device_space(ColourKind::grey);
    if (name == "/DeviceRGB" || name == "/RGB" || name == "/CalRGB") return device_space(ColourKind::rgb);
    if (name == "/DeviceCMYK" || name == "/CMYK") return device_space(ColourKind::cmyk);
    return {};
  }
  if (!space.isArray() || space.getArrayNItems() < 1 || !space.getArrayItem(0).isName()) return {};
  const std::string family = space.getArrayItem(0).getName();
  if (family == "/CalGray") return device_space(ColourKind::grey);
  if (family == "/CalRGB") return device_space(ColourKind::rgb);
  if (family == "/ICCBased" && space.getArrayNItems() >= 2 && space.getArrayItem(1).isStream()) {
    QPDFObjectHandle n = space.getArrayItem(1).getDict().getKey("/N");
    const int count = n.isInteger() ? n.getIntValueAsInt() : 0;
    if (count == 1) return device_space(ColourKind::grey);
    if (count == 3) return device_space(ColourKind::rgb);
    if (count == 4) return device_space(ColourKind::cmyk);
    return {};
  }
  if ((family == "/Indexed" || family == "/I") && allow_indexed) return parse_indexed(space);
  return {};
}

// An absent or non-integer value gives 0. The width, height and bit checks of layout_of then
// reject it.
int int_key(QPDFObjectHandle dict, const char* key) {
  QPDFObjectHandle value = dict.getKey(key);
  return value.isInteger() ? value.getIntValueAsInt() : 0;
}

// Reads the dictionary even for images it cannot decode, so width and height are always reported.
ImageLayout layout_of(QPDFObjectHandle image) {
  QPDFObjectHandle dict = image.getDict();
  ImageLayout layout;
  layout.width = int_key(dict, "/Width");
  layout.height = int_key(dict, "/Height");
  QPDFObjectHandle mask = dict.getKey("/ImageMask");
  layout.mask = mask.isBool() && mask.getBoolValue();
  layout.bits = layout.mask ? 1 : int_key(dict, "/BitsPerComponent");
  QPDFObjectHandle decode = dict.getKey("/Decode");
  if (decode.isArray()) {
    for (QPDFObjectHandle item : decode.aitems()) layout.decode.push_back(item.isNumber() ? item.getNumericValue() : 0);
  }
  // A zero or negative size leaves the data unsupported before any filter is looked at.
  if (layout.width <= 0 || layout.height <= 0) return layout;
  const std::vector<std::string> filters = filters_of(dict);
  // Only a lone DCT or JPX filter counts as encoded. Chained with another filter, it fails
  // general_filter below and the image is unsupported.
  if (filters.size() == 1 && (filters[0] == "/DCTDecode" || filters[0] == "/JPXDecode")) {
    layout.data = ImageLayout::Data::encoded;
    return layout;
  }
  // all_of is true on an empty list, so an unfiltered stream passes.
  if (!std::all_of(filters.begin(), filters.end(), general_filter)) return layout;
  const bool bits_ok = layout.bits == 1 || layout.bits == 2 || layout.bits == 4 || layout.bits == 8 || layout.bits == 16;
  // A stencil mask is read as one grey sample per pixel, and its /ColorSpace is ignored.
  layout.colour = layout.mask ? device_space(ColourKind::grey) : parse_space(dict.getKey("/ColorSpace"), true);
  if (bits_ok && layout.colour.kind != ColourKind::none) layout.data = ImageLayout::Data::samples;
  return layout;
}

// Collects a stream's data up to `limit` bytes, then refuses more: a small
// image whose stream inflates without end costs no more than its pixels.
class BoundedSink final : public Pipeline {
 public:
  // Appends into the caller's string, which must outlive the sink.
  BoundedSink(std::string& out, std::size_t limit) : Pipeline("zirn image data", nullptr), out_(out), limit_(limit) {}
  // Keeps out_ no longer than limit_. Example: with limit 100, 90 bytes held and 30 arriving, 10
  // are appended and then the throw stops qpdf.
  void write(unsigned char const* data, size_t length) override {
    const std::size_t room = limit_ - out_.size();
    out_.append(reinterpret_cast<const char*>(data), std::min(room, length));
    if (length > room) throw std::length_error("image data longer than its pixels");
  }
  // Nothing is buffered, so there is nothing to flush.
  void finish() override {}

 private:
  std::string& out_;
  std::size_t limit_;
};

// Returns at most `limit` decoded bytes. Only the sink's length_error is caught, so a damaged
// stream's other errors reach the caller.
std::string stream_data(QPDFObjectHandle image, qpdf_stream_decode_level_e level, std::size_t limit) {
  std::string out;
  BoundedSink sink(out, limit);
  try {
    image.pipeStreamData(&sink, nullptr, 0, level, true);
  } catch (const std::length_error&) {
    // Enough: the rest would be past the last row.
  }
  return out;
}

// The samples of one row of `bits`-bit samples, packed high bit first.
class SampleRow {
 public:
  SampleRow(const std::uint8_t* row, int bits) : row_(row), bits_(bits) {}
  // Example: with 2 bits per sample, sample 5 starts at bit 10, so it is in byte 1, shifted right
  // by 8 - 2 - 2 = 4 and masked with 3. 16-bit samples give only their high byte.
  unsigned raw(std::size_t index) const {
    if (bits_ == 16) return row_[index * 2];  // the high byte is enough here
    if (bits_ == 8) return row_[index];
    const std::size_t bit = index * static_cast<std::size_t>(bits_);
    const unsigned byte = row_[bit / 8];
    return (byte >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
  }
  // 255 for both 8 and 16 bits, since 16-bit samples are cut to their high byte.
  unsigned max() const { return bits_ >= 8 ? 255 : (1u << bits_) - 1; }

 private:
  const std::uint8_t* row_;
  int bits_;
};

// Clamps to 0..1, scales and rounds: 0.5 gives lround(127.5) = 128.
std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0)); }

// Component values 0..1 of one colour -> grey or RGB bytes.
void put_colour(ColourKind kind, const double* values, std::uint8_t* out) {
  if (kind == ColourKind::grey) {
    out[0] = to_byte(values[0]);
  } else if (kind == ColourKind::rgb) {
    for (int c = 0; c < 3; ++c) out[c] = to_byte(values[c]);
  } else {  // cmyk, without a colour profile
    for (int c = 0; c < 3; ++c) out[c] = to_byte((1 - values[c]) * (1 - values[3]));
  }
}

// Writes a grey image for grey spaces and RGB otherwise, with indexed images taking the palette's
// kind. Rows start on byte boundaries, as the stride rounds bits up.
Image samples_to_image(const ImageLayout& layout, const std::string& data) {
  const ColourSpace& colour = layout.colour;
  const ColourKind out_kind = colour.kind == ColourKind::indexed ? colour.base : colour.kind;
  Image image(layout.width, layout.height, out_kind == ColourKind::grey ? 1 : 3);
  // Example: width 10 at 1 bit and 1 component gives (10 + 7) / 8 = 2 bytes per row.
  const std::size_t stride = (static_cast<std::size_t>(layout.width) * colour.components * layout.bits + 7) / 8;
  if (data.size() < stride * static_cast<std::size_t>(layout.height)) throw ImageError("image data is shorter than its pixels");
  // /Decode is used only with a pair for every component. A shorter array is ignored, and so is
  // any array on an indexed image.
  const bool decode_given = layout.decode.size() >= static_cast<std::size_t>(2 * colour.components);
  double values[4];
  for (int y = 0; y < layout.height; ++y) {
    const SampleRow row(reinterpret_cast<const std::uint8_t*>(data.data()) + stride * y, layout.bits);
    std::uint8_t* out = image.row(y);
    for (int x = 0; x < layout.width; ++x) {
      std::uint8_t* pixel = out + static_cast<std::size_t>(x) * image.channels;
      const std::size_t first = static_cast<std::size_t>(x) * colour.components;
      if (layout.mask) {
        // A 0 sample is painted, and /Decode [1 0] flips that. Painted pixels become black (0) and
        // the rest white (255).
        const bool painted = (row.raw(first) == 0) != (decode_given && layout.decode[0] > layout.decode[1]);
        pixel[0] = painted ? 0 : 255;
        continue;
      }
      if (colour.kind == ColourKind::indexed) {
        // Palette bytes are read as 0..255 and scaled to 0..1 before put_colour.
        const auto index = static_cast<std::size_t>(std::min<unsigned>(row.raw(first), colour.hival));
        for (int c = 0; c < colour.base_components; ++c) {
          values[c] = static_cast<std::uint8_t>(colour.lookup[index * colour.base_components + c]) / 255.0;
        }
        put_colour(out_kind, values, pixel);
        continue;
      }
      for (int c = 0; c < colour.components; ++c) {
        // Example: a 4-bit sample of 5 is 5 / 15 = 0.333. With /Decode [1 0] it becomes 1 + 0.333
        // * (0 - 1) = 0.667, so the byte is 170.
        const double sample = static_cast<double>(row.raw(first + c)) / row.max();
        values[c] = decode_given ? layout.decode[2 * c] + sample * (layout.decode[2 * c + 1] - layout.decode[2 * c]) : sample;
      }
      put_colour(out_kind, values, pixel);
    }
  }
  return image;
}

// The pixel count is checked before any stream data is read, so an oversized image throws without
// being inflated.
Image decode_xobject(QPDFObjectHandle image, const ImageLayout& layout) {
  check_pixel_count(static_cast<std::uint64_t>(layout.width), static_cast<std::uint64_t>(layout.height));
  if (layout.data == ImageLayout::Data::encoded) {
    // The filter is not undone here. The codec reads the JPEG or JPEG 2000 bytes itself.
    std::shared_ptr<Buffer> raw = image.getRawStreamData();
    return decode_image(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
  }
  if (layout.data != ImageLayout::Data::samples) throw ImageError("image encoding not supported");
  const std::size_t stride =
      (static_cast<std::size_t>(layout.width) * layout.colour.components * static_cast<std::size_t>(layout.bits) + 7) / 8;
  // The specialized level also undoes RunLengthDecode, which general_filter admits. The limit
  // stops inflation at the last row.
  return samples_to_image(layout, stream_data(image, qpdf_dl_specialized, stride * layout.height));
}

// Counts the inline images (BI ... ID ... EI) of a content stream.
class InlineImageCounter final : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle object) override {
    if (object.isInlineImage()) ++count;
  }
  void handleEOF() override {}
  int count = 0;
};

// The inline images of `page` and of the forms it draws. A content stream
// qpdf cannot parse counts as having none: the XObjects are still read.
int inline_image_count(QPDFPageObjectHelper& page) {
  InlineImageCounter counter;
  try {
    page.parseContents(&counter);
    page.forEachFormXObject(true, [&](QPDFObjectHandle& form, QPDFObjectHandle&, std::string const&) {
      QPDFPageObjectHelper(form).parseContents(&counter);
    });
  } catch (const std::exception&) {
    // Whatever was counted before the damage stands.
  }
  return counter.count;
}

// A placeholder of size 0 x 0, not decodable, whose decode always throws.
PdfPageImage inline_image() {
  PdfPageImage image;
  image.decode = [] () -> Image { throw ImageError("inline images are read from the rendered page"); };
  return image;
}

}  // namespace

// pdf stays null until open succeeds. pages holds the page helpers of that same QPDF.
struct PdfImageCatalog::Impl {
  std::string_view bytes;
  std::string storage;  // the bytes as qpdf was given them, when not `bytes`
  std::unique_ptr<QPDF> pdf;
  std::vector<QPDFPageObjectHelper> pages;

  // qpdf over the file, started from the section poppler starts from, so
  // that its pages are the ones poppler draws.
  void open() {
    // A repeated call keeps the document already opened.
    if (pdf) return;
    auto opened = std::make_unique<QPDF>();
    opened->setSuppressWarnings(true);
    std::string_view seen = bytes;
    const PdfXrefView view = pdf_xref_view(bytes);
    // The tail makes qpdf start from the same section poppler starts from. The joined copy is kept
    // in storage so that it lives as long as pdf.
    if (!view.qpdf_tail.empty()) {
      storage.reserve(bytes.size() + view.qpdf_tail.size());
      storage.assign(bytes);
      storage += view.qpdf_tail;
      seen = storage;
    }
    // pdf is set only after parsing and page listing succeed. If either throws, pdf stays null and
    // the next call tries again.
    opened->processMemoryFile("document.pdf", seen.data(), seen.size());
    pages = QPDFPageDocumentHelper(*opened).getAllPages();
    pdf = std::move(opened);
  }
};

// Only stores the view. Parsing waits for the first page_images call.
PdfImageCatalog::PdfImageCatalog(std::string_view bytes) : impl_(std::make_unique<Impl>()) { impl_->bytes = bytes; }

PdfImageCatalog::~PdfImageCatalog() = default;

std::vector<PdfPageImage> PdfImageCatalog::page_images(int page_index) {
  impl_->open();
  // The page number in the message counts from 1.
  if (page_index < 0 || static_cast<std::size_t>(page_index) >= impl_->pages.size()) {
    throw std::runtime_error("page " + std::to_string(page_index + 1) + " not found by the image reader");
  }
  std::vector<PdfPageImage> images;
  // An XObject reached through several names or forms is listed once, keyed by object and
  // generation number.
  std::set<QPDFObjGen> seen;
  impl_->pages[static_cast<std::size_t>(page_index)].forEachXObject(
      true,
      [&](QPDFObjectHandle& object, QPDFObjectHandle&, std::string const&) {
        if (!seen.insert(object.getObjGen()).second) return;
        const ImageLayout layout = layout_of(object);
        PdfPageImage image;
        image.width = layout.width;
        image.height = layout.height;
        image.decodable = layout.data != ImageLayout::Data::unsupported;
        // The closure holds the object's handle and its layout. The handle belongs to the
        // catalog's QPDF, so decode is valid only while the catalog lives.
        image.decode = [object, layout] { return decode_xobject(object, layout); };
        images.push_back(std::move(image));
      },
      [](QPDFObjectHandle object) { return object.isImage(false); });
  const int inline_images = inline_image_count(impl_->pages[static_cast<std::size_t>(page_index)]);
  // Inline placeholders always follow the XObjects.
  for (int at = 0; at < inline_images; ++at) images.push_back(inline_image());
  return images;
}

Image render_pdf_page(const poppler::document& document, int page_index, double dpi) {
  if (!poppler::page_renderer::can_render()) throw ImageError("this poppler cannot render pages");
  const std::unique_ptr<poppler::page> page(document.create_page(page_index));
  if (!page) throw ImageError("page " + std::to_string(page_index + 1) + " cannot be rendered");
  const poppler::rectf box = page->page_rect();
  // Page area in points, each side at least 1, so the scaling below never divides by zero.
  const double points = std::max(1.0, box.width()) * std::max(1.0, box.height());
  // Example: Letter, 612 x 792 points at 300 dpi, is 484,704 * (300 / 72)^2, about 8.4 million
  // pixels, which is under MAX_RENDER_PIXELS.
  const double pixels_at_dpi = points * (dpi / 72.0) * (dpi / 72.0);
  const double cap = static_cast<double>(std::min(max_image_pixels(), MAX_RENDER_PIXELS));
  // Area grows with the square of dpi, so scaling dpi by the square root of the ratio meets the
  // cap. The factor 0.999 keeps the result under it after rounding. Example: a page twice Letter's
  // size on each side needs about 33.7 million pixels, so 300 dpi drops to about 155.
  if (pixels_at_dpi > cap) dpi *= std::sqrt(cap / pixels_at_dpi) * 0.999;
  const double longest = std::max(box.width(), box.height()) * dpi / 72.0;
  // Checked after the area cap, so very thin pages are reduced further until their longest side
  // fits.
  if (longest > MAX_RENDER_SIDE) dpi *= MAX_RENDER_SIDE / longest * 0.999;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  // Grey output, so each rendered row holds at least `width` bytes, one per pixel.
  renderer.set_image_format(poppler::image::format_gray8);
  const poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
  if (!rendered.is_valid() || rendered.width() <= 0 || rendered.height() <= 0) {
    throw ImageError("page " + std::to_string(page_index + 1) + " cannot be rendered");
  }
  Image image(rendered.width(), rendered.height(), 1);
  for (int y = 0; y < image.height; ++y) {
    // Rows are copied one at a time because bytes_per_row may be larger than the width.
    const char* row = rendered.const_data() + static_cast<std::size_t>(y) * rendered.bytes_per_row();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(row), image.width, image.row(y));
  }
  return image;
}

}  // namespace zirn::readers
