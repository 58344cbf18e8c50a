// Rows of the hostile files' table: PDF files whose trees, chains,
// cross-reference sections and object streams lie to the parser that
// follows them.

#include <string>
#include <vector>

#include "ingest/readers/attack_files.h"
#include "ingest/readers/hostile_files.h"
#include "ingest/readers/pdf_xref_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers::hostile {
namespace {

using namespace attack;

// ---- Cross-reference sections ----------------------------------------------

std::string content_object(const std::string& ops) {
  return "4 0 obj\n<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream\nendobj\n";
}

std::string page_text(const std::string& words, bool deep) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (" + words + ") Tj ET";
  if (!deep) return text;
  std::string ops;
  for (int level = 0; level < 1500; ++level) ops += "q ";
  ops += text;
  for (int level = 0; level < 1500; ++level) ops += " Q";
  return ops;
}

// One page whose content (object 4) the table lists as TABLE words; a
// later copy of it, SCAN words, is what a scan of the file finds. The
// copy named `deep` nests 1500 graphics states. The table's offset is written
// in place of N in `start` (the bytes after "startxref"), and `tail`
// follows %%EOF.
std::string two_copies_pdf(const std::string& start, const std::string& tail, bool table_deep) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (std::size_t id = 0; id < objects.size(); ++id) {
    offsets.push_back(pdf.size());
    pdf += id == 3 ? content_object(page_text("TABLE words", table_deep))
                   : std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  pdf += content_object(page_text("SCAN words", !table_deep));
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) pdf += padded_offset(offset) + " 00000 n \n";
  std::string spelled = start;
  spelled.replace(spelled.find('N'), 1, std::to_string(xref));
  return pdf + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref" + spelled + "\n%%EOF\n" + tail;
}

