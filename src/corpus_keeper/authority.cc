// Source authority: file-name classification and stored weights.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "common/regex.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"

namespace zirn {
namespace {

// One classification rule: a case-insensitive regex with the category and weight given to any path
// it finds.
struct AuthorityPattern {
  Regex pattern;
  std::string category;
  double weight;
};

// Ordered: the first pattern found in "<parent>/<file name>" decides.
const std::vector<AuthorityPattern>& AUTHORITY_PATTERNS() {
  // Built once, on the first call, as a function-local static.
  static const std::vector<AuthorityPattern> patterns = [] {
    std::vector<AuthorityPattern> rows;
    // The lookarounds only forbid letters next to "sow", so "SOW_2024" and "/sow.txt" match. The
    // separators in "scope of work" may be whitespace, dot, underscore or hyphen.
    rows.push_back({Regex(R"((?i)(?<![a-zA-Z])sow(?![a-zA-Z])|scope[\s._-]*of[\s._-]*work)"), "project-sow", 1.25});
    rows.push_back({Regex(R"((?i)(?<![a-zA-Z])ifc(?![a-zA-Z])|issued[\s._-]*for[\s._-]*construction)"),
                    "deliverable", 1.15});
    rows.push_back({Regex(R"((?i)(?<![a-zA-Z])permit(?![a-zA-Z])|regulatory|compliance)"), "project-permit", 1.1});
    // The word boundaries make "go-by" match but not "my_goby", because '_' is a word character.
    rows.push_back({Regex(R"((?i)\bgo[\s._-]*by\b|template|example[\s._-]*project)"), "reference", 0.85});
    // "EPG" needs a dot and a digit right after it: "EPG.3" matches, "EPG 3" does not.
    rows.push_back({Regex(R"((?i)(?<![a-zA-Z])epg(?![a-zA-Z])\.\d)"), "reference", 0.85});
    return rows;
  }();
  return patterns;
}

// Text after the last '/', or the whole path when there is none.
std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "<parent folder name>/<file name>" of a path ("/<file name>" without a parent).
std::string classification_text(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A bare name such as "memory" becomes "/memory".
  if (slash == std::string_view::npos) return "/" + std::string(path);
  std::string_view file_name = path.substr(slash + 1);
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string_view parent = dir == "/" ? std::string_view() : dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
  return std::string(parent) + "/" + std::string(file_name);
}

void check_weight(const std::string& source_file, double weight) {
  if (auto problem = authority_weight_problem(source_file, weight)) throw std::invalid_argument(*problem);
}

// Binds file, weight and category in that order, runs, then resets so the same statement serves
// the next row.
void upsert_authority(Statement& st, const std::string& file, double weight, const std::string& category) {
  st.bind(1, file).bind(2, weight).bind(3, category).run();
  st.reset();
}

constexpr const char* UPSERT_AUTHORITY =
    "INSERT OR REPLACE INTO source_authority (source_file, weight, category) VALUES (?, ?, ?)";

}  // namespace

std::optional<std::string> authority_weight_problem(const std::string& source_file, double weight) {
  // NaN and infinities fail isfinite, and negatives fail the second test; 0 is accepted.
  if (std::isfinite(weight) && weight >= 0) return std::nullopt;
  return "Authority weight for '" + source_file + "' must be a finite number >= 0";
}

std::pair<std::string, double> CorpusKeeper::classify_source(std::string_view source_file) {
  std::string text = classification_text(source_file);
  for (const AuthorityPattern& row : AUTHORITY_PATTERNS()) {
    // The first pattern in list order that is found decides. "/x/SOW/compliance.pdf" is
    // project-sow, not project-permit.
    if (row.pattern.search(text)) return {row.category, row.weight};
  }
  return {"general", 1.0};
}

void CorpusKeeper::set_authority(const std::string& source_file, double weight, const std::string& category) {
  // The weight is checked before any lock or transaction, so a bad weight throws without writing.
  check_weight(source_file, weight);
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  Statement st = db_.prepare(UPSERT_AUTHORITY);
  upsert_authority(st, source_file, weight, category);
  tx.commit();
}

void CorpusKeeper::set_authority_bulk(
    const std::vector<std::pair<std::string, std::pair<std::string, double>>>& classifications) {
  // An empty list returns without taking locks.
  if (classifications.empty()) return;
  // Every weight is checked before the transaction starts, so one bad entry means nothing is
  // written.
  for (const auto& [file, classification] : classifications) check_weight(file, classification.second);
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  Statement st = db_.prepare(UPSERT_AUTHORITY);
  for (const auto& [file, classification] : classifications)
    upsert_authority(st, file, classification.second, classification.first);
  tx.commit();
}

CategoryCounts CorpusKeeper::auto_classify_all() {
  WritersLock writing = lock_for_write();
  std::vector<std::string> files;
  {
    Statement st = db_.prepare("SELECT DISTINCT source_file FROM chunks");
    while (st.step()) files.push_back(st.column_text(0));
  }
  CategoryCounts counts;
  std::vector<std::pair<std::string, std::pair<std::string, double>>> classified;
  // Counts cover every file in chunks, including those that already have a stored authority row,
  // by the category their path gives.
  for (const std::string& file : files) {
    auto [category, weight] = classify_source(file);
    auto it = std::find_if(counts.begin(), counts.end(), [&category = category](const auto& c) { return c.first == category; });
    if (it == counts.end()) {
      counts.emplace_back(category, 1);
    } else {
      ++it->second;
    }
    classified.push_back({file, {category, weight}});
  }
  std::unordered_set<std::string> known;
  {
    Statement st = db_.prepare("SELECT source_file FROM source_authority");
    while (st.step()) known.insert(st.column_text(0));
  }
  // Files already in source_authority are not rewritten, so a manually set weight survives this
  // pass.
  std::erase_if(classified, [&](const auto& row) { return known.contains(row.first); });
  // When nothing is new, the write mutex and transaction are skipped.
  if (classified.empty()) return counts;
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  Statement insert =
      db_.prepare("INSERT OR IGNORE INTO source_authority (source_file, weight, category) VALUES (?, ?, ?)");
  for (const auto& [file, classification] : classified)
    upsert_authority(insert, file, classification.second, classification.first);
  tx.commit();
  return counts;
}

double CorpusKeeper::get_authority(const std::string& source_file) {
  Statement st = db_.prepare("SELECT weight FROM source_authority WHERE source_file = ?");
  st.bind(1, source_file);
  // A file with no stored row weighs 1.0.
  return st.step() ? st.column_double(0) : 1.0;
}

double CorpusKeeper::authority_ceiling() { return authority_ceiling(row_cache_.version()); }

double CorpusKeeper::authority_ceiling(std::uint64_t version) {
  if (std::optional<double> kept = row_cache_.authority_ceiling(version)) return *kept;
  double ceiling = 1.0;
  {
    // Begun after the version was read: at least as new as it.
    ReadPool::Lease lease = readers_.acquire();
    Statement& st = lease.statement("SELECT MAX(weight) FROM source_authority");
    // MAX gives NULL on an empty table, and the ceiling never drops below 1.0. Stored weights of
    // 0.5 and 0.85 alone still give 1.0.
    if (st.step() && !st.is_null(0)) ceiling = std::max(ceiling, st.column_double(0));
  }
  // Kept only for this version, so a later commit forces a new read.
  row_cache_.keep_authority_ceiling(version, ceiling);
  return ceiling;
}

std::unordered_map<std::string, double> CorpusKeeper::get_authority_batch(const std::vector<std::string>& source_files) {
  std::unordered_map<std::string, double> weights;
  constexpr std::size_t FILES_PER_STATEMENT = 5000;
  // Every requested file starts at 1.0, so unknown files appear in the result and duplicates
  // collapse to one key.
  for (const std::string& file : source_files) weights.emplace(file, 1.0);
  // At most 5000 files are bound per statement. For example, 12000 files run as three statements
  // of 5000, 5000 and 2000.
  for (std::size_t start = 0; start < source_files.size(); start += FILES_PER_STATEMENT) {
    std::size_t count = std::min(FILES_PER_STATEMENT, source_files.size() - start);
    Statement st = db_.prepare("SELECT source_file, weight FROM source_authority WHERE source_file IN (" +
                               sql_placeholders(count) + ")");
    for (std::size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i + 1), source_files[start + i]);
    while (st.step()) weights[st.column_text(0)] = st.column_double(1);
  }
  return weights;
}

