#pragma once
// The rows of a corpus.db as the program's writers leave them: each row is
// held to the rule its writer applies (the same functions where the writer
// has one), so a restored store serves nothing the running server would
// have refused to store. A backup uses the same checks to leave out rows an
// earlier version stored and this one would refuse.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zirn {
class Database;
}

namespace zirn::enterprise {

struct RowProblem {
  std::string table;
  std::int64_t rowid = 0;
  std::string why;  // names no path of the server
  // A table without rowids (source_files): the condition that picks the
  // row out, with its text parameters; empty: the row is `rowid`.
  std::string key_condition{};
  std::vector<std::string> key_values{};
};

// Called for each row that breaks a rule; false stops the walk.
using RowProblemSink = std::function<bool(const RowProblem&)>;

// SQL conditions for a column not of the type its writer stores: text;
// text or NULL; and any of several.
std::string text_column(const std::string& column);
std::string optional_text_column(const std::string& column);
std::string any_of(const std::vector<std::string>& conditions);
// Reports each row of `table` that meets `condition` as `why`; false once
// the sink stopped. Throws SqliteError.
bool mistyped_rows(Database& db, const std::string& table, const std::string& condition, const std::string& why,
                   const RowProblemSink& sink);

// Deletes the row `problem` names (a backup leaving it out). Throws SqliteError.
void delete_row(Database& db, const RowProblem& problem);

// Walks every table of the corpus store the keeper writes row by row
// (chunks, source origins, the files each source lists, saved settings,
// source authority, memories, answers kept, remembered queries, file
// citations) and reports the rows its writers would not write. `data_dir`
// is the live data folder (sources in it are refused); `listed_sources`
// the names of the manifest the store goes with (the keeper lists files
// only for those). Throws SqliteError.
void corpus_row_problems(Database& db, const std::filesystem::path& data_dir, const std::set<std::string>& listed_sources,
                         const RowProblemSink& sink);

// The first such row, as "<what>: <why>", or nullopt.
std::optional<std::string> first_corpus_row_problem(Database& db, const std::filesystem::path& data_dir,
                                                    const std::set<std::string>& listed_sources);

// Why the saved LLM settings `text` are not what POST /config writes, or
// nullopt.
std::optional<std::string> llm_settings_problem(const std::string& text);

// Empties what the keeper derives from the rows and rebuilds on take-up
// (the term graph, the upkeep marks, the change log and its numbering) and
// sets the change counter to a fresh start, so nothing of them is taken
// from the archive. REQUIRES: the corpus schema complete.
void reset_derived_tables(Database& db);

// Why the AUTOINCREMENT numbering of `db` can't go on as the writers go on
// (a number past any a writer reaches, one behind the rows it numbers, one
// for a table that does not number its rows, a numbered table whose
// highest row is past any number a writer reaches, with or without a
// numbering row), or nullopt.
std::optional<std::string> sequence_problem(Database& db);

}  // namespace zirn::enterprise