// A hybrid file: its page (object 3) held in object stream 6, listed by
// the xref stream 7 that the table names by /XRefStm; the table lists the
// page as `page_entry` ("" for not at all). A plain copy of the page,
// which no section lists, draws PLAIN words.
std::string hybrid_pdf(const std::string& page_entry) {
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << /Font << /F1 5 0 R >> >> >>";
  const auto page_with = [&](int content) {
    std::string text = page;
    text.replace(text.find("%d"), 2, std::to_string(content));
    return text;
  };
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets(9, 0);
  const auto add = [&](int id, const std::string& body) {
    offsets[id] = pdf.size();
    pdf += std::to_string(id) + " 0 obj\n" + body + "\nendobj\n";
  };
  add(1, "<< /Type /Catalog /Pages 2 0 R >>");
  add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  const std::string plain_ops = "BT /F1 12 Tf 72 700 Td (PLAIN words) Tj ET";
  const std::string stream_ops = "BT /F1 12 Tf 72 700 Td (STREAM words) Tj ET";
  add(4, "<< /Length " + std::to_string(stream_ops.size()) + " >>\nstream\n" + stream_ops + "\nendstream");
  add(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  add(8, "<< /Length " + std::to_string(plain_ops.size()) + " >>\nstream\n" + plain_ops + "\nendstream");
  pdf += "3 0 obj\n" + page_with(8) + "\nendobj\n";
  const std::string held = "3 0 " + page_with(4);
  add(6,
      "<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(held.size()) + " >>\nstream\n" + held + "\nendstream");
  const std::string rows = xref_row(2, 6, 0) + xref_row(1, pdf.size(), 0);
  add(7, "<< /Type /XRef /Size 9 /W [1 4 1] /Index [3 1 7 1] /Root 1 0 R /Length " + std::to_string(rows.size()) +
             " >>\nstream\n" + rows + "\nendstream");
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 3\n0000000000 65535 f \n" + padded_offset(offsets[1]) + " 00000 n \n" + padded_offset(offsets[2]) +
         " 00000 n \n";
  if (!page_entry.empty()) pdf += "3 1\n" + page_entry + " \n";
  pdf += "4 3\n";
  for (const int id : {4, 5, 6}) pdf += padded_offset(offsets[id]) + " 00000 n \n";
  pdf += "8 1\n" + padded_offset(offsets[8]) + " 00000 n \n";
  return pdf + "trailer\n<< /Size 9 /Root 1 0 R /XRefStm " + std::to_string(offsets[7]) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// Trees and chains a library walks, and the cross-reference sections it
// follows.
std::vector<HostileFile> tree_and_chain_files() {
  const std::string read = "[Page 1]\ntree words\n\n";
  const std::string nesting = nesting_too_deep_message();
  const std::string xref_too_long =
      "pdf_error: xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);
  return {
      reads(
          "deep-outlines.pdf", [](const FileMaker&) { return outline_chain_pdf(40000, true); }, "pdf", read),
      reads(
          "outline-loop.pdf",
          [](const FileMaker&) {
            return chain_pdf("/Outlines 6 0 R /PageMode /UseOutlines", 3, [](int level, int id) {
              return "<< /Title (o) /Next " + ref(level == 2 ? id - 2 : id + 1) +
                     (level == 2 ? " /First " + ref(id) : "") + " >>";
            });
          },
          "pdf", read),
      reads(
          "deep-names.pdf",
          [](const FileMaker&) {
            return chain_pdf("/Names << /Dests 6 0 R >>", 40000, [](int level, int id) {
              return level + 1 == 40000 ? std::string("<< /Names [(a) [3 0 R /Fit]] >>")
                                        : "<< /Kids [" + ref(id + 1) + "] /Limits [(a) (a)] >>";
            });
          },
          "pdf", read),
      reads(
          "name-tree-loops.pdf",
          [](const FileMaker&) {
            return chain_pdf("/Names << /Dests 6 0 R /JavaScript 7 0 R /EmbeddedFiles 6 0 R >> /PageLabels 7 0 R", 2,
                             [](int level, int id) { return "<< /Kids [" + ref(level == 0 ? id : id - 1) + "] >>"; });
          },
          "pdf", read),
      reads(
          "deep-structure.pdf",
          [](const FileMaker&) {
            return chain_pdf("/StructTreeRoot 6 0 R /MarkInfo << /Marked true >>", 40000, [](int level, int id) {
              return "<< /S /Div /K " + (level + 1 == 40000 ? std::string("0") : ref(id + 1)) + " >>";
            });
          },
          "pdf", read),
      reads(
          "structure-loop.pdf",
          [](const FileMaker&) {
            return chain_pdf("/StructTreeRoot 6 0 R /MarkInfo << /Marked true >>", 3, [](int level, int id) {
              if (level == 0)
                return "<< /Type /StructTreeRoot /K " + ref(id + 1) + " /ParentTree " + ref(id + 2) + " >>";
              if (level == 1) return "<< /S /P /P " + ref(id - 1) + " /K [" + ref(id) + " 0] /Pg 3 0 R >>";
              return "<< /Nums [0 [" + ref(id - 1) + "]] /Kids [" + ref(id) + "] >>";
            });
          },
          "pdf", read),
      // Actions poppler parses only when asked for them.
      reads(
          "deep-document-actions.pdf",
          [](const FileMaker&) {
            return action_chain_pdf("/OpenAction 6 0 R /AA << /WC 6 0 R >>", "/AA << /O 6 0 R >>", 40000);
          },
          "pdf", read),
      reads(
          "deep-event-actions.pdf",
          [](const FileMaker&) {
            const std::string chain = "7 0 R";
            return action_chain_pdf(
                "/AcroForm << /Fields [6 0 R] >>", "/Annots [6 0 R] /AA << /C " + chain + " >>", 40000,
                {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /Rect [0 0 9 9] /AA << /E " + chain + " /K " + chain +
                 " /F " + chain + " /V " + chain + " /C " + chain + " >> >>"});
          },
          "pdf", read),
      // An annotation's action is a dictionary; poppler passes over an array.
      reads(
          "deep-action-array.pdf",
          [](const FileMaker&) {
            return action_chain_pdf("", "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A [6 0 R] >>]",
                                    40000);
          },
          "pdf", read),
      // Actions poppler parses for each annotation it draws and each field.
      ends("deep-link-actions.pdf",
           [](const FileMaker&) {
             return action_chain_pdf("", "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A 6 0 R >>]", 40000);
           }),
      ends("deep-field-actions.pdf",
           [](const FileMaker&) {
             // The first field is on no page; poppler parses its action all the same.
             return action_chain_pdf("/AcroForm << /Fields [6 0 R 7 0 R] >>", "/Annots [7 0 R]", 40000,
                                     {"<< /T (f) /FT /Btn /Subtype /Widget /Rect [0 0 9 9] /A 8 0 R >>",
                                      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (g) /Rect [0 0 9 9] >>"});
           }),
      // Both libraries stop at a section they have read and read the file.
      reads(
          "xref-loop.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, 3, true); }, "pdf",
          read),
      reads(
          "xref-stream-loop.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, 3, true); },
          "pdf", read),
      reads(
          "xref-self-loop.pdf",
          [](const FileMaker&) {
            const std::string once = chained_sections_pdf(XrefSection::table, 1);
            const std::size_t newest = std::stoul(once.substr(once.rfind("startxref\n") + 10));
            return chained_sections_pdf(XrefSection::table, 1, false, newest);
          },
          "pdf", read),
      // The newest section spelled as poppler still reads it: a sign or a
      // comment among its entries, letters glued to its /Prev.
      refused(
          "xref-chain-signed-offset.pdf",
          [](const FileMaker&) {
            return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), "4 1\n0", "4 1\n+");
          },
          xref_too_long),
      refused(
          "xref-chain-negative-generation.pdf",
          [](const FileMaker&) {
            return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), " 00000 n", " -0000 n");
          },
          xref_too_long),
      refused(
          "xref-chain-comment.pdf",
          [](const FileMaker&) {
            return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), "4 1\n", "4 1 % one\n");
          },
          xref_too_long),
      refused(
          "xref-chain-glued-prev.pdf",
          [](const FileMaker&) {
            return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), " >>\n", "abc >>\n");
          },
          xref_too_long),
      reads(
          "xref-short-chain-signed.pdf",
          [](const FileMaker&) {
            return newest_section_edited(chained_sections_pdf(XrefSection::table, 3), "4 1\n0", "+4 1 % one\n+");
          },
          "pdf", read),
      refused(
          "linearized-chain.pdf", [](const FileMaker&) { return linearized_chain_pdf(DEEP); }, xref_too_long),
      reads(
          "linearized.pdf", [](const FileMaker&) { return linearized_chain_pdf(2); }, "pdf", read),
      refused(
          "xref-deep-trailer.pdf",
          [](const FileMaker&) {
            return newest_section_edited(
                chained_sections_pdf(XrefSection::table, 3), "/Root",
                "/A " + nested("[", "]", static_cast<int>(MAX_XREF_SECTION_NESTING)) + " /Root");
          },
          "pdf_error: xref sections: " + nesting_too_deep_message(MAX_XREF_SECTION_NESTING)),
  };
}

