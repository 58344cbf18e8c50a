/*
 * Draws test pictures and builds test documents for the OCR and reader tests. Text, lines and
 * frames are drawn with OpenCV straight into an Image's pixels through view, on white grey
 * canvases. They are placed on larger pages with paste_darker, so ink wins over the background.
 * The PDF builders turn an Image into JPEG, Flate or inline-image data with a matching dictionary,
 * and scanned_pdf lays out pages of these as numbered objects with a cross-reference table.
 * write_docx_with_pictures adds image parts and their relationships to a DOCX zip.
 */
#include "ingest/ocr/image_fixtures.h"

#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/readers/test_ooxml_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers::testing {
namespace {

constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;

// Hershey glyphs are drawn at a scale; this picks the one whose capital
// letters are about `text_height` pixels high.
double font_scale(int text_height) {
  int baseline = 0;
  // At scale 1.0 this measures the height of "H" in pixels; Hershey glyphs grow linearly with
  // scale, so the ratio gives the wanted capital height.
  const cv::Size unit = cv::getTextSize("H", FONT, 1.0, 1, &baseline);
  return static_cast<double>(text_height) / unit.height;
}

// The stroke is about a twelfth of the text height and at least 2 pixels: 36 gives 3, and 22 gives
// 2.
int stroke(int text_height) { return std::max(2, text_height / 12); }

cv::Mat view(Image& image) {
  // The Mat borrows the pixel buffer, using row_bytes as its step, so drawing writes into image.
  // The image must not be resized or destroyed while the Mat is in use.
  return cv::Mat(image.height, image.width, CV_8UC(image.channels), image.pixels.data(), image.row_bytes());
}

Image with_channels(const Image& grey, int channels) {
  if (channels == 1) return grey;
  Image out(grey.width, grey.height, channels);
  for (std::size_t at = 0; at < grey.pixels.size(); ++at) {
    // Copies the grey value into red, green and blue; channel 3, the alpha, is set to 255.
    for (int c = 0; c < channels; ++c) out.pixels[at * channels + c] = c == 3 ? 255 : grey.pixels[at];
  }
  return out;
}

std::string deflate(const std::string& data) {
  // compressBound gives the worst-case size, and the buffer is then cut to the size compress
  // reports. The output is zlib-wrapped, which is the form PDF's FlateDecode reads.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
               data.size()) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  out.resize(size);
  return out;
}

std::string number(double value) {
  char text[32];
  // Two decimals, the form used for the numbers in the content streams below.
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

Image text_image(const std::vector<std::string>& lines, int text_height, int margin, int channels) {
  const double scale = font_scale(text_height);
  const int thickness = stroke(text_height);
  // Each line takes twice the capital height, which leaves room for descenders and a gap.
  const int line_height = text_height * 2;
  int width = 0;
  for (const std::string& line : lines) {
    int baseline = 0;
    width = std::max(width, cv::getTextSize(line, FONT, scale, thickness, &baseline).width);
  }
  Image grey(width + 2 * margin, static_cast<int>(lines.size()) * line_height + 2 * margin, 1);
  cv::Mat canvas = view(grey);
  for (std::size_t line = 0; line < lines.size(); ++line) {
    const int baseline_y = margin + static_cast<int>(line) * line_height + text_height + text_height / 2;
    cv::putText(canvas, lines[line], cv::Point(margin, baseline_y), FONT, scale, cv::Scalar(0), thickness, cv::LINE_AA);
  }
  return with_channels(grey, channels);
}

Image page_image(const std::vector<std::string>& lines, int dpi) {
  // US letter is 8.5 x 11 inches at dpi, so 300 gives 2550 x 3300 pixels.
  Image page(dpi * 17 / 2, dpi * 11, 1);
  const int text_height = dpi / 10;  // capitals of ~7 points
  const int left = dpi;
  int top = dpi;
  const double scale = font_scale(text_height);
  cv::Mat canvas = view(page);
  for (const std::string& line : lines) {
    // top moves down before drawing. At 300 dpi the first baseline is at 360 and later ones follow
    // every 60 pixels; drawing stops once top + 30 would pass 3000, the bottom margin.
    top += text_height * 2;
    if (top + text_height > page.height - dpi) break;
    cv::putText(canvas, line, cv::Point(left, top), FONT, scale, cv::Scalar(0), stroke(text_height), cv::LINE_AA);
  }
  return page;
}

Image framed_label(const std::string& text, int text_height) {
  // The margin grows with the text, so the frame drawn below, inset by its own thickness, stays
  // clear of the glyphs.
  Image label = text_image({text}, text_height, text_height / 2 + 4);
  cv::Mat canvas = view(label);
  const int frame = std::max(2, text_height / 10);
  cv::rectangle(canvas, cv::Point(frame, frame), cv::Point(label.width - 1 - frame, label.height - 1 - frame),
                cv::Scalar(0), frame);
  return label;
}

Image drawing_with_angled_labels() {
  Image drawing(1100, 900, 1);
  paste_darker(drawing, text_image({"PUMP STATION"}, 36, 10), 380, 40);
  const double a = 30 * std::numbers::pi / 180;
  const Point from{300, 600};
  // y grows downward, so subtracting the sine makes the 340-pixel line rise to the right, ending
  // near (594, 430).
  const Point to{from.x + 340 * std::cos(a), from.y - 340 * std::sin(a)};
  draw_line(drawing, from, to, 3);
  // The figure above the middle of the line, turned to rise with it.
  const Point centre{(from.x + to.x) / 2 - 28 * std::sin(a), (from.y + to.y) / 2 - 28 * std::cos(a)};
  const Image figure = rotate_expand(text_image({"4410"}, 30, 4), -30).image;
  // The patch is centred on that point. paste_darker keeps the darker pixel of each pair, so the
  // text's white background leaves the line showing.
  paste_darker(drawing, figure, static_cast<int>(centre.x - figure.width / 2.0),
               static_cast<int>(centre.y - figure.height / 2.0));
  paste_darker(drawing, rotate_expand(framed_label("VALVE 2231"), -90).image, 60, 200);
  return drawing;
}

Image dense_page(const std::vector<std::string>& lines) {
  // A4 at 300 dpi; paste_darker clips any text that runs past the edge.
  Image page(2480, 3508, 1);
  paste_darker(page, text_image(lines, 22, 0), 150, 150);
  return page;
}

void paste_darker(Image& canvas, const Image& patch, int left, int top) {
  // One byte is indexed per pixel, so canvas and patch are taken as grey images. Patch pixels that
  // fall outside the canvas, including at negative offsets, are skipped.
  for (int y = 0; y < patch.height; ++y) {
    const int cy = top + y;
    if (cy < 0 || cy >= canvas.height) continue;
    for (int x = 0; x < patch.width; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= canvas.width) continue;
      std::uint8_t& out = canvas.row(cy)[cx];
      out = std::min(out, patch.row(y)[x]);
    }
  }
}

