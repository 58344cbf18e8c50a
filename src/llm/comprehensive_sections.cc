/*
 * Writes the sections of a comprehensive answer from a shared SectionPlan, either one after
 * another on the caller's thread while streaming, or as jobs on SECTION_POOL() gathered through a
 * CompletionQueue. SectionPlan precomputes, for each title, the list of the other titles, and
 * builds each section's user prompt from the query, the notes, that list and an optional block of
 * text already written. Both writers turn a failed model call into a failure note, count failed
 * sections and sections with text, and return the non-empty parts as "## title\n\ntext" in outline
 * order for generate_comprehensive to join.
 */
#include "llm/comprehensive_sections.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

bool is_cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

std::string answer_part(const std::string& title, std::string_view text) {
  return "## " + title + "\n\n" + std::string(text);
}

// The note closing a failed section, from the stream's or reply's error text.
std::string failure_note(std::string_view error_text) {
  std::string_view message = strip(error_text);
  // The "Error: " prefix is removed and blank error text becomes "no reply", so "Error: down"
  // gives a note ending in "down]".
  if (message.starts_with("Error: ")) message.remove_prefix(7);
  if (message.empty()) message = "no reply";
  return std::string(SECTION_FAILED_NOTE) + std::string(message) + "]";
}

// Finished section jobs, in the order they completed. Shared by the jobs and
// the collecting caller, so it outlives whichever leaves last.
class CompletionQueue {
 public:
  // One job's outcome. When the job threw, `error` is set and `text` and `failed` keep their
  // defaults.
  struct Done {
    std::size_t index = 0;
    std::string text;
    bool failed = false;  // the model call failed; `text` is the failure note
    std::exception_ptr error;
  };

  void push(Done done) {
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(done));
    }
    // Notified after the lock is released; the collecting caller is the only one waiting, so
    // notify_one is enough.
    ready_.notify_one();
  }

  // Blocks until a job pushes. The caller pops at most once per submitted job, since a further pop
  // would wait forever.
  Done pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !done_.empty(); });
    Done done = std::move(done_.front());
    done_.pop_front();
    return done;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Done> done_;  // GUARDED_BY(mutex_)
};

// One section on a pool worker. A failed reply becomes the failure note; an
// exception is handed to the collector, never left on the worker.
void run_section_job(const std::shared_ptr<LLMBackend>& llm, const std::shared_ptr<const SectionPlan>& plan,
                     const std::shared_ptr<CompletionQueue>& queue, std::size_t index) {
  CompletionQueue::Done done;
  done.index = index;
  // Every path, a throwing generate included, ends in exactly one push, so the collector can pop
  // once per submitted job.
  try {
    const LLMResponse reply = llm->generate(plan->_build_section_prompt(index), plan->section_system);
    done.failed = reply.failed();
    // Successful text is trimmed here, so an all-whitespace reply arrives empty and is later left
    // out of the answer.
    done.text = done.failed ? failure_note(reply.text) : std::string(strip(reply.text));
  } catch (...) {
    done.error = std::current_exception();
  }
  queue->push(std::move(done));
}

}  // namespace

SectionPlan::SectionPlan(std::string query_in, std::string notes_in, std::string section_system_in,
                         std::vector<std::string> titles_in)
    : query(std::move(query_in)),
      notes(std::move(notes_in)),
      section_system(std::move(section_system_in)),
      titles(std::move(titles_in)) {
  // Builds other_lists once. For Alpha, Beta and Gamma, Beta's entry is "  - Alpha\n  - Gamma".
  // With a single title the entry is empty, and duplicate titles each list the other copy, because
  // entries are excluded by position, not by text.
  for (std::size_t index = 0; index < titles.size(); ++index) {
    std::vector<std::string> lines;
    for (std::size_t other = 0; other < titles.size(); ++other) {
      if (other != index) lines.push_back("  - " + titles[other]);
    }
    other_lists.push_back(join(lines, "\n"));
  }
}

// Requires sec_idx < titles.size(). prior_block sits between the OTHER list and the closing
// instruction; the streamed writer passes the parts written so far, and the parallel writer passes
// nothing.
std::string SectionPlan::_build_section_prompt(std::size_t sec_idx, std::string_view prior_block) const {
  const std::string& title = titles[sec_idx];
  std::string prompt = "Question: " + query + "\n\nResearch notes:\n" + notes + "\n\nYou are writing section " +
                       std::to_string(sec_idx + 1) + " of " + std::to_string(titles.size()) + ": \"" + title +
                       "\"\n\nOTHER sections (do NOT cover these topics — they have their own sections):\n" +
                       other_lists[sec_idx] + "\n";
  prompt.append(prior_block);
  prompt += "\nWrite ONLY the \"" + title + "\" section now. Do NOT restate anything already written above.";
  return prompt;
}

