/*
 * Checks a corpus database's rows, table by table, against the shapes the server writes, and
 * reports each bad row to a caller's sink. corpus_row_problems runs the checks in a fixed order.
 * Each check first has SQL find rows whose columns have the wrong storage type, then reads rows to
 * test their content, and the whole run stops once the sink returns false.
 * first_corpus_row_problem uses that stop to keep a single reason, and delete_row removes a
 * reported row by rowid or by its key condition. reset_derived_tables empties the tables derived
 * from chunks, and sequence_problem tests AUTOINCREMENT numbering against the rows.
 */
#include "enterprise/stored_rows.h"

#include <cmath>

#include "common/clock.h"
#include "common/json.h"
#include "common/pyfmt.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"
#include "corpus_keeper/secret_box.h"
#include "corpus_keeper/source_rules.h"
#include "models/requests.h"
#include "models/validation.h"
#include "server/management_common.h"
#include "server/startup.h"
#include "services/fine_weights.h"

namespace zirn::enterprise {

namespace fs = std::filesystem;

namespace {

// Far past any number a writer reaches one row at a time, and far from
// the end of SQLite's integers (where AUTOINCREMENT stops every insert).
constexpr std::int64_t MAX_ROW_NUMBER = std::int64_t{1} << 53;

// Cuts to 64 code points, then strips control characters, so a stored name quoted in a reason
// stays short and on one line. A 100-character name gives at most 64 characters between the
// quotes.
std::string named(std::string_view text) { return "'" + strip_control(cut_code_points(text, 64)) + "'"; }

// `name` for use between double quotes in SQL.
std::string quoted_name(std::string_view name) {
  std::string quoted;
  // Doubles each double quote, so a"b becomes a""b; the caller adds the outer quotes.
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted;
}

// Reports each row of `sql` (rowid first) as `why`; false once the sink stops.
bool report_rows(Database& db, const std::string& table, const std::string& sql, const std::string& why,
                 const RowProblemSink& sink) {
  // The statement's first column must be the rowid, since it is what each problem carries.
  Statement rows = db.prepare(sql);
  while (rows.step()) {
    if (!sink(RowProblem{table, rows.column_int(0), why})) return false;
  }
  return true;
}
// A count a writer only ever raises from zero.
std::string count_column(const std::string& column, bool nullable) {
  // Bad when the value is not stored as an integer, or lies outside 0 to 2^53. For example
  // recall_count 3.5 or -1 is bad, and 7 passes.
  const std::string bad = "(typeof(" + column + ") != 'integer' OR " + column + " < 0 OR " + column + " > " +
                          std::to_string(MAX_ROW_NUMBER) + ")";
  // A nullable count lets NULL through; a count that is not nullable flags NULL, because
  // typeof(NULL) is 'null'.
  return nullable ? "(" + column + " IS NOT NULL AND " + bad + ")" : bad;
}


// An absent text is not a time; otherwise it must parse as ISO 8601.
bool is_time(const std::optional<std::string>& text) { return text && parse_iso8601(*text).has_value(); }

// True for any JSON array whose items are all strings, including [].
bool is_string_list(const std::string& text) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return false;
  for (const Json& item : *parsed) {
    if (!item.is_string()) return false;
  }
  return true;
}

// line must be a non-negative integer when present, and file_mtime may be stored as real or
// integer.
bool check_chunks(Database& db, const RowProblemSink& sink) {
  const std::string types = any_of({text_column("doc_id"), text_column("title"), text_column("text"),
                                    text_column("source_name"), text_column("source_file"),
                                    "(line IS NOT NULL AND (typeof(line) != 'integer' OR line < 0))",
                                    "(file_mtime IS NOT NULL AND typeof(file_mtime) NOT IN ('real', 'integer'))"});
  if (!mistyped_rows(db, "chunks", types, "a chunk whose id, title, text, source, file or line is not of its type",
                     sink)) {
    return false;
  }
  // Only names stored as text are judged here; the rest were already reported above.
  Statement names = db.prepare("SELECT rowid, source_name FROM chunks WHERE typeof(source_name) = 'text'");
  while (names.step()) {
    const std::string name = names.column_text(1);
    // The memory source's reserved name is not held to the source name rules.
    if (name == MEMORY_SOURCE) continue;
    if (auto problem = source_name_problem(name)) {
      if (!sink(RowProblem{"chunks", names.column_int(0), "a chunk's source " + named(name) + ": " + *problem})) {
        return false;
      }
    }
  }
  return true;
}

// A name that breaks the source name rules is reported as such; only a name that passes has its
// type and path checked against the data folder.
bool check_origins(Database& db, const fs::path& data_dir, const RowProblemSink& sink) {
  if (!mistyped_rows(db, "source_origins",
                     any_of({text_column("source_name"), text_column("source_type"), text_column("source_path"),
                             text_column("ingested_at")}),
                     "a source origin whose columns are not text", sink)) {
    return false;
  }
  Statement origins = db.prepare("SELECT rowid, source_name, source_type, source_path FROM source_origins");
  while (origins.step()) {
    const std::string name = origins.column_text(1);
    std::optional<std::string> problem = source_name_problem(name);
    if (!problem) problem = source_origin_problem(origins.column_text(2), origins.column_text(3), data_dir);
    if (problem && !sink(RowProblem{"source_origins", origins.column_int(0),
                                    "the origin of the source " + named(name) + ": " + *problem})) {
      return false;
    }
  }
  return true;
}

// Shared by the scan and the reported problem: a delete with this condition removes every such row
// at once, so they are reported only once.
constexpr const char* UNTYPED_LISTED_FILE =
    "typeof(source_name) != 'text' OR typeof(source_file) != 'text' OR source_file = ''";

// Which files each source lists: text, of a source the rules take and the
// manifest lists, naming a file. The table has no rowids: a row is picked
// out by its key.
bool check_source_files(Database& db, const std::set<std::string>& listed_sources, const RowProblemSink& sink) {
  // A store without this table passes, and the check run goes on.
  Statement exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'source_files'");
  if (!exists.step()) return true;  // an older store: listed from its rows when opened
  // LIMIT 1: at most one problem, standing for all mistyped rows.
  Statement untyped = db.prepare(std::string("SELECT 1 FROM source_files WHERE ") + UNTYPED_LISTED_FILE + " LIMIT 1");
  if (untyped.step() && !sink(RowProblem{"source_files", 0, "a listed file whose source or path is not text",
                                         UNTYPED_LISTED_FILE, {}})) {
    return false;
  }
  Statement rows = db.prepare(std::string("SELECT source_name, source_file FROM source_files WHERE NOT (") +
                              UNTYPED_LISTED_FILE + ")");
  while (rows.step()) {
    const std::string name = rows.column_text(0);
    std::optional<std::string> problem = source_name_problem(name);
    // A name that passes the rules must still appear among the sources the manifest lists.
    if (!problem && !listed_sources.contains(name)) problem = "sources.json does not list that source";
    // The row is keyed by its source and file as bound values, so deleting it removes each row
    // with exactly that pair.
    if (problem && !sink(RowProblem{"source_files", 0, "a file listed by the source " + named(name) + ": " + *problem,
                                    "source_name = ? AND source_file = ?", {name, rows.column_text(1)}})) {
      return false;
    }
  }
  return true;
}

// The saved settings each as the route or tool that saves it writes it.
std::optional<std::string> setting_problem(const std::string& key, const std::string& value) {
  if (key == "llm_config") return llm_settings_problem(value);
  if (key == "search_depth") {
    // search_depth must parse as an integer from 0 to MAX_SEARCH_DEPTH; "abc" or -1 is reported
    // with the value quoted.
    std::optional<long long> depth = parse_py_int(value);
    if (!depth || *depth < 0 || *depth > MAX_SEARCH_DEPTH) {
      return "the saved search depth " + named(value) + " is not a whole number from 0 to " +
             std::to_string(MAX_SEARCH_DEPTH);
    }
    return std::nullopt;
  }
  // UTF-8 is checked first, so the code point count below only ever sees valid text.
  if (key == "instructions" && !is_valid_utf8(value)) return "saved project instructions that are not UTF-8 text";
  if (key == "instructions" && code_point_count(value) > MAX_INSTRUCTIONS_CHARS) {
    return "saved project instructions longer than " + std::to_string(MAX_INSTRUCTIONS_CHARS) + " characters";
  }
  if (key == WEIGHTS_KEY) {
    // An empty value stands for no saved weights and passes.
    if (value.empty() || usable_stored_weights(value)) return std::nullopt;
    return "the saved fine-score weights are not an object of finite numbers >= 0";
  }
  // Keys not named above pass whatever their value.
  return std::nullopt;
}

bool check_settings(Database& db, const RowProblemSink& sink) {
  if (!mistyped_rows(db, "project_config", any_of({text_column("key"), text_column("value")}),
                     "a saved setting that is not text", sink)) {
    return false;
  }
  Statement settings = db.prepare("SELECT rowid, key, value FROM project_config");
  while (settings.step()) {
    if (auto problem = setting_problem(settings.column_text(1), settings.column_text(2))) {
      if (!sink(RowProblem{"project_config", settings.column_int(0), *problem})) return false;
    }
  }
  return true;
}

bool check_authority(Database& db, const RowProblemSink& sink) {
  if (!mistyped_rows(db, "source_authority",
                     any_of({text_column("source_file"), text_column("category"),
                             "typeof(weight) NOT IN ('real', 'integer')"}),
                     "an authority row whose file, category or weight is not of its type", sink)) {
    return false;
  }
  // authority_weight_problem judges the file and weight together, and its reason is stripped of
  // control characters before reporting.
  Statement rows = db.prepare("SELECT rowid, source_file, weight FROM source_authority");
  while (rows.step()) {
    if (auto problem = authority_weight_problem(rows.column_text(1), rows.column_double(2))) {
      if (!sink(RowProblem{"source_authority", rows.column_int(0), strip_control(*problem)})) return false;
    }
  }
  return true;
}

bool check_memories(Database& db, const RowProblemSink& sink) {
  const std::string types =
      any_of({text_column("memory_id"), text_column("text"), text_column("tags"), optional_text_column("session_id"),
              optional_text_column("source"), text_column("created_at"), text_column("updated_at"),
              optional_text_column("expires_at"), optional_text_column("supersedes"),
              optional_text_column("superseded_by"), text_column("query_tokens"), count_column("recall_count", true),
              optional_text_column("last_recalled")});
  if (!mistyped_rows(db, "memories", types, "a memory whose columns are not of their types", sink)) return false;
  Statement rows = db.prepare("SELECT rowid, tags, created_at, updated_at, expires_at, last_recalled FROM memories");
  while (rows.step()) {
    std::string why;
    // Tags are judged before times, so a row with both faults gets one reason: the tags.
    if (!is_string_list(rows.column_text(1))) {
      why = "a memory whose tags are not a list of texts";
    } else if (!is_time(rows.column_text(2)) || !is_time(rows.column_text(3)) ||
               (!rows.is_null(4) && !is_time(rows.column_text(4))) ||
               (!rows.is_null(5) && !is_time(rows.column_text(5)))) {
      why = "a memory whose times are not ISO 8601 times";
    }
    if (!why.empty() && !sink(RowProblem{"memories", rows.column_int(0), why})) return false;
  }
  return true;
}

bool check_artifacts(Database& db, const RowProblemSink& sink) {
  // chunks_processed and batches must be counts; hit_count may also be NULL.
  const std::string types =
      any_of({text_column("query_hash"), text_column("query_text"), text_column("answer_text"),
              text_column("sources_cited"), text_column("corpus_version"), count_column("chunks_processed", false),
              count_column("batches", false), count_column("hit_count", true), text_column("created_at"),
              text_column("last_used"), text_column("query_tokens")});
  if (!mistyped_rows(db, "knowledge_artifacts", types, "a kept answer whose columns are not of their types", sink)) {
    return false;
  }
  Statement rows = db.prepare("SELECT rowid, sources_cited FROM knowledge_artifacts");
  while (rows.step()) {
    std::optional<Json> cited = parse_json(rows.column_text(1));
    // sources_cited must parse to a JSON array; its items are not checked.
    if ((!cited || !cited->is_array()) &&
        !sink(RowProblem{"knowledge_artifacts", rows.column_int(0), "a kept answer whose sources are not a list"})) {
      return false;
    }
  }
  return true;
}

bool check_remembered(Database& db, const RowProblemSink& sink) {
  const std::string types = any_of({text_column("query_hash"), text_column("query_text"), text_column("top_doc_ids"),
                                    text_column("confidence"), count_column("hit_count", true),
                                    text_column("last_used")});
  if (!mistyped_rows(db, "remembered", types, "a remembered query whose columns are not of their types", sink)) {
    return false;
  }
  Statement rows = db.prepare("SELECT rowid, top_doc_ids FROM remembered");
  while (rows.step()) {
    if (!is_string_list(rows.column_text(1)) &&
        !sink(RowProblem{"remembered", rows.column_int(0), "a remembered query whose chunks are not a list of ids"})) {
      return false;
    }
  }
  return true;
}

bool check_citations(Database& db, const RowProblemSink& sink) {
  // source_file must be text; the ten fields below may also be NULL.
  std::vector<std::string> columns = {text_column("source_file")};
  for (const char* column : {"author", "author_short", "year", "title", "doi", "arxiv_id", "journal", "pages",
                             "bibtex_key", "raw_bibtex"}) {
    columns.push_back(optional_text_column(column));
  }
  return mistyped_rows(db, "file_citations", any_of(columns), "a citation whose fields are not text", sink);
}

}  // namespace

