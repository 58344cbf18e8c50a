// Rows of the hostile files' table: PDF files that crashed, hung or swelled
// the PDF library behind the reader (or the OCR engine after it), each a
// few kilobytes. Inside a worker none of them can take more than the
// worker's bounds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ingest/readers/attack_files.h"
#include "ingest/readers/hostile_files.h"

namespace zirn::readers::hostile {
namespace {

using namespace attack;

const std::string FORM = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
// Past what a 64-bit integer holds: one parser keeps it as a real, another
// drops the object holding it.
const std::string BEYOND_64_BITS = "123456789012345678901234567890";

// A stream object written as given: `dictionary` whole (its /Length too).
std::string raw_stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " >>\nstream\n" + data + "\nendstream";
}

// The one-page file whose content (object 4) is a stream with `keys`
// besides its true /Length, its data deflated when `deflate`.
std::string content_with(const std::string& keys, bool deflate = false) {
  const std::string ops = text_ops("page words");
  const std::string data = deflate ? deflated(ops) : ops;
  return one_page_pdf(raw_stream(keys + " /Length " + std::to_string(data.size()), data));
}

// Page 3 held in object stream 7 whose /First is `first`, found through an
// xref stream of /W [1 4 1].
std::string held_page_pdf(const std::string& first) {
  const std::vector<std::string> objects = page_objects();
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::string> rows(9, xref_row(0, 0, 0));
  rows[0] = xref_row(0, 0, 255);
  for (const int number : {1, 2, 4, 5}) {
    rows[static_cast<std::size_t>(number)] = xref_row(1, pdf.size(), 0);
    pdf += std::to_string(number) + " 0 obj\n" + objects[static_cast<std::size_t>(number - 1)] + "\nendobj\n";
  }
  const std::string held = "3 0 " + objects[2];
  rows[3] = xref_row(2, 7, 0);
  rows[7] = xref_row(1, pdf.size(), 0);
  pdf += "7 0 obj\n" +
         raw_stream("/Type /ObjStm /N 1 /First " + first + " /Length " + std::to_string(held.size()), held) +
         "\nendobj\n";
  const std::size_t xref = pdf.size();
  rows[8] = xref_row(1, xref, 0);
  std::string table;
  for (const std::string& row : rows) table += row;
  pdf += "8 0 obj\n" +
         raw_stream("/Type /XRef /Size 9 /W [1 4 1] /Root 1 0 R /Length " + std::to_string(table.size()), table) +
         "\nendobj\n";
  return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// The page's content is the first of `count` streams, each of whose /Length
// is the next one; the last one's is a number.
std::string length_chain_pdf(int count) {
  const std::string ops = text_ops("page words");
  std::vector<std::string> objects = page_objects();
  objects[3] = raw_stream("/Length 6 0 R", ops);
  add_chain(objects, count, [&](int level, int id) {
    return raw_stream("/Length " + (level + 1 == count ? std::to_string(ops.size()) : ref(id + 1)), ops);
  });
  return pdf_of(objects);
}

// Fonts whose embedded CMaps (7 and 8) use each other, in a dictionary
// holding an integer beyond 64 bits.
std::string cmap_loop_pdf() {
  return pdf_of(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
       "/C0 6 0 R >> >> >>",
       stream_object("", "BT /F1 12 Tf 72 700 Td (page words) Tj /C0 12 Tf (ab) Tj ET"), FONT,
       "<< /Type /Font /Subtype /Type0 /BaseFont /Shared /Encoding 7 0 R /DescendantFonts [9 0 R] /Big " +
           BEYOND_64_BITS + " >>",
       stream_object("/Type /CMap /UseCMap 8 0 R", ""), stream_object("/Type /CMap /UseCMap 7 0 R", ""),
       "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Shared /CIDSystemInfo << /Registry (Adobe) /Ordering "
       "(Japan1) /Supplement 4 >> >>"});
}

// `fields` (value, width in bits) as a bit stream, padded so that no
// reader runs out of bytes.
std::string bit_fields(const std::vector<std::pair<std::uint32_t, int>>& fields) {
  std::string bits;
  for (const auto& [value, width] : fields) {
    for (int bit = width - 1; bit >= 0; --bit) bits.push_back(static_cast<char>('0' + ((value >> bit) & 1)));
  }
  while (bits.size() % 8 != 0) bits.push_back('0');
  std::string bytes;
  for (std::size_t at = 0; at < bits.size(); at += 8) {
    bytes.push_back(static_cast<char>(std::stoi(bits.substr(at, 8), nullptr, 2)));
  }
  return bytes + std::string(16, '\0');
}

// A linearized file of two listed pages whose hint table hands the PDF
// library object 1, a page no tree lists, for page 2.
std::string linearized_hints_pdf() {
  // The page offset table: at least one object a page, no differences, so
  // that page 2 is object 1. Then a shared object table of one group.
  const std::string pages = bit_fields({{1, 32},
                                        {0, 32},
                                        {0, 16},
                                        {1, 32},
                                        {0, 16},
                                        {0, 32},
                                        {0, 16},
                                        {0, 32},
                                        {0, 16},
                                        {0, 16},
                                        {0, 16},
                                        {0, 16},
                                        {1, 16}});
  const std::string shared = bit_fields({{0, 32}, {0, 32}, {1, 32}, {1, 32}, {0, 16}, {1, 32}, {0, 16}});
  const auto page = [](int content) {
    return "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] /Contents " + ref(content) +
           " /Resources << /Font << /F1 9 0 R >> >> >>";
  };
  // Written until the offsets and lengths it names are its own (all of
  // fixed width, so the third time).
  std::vector<std::size_t> offsets(12, 0);
  std::size_t length = 0, hints_at = 0, hints_length = 0, first_end = 0, table_at = 0;
  std::string pdf;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<std::size_t> at(12, 0);
    const auto object = [&](int number, const std::string& body) {
      at[static_cast<std::size_t>(number)] = pdf.size();
      pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    pdf = "%PDF-1.7\n";
    object(11, "<< /Linearized 1 /L " + padded_offset(length) + " /H [" + padded_offset(hints_at) + " " +
                   padded_offset(hints_length) + "] /O 5 /E " + padded_offset(first_end) + " /N 2 /T " +
                   padded_offset(table_at) + " >>");
    const std::size_t table = pdf.size();
    pdf += "xref\n0 12\n0000000000 65535 f \n";
    for (int number = 1; number < 12; ++number)
      pdf += padded_offset(offsets[static_cast<std::size_t>(number)]) + " 00000 n \n";
    pdf += "trailer\n<< /Size 12 /Root 3 0 R >>\n";
    const std::size_t hints = pdf.size();
    object(10, stream_object("/S " + std::to_string(pages.size()), pages + shared));
    const std::size_t hints_end = pdf.size();
    object(3, "<< /Type /Catalog /Pages 4 0 R >>");
    object(4, "<< /Type /Pages /Kids [5 0 R 7 0 R] /Count 2 >>");
    object(5, page(6));
    object(6, stream_object("", text_ops("first words")));
    const std::size_t end = pdf.size();
    object(7, page(8));
    object(8, stream_object("", text_ops("listed words")));
    object(9, FONT);
    object(1, page(2));
    object(2, stream_object("", text_ops("unlisted words")));
    pdf += "startxref\n" + std::to_string(table) + "\n%%EOF\n";
    offsets = at, length = pdf.size(), hints_at = hints, hints_length = hints_end - hints, first_end = end,
    table_at = table;
  }
  return pdf;
}

// One page of `words` words "w", each placed on its own, in a pattern the
// text layout's grouping of words into lines and blocks takes long over.
std::string dense_layout_pdf(int words) {
  constexpr int LINES = 3120;
  std::string ops = "BT /F1 4 Tf";
  for (int word = 0; word < words; ++word) {
    ops +=
        " 1 0 0 1 " + std::to_string(word * 7 % 600) + " " + std::to_string(LINES + 20 - word % LINES) + " Tm (w) Tj";
  }
  return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(ops + " ET")),
                      "/MediaBox [0 0 612 " + std::to_string(LINES + 40) + "]");
}

