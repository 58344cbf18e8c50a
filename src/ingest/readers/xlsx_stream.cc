/*
 * Streams the XML of an .xlsx workbook through expat and turns it into cell text. XmlStream owns
 * the parser and routes its callbacks, by local element name, to a subclass's on_start, on_end and
 * on_text; an exception thrown there is stored and resurfaces from feed as a PackageError.
 * SharedStringsParser gathers the shared-string table, which must be complete before a SheetParser
 * runs, because cells of type s index into it. SheetParser keeps row and cell state across
 * callbacks, converts each finished cell using the workbook's styles and date system, and passes
 * whole rows to a SheetLayout while charging their text against a byte budget.
 */
#include "ingest/readers/xlsx_stream.h"

#include <expat.h>

#include <charconv>

#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/xlsx_values.h"

namespace zirn::readers {
namespace {

// Columns below are 0-based, so the valid range is 0..16383; "XFD" decodes to (24*26+6)*26+4 =
// 16384 before the final -1.
constexpr std::int64_t MAX_COLUMNS = 16384;  // A..XFD

// The parser does no namespace processing, so names arrive as written, e.g. "x:row"; everything
// after the first colon is kept, giving "row".
std::string_view local(const char* name) {
  const std::string_view full(name);
  const std::size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

}  // namespace

struct XmlStream::Impl {
  XML_Parser parser = nullptr;
  XmlStream* owner = nullptr;
  std::string failure;  // set by a callback; stops the parser
  std::size_t depth = 0;  // elements open

  ~Impl() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  // Keeps only the first message, then stops expat for good, so the pending XML_Parse returns an
  // error and feed reports this message instead of expat's.
  void fail(std::string message) {
    if (failure.empty()) failure = std::move(message);
    XML_StopParser(parser, XML_FALSE);
  }

  // Once a failure is recorded, every later callback is skipped. A std::exception from the
  // subclass, such as PackageError from start_cell, becomes the failure instead of unwinding
  // through expat's C frames.
  template <typename F>
  static void guarded(void* data, F&& call) {
    auto* self = static_cast<Impl*>(data);
    if (!self->failure.empty()) return;
    try {
      call(*self->owner);
    } catch (const std::exception& e) {
      self->fail(e.what());
    }
  }

  // expat keeps every open element on a stack of its own: a part nested
  // past the bound is refused, not followed.
  static void start(void* data, const char* name, const char** attributes) {
    auto* self = static_cast<Impl*>(data);
    // The depth is raised before both the check and the dispatch, so the subclass never sees an
    // element deeper than MAX_NESTING_DEPTH.
    if (++self->depth > MAX_NESTING_DEPTH) return self->fail(nesting_too_deep_message());
    guarded(data, [&](XmlStream& owner) { owner.on_start(local(name), attributes); });
  }
  static void end(void* data, const char* name) {
    --static_cast<Impl*>(data)->depth;
    guarded(data, [&](XmlStream& owner) { owner.on_end(local(name)); });
  }
  static void text(void* data, const char* chars, int length) {
    guarded(data, [&](XmlStream& owner) { owner.on_text(std::string_view(chars, static_cast<std::size_t>(length))); });
  }
  // Any DOCTYPE fails the whole part, so no entity it declares is ever expanded.
  static void doctype(void* data, const char*, const char*, const char*, int) {
    static_cast<Impl*>(data)->fail("DOCTYPE declarations are not allowed");
  }
};

XmlStream::XmlStream() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->parser = XML_ParserCreate(nullptr);
  if (impl_->parser == nullptr) throw std::bad_alloc();
  // Callbacks receive the Impl, not the XmlStream; its owner field leads back to the subclass
  // overrides.
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::start, &Impl::end);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::text);
  XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::doctype);
}

XmlStream::~XmlStream() = default;

