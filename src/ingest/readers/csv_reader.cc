/*
 * Turns CSV or TSV bytes into a text rendering. The bytes are decoded leniently, a delimiter is
 * chosen (from the suffix unless sniffing a sample finds one), and the text is fed through the
 * CsvParser state machine. A Table keeps the header plus up to SUMMARY_DATA_ROWS data rows but
 * counts every row. render lists tables of up to PLAIN_ROWS rows in full, and summarizes larger
 * ones with the header, the row count, the kept rows and a truncation note. Every failure comes
 * back as a ReadResult with an empty text and a "csv_error" or "csv_empty" label, never as an
 * exception.
 */
#include "ingest/readers/csv_reader.h"

#include "common/text.h"
#include "ingest/readers/csv_sniffer.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

// Code points, not bytes, handed to the delimiter sniffer.
constexpr std::size_t SAMPLE_CHARACTERS = 4096;
// Compared with the total row count, which includes the header row.
constexpr std::size_t PLAIN_ROWS = 200;
constexpr std::size_t SUMMARY_DATA_ROWS = 5000;

// Byte length of the UTF-8 sequence starting at `at`, judged from the lead byte and clamped to
// what remains. For example, 0xE2 gives 3. A stray continuation byte (0x80–0xBF) falls below 0xE0
// and counts as 2.
std::size_t code_point_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// The state machine of a CSV reader with a double quote as quote character
// and doubled quotes as the escape inside quoted fields. Input comes line
// by line (each with its line feed, if it had one), each line followed by
// an end-of-line step; a row is complete when a line ends outside a field.
class CsvParser {
 public:
  // `delimiter` may be several bytes, such as a sniffed non-ASCII delimiter. `on_row` is kept by
  // reference and must outlive the parser.
  CsvParser(std::string_view delimiter, const std::function<void(std::vector<std::string>&&)>& on_row)
      : delimiter_(delimiter), on_row_(on_row) {}

  std::optional<std::string> run(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      end = end == std::string_view::npos ? text.size() : end + 1;
      if (auto failure = line(text.substr(at, end - at))) return failure;
      at = end;
    }
    // end_of_line saves every field except one inside open quotes, so only an unterminated quoted
    // field can still be pending here. The state test also catches an open quote with no
    // characters after it.
    if (field_chars_ != 0 || state_ == State::in_quoted_field) {
      save_field();  // an unterminated quoted field ends with the text
      emit();
    }
    return std::nullopt;
  }

 private:
  enum class State { start_record, start_field, in_field, in_quoted_field, quote_in_quoted_field, after_newline };

  std::optional<std::string> line(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
      // The delimiter is matched before a code point is taken, so a multi-byte delimiter reaches
      // step as one unit. Inside quotes it is simply added to the field. For example, with ',' the
      // line a,"b,c" gives the fields a and b,c.
      const bool delimiter = text.compare(at, delimiter_.size(), delimiter_) == 0;
      const std::size_t length = delimiter ? delimiter_.size() : code_point_length(text, at);
      if (auto failure = step(text.substr(at, length), delimiter)) return failure;
      at += length;
    }
    end_of_line();
    // A row is emitted only when the line closed outside quotes. A line that ends inside a quoted
    // field leaves its fields pending for the next line.
    if (state_ == State::start_record) emit();
    return std::nullopt;
  }

  std::optional<std::string> step(std::string_view c, bool is_delimiter) {
    const bool newline = c == "\n";
    switch (state_) {
      case State::start_record:
        if (newline) {  // a blank line: a row without cells
          state_ = State::after_newline;
          return std::nullopt;
        }
        state_ = State::start_field;
        [[fallthrough]];
      case State::start_field:
        // A quote opens a quoted field only at the start of a field; a quote later in an unquoted
        // field is kept as a literal character.
        if (c == "\"") {
          state_ = State::in_quoted_field;
          return std::nullopt;
        }
        if (newline || is_delimiter) return end_field(newline);
        state_ = State::in_field;
        return add(c);
      case State::in_field:
        if (newline || is_delimiter) return end_field(newline);
        return add(c);
      case State::in_quoted_field:
        if (c == "\"") {
          state_ = State::quote_in_quoted_field;
          return std::nullopt;
        }
        return add(c);
      case State::quote_in_quoted_field:
        if (c == "\"") {  // a doubled quote stands for one
          state_ = State::in_quoted_field;
          return add(c);
        }
        if (newline || is_delimiter) return end_field(newline);
        // For example, "ab"c becomes abc.
        state_ = State::in_field;  // characters after the closing quote join the field
        return add(c);
      case State::after_newline:
        // run splits lines just after each line feed, so a line feed is always the last step of a
        // line.
        break;  // nothing follows a line feed within a line
    }
    return std::nullopt;
  }

  // A delimiter leaves the row open for another field, so a,<end of line> yields the cells a and
  // an empty cell.
  std::optional<std::string> end_field(bool at_newline) {
    save_field();
    state_ = at_newline ? State::after_newline : State::start_field;
    return std::nullopt;
  }

  // Runs after each line. It closes the last field of a line without a line feed and returns to
  // start_record, which is what lets line emit the row.
  void end_of_line() {
    switch (state_) {
      case State::start_field:
      case State::in_field:
      case State::quote_in_quoted_field:
        save_field();  // the text ended without a line feed
        state_ = State::start_record;
        return;
      case State::after_newline: state_ = State::start_record; return;
      case State::start_record:
      case State::in_quoted_field: return;  // a quoted field goes on in the next line
    }
  }

  std::optional<std::string> add(std::string_view c) {
    // The limit counts code points, not bytes. The first failure stops the whole parse, and run
    // returns the message.
    if (field_chars_ >= CSV_FIELD_LIMIT) {
      return "field larger than field limit (" + std::to_string(CSV_FIELD_LIMIT) + ")";
    }
    field_.append(c);
    ++field_chars_;
    return std::nullopt;
  }

  // Clearing after the move keeps field_ a defined empty string for the next field.
  void save_field() {
    fields_.push_back(std::move(field_));
    field_.clear();
    field_chars_ = 0;
  }

  void emit() {
    on_row_(std::move(fields_));
    fields_.clear();
    state_ = State::start_record;
  }

  std::string_view delimiter_;
  const std::function<void(std::vector<std::string>&&)>& on_row_;
  State state_ = State::start_record;
  std::string field_;
  std::size_t field_chars_ = 0;
  std::vector<std::string> fields_;
};