// A JBIG2 image of `regions` intermediate generic region segments, each of
// 65535 x 65535 pixels (half a gigabyte to decode) in 33 bytes, drawn on a
// page without text.
std::string jbig2_bomb_pdf(int regions) {
  const auto be32 = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
  };
  // Number, type, no referred segments, page 1, data length, data.
  const auto segment = [&](std::uint32_t number, char type, const std::string& data) {
    return be32(number) + type + '\0' + '\1' + be32(static_cast<std::uint32_t>(data.size())) + data;
  };
  std::string data = segment(0, 48, be32(1) + be32(1) + be32(0) + be32(0) + std::string(3, '\0'));
  for (int region = 0; region < regions; ++region) {
    // Width, height, x, y, combination; then generic region flags: MMR.
    data += segment(static_cast<std::uint32_t>(1 + region), 36,
                    be32(65535) + be32(65535) + be32(0) + be32(0) + '\0' + '\1');
  }
  return one_page_pdf(stream_object("", "q 612 0 0 792 0 0 cm /Im1 Do Q"), "/MediaBox [0 0 612 792]",
                      "/XObject << /Im1 6 0 R >>",
                      {stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                     "/BitsPerComponent 1 /Filter /JBIG2Decode",
                                     data)});
}

// A page without text whose graphics state sets a soft mask whose group
// sets the same soft mask.
std::string soft_mask_loop_pdf() {
  const std::string state = "/ExtGState << /G1 << /SMask << /S /Luminosity /G 6 0 R >> >> >>";
  return one_page_pdf(
      stream_object("", "/G1 gs 0 0 612 792 re f"), "/MediaBox [0 0 612 792]", state,
      {stream_object(FORM + " /Group << /S /Transparency /CS /DeviceGray >> /Resources << " + state + " >>",
                     "/G1 gs 0 0 612 792 re f")});
}