// The table and condition are pasted into the SQL unquoted; the callers here pass fixed table
// names and conditions built by the helpers below.
bool mistyped_rows(Database& db, const std::string& table, const std::string& condition, const std::string& why,
                   const RowProblemSink& sink) {
  return report_rows(db, table, "SELECT rowid FROM " + table + " WHERE " + condition, why, sink);
}

// NULL also fails, since typeof(NULL) is 'null'.
std::string text_column(const std::string& column) { return "typeof(" + column + ") != 'text'"; }

std::string optional_text_column(const std::string& column) {
  return "(" + column + " IS NOT NULL AND typeof(" + column + ") != 'text')";
}

// Joins with OR and adds no outer parentheses; conditions that use AND come already wrapped by
// their helpers. {a, b} gives "a OR b", and an empty list gives "".
std::string any_of(const std::vector<std::string>& conditions) {
  std::string joined;
  for (const std::string& condition : conditions) joined += (joined.empty() ? "" : " OR ") + condition;
  return joined;
}

// A non-empty string api_key must already be sealed. On this copy it is then replaced by "sealed",
// so the request check sees a plain placeholder instead of the sealed text.
std::optional<std::string> llm_settings_problem(const std::string& text) {
  std::optional<Json> settings = parse_json(text);
  if (!settings || !settings->is_object()) return "the saved LLM settings are not a JSON object";
  Json checked = *settings;
  auto key = checked.find("api_key");
  if (key != checked.end() && key->is_string() && !key->get<std::string>().empty()) {
    if (!SecretBox::is_sealed(key->get<std::string>())) return "the saved LLM settings hold an API key in the clear";
    *key = "sealed";
  }
  // Only ValidationError becomes a reason; any other exception leaves this function.
  try {
    (void)ConfigRequest::from_json(checked);
  } catch (const ValidationError& error) {
    return "the saved LLM settings are not settings POST /config takes (" + dumps(error.detail()) + ")";
  }
  return std::nullopt;
}

