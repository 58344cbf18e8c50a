#pragma once
// The readers' registry: which suffixes the system admits, which optional
// format components this build carries, and the helpers that name a path's
// suffix. Everything here is fixed before main() runs (constant
// initialisation), is never changed, and may be read from any thread.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zirn::readers {

// An immutable set of lower-case suffixes with their leading dot, iterated in
// the order it was declared in.
class SuffixSet {
 public:
  template <std::size_t N>
  constexpr explicit SuffixSet(const std::array<std::string_view, N>& members)
      : members_(members.data()), size_(N) {}

  // `suffix` must already be lower-cased (see `suffix_of`).
  bool contains(std::string_view suffix) const;
  std::size_t size() const { return size_; }
  const std::string_view* begin() const { return members_; }
  const std::string_view* end() const { return members_ + size_; }

 private:
  const std::string_view* members_;
  std::size_t size_;
};

// The 49 plain-text and source-code suffixes (".txt", ".md", ".json", ...).
extern const SuffixSet TEXT_EXTENSIONS;
// The 15 document suffixes (".pdf", ".docx", ..., ".ppt" has no reader).
extern const SuffixSet DOCUMENT_EXTENSIONS;
// The 8 image suffixes (".png", ".jpg", ...).
extern const SuffixSet IMAGE_EXTENSIONS;
// ".zip".
extern const SuffixSet ARCHIVE_EXTENSIONS;
// The union of the four: the 73 suffixes a directory walk admits.
extern const SuffixSet ALL_EXTENSIONS;

// Whether the optional component `module_name` is built into this library.
// Components are chosen when the system is built, so the answer never
// changes while the process runs. Known names: "pdf", "docx", "xlsx",
// "pptx", "rtf", "odf", "rapidocr", "images", "yaml", "xls", "ole2",
// "tesseract", "paddleocr", "florence-2", "image-analysis", and the reader
// families "epub", "eml", "mbox", "zip".
bool _available(std::string_view module_name);

// Capability flags, one per optional component, settled at build time.
extern const bool HAS_PYPDF;      // PDF text extraction
extern const bool HAS_DOCX;       // Word .docx
extern const bool HAS_OPENPYXL;   // .xlsx workbooks
extern const bool HAS_PPTX;       // .pptx presentations
extern const bool HAS_STRIPRTF;   // RTF to text
extern const bool HAS_ODF;        // OpenDocument
extern const bool HAS_RAPIDOCR;   // RapidOCR engine
extern const bool HAS_PILLOW;     // image decoding and transforms (Leptonica, OpenCV)
extern const bool HAS_YAML;       // YAML parser (libyaml)
extern const bool HAS_XLRD;       // legacy .xls workbooks
extern const bool HAS_OLEFILE;    // OLE2 compound files (.doc, .msg)
extern const bool HAS_TESSERACT;  // Tesseract OCR (libtesseract)
extern const bool HAS_PADDLEOCR;  // PaddleOCR engine
extern const bool HAS_FLORENCE;   // caption model runtime
extern const bool HAS_SKIMAGE;    // image analysis of the deskew pass
extern const bool HAS_OCR;        // any of the three OCR engines

// OCR tuning, used by the OCR readers.
inline constexpr double CONF_ACCEPT = 0.85;  // accept a re-read or rotated text
inline constexpr double CONF_RETRY = 0.7;    // below this a text is doubtful
inline constexpr std::array<int, 12> ISO_ANGLES = {0,   30,  60,  90,  120, 150,
                                                   180, 210, 240, 270, 300, 330};

// The final component of `path` (trailing slashes ignored).
std::string_view file_name_of(std::string_view path);
// The suffix of the final component, lower-cased, with its dot: the text from
// the last dot, unless that dot is the name's first or last character, in
// which case "" ("REPORT.PDF" -> ".pdf", ".env" -> "", "a." -> "").
std::string suffix_of(std::string_view path);
// The same suffix without its dot and in the case it is written in: the tag
// of plain-text reading ("README.MD" -> "MD", "Makefile" -> "").
std::string suffix_tag(std::string_view path);

}  // namespace zirn::readers
