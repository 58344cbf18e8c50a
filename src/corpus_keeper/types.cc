/*
 * Converts the corpus keeper's plain records to and from JSON. Small helpers turn absent optionals
 * into JSON null and string vectors into arrays, so those keys are always present. Chunk records
 * are the only type read back from JSON: "doc_id" and "text" are required, and every other key may
 * be missing or null. The memory record and the memory hit write their shared fields through one
 * helper, so both give those keys in the same order.
 */
#include "corpus_keeper/types.h"

#include <stdexcept>

#include "corpus_keeper/source_rules.h"

namespace zirn {
namespace {

// An empty optional becomes JSON null rather than a missing key, so callers always find the key.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// An empty vector still gives an array, "[]", never null.
Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// A missing key throws std::invalid_argument naming it, e.g. "chunk record has no 'text'"; a
// present null is returned as it is.
const Json& required(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw std::invalid_argument(std::string("chunk record has no '") + key + "'");
  return *it;
}

// A missing key and an explicit null both read as nullopt; any other value is converted by get<T>.
template <typename T>
std::optional<T> optional_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// MemoryRecord adds last_recalled after these fields and MemoryHit adds score instead, so the two
// objects differ only in their last key.
void add_memory_fields(Json& out, const MemoryRecord& record) {
  out["memory_id"] = record.memory_id;
  out["text"] = record.text;
  out["tags"] = string_list(record.tags);
  out["session_id"] = optional_json(record.session_id);
  out["source"] = optional_json(record.source);
  out["created_at"] = record.created_at;
  out["updated_at"] = record.updated_at;
  out["expires_at"] = optional_json(record.expires_at);
  out["supersedes"] = optional_json(record.supersedes);
  out["superseded_by"] = optional_json(record.superseded_by);
  out["recall_count"] = record.recall_count;
}

}  // namespace

// "doc_id" is checked before "text", so a record lacking both reports "doc_id"; a missing or null
// source_name becomes "", and the other optional fields stay nullopt.
ChunkRecord chunk_record_from_json(const Json& record) {
  ChunkRecord chunk;
  chunk.doc_id = required(record, "doc_id").get<std::string>();
  chunk.text = required(record, "text").get<std::string>();
  chunk.title = optional_field<std::string>(record, "title");
  chunk.source_file = optional_field<std::string>(record, "source_file");
  chunk.source_name = optional_field<std::string>(record, "source_name").value_or("");
  chunk.line = optional_field<std::int64_t>(record, "line");
  chunk.file_mtime = optional_field<double>(record, "file_mtime");
  return chunk;
}

// Unlike the row types, absent optionals are left out instead of written as null; source_name is
// always written, even when empty.
Json chunk_record_to_json(const ChunkRecord& record) {
  Json out = Json::object();
  out["doc_id"] = record.doc_id;
  if (record.title) out["title"] = *record.title;
  out["text"] = record.text;
  if (record.source_file) out["source_file"] = *record.source_file;
  out["source_name"] = record.source_name;
  if (record.line) out["line"] = *record.line;
  if (record.file_mtime) out["file_mtime"] = *record.file_mtime;
  return out;
}

// watch is always written, as true or false, unlike the manifest file, where an old entry may lack
// it.
Json SourceEntry::to_json() const {
  return Json{{"name", name},   {"type", type},   {"path", path},        {"chunks", chunks},
              {"files", files}, {"ingested_at", ingested_at}, {"watch", watch}};
}

Json AddChunksResult::to_json() const {
  return Json{{"chunks", chunks}, {"files", files}, {"index_time_ms", index_time_ms}};
}

Json RemoveResult::to_json() const { return Json{{"removed", removed}, {"chunks_removed", chunks_removed}}; }

// line is null when the row has none; the four text fields are always written.
Json ChunkRow::to_json() const {
  return Json{{"title", title},
              {"text", text},
              {"source_name", source_name},
              {"source_file", source_file},
              {"line", optional_json(line)}};
}

// Builds on the base row's object, so authority_weight comes after its five keys.
Json WeightedChunkRow::to_json() const {
  Json out = ChunkRow::to_json();
  out["authority_weight"] = authority_weight;
  return out;
}

Json ChunkMeta::to_json() const {
  return Json{{"source_name", source_name}, {"source_file", source_file}, {"line", optional_json(line)}};
}

Json ChangeSet::to_json() const {
  return Json{{"new", string_list(new_files)}, {"changed", string_list(changed)}, {"deleted", string_list(deleted)}};
}

Json RefreshResult::to_json() const {
  return Json{{"new_files", new_files},
              {"changed_files", changed_files},
              {"deleted_files", deleted_files},
              {"chunks_added", chunks_added},
              {"chunks_removed", chunks_removed}};
}

// similarity_score is left out entirely when absent, while original_query is still written, as
// null.
Json KnowledgeArtifact::to_json() const {
  Json out = Json{{"answer_text", answer_text},       {"sources_cited", sources_cited},
                  {"corpus_version", corpus_version}, {"chunks_processed", chunks_processed},
                  {"batches", batches},               {"hit_count", hit_count},
                  {"created_at", created_at},         {"stale", stale},
                  {"similar", similar}};
  if (similarity_score) out["similarity_score"] = *similarity_score;
  out["original_query"] = optional_json(original_query);
  return out;
}

Json MemoryRecord::to_json() const {
  Json out = Json::object();
  add_memory_fields(out, *this);
  out["last_recalled"] = optional_json(last_recalled);
  return out;
}

Json MemoryHit::to_json() const {
  Json out = Json::object();
  add_memory_fields(out, record);
  out["score"] = score;
  return out;
}

Json MemoryListItem::to_json() const {
  return Json{{"memory_id", memory_id},
              {"text", text},
              {"tags", string_list(tags)},
              {"session_id", optional_json(session_id)},
              {"source", optional_json(source)},
              {"created_at", created_at},
              {"superseded_by", optional_json(superseded_by)},
              {"recall_count", recall_count}};
}

Json StoredCitation::to_json() const {
  return Json{{"author", author}, {"author_short", author_short}, {"year", year},
              {"title", title},   {"doi", doi},                   {"arxiv_id", arxiv_id},
              {"journal", journal}, {"pages", pages},             {"bibtex_key", bibtex_key}};
}

Json AuthorityGroup::to_json() const {
  return Json{{"count", count}, {"weight", weight}, {"examples", string_list(examples)}};
}

// Only directory sources can match; both paths are folded with the source's own type, so two
// spellings that fold to the same text count as one folder.
bool StoredOrigin::is_folder(const std::string& folder) const {
  return type == "directory" && folded_source_path(type, path) == folded_source_path(type, folder);
}

}  // namespace zirn