void delete_row(Database& db, const RowProblem& problem) {
  const std::string quoted = quoted_name(problem.table);
  // With no key condition the row is found by rowid; otherwise the condition's placeholders are
  // bound in order from 1 to the key values.
  if (problem.key_condition.empty()) {
    db.prepare("DELETE FROM \"" + quoted + "\" WHERE rowid = ?").bind(1, problem.rowid).run();
    return;
  }
  Statement rows = db.prepare("DELETE FROM \"" + quoted + "\" WHERE " + problem.key_condition);
  for (std::size_t idx = 0; idx < problem.key_values.size(); ++idx) {
    rows.bind(static_cast<int>(idx + 1), problem.key_values[idx]);
  }
  rows.run();
}

void corpus_row_problems(Database& db, const fs::path& data_dir, const std::set<std::string>& listed_sources,
                         const RowProblemSink& sink) {
  // The checks run in this order, and each returns false once the sink has stopped, which ends the
  // run; citations come last.
  if (!check_chunks(db, sink)) return;
  if (!check_origins(db, data_dir, sink)) return;
  if (!check_source_files(db, listed_sources, sink)) return;
  if (!check_settings(db, sink)) return;
  if (!check_authority(db, sink)) return;
  if (!check_memories(db, sink)) return;
  if (!check_artifacts(db, sink)) return;
  if (!check_remembered(db, sink)) return;
  check_citations(db, sink);
}