// Objects a PDF parser must trust to find the others, lying.
std::vector<HostileFile> lying_object_files() {
  using testing::HostileShape;
  using testing::StreamLie;
  using testing::TreeLie;
  const auto file = [](HostileShape shape) {
    return [shape](const FileMaker&) { return testing::hostile_pdf(shape); };
  };
  const auto with = [](HostileShape shape, auto change) {
    change(shape);
    return shape;
  };
  const std::string lost = "pdf_error: page 1 could not be read";
  const std::string read = "[Page 1]\npage 1 words\n\n";
  const std::string too_long = "pdf_error: object streams: " + nesting_too_deep_message(500);
  const std::string streams_expand = "pdf_error: object stream data expands past ";
  const std::string content_expands = "pdf_error: page content expands past ";
  return {
      // A stream whose /N or /First is held in itself, or in a stream whose
      // /N it holds, holds nothing, as the libraries have it; a chain of
      // streams is followed as far as poppler follows one.
      ends("count-in-itself.pdf", file(lying_stream(StreamLie::count_in_itself))),
      ends("first-in-itself.pdf", file(lying_stream(StreamLie::first_in_itself))),
      ends("counts-in-each-other.pdf", file(lying_stream(StreamLie::count_in_other))),
      reads("count-chain.pdf", file(lying_stream(StreamLie::count_chain, 5)), "pdf", read),
      reads("length-chain.pdf", file(lying_stream(StreamLie::length_chain, 5)), "pdf", read),
      ends("long-count-chain.pdf", file(lying_stream(StreamLie::count_chain, 30000))),
      ends("long-length-chain.pdf", file(lying_stream(StreamLie::length_chain, 30000))),
      // Headers that lie leave the stream holding nothing.
      ends("first-huge.pdf", file(lying_stream(StreamLie::first_huge))),
      ends("count-huge.pdf", file(lying_stream(StreamLie::count_huge))),
      ends("offset-negative.pdf", file(lying_stream(StreamLie::offset_negative))),
      ends("stream-in-a-stream.pdf", file(lying_stream(StreamLie::inside_stream))),
      // Decoding object streams counts against the file's allowance, once
      // for each stream while the streams fit in what is kept.
      ends("large-object-stream.pdf",
           file(with(lying_stream(StreamLie::none),
                     [](HostileShape& s) { s.per_stream = 100, s.flate = true, s.padding = 40u << 20; }))),
      ends("padded-streams.pdf", file(with(lying_stream(StreamLie::none),
                                           [](HostileShape& s) {
                                             s.pages = 200, s.per_stream = 41, s.dealt = true, s.flate = true,
                                             s.padding = 4u << 20;
                                           }))),
      // Pages are read as poppler lists them: a page that carries /Kids
      // is a page, and so is a root that is a page.
      reads("page-with-kids.pdf", file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::page_with_kids; })),
            "pdf", read),
      ends("page-with-kids-bomb.pdf",
           file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::page_with_kids, s.bomb = 64u << 20; }))),
      ends("root-page-bomb.pdf",
           file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::root_is_page, s.bomb = 64u << 20; }))),
      // The library parses every annotation again for each page that lists
      // it: pages sharing a thousand are a million to it.
      ends("shared-annotations.pdf", file(with(HostileShape{},
                                               [](HostileShape& s) {
                                                 s.pages = 1000, s.shared_annotations = 1000, s.per_stream = 100,
                                                 s.flate = true;
                                               }))),
  };
}

