/*
 * Picks a reader for a file by its suffix and reports, per suffix, whether this build can read it.
 * read_file looks the suffix up in the table that READERS builds once, through find_reader's
 * linear scan. If no entry matches, it falls back to HTML stripping for ".html"/".htm", then to
 * plain text for any suffix in TEXT_EXTENSIONS, and otherwise answers ("", "unsupported").
 * get_supported_formats builds its report from the build's HAS_* flags and from image_status,
 * which asks the OCR layer whether an engine can start.
 */
#include "ingest/readers/reader_table.h"

#include "ingest/ocr/ocr_engines.h"
#include "ingest/readers/csv_reader.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/json_reader.h"
#include "ingest/readers/markup.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/subtitle_reader.h"
#include "ingest/readers/text_decoding.h"
#include "ingest/readers/toml_reader.h"
#include "ingest/readers/xml_reader.h"
#include "ingest/readers/yaml_reader.h"

namespace zirn::readers {

// A function-local static is built on the first call, and the language makes that initialization
// thread-safe. The entries, and the string_views inside them, live until the program ends. Several
// suffixes share one reader: ".odt", ".ods" and ".odp" all go to read_odf.
const std::vector<ReaderEntry>& READERS() {
  static const std::vector<ReaderEntry> table = {
      {".pdf", read_pdf, "read_pdf"},          {".docx", read_docx, "read_docx"},
      {".doc", read_doc, "read_doc"},          {".xlsx", read_xlsx, "read_xlsx"},
      {".xls", read_xls, "read_xls"},          {".pptx", read_pptx, "read_pptx"},
      {".rtf", read_rtf, "read_rtf"},          {".epub", read_epub, "read_epub"},
      {".odt", read_odf, "read_odf"},          {".ods", read_odf, "read_odf"},
      {".odp", read_odf, "read_odf"},          {".eml", read_eml, "read_eml"},
      {".msg", read_msg, "read_msg"},          {".mbox", read_mbox, "read_mbox"},
      {".csv", read_csv_file, "read_csv_file"}, {".tsv", read_csv_file, "read_csv_file"},
      {".json", read_json, "read_json"},       {".xml", read_xml, "read_xml"},
      {".yaml", read_yaml, "read_yaml"},       {".yml", read_yaml, "read_yaml"},
      {".toml", read_toml, "read_toml"},       {".png", read_image, "read_image"},
      {".jpg", read_image, "read_image"},      {".jpeg", read_image, "read_image"},
      {".tiff", read_image, "read_image"},     {".tif", read_image, "read_image"},
      {".bmp", read_image, "read_image"},      {".gif", read_image, "read_image"},
      {".webp", read_image, "read_image"},     {".srt", read_subtitle, "read_subtitle"},
      {".vtt", read_subtitle, "read_subtitle"}, {".zip", read_zip, "read_zip"},
  };
  return table;
}

// The comparison is exact and case-sensitive, so ".PDF" finds nothing; the caller must lower-case
// first. The pointer returned points into the static table.
const ReaderEntry* find_reader(std::string_view suffix) {
  for (const ReaderEntry& entry : READERS()) {
    if (entry.suffix == suffix) return &entry;
  }
  return nullptr;
}

ReadResult read_file(const std::string& path) {
  // The suffix arrives lower-cased here: the tests show "REPORT.PDF" reaching the PDF reader.
  const std::string suffix = suffix_of(path);
  // The table is checked first, so ".csv", ".json" and the other suffixes that are also in
  // TEXT_EXTENSIONS go to their own readers, not to _read_text.
  if (const ReaderEntry* entry = find_reader(suffix)) return entry->reader(path);
  if (suffix == ".html" || suffix == ".htm") {
    ReadResult plain = _read_text(path);
    // Empty text comes from an empty file or a failed read; either way _read_text's own tag (for
    // example "read_error") is kept instead of "html".
    if (plain.text.empty()) return plain;
    return {_strip_html(plain.text), "html"};
  }
  // The result and tag of _read_text are returned unchanged.
  if (TEXT_EXTENSIONS.contains(suffix)) return _read_text(path);
  return {"", "unsupported"};
}

namespace {

std::string flagged(bool present, const char* supported, const char* needs) {
  return present ? supported : needs;
}

// A non-empty ocr_start_failure means an engine could not start. Unless Florence captioning is
// present, the status becomes NEEDS_OCR_DATA followed by that failure and a closing parenthesis.
std::string image_status() {
  // Built in is not enough: an engine without its language data reads
  // nothing, and the report must not promise what the readers can't do.
  const std::string unable = ocr_start_failure();
  if (!unable.empty() && !HAS_FLORENCE) return NEEDS_OCR_DATA + unable + ")";
  // The first engine present names the status, in this order: PaddleOCR, then rapidocr, then
  // Tesseract.
  std::string status = HAS_PADDLEOCR    ? "supported (PaddleOCR)"
                       : HAS_RAPIDOCR   ? "supported (rapidocr)"
                       : HAS_TESSERACT  ? "supported (Tesseract)"
                                        : NEEDS_OCR;
  // For example, Tesseract with skimage gives "supported (Tesseract) + deskew (angled text)".
  if (HAS_SKIMAGE) status += " + deskew (angled text)";
  if (HAS_FLORENCE) status += " + visual captioning (Florence-2)";
  return status;
}

}  // namespace

SupportedFormats get_supported_formats() {
  SupportedFormats formats;
  for (const std::string_view suffix : TEXT_EXTENSIONS) formats.emplace_back(suffix, "supported");
  formats.emplace_back(".pdf", flagged(HAS_PYPDF, "supported", NEEDS_PDF));
  formats.emplace_back(".docx", flagged(HAS_DOCX, "supported", NEEDS_DOCX));
  formats.emplace_back(".doc", flagged(HAS_OLEFILE, "supported (basic)", NEEDS_DOC));
  formats.emplace_back(".xlsx", flagged(HAS_OPENPYXL, "supported", NEEDS_XLSX));
  formats.emplace_back(".xls", flagged(HAS_XLRD, "supported", NEEDS_XLS));
  formats.emplace_back(".pptx", flagged(HAS_PPTX, "supported", NEEDS_PPTX));
  formats.emplace_back(".rtf", flagged(HAS_STRIPRTF, "supported", NEEDS_RTF));
  // ".epub" depends on no build flag, so it is always reported as supported.
  formats.emplace_back(".epub", "supported");
  for (const char* odf : {".odt", ".ods", ".odp"}) {
    formats.emplace_back(odf, flagged(HAS_ODF, "supported", NEEDS_ODF));
  }
  formats.emplace_back(".eml", "supported");
  formats.emplace_back(".msg", flagged(HAS_OLEFILE, "supported", NEEDS_MSG));
  formats.emplace_back(".mbox", "supported");
  // image_status is computed once, so the OCR start-up check runs a single time and every image
  // suffix gets the same string.
  const std::string images = image_status();
  for (const std::string_view suffix : IMAGE_EXTENSIONS) formats.emplace_back(suffix, images);
  formats.emplace_back(".zip", "supported");
  return formats;
}

}  // namespace zirn::readers