// An empty row, including one from a blank line, also counts as blank.
bool blank_row(const std::vector<std::string>& row) {
  for (const std::string& cell : row) {
    if (!strip(cell).empty()) return false;
  }
  return true;
}

// The first characters of `text`, as code points.
std::u32string sample_of(std::string_view text) {
  // Decodes one code point at a time and stops at SAMPLE_CHARACTERS, so the sniffer never sees
  // more than the sample, however large the text.
  std::u32string sample;
  std::size_t at = 0;
  while (at < text.size() && sample.size() < SAMPLE_CHARACTERS) {
    const std::size_t length = code_point_length(text, at);
    sample += to_u32(text.substr(at, length));
    at += length;
  }
  return sample;
}

std::string delimiter_for(std::string_view text, std::string_view suffix) {
  // The suffix test is exact, so ".TSV" starts from a comma. A sniffed delimiter replaces either
  // default.
  std::string delimiter = suffix == ".tsv" ? "\t" : ",";
  if (std::optional<char32_t> sniffed = sniff_delimiter(sample_of(text))) {
    delimiter.clear();
    append_utf8(delimiter, *sniffed);
  }
  return delimiter;
}

// Keeps the rows that can be rendered and counts the rest.
struct Table {
  // keep adds rows while fewer than SUMMARY_DATA_ROWS + 1 are held, so the header plus 5000 data
  // rows are kept.
  std::vector<std::vector<std::string>> rows;  // at most the header and SUMMARY_DATA_ROWS
  std::size_t count = 0;
};

std::string render(const Table& table) {
  std::vector<std::string> lines;
  // Blank rows count towards the total but are never shown. In the summary form the header is
  // shown even when blank.
  if (table.count <= PLAIN_ROWS) {
    for (const auto& row : table.rows) {
      if (!blank_row(row)) lines.push_back(join(row, " | "));
    }
    return join(lines, "\n");
  }
  lines.push_back("Headers: " + join(table.rows.front(), " | "));
  lines.push_back("(" + std::to_string(table.count - 1) + " rows)");
  for (std::size_t index = 1; index < table.rows.size(); ++index) {
    if (!blank_row(table.rows[index])) lines.push_back(join(table.rows[index], " | "));
  }
  // For example, count 7001 gives "(7000 rows)", 5000 shown data rows and "[...2000 more rows
  // truncated]" (7001 − 5000 − 1).
  if (table.count > SUMMARY_DATA_ROWS + 1) {
    lines.push_back("[..." + std::to_string(table.count - SUMMARY_DATA_ROWS - 1) + " more rows truncated]");
  }
  return join(lines, "\n");
}

}  // namespace
}  // namespace zirn::readers

namespace zirn::readers {

// Returns the parser's failure message, or nullopt once every row has gone to `on_row`.
std::optional<std::string> parse_csv(std::string_view text, std::string_view delimiter,
                                     const std::function<void(std::vector<std::string>&&)>& on_row) {
  return CsvParser(delimiter, on_row).run(text);
}

ReadResult read_csv_bytes(std::string_view bytes, std::string_view suffix, const ReaderLimits& limits) {
  const std::string text = decode_lenient(bytes);
  Table table;
  const std::function<void(std::vector<std::string>&&)> keep = [&table](std::vector<std::string>&& row) {
    if (table.rows.size() <= SUMMARY_DATA_ROWS) table.rows.push_back(std::move(row));
    ++table.count;
  };
  // A field over the limit ends the read, and the result carries no text from the rows already
  // parsed.
  if (auto failure = parse_csv(text, delimiter_for(text, suffix), keep)) return {"", "csv_error: " + *failure};
  // Empty text produces no rows and so no count.
  if (table.count == 0) return {"", "csv_empty"};
  std::string rendered = render(table);
  // The size limit applies to the rendered text, not to the input.
  if (rendered.size() > limits.max_text_bytes) return {"", "csv_error: " + text_too_large_message(limits)};
  return {std::move(rendered), "csv"};
}

ReadResult read_csv_file(const std::string& path) {
  // Any std::exception raised while loading, parsing or rendering also becomes a csv_error result,
  // so callers only ever get a ReadResult.
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (auto* failure = std::get_if<LoadError>(&loaded)) return {"", "csv_error: " + failure->message};
    return read_csv_bytes(std::get<std::string>(loaded), suffix_of(path), limits);
  } catch (const std::exception& error) {
    return {"", std::string("csv_error: ") + error.what()};
  }
}

}  // namespace zirn::readers
