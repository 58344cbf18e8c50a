#pragma once
// Readers of the binary document formats, the e-mail and archive formats and
// images. Each takes the caller's path and never throws. A reader whose
// format support is not built into this library answers with empty text and
// a "needs: <component>" status; its capability flag (registry.h) is false.

#include <string>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

ReadResult read_pdf(const std::string& path);    // ".pdf"    -> "pdf", "pdf_error: ..." (also for a
                                                 // document without text when OCR can't start)
ReadResult read_docx(const std::string& path);   // ".docx"   -> "docx", "docx_error: ..."
ReadResult read_doc(const std::string& path);    // ".doc"    -> "doc"
ReadResult read_xlsx(const std::string& path);   // ".xlsx"   -> "xlsx", "xlsx_error: ..."
ReadResult read_xls(const std::string& path);    // ".xls"    -> "xls", "xls_error: ..."
ReadResult read_pptx(const std::string& path);   // ".pptx"   -> "pptx", "pptx_error: ..."
ReadResult read_rtf(const std::string& path);    // ".rtf"    -> "rtf", "rtf_error: ..."
ReadResult read_epub(const std::string& path);   // ".epub"   -> "epub", "epub_empty", "epub_error: ..."
ReadResult read_odf(const std::string& path);    // ".odt", ".ods", ".odp" -> the suffix, "odf_error: ..."
ReadResult read_eml(const std::string& path);    // ".eml"    -> "eml", "eml_error: ..."
ReadResult read_msg(const std::string& path);    // ".msg"    -> "msg", "msg_empty", "msg_error: ..."
ReadResult read_mbox(const std::string& path);   // ".mbox"   -> "mbox", "mbox_error: ..."
ReadResult read_zip(const std::string& path);    // ".zip"    -> "zip", "zip_error: ..."
ReadResult read_image(const std::string& path);  // images    -> OCR tags, "ocr_no_text", "image_error: ..."

// The "needs: " statuses, shared by the readers and the formats report. A
// component is compiled in or not, so each names the Debian package to
// install before building again, or the program the reader runs.
inline constexpr const char* NEEDS_PDF = "needs: apt-get install libpoppler-cpp-dev  (poppler-cpp, then rebuild)";
inline constexpr const char* NEEDS_DOCX =
    "needs: apt-get install libzip-dev libpugixml-dev  (libzip and pugixml, then rebuild)";
inline constexpr const char* NEEDS_DOC = "needs: apt-get install antiword  (antiword program)";
inline constexpr const char* NEEDS_XLSX =
    "needs: apt-get install libzip-dev libexpat1-dev  (libzip and expat, then rebuild)";
inline constexpr const char* NEEDS_XLS = "needs: a build with the .xls reader";
inline constexpr const char* NEEDS_PPTX =
    "needs: apt-get install libzip-dev libpugixml-dev  (libzip and pugixml, then rebuild)";
inline constexpr const char* NEEDS_RTF = "needs: a build with the RTF reader";
inline constexpr const char* NEEDS_ODF =
    "needs: apt-get install libzip-dev libpugixml-dev  (libzip and pugixml, then rebuild)";
inline constexpr const char* NEEDS_MSG = "needs: a build with the OLE2 reader";
inline constexpr const char* NEEDS_OCR =
    "needs: apt-get install libtesseract-dev tesseract-ocr-eng  (Tesseract library and its English data, then "
    "rebuild)";
// OCR built in but unable to start; the reason and ")" follow.
inline constexpr const char* NEEDS_OCR_DATA = "needs: apt-get install tesseract-ocr-eng  (OCR unavailable: ";

}  // namespace zirn::readers
