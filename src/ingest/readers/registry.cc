/*
 * Defines the suffix sets and build-time capability flags declared in the header, plus the helpers
 * that take a suffix from a path. The four category lists are joined at compile time into one
 * 73-entry list. Each SuffixSet only points at one of these static arrays, so all of them are
 * ready before any code runs. Every capability flag is a compile-time lookup of a component name
 * in BUILT_IN_COMPONENTS. Suffix extraction goes file_name_of, then raw_suffix, then either
 * lower-casing (suffix_of) or dot removal (suffix_tag).
 */
#include "ingest/readers/registry.h"

#include <algorithm>

#include "common/text.h"

namespace zirn::readers {
namespace {

// Entries are lower-case with their dot, because SuffixSet::contains compares exactly.
constexpr std::array<std::string_view, 49> TEXT_LIST = {
    ".txt",  ".md",   ".log",   ".ini",  ".cfg",   ".csv",    ".tsv",  ".json",       ".xml",
    ".yaml", ".yml",  ".py",    ".js",   ".ts",    ".jsx",    ".tsx",  ".java",       ".c",
    ".cpp",  ".hpp",  ".h",     ".go",   ".rs",    ".rb",     ".sh",   ".bash",       ".zsh",
    ".fish", ".sql",  ".html",  ".htm",  ".css",   ".scss",   ".less", ".swift",      ".kt",
    ".scala", ".r",   ".m",     ".pl",   ".lua",   ".toml",   ".env",  ".gitignore",  ".dockerfile",
    ".tex",  ".bib",  ".srt",   ".vtt"};

constexpr std::array<std::string_view, 15> DOCUMENT_LIST = {
    ".pdf", ".docx", ".doc", ".xlsx", ".xls",  ".pptx", ".ppt", ".rtf",
    ".odt", ".ods",  ".odp", ".epub", ".eml",  ".msg",  ".mbox"};

constexpr std::array<std::string_view, 8> IMAGE_LIST = {".png", ".jpg", ".jpeg", ".tiff",
                                                        ".tif", ".bmp", ".gif",  ".webp"};

constexpr std::array<std::string_view, 1> ARCHIVE_LIST = {".zip"};

// Builds one array whose size is the sum of the inputs'. The comma fold copies each list at offset
// `at` and then advances `at` by that list's size, so order is kept: TEXT entries first, the
// ARCHIVE entry last.
template <std::size_t... N>
constexpr auto concat(const std::array<std::string_view, N>&... lists) {
  std::array<std::string_view, (N + ...)> all{};
  std::size_t at = 0;
  ((std::copy(lists.begin(), lists.end(), all.begin() + at), at += N), ...);
  return all;
}

constexpr auto ALL_LIST = concat(TEXT_LIST, DOCUMENT_LIST, IMAGE_LIST, ARCHIVE_LIST);
// 49 + 15 + 8 + 1; the total follows the four array bounds.
static_assert(ALL_LIST.size() == 73);

// Optional components compiled into this build. A reader family that is
// added later puts its component name here and its flag turns true.
constexpr std::array<std::string_view, 16> BUILT_IN_COMPONENTS = {
    "yaml", "pdf",  "docx", "xlsx", "pptx", "rtf",       "odf",    "xls",
    "ole2", "epub", "eml",  "mbox", "zip",  "tesseract", "images", "image-analysis"};

// A linear search that is constexpr, so each flag below can be settled during constant
// initialisation, as constinit demands.
constexpr bool built_in(std::string_view name) {
  return std::find(BUILT_IN_COMPONENTS.begin(), BUILT_IN_COMPONENTS.end(), name) !=
         BUILT_IN_COMPONENTS.end();
}

}  // namespace

// Exact, case-sensitive comparison in declaration order, so ".PDF" is not found; callers pass the
// lower-cased form from suffix_of.
bool SuffixSet::contains(std::string_view suffix) const {
  return std::find(begin(), end(), suffix) != end();
}

// Each set points into a static array above, so its views stay valid for the whole run; constinit
// rejects any initialiser that is not a constant expression.
constinit const SuffixSet TEXT_EXTENSIONS{TEXT_LIST};
constinit const SuffixSet DOCUMENT_EXTENSIONS{DOCUMENT_LIST};
constinit const SuffixSet IMAGE_EXTENSIONS{IMAGE_LIST};
constinit const SuffixSet ARCHIVE_EXTENSIONS{ARCHIVE_LIST};
constinit const SuffixSet ALL_EXTENSIONS{ALL_LIST};

// The run-time form of the same lookup the flags use; its answer depends only on the fixed
// component list.
bool _available(std::string_view module_name) { return built_in(module_name); }

constinit const bool HAS_PYPDF = built_in("pdf");
constinit const bool HAS_DOCX = built_in("docx");
constinit const bool HAS_OPENPYXL = built_in("xlsx");
constinit const bool HAS_PPTX = built_in("pptx");
constinit const bool HAS_STRIPRTF = built_in("rtf");
constinit const bool HAS_ODF = built_in("odf");
constinit const bool HAS_RAPIDOCR = built_in("rapidocr");
constinit const bool HAS_PILLOW = built_in("images");
constinit const bool HAS_YAML = built_in("yaml");
constinit const bool HAS_XLRD = built_in("xls");
constinit const bool HAS_OLEFILE = built_in("ole2");
constinit const bool HAS_TESSERACT = built_in("tesseract");
constinit const bool HAS_PADDLEOCR = built_in("paddleocr");
constinit const bool HAS_FLORENCE = built_in("florence-2");
constinit const bool HAS_SKIMAGE = built_in("image-analysis");
// True when at least one of the three engine flags is true.
constinit const bool HAS_OCR = HAS_RAPIDOCR || HAS_PADDLEOCR || HAS_TESSERACT;

// Trailing slashes are dropped except a lone "/", so "dir/sub.d/" yields "sub.d", while "/" yields
// the empty text after its only slash.
std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// The name's suffix with its dot, as written; "" when it has none.
std::string_view raw_suffix(std::string_view path) {
  const std::string_view name = file_name_of(path);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name rather than a suffix, and a trailing dot has nothing after
  // it: ".env" and "report." give "". In "..", the last dot is the final character, so it also
  // gives "". rfind makes "backup.tar.gz" give ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

}  // namespace

// The dot is searched only in the final component, so "/data/v1.2/README.MD" ignores "v1.2" and
// gives ".md".
std::string suffix_of(std::string_view path) { return to_lower(raw_suffix(path)); }

std::string suffix_tag(std::string_view path) {
  const std::string_view suffix = raw_suffix(path);
  // An empty suffix stays empty, so substr(1) is only taken when there is a dot plus at least one
  // character, e.g. ".MD" becomes "MD".
  return suffix.empty() ? std::string() : std::string(suffix.substr(1));
}

}  // namespace zirn::readers