void fill_rect(Image& image, int top, int left, int bottom, int right, std::uint8_t value) {
  // Covers rows top to bottom - 1 and columns left to right - 1, clamped to the image, and sets
  // every channel to value.
  for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, image.width); ++x) {
      for (int c = 0; c < image.channels; ++c) image.row(y)[static_cast<std::size_t>(x) * image.channels + c] = value;
    }
  }
}

void draw_line(Image& image, Point from, Point to, int thickness, std::uint8_t value) {
  cv::Mat canvas = view(image);
  // The endpoints are rounded to whole pixels, and LINE_8 draws without anti-aliasing, so every
  // line pixel holds exactly value.
  cv::line(canvas, cv::Point(static_cast<int>(std::lround(from.x)), static_cast<int>(std::lround(from.y))),
           cv::Point(static_cast<int>(std::lround(to.x)), static_cast<int>(std::lround(to.y))), cv::Scalar::all(value),
           thickness, cv::LINE_8);
}

PdfImage pdf_jpeg_image(const Image& image) {
  // Any image that is not grey is declared /DeviceRGB.
  const std::string space = image.channels == 1 ? "/DeviceGray" : "/DeviceRGB";
  PdfImage out;
  out.dictionary = "/Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height " +
                   std::to_string(image.height) + " /ColorSpace " + space +
                   " /BitsPerComponent 8 /Filter /DCTDecode";
  out.data = encode_image(image.channels == 4 ? Image(image.width, image.height, 3) : image, ImageFormat::jpeg);
  return out;
}

PdfImage pdf_flate_image(const Image& image) {
  if (image.channels != 1 && image.channels != 3) throw std::invalid_argument("grey or RGB only");
  // The rows go in as stored, top to bottom and interleaved, which is the sample order a PDF image
  // takes at 8 bits.
  const std::string samples(image.pixels.begin(), image.pixels.end());
  return pdf_raw_image(image.width, image.height, "/FlateDecode", deflate(samples),
                       image.channels == 1 ? "/DeviceGray" : "/DeviceRGB", 8);
}

PdfImage pdf_inline_image(const Image& image) {
  if (image.channels != 1 && image.channels != 3) throw std::invalid_argument("grey or RGB only");
  const std::string packed = deflate(std::string(image.pixels.begin(), image.pixels.end()));
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string hex;
  // Each deflated byte becomes two uppercase hex digits.
  for (const char byte : packed) {
    hex += HEX[static_cast<unsigned char>(byte) >> 4];
    hex += HEX[static_cast<unsigned char>(byte) & 0x0F];
  }
  PdfImage out;
  // Inline images use the short keys. The filters decode in the listed order, hex first and then
  // Flate, which reverses how the data was built.
  out.dictionary = "/W " + std::to_string(image.width) + " /H " + std::to_string(image.height) + " /CS " +
                   (image.channels == 1 ? "/G" : "/RGB") + " /BPC 8 /F [/AHx /Fl]";
  // A ">" ends ASCIIHex data, so the reader knows where the hex stops before EI.
  out.data = hex + ">";
  out.inline_image = true;
  return out;
}

