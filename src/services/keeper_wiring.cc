/*
 * Adapts a TermWidener to the corpus keeper's TermGraphBuilder interface and installs the query
 * grammar's chunk lookup. WidenerHook forwards each call to the shared widener and converts the
 * keeper's chunk changes into term_graph doc changes. It splits graph writing into a prepare step
 * that reads and a returned writer that runs on a write turn. The lookup holds the keeper only
 * weakly, so it gives no fields once the keeper is gone.
 */
#include "services/keeper_wiring.h"

#include "corpus_keeper/corpus_keeper.h"
#include "ranking/query_grammar_stage.h"
#include "ranking/term_widener.h"

namespace zirn {

namespace {

class WidenerHook : public TermGraphBuilder {
 public:
  explicit WidenerHook(std::shared_ptr<TermWidener> widener) : widener_(std::move(widener)) {}
  void build_from_corpus(Database& db, bool merge) override { widener_->build_from_corpus(db, merge); }
  void record_changes(std::vector<ChunkChange> changes) override {
    std::vector<term_graph::DocChange> moved;
    moved.reserve(changes.size());
    // The vector is taken by value, so each change's strings are moved out of it rather than
    // copied.
    for (ChunkChange& change : changes)
      moved.push_back({std::move(change.doc_id), std::move(change.old_text), std::move(change.new_text)});
    widener_->record_changes(std::move(moved));
  }
  void pin_changes() override { widener_->pin_changes(); }
  void drop_counts() override { widener_->drop_counts(); }
  void save_counts(std::int64_t graph_mark) override { widener_->save_counts(graph_mark); }
  bool resume_counts(std::int64_t graph_mark) override { return widener_->resume_counts(graph_mark); }
  // From the widener's kept counts: a change costs what it changed.
  GraphWriter prepare_graph(Database& read_db, bool merge, const std::atomic<bool>* cancel, bool exact) override {
    // Exact precision is used for a merge or when exact is asked for; otherwise the widener's held
    // counts are used.
    const auto precision =
        exact || merge ? TermWidener::KeptPrecision::exact : TermWidener::KeptPrecision::held;
    std::shared_ptr<const TermWidener::PreparedGraph> graph =
        widener_->prepare_graph_kept(read_db, cancel, precision);
    // When the widener prepares no graph, the keeper gets an empty writer.
    if (!graph) return nullptr;
    // The writer captures the widener and the prepared graph by shared pointer, so both stay alive
    // from the prepare call until the write turn runs it.
    return [widener = widener_, graph, merge, cancel](const WriteTurn& turn) {
      // Replacing: the rows move in place, one transaction of what changed.
      if (!merge) {
        widener->write_graph_in_place(*graph, turn, cancel);
        return;
      }
      widener->write_graph_in_turns(*graph, merge, turn, cancel);
    };
  }

 private:
  std::shared_ptr<TermWidener> widener_;
};

}  // namespace

std::shared_ptr<TermGraphBuilder> widener_hook(std::shared_ptr<TermWidener> widener) {
  return std::make_shared<WidenerHook>(std::move(widener));
}

void connect_query_grammar(std::weak_ptr<CorpusKeeper> keeper) {
  set_query_grammar_chunk_lookup([keeper](std::string_view doc_id) -> std::optional<ChunkFields> {
    auto owner = keeper.lock();
    if (!owner) return std::nullopt;
    auto rows = owner->get_chunks_batch({std::string(doc_id)});
    auto it = rows.find(std::string(doc_id));
    if (it == rows.end()) return std::nullopt;
    ChunkFields fields;
    fields.title = it->second.title;
    fields.source_file = it->second.source_file;
    fields.source_name = it->second.source_name;
    // listed_by captures a strong owner, so it keeps the keeper alive as long as the returned
    // fields are kept.
    fields.listed_by = [owner, file = fields.source_file] { return owner->sources_listing(file); };
    return fields;
  });
}

}  // namespace zirn