// A page without text filled by a free triangle mesh of `triangles`
// triangles, each spanning the page and every colour of its function.
std::string colour_mesh_pdf(int triangles) {
  const auto vertex = [](std::uint32_t x, std::uint32_t y, char colour) {
    std::string bytes(1, '\0');
    for (const std::uint32_t value : {x, y}) {
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return bytes + colour;
  };
  std::string data;
  for (int triangle = 0; triangle < triangles; ++triangle) {
    data += vertex(0, 0, '\0') + vertex(0xffffffff, 0, '\xff') + vertex(0, 0xffffffff, '\x80');
  }
  return one_page_pdf(stream_object("", "/S1 sh"), "/MediaBox [0 0 14400 14400]", "/Shading << /S1 6 0 R >>",
                      {stream_object("/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 32 /BitsPerComponent 8 "
                                     "/BitsPerFlag 8 /Decode [0 14400 0 14400 0 1] /Function 7 0 R",
                                     data),
                       "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>"});
}

// Forms X0 ... X(depth - 1) without resources of their own, each drawing
// the next `times` times, by a name it finds in the page's resources.
std::string forms_through_drawers_pdf(int depth, int times) {
  std::string names;
  std::vector<std::string> forms;
  for (int level = 0; level < depth; ++level) {
    names += "/X" + std::to_string(level) + " " + ref(6 + level) + " ";
    const std::string next = "/X" + std::to_string(level + 1) + " Do ";
    forms.push_back(stream_object(FORM, level + 1 < depth ? repeat(next, times) : text_ops("drawn words")));
  }
  return one_page_pdf(stream_object("", "/X0 Do"), "/MediaBox [0 0 612 792]", "/XObject << " + names + ">>", forms);
}

std::vector<HostileFile> library_files() {
  const std::string read = "[Page 1]\npage words\n\n";
  return {
      // Stream keys that name the stream itself, or streams naming each
      // other: a parser resolving them recurses without end.
      ends("length-of-itself.pdf", [] { return one_page_pdf(raw_stream("/Length 4 0 R", text_ops("page words"))); }),
      ends("filter-of-itself.pdf", [] { return content_with("/Filter 4 0 R"); }),
      ends("decode-parameters-of-itself.pdf",
           [] { return content_with("/Filter /FlateDecode /DecodeParms 4 0 R", true); }),
      ends("dp-of-itself.pdf", [] { return content_with("/Filter /FlateDecode /DP 4 0 R", true); }),
      ends("lengths-of-each-other.pdf",
           [] {
             std::vector<std::string> objects = page_objects();
             objects[3] = raw_stream("/Length 6 0 R", text_ops("page words"));
             objects.push_back(raw_stream("/Length 4 0 R", "x"));
             return pdf_of(objects);
           }),
      ends("first-of-its-object-stream.pdf", [] { return held_page_pdf("7 0 R"); }),
      ends("length-chain-of-20000-streams.pdf", [] { return length_chain_pdf(20000); }),
      // A page 2,000,000,000 points wide and one high, read for OCR: its
      // render is over a hundred million pixels wide and one high.
      ends("page-2e9-points-wide.pdf",
           [] { return one_page_pdf(stream_object("", "0 0 m 1000 1 l S"), "/MediaBox [0 0 2000000000 1]"); }),
      // CMaps that use each other: poppler recurses until its stack ends.
      ends("cmaps-using-each-other-beyond-64-bits.pdf", cmap_loop_pdf),
      ends("content-beyond-64-bits-hiding-190-mb.pdf",
           [] {
             return one_page_pdf(stream_object("/Filter /FlateDecode /Big " + BEYOND_64_BITS,
                                               deflated(std::string(190u << 20, ' ') + text_ops("hidden words"))));
           }),
      ends("linearized-hint-table-unlisted-page.pdf", linearized_hints_pdf),
      ends("dense-text-layout.pdf", [] { return dense_layout_pdf(48000); }),
      ends("jbig2-region-bombs.pdf", [] { return jbig2_bomb_pdf(16); }),
      ends("soft-mask-setting-itself.pdf", soft_mask_loop_pdf),
      ends("colour-spanning-mesh.pdf", [] { return colour_mesh_pdf(200); }),
      ends("forms-drawn-through-their-drawers-resources.pdf", [] { return forms_through_drawers_pdf(6, 10); }),
      ends("long-array.pdf",
           [] {
             return one_page_pdf(stream_object("", text_ops("page words")),
                                 "/MediaBox [0 0 612 792] /Junk [" + repeat("1 ", 250000) + "]");
           }),
      ends("large-form-drawn-400-times.pdf",
           [] {
             return one_page_pdf(stream_object("", repeat("/X1 Do ", 400) + text_ops("page words")),
                                 "/MediaBox [0 0 612 792]", "/XObject << /X1 6 0 R >>",
                                 {stream_object(FORM, repeat("0 0 m 1 1 l S\n", 75000))});
           }),
  };
}

}  // namespace

std::vector<HostileFile> pdf_library_files() { return library_files(); }

}  // namespace zirn::readers::hostile
