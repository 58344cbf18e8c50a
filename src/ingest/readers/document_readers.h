#pragma once
// Readers of the binary document formats, the e-mail and archive formats and
// images. Each takes the caller's path and never throws. A reader whose
// format support is not built into this library answers with empty text and
// a "needs: <component>" status; its capability flag (registry.h) is false.

#include <string>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

ReadResult read_pdf(const std::string& path);    // ".pdf"    -> "pdf", "pdf_error: ..."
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
ReadResult read_image(const std::string& path);  // images    -> OCR tags, "ocr_no_text"

// The "needs: " statuses, shared by the readers and the formats report.
inline constexpr const char* NEEDS_PDF = "needs: pip install pypdf";
inline constexpr const char* NEEDS_DOCX = "needs: pip install python-docx";
inline constexpr const char* NEEDS_DOC = "needs: antiword or pip install olefile";
inline constexpr const char* NEEDS_XLSX = "needs: pip install openpyxl";
inline constexpr const char* NEEDS_XLS = "needs: pip install xlrd";
inline constexpr const char* NEEDS_PPTX = "needs: pip install python-pptx";
inline constexpr const char* NEEDS_RTF = "needs: pip install striprtf";
inline constexpr const char* NEEDS_ODF = "needs: pip install odfpy";
inline constexpr const char* NEEDS_MSG = "needs: pip install olefile";
inline constexpr const char* NEEDS_OCR = "needs: pip install getzirn[ocr]  (pytesseract + Tesseract binary)";

}  // namespace zirn::readers