WrittenSections write_sections_streamed(LLMBackend& llm, const SectionPlan& plan,
                                        const ComprehensiveOptions& options) {
  const int total = static_cast<int>(plan.titles.size());
  WrittenSections written;
  for (std::size_t index = 0; index < plan.titles.size(); ++index) {
    // Checked before each section, so after a cancellation no further section starts.
    if (is_cancelled(options.cancelled)) break;
    const std::string& title = plan.titles[index];
    const int number = static_cast<int>(index + 1);
    // From the second section on, every part already written, failure notes included, is quoted so
    // the model does not repeat it.
    std::string prior;
    if (!written.parts.empty()) {
      prior = "\n\n══ ALREADY WRITTEN (do NOT repeat ANY of this) ══\n" + join(written.parts, "\n\n") +
              "\n══ END ALREADY WRITTEN ══\n";
    }
    const std::string user = plan._build_section_prompt(index, prior);
    // The heading goes out as its own piece before the model is called, even if the stream then
    // yields nothing.
    options.on_token(number, total, title, "## " + title + "\n\n");

    std::string text;
    auto keep = [&](std::string_view piece) {
      text.append(piece);
      options.on_token(number, total, title, piece);
    };
    // A piece that reads like a failed stream's error piece waits until the
    // next piece arrives or the stream ends well; every other piece goes on.
    std::optional<std::string> held;
    // Returning false stops the stream when cancelled; pieces already kept stay in `text` and the
    // section is still kept.
    const StreamEnd end = llm.stream(user, plan.section_system).consume([&](std::string_view piece) {
      if (is_cancelled(options.cancelled)) return false;
      // A held piece followed by another one was ordinary text after all and is released before
      // the new piece.
      if (held) keep(*std::exchange(held, std::nullopt));
      if (piece.starts_with("Error: ")) {
        held = std::string(piece);
      } else {
        keep(piece);
      }
      return true;
    });
    // After a good end the held piece was real text and is kept; after a failure it is the error
    // text and feeds the note instead.
    if (held && end != StreamEnd::failed) keep(*held);
    // Counted before the note is added, so a section that failed with nothing written does not
    // count as having text.
    if (!strip(text).empty()) ++written.with_text;
    if (end == StreamEnd::failed) {
      const std::string note = failure_note(held.value_or(""));
      // The note follows partial text after a blank line, or stands alone: "partial
      // text\n\n[Section incomplete: the model failed: dropped]".
      keep(strip(text).empty() ? note : "\n\n" + note);
      ++written.failed;
    }
    // A failed section always has a part here, because its note is never empty.
    const std::string_view section = strip(text);
    if (!section.empty()) written.parts.push_back(answer_part(title, section));
  }
  return written;
}

WrittenSections write_sections_parallel(std::shared_ptr<LLMBackend> llm, std::shared_ptr<const SectionPlan> plan,
                                        const ComprehensiveOptions& options) {
  const std::size_t total = plan->titles.size();
  auto queue = std::make_shared<CompletionQueue>();
  std::size_t submitted = 0;
  for (std::size_t index = 0; index < total; ++index) {
    // Cancellation stops further submissions; jobs already submitted still run to the end.
    if (is_cancelled(options.cancelled)) break;
    // Each job captures shared_ptr copies of llm, plan and queue, so it can still finish safely
    // after this function has returned.
    SECTION_POOL().submit([llm, plan, queue, index] { run_section_job(llm, plan, queue, index); });
    ++submitted;
  }

  WrittenSections written;
  std::vector<std::optional<std::string>> slots(total);
  // Pops once per submitted job unless stopped early. After a cancel or a rethrown error, the
  // remaining jobs push into a queue nobody reads, kept alive by their own copies.
  for (std::size_t collected = 0; collected < submitted; ++collected) {
    CompletionQueue::Done done = queue->pop();
    // Checked after the pop, so the result just taken is discarded and on_section does not hear
    // it.
    if (is_cancelled(options.cancelled)) break;
    // A job's exception is rethrown on the caller's thread and ends the whole answer.
    if (done.error) std::rethrow_exception(done.error);
    if (done.failed) ++written.failed;
    if (!done.failed && !done.text.empty()) ++written.with_text;
    // Stored by outline position, so the parts below come out in outline order whatever the
    // completion order was.
    slots[done.index] = done.text;
    if (options.on_section) {
      options.on_section(static_cast<int>(done.index + 1), static_cast<int>(total), plan->titles[done.index],
                         done.text);
    }
  }

  for (std::size_t index = 0; index < total; ++index) {
    // Empty slots and sections never collected are skipped; a failed section holds its note, so it
    // stays.
    if (slots[index] && !slots[index]->empty()) {
      written.parts.push_back(answer_part(plan->titles[index], *slots[index]));
    }
  }
  return written;
}

}  // namespace zirn