// One entry per category, at the place of its highest weight. A category
// stored with several weights shows its lowest-weight group whole: count,
// weight and examples always describe the same rows.
AuthoritySummary CorpusKeeper::get_authority_summary() {
  AuthoritySummary summary;
  Statement st = db_.prepare(
      "SELECT category, weight, COUNT(*), GROUP_CONCAT(source_file, '|||') FROM source_authority "
      "GROUP BY category, weight ORDER BY weight DESC, category");
  while (st.step()) {
    std::string category = st.column_text(0);
    auto it = std::find_if(summary.begin(), summary.end(), [&](const auto& g) { return g.first == category; });
    if (it == summary.end()) {
      summary.emplace_back(category, AuthorityGroup{});
      it = std::prev(summary.end());
    }
    AuthorityGroup group;
    group.count = st.column_int(2);
    group.weight = st.column_double(1);
    // A NULL concatenation gives no examples. At most the first three files are kept, by base name
    // only.
    for (const std::string& piece : split(st.column_optional_text(3).value_or(""), "|||")) {
      if (group.examples.size() >= 3) break;
      group.examples.push_back(base_name(piece));
    }
    // With custom at 1.5 (two files) and at 0.5 (one file), the 0.5 row arrives later and replaces
    // the group. That leaves count 1, weight 0.5 and one example.
    it->second = std::move(group);
  }
  return summary;
}

}  // namespace zirn