PdfImage pdf_raw_image(int width, int height, const std::string& filter, const std::string& data,
                       const std::string& colour_space, int bits) {
  PdfImage out;
  out.dictionary = "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                   std::to_string(height) + " /ColorSpace " + colour_space + " /BitsPerComponent " +
                   std::to_string(bits) + (filter.empty() ? "" : " /Filter " + filter);
  out.data = data;
  return out;
}

std::string scanned_pdf(const std::vector<PdfPageSpec>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then per page: page, content,
  // images.
  std::vector<std::string> objects(3);
  std::vector<int> page_ids;
  for (const PdfPageSpec& page : pages) {
    // Object numbers start at 1, so the next one is the count so far plus one. After the three
    // fixed objects, a page with two XObject images takes 4 for the page, 5 for the content, and 6
    // and 7 for the images; the next page starts at 8.
    const int page_id = static_cast<int>(objects.size()) + 1;
    const int content_id = page_id + 1;
    page_ids.push_back(page_id);
    std::string xobjects;
    std::string content;
    std::vector<const PdfImage*> objects_of_page;
    for (const PdfImage& item : page.images) {
      content +=
          "q " + number(item.w) + " 0 0 " + number(item.h) + " " + number(item.x) + " " + number(item.y) + " cm ";
      if (item.inline_image) {
        // Inline images sit inside the content stream and take no object number, so they leave the
        // numbering unchanged.
        content += "BI " + item.dictionary + " ID\n" + item.data + "\nEI Q\n";
        continue;
      }
      const std::string name = "/Im" + std::to_string(objects_of_page.size());
      const int id = content_id + 1 + static_cast<int>(objects_of_page.size());
      objects_of_page.push_back(&item);
      xobjects += " " + name + " " + std::to_string(id) + " 0 R";
      content += name + " Do Q\n";
    }
    if (!page.text.empty()) {
      // The text is set in Helvetica at 72, 700, measured in points from the bottom left of the
      // letter-size page.
      content += "BT /F1 " + std::to_string(page.text_points) + " Tf 72 700 Td (" + page.text + ") Tj ET\n";
    }
    // drawing is appended as raw content-stream operators.
    content += page.drawing;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >>"
                      " /XObject <<" + xobjects + " >> >> /Contents " + std::to_string(content_id) + " 0 R >>");
    // /Length counts only the content, not the newlines around it.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    for (const PdfImage* item_of_page : objects_of_page) {
      const PdfImage& item = *item_of_page;
      objects.push_back("<< " + item.dictionary + " /Length " + std::to_string(item.data.size()) + " >>\nstream\n" +
                        item.data + "\nendstream");
    }
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids;
  for (const int id : page_ids) kids += std::to_string(id) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  // The second line's high bytes mark the file as binary.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t id = 0; id < objects.size(); ++id) {
    // Each object's byte offset is recorded before the object is written, for the xref table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count includes object 0, the fixed free entry at the head of the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[24];
    // Each entry is exactly 20 bytes: a 10-digit offset, generation 00000, the letter n, then a
    // space and a newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void write_docx_with_pictures(const std::string& path, const std::string& text,
                              const std::vector<DocxPicture>& pictures) {
  std::vector<ZipMember> members = docx_members(w_p(text));
  std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"";
  rels.append(PKG_REL_NS).append("\">");
  std::string type(REL_NS);
  type.append("/image");
  for (std::size_t at = 0; at < pictures.size(); ++at) {
    const DocxPicture& picture = pictures[at];
    // A picture marked external gets no part in the zip, only a relationship with TargetMode
    // External.
    std::string target = "http://example.com/picture.png\" TargetMode=\"External";
    if (!picture.external) {
      // Internal pictures are numbered from 1 by their place in the list, and the target is
      // relative to word/.
      const std::string part = "media/image" + std::to_string(at + 1) + "." + picture.extension;
      members.push_back({"word/" + part, picture.bytes});
      target = part;
    }
    // The relationship ids rIdImg1, rIdImg2 and so on follow the same numbering as the pictures.
    rels.append("<Relationship Id=\"rIdImg").append(std::to_string(at + 1)).append("\" Type=\"");
    rels.append(type).append("\" Target=\"").append(target).append("\"/>");
  }
  rels.append("</Relationships>");
  // The relationships part is added last, after all the image parts.
  members.push_back({"word/_rels/document.xml.rels", rels});
  write_zip(path, members);
}

}  // namespace zirn::readers::testing