// poppler reads the last startxref in the file's last 24 KB, its number's
// digits after C white space; where it reads none, it scans the file. Each
// spelling, with the deep copy where the table points and where a scan
// finds it.
std::vector<HostileFile> startxref_files() {
  struct Spelling {
    const char* name;
    std::string start;
    std::string tail;
  };
  const std::vector<Spelling> spellings = {
      {"plain", "\nN", ""},
      {"real-number", "\nN.0", ""},
      {"two-points", "\nN..", ""},
      {"letters-after", "\nNabc", ""},
      {"no-space", "N", ""},
      {"form-feed", "\fN", ""},
      {"junk-after-eof", "\nN", "%" + std::string(2000, 'x') + "\n"},
      {"junk-just-inside-reach", "\nN", "%" + std::string(23000, 'x') + "\n"},
      {"signed", "\n+N", ""},
      {"negative", "\n-N", ""},
      {"comment-before", "\n%c\nN", ""},
      {"nul-before", std::string("\0N", 2), ""},
      {"junk-past-reach", "\nN", "%" + std::string(30000, 'x') + "\n"},
  };
  std::vector<HostileFile> rows;
  for (const Spelling& s : spellings) {
    for (const bool table_deep : {true, false}) {
      rows.push_back(ends(std::string("startxref-") + s.name + (table_deep ? "-deep-table.pdf" : "-deep-scan.pdf"),
                          [s, table_deep] { return two_copies_pdf(s.start, s.tail, table_deep); }));
    }
  }
  return rows;
}

// A table that frees an object its /XRefStm holds, and one that leaves it out.
std::vector<HostileFile> hybrid_files() {
  return {
      ends("freed-beside-stream.pdf", [] { return hybrid_pdf("0000000000 65535 f"); }),
      ends("freed-gen0-beside-stream.pdf", [] { return hybrid_pdf("0000000000 00000 f"); }),
      ends("unlisted-beside-stream.pdf", [] { return hybrid_pdf(""); }),
  };
}

}  // namespace

std::vector<HostileFile> pdf_structure_files() {
  std::vector<HostileFile> rows;
  for (auto family : {tree_and_chain_files, lying_object_files, startxref_files, hybrid_files}) {
    for (HostileFile& row : family()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zirn::readers::hostile