// Callers push a part chunk by chunk and pass last=true with the final chunk, at which point expat
// checks that the document is complete. A failure recorded by a callback takes precedence over
// expat's status, and either message is prefixed with `what`.
void XmlStream::feed(std::string_view chunk, bool last, std::string_view what) {
  const XML_Status status =
      XML_Parse(impl_->parser, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
  if (!impl_->failure.empty()) throw PackageError(std::string(what) + ": " + impl_->failure);
  if (status != XML_STATUS_OK) {
    throw PackageError(std::string(what) + ": " + XML_ErrorString(XML_GetErrorCode(impl_->parser)) +
                       ": line " + std::to_string(XML_GetCurrentLineNumber(impl_->parser)));
  }
}

std::string_view XmlStream::attribute(const char** attributes, std::string_view name) {
  // expat passes attributes as a null-terminated array of name/value pairs, hence the step of 2.
  for (const char** at = attributes; at != nullptr && *at != nullptr; at += 2) {
    if (local(at[0]) == name) return at[1];
  }
  return {};
}

// Each <si> yields one string made of the <t> texts of all its runs; <t> inside <rPh> phonetic
// blocks is skipped via phonetic_depth_.
void SharedStringsParser::on_start(std::string_view name, const char**) {
  if (name == "si") {
    current_.clear();
  } else if (name == "rPh") {
    ++phonetic_depth_;
  } else if (name == "t" && phonetic_depth_ == 0) {
    in_text_ = true;
  }
}

void SharedStringsParser::on_end(std::string_view name) {
  if (name == "si") {
    // Escapes are undone only once the whole item is known, so an _xHHHH_ split across text
    // callbacks is still recognised.
    strings.push_back(unescape_ooxml_string(current_));
  } else if (name == "rPh") {
    --phonetic_depth_;
  } else if (name == "t") {
    in_text_ = false;
  }
}

void SharedStringsParser::on_text(std::string_view text) {
  if (in_text_) current_.append(text);
}

// Reads letters as base-26 digits with A=1 and then requires only digits. Example: "AB12" gives
// 1*26+2 = 28 and returns 27. "A1B" fails at the B after the digits, and "12" and "AB" fail for
// lack of letters or digits.
std::int64_t column_of_reference(std::string_view reference) {
  std::int64_t column = 0;
  std::size_t i = 0;
  for (; i < reference.size(); ++i) {
    char c = reference[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    column = column * 26 + (c - 'A' + 1);
    if (column > MAX_COLUMNS) return -1;
  }
  if (i == 0) return -1;
  const std::size_t digits = i;
  for (; i < reference.size(); ++i) {
    if (reference[i] < '0' || reference[i] > '9') return -1;
  }
  if (digits == reference.size()) return -1;
  return column - 1;
}

void SheetParser::on_start(std::string_view name, const char** attributes) {
  if (name == "row") {
    in_row_ = true;
    row_.clear();
    row_bytes_ = 0;
    // A new row restarts implicit numbering, so its first cell without r becomes column 0.
    last_column_ = -1;
  } else if (name == "c" && in_row_) {
    start_cell(attributes);
  } else if (in_cell_ && name == "v") {
    has_value_ = true;
    capture_ = 1;
  } else if (in_cell_ && name == "f") {
    has_formula_ = true;
  } else if (in_cell_ && name == "is") {
    has_inline_ = true;
  } else if (in_cell_ && name == "rPh") {
    ++phonetic_depth_;
  } else if (in_cell_ && has_inline_ && name == "t" && phonetic_depth_ == 0) {
    capture_ = 2;
  }
}

void SheetParser::on_end(std::string_view name) {
  if (name == "row" && in_row_) {
    in_row_ = false;
    layout_.add_row(std::move(row_));
    row_.clear();
    row_bytes_ = 0;
    // The row is now in the layout and row_bytes_ is reset, so this re-checks the layout's own
    // byte count against room_.
    charge(0);
  } else if (name == "c" && in_cell_) {
    end_cell();
  } else if (name == "v" || name == "t") {
    capture_ = 0;
  } else if (name == "rPh" && phonetic_depth_ > 0) {
    --phonetic_depth_;
  }
}

void SheetParser::on_text(std::string_view text) {
  if (capture_ != 0) value_.append(text);
}

void SheetParser::start_cell(const char** attributes) {
  in_cell_ = true;
  has_value_ = has_formula_ = has_inline_ = false;
  capture_ = 0;
  phonetic_depth_ = 0;
  value_.clear();
  type_ = attribute(attributes, "t");
  const std::string_view style = attribute(attributes, "s");
  style_ = 0;
  // A missing or non-numeric s leaves style_ at 0, because from_chars writes nothing on failure.
  std::from_chars(style.data(), style.data() + style.size(), style_);
  const std::string_view reference = attribute(attributes, "r");
  // A cell without r takes the column after the previous cell of the row; e.g. the second bare <c>
  // becomes column 1.
  std::int64_t column = last_column_ + 1;
  if (!reference.empty()) {
    column = column_of_reference(reference);
    if (column < 0) throw PackageError("invalid cell reference '" + std::string(reference) + "'");
  }
  if (column >= MAX_COLUMNS) throw PackageError("too many columns in a row");
  last_column_ = column;
  column_ = static_cast<std::uint32_t>(column);
}

void SheetParser::end_cell() {
  in_cell_ = false;
  // Cells with neither a value nor inline text add nothing. A formula with no cached result still
  // widens the sheet to its column, which is how a trailing empty cell can appear.
  if (!has_value_ && !has_inline_) {
    if (has_formula_) layout_.note_column(column_);  // a formula without a stored result
    return;
  }
  row_.push_back(RowCell{column_, render_cell(cell_value())});
  // Charges the rendered text plus 3 bytes, the length of the " | " placed between cells.
  charge(row_.back().text.size() + 3);
}

// Counts the unfinished row on top of what the layout already holds, so an oversized row fails
// before it is added.
void SheetParser::charge(std::size_t bytes) {
  row_bytes_ += bytes;
  if (layout_.approx_bytes() + row_bytes_ > room_) throw PackageError(too_large_);
}

CellValue SheetParser::cell_value() const {
  // Checks run in this order: inline strings (including untyped cells holding only <is>),
  // shared-string indexes, formula strings kept verbatim, errors, booleans, ISO dates, then
  // numbers.
  if (type_ == "inlineStr" || (has_inline_ && !has_value_)) return unescape_ooxml_string(value_);
  if (type_ == "s") {
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
    // The whole value must be a decimal index below the table size; "7" against an empty table,
    // "1x" and "" all throw.
    if (ec != std::errc() || end != value_.data() + value_.size() || index >= shared_.size()) {
      throw PackageError("shared string index '" + value_ + "' out of range");
    }
    return shared_[index];
  }
  if (type_ == "str") return value_;
  if (type_ == "e") return ErrorCell{value_};
  // Only "0" and an empty value count as false; any other stored text is true.
  if (type_ == "b") return value_ != "0" && !value_.empty();
  if (type_ == "d") return parse_iso_datetime(value_);
  if (value_.empty()) return std::monostate{};
  CellValue number = parse_stored_number(value_);
  // A style index beyond the style table counts as not a date, so the number stays a number.
  const bool is_date = style_ < styles_.date.size() && styles_.date[style_];
  if (!is_date || std::holds_alternative<std::string>(number)) return number;
  const bool duration = styles_.duration[style_];
  if (const auto* real = std::get_if<double>(&number)) return from_serial(*real, date1904_, duration);
  const std::string& digits = std::get<IntegerCell>(number).digits;
  // Integers of more than 15 digits give #VALUE! instead of a date. Shorter ones go through stod
  // to a serial; e.g. "45306" under a date style gives 2024-01-15 00:00:00.
  if (digits.size() > 15) return ErrorCell{"#VALUE!"};
  return from_serial(std::stod(digits), date1904_, duration);
}

}  // namespace zirn::readers