std::optional<std::string> first_corpus_row_problem(Database& db, const fs::path& data_dir,
                                                    const std::set<std::string>& listed_sources) {
  std::optional<std::string> first;
  // The sink keeps the reason and answers false, so the run ends at the first problem; nullopt
  // means none was found.
  corpus_row_problems(db, data_dir, listed_sources, [&first](const RowProblem& problem) {
    first = problem.why;
    return false;
  });
  return first;
}

void reset_derived_tables(Database& db) {
  // All deletes and the insert commit together, or none do.
  Transaction tx(db);
  // Deleting from sqlite_sequence restarts every AUTOINCREMENT count from the rows that remain.
  for (const char* statement : {"DELETE FROM cooccurrence", "DELETE FROM hub_terms", "DELETE FROM upkeep_marks",
                                "DELETE FROM chunk_change_log", "DELETE FROM sqlite_sequence",
                                "DELETE FROM chunk_changes",
                                // As if each chunk was stored once: the graph, unmarked, is behind it.
                                "INSERT INTO chunk_changes (id, total) VALUES (1, (SELECT COUNT(*) FROM chunks))"}) {
    db.exec(statement);
  }
  tx.commit();
}

// Two passes. Each AUTOINCREMENT table's highest rowid must be at most 2^53. Each sqlite_sequence
// row must name such a table, hold an integer from 0 to 2^53, and not be below that table's
// highest rowid: rows up to 10 with seq 7 give "behind its rows".
std::optional<std::string> sequence_problem(Database& db) {
  // A numbered table's next number follows its highest row even without a
  // numbering row: one at the end of the integers stops every insert.
  Statement numbered = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND lower(sql) LIKE '%autoincrement%' ORDER BY name");
  // Tables are visited by name, so with several faults the one reported is always the same.
  while (numbered.step()) {
    const std::string name = numbered.column_text(0);
    Statement highest = db.prepare("SELECT MAX(rowid) FROM \"" + quoted_name(name) + "\"");
    if (highest.step() && !highest.is_null(0) && highest.column_int(0) > MAX_ROW_NUMBER) {
      return "the rows of " + named(name) + " are numbered past any number the server writes";
    }
  }
  Statement exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
  // Without sqlite_sequence there are no numbering rows to check.
  if (!exists.step()) return std::nullopt;
  Statement rows = db.prepare("SELECT name, seq, typeof(seq) FROM sqlite_sequence");
  while (rows.step()) {
    const std::string name = rows.column_text(0);
    Statement table = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    table.bind(1, name);
    // The named table must exist and its SQL must contain autoincrement, compared
    // case-insensitively.
    if (!table.step() || ascii_lower(table.column_text(0)).find("autoincrement") == std::string::npos) {
      return "the numbering of " + named(name) + ", a table that numbers no rows";
    }
    const std::int64_t seq = rows.column_int(1);
    // The storage type is tested along with the range, so a value stored as text or real is
    // reported even if it reads as a number in range.
    if (rows.column_text(2) != "integer" || seq < 0 || seq > MAX_ROW_NUMBER) {
      return "the numbering of " + named(name) + " is past any number the server writes";
    }
    Statement highest = db.prepare("SELECT MAX(rowid) FROM \"" + quoted_name(name) + "\"");
    if (highest.step() && !highest.is_null(0) && highest.column_int(0) > seq) {
      return "the numbering of " + named(name) + " is behind its rows";
    }
  }
  return std::nullopt;
}

}  // namespace zirn::enterprise
