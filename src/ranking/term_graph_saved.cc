/*
 * Writes and reads the widener's binary files. StreamSum checksums bytes the same however they are
 * split. SavedWriter buffers pieces into a temp file and on commit appends the checksum, fsyncs
 * and renames it into place. SavedReader reads pieces back, refusing any length the rest of the
 * file can't hold, then checks the trailing sum. Tally::save/load, Tally::load_base, BaseImage and
 * HeldGraph::save/load each use one fixed field order, so every loader must read exactly what its
 * writer wrote. BaseImage puts a whole count's partitions first and the vocabulary last, so
 * load_base must gather pairs before checking their ids.
 */
#include "ranking/term_graph_saved.h"

#include "ranking/term_graph_tally.h"
#include "ranking/term_widener_counts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>

#include "common/rename_temp.h"

namespace zirn::term_graph {
namespace {

constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;

}  // namespace

void StreamSum::add(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // held is the number of bytes left over from earlier calls that did not fill a word, and they
  // sit in tail_. Example: add(3 bytes) keeps 3 in tail_. add(5 bytes) then tops the word up to 8
  // and mixes it, just as one add(8 bytes) would.
  std::size_t held = length_ % sizeof(std::uint64_t);
  length_ += size;
  std::uint64_t word = 0;
  if (held > 0) {
    const std::size_t take = std::min(size, sizeof word - held);
    std::memcpy(tail_ + held, bytes, take);
    bytes += take;
    size -= take;
    // The word is still short, so its bytes stay in tail_ until a later call completes it.
    if (held + take < sizeof word) return;
    std::memcpy(&word, tail_, sizeof word);
    sum_ = mix(sum_, word);
  }
  for (; size >= sizeof word; bytes += sizeof word, size -= sizeof word) {
    std::memcpy(&word, bytes, sizeof word);
    sum_ = mix(sum_, word);
  }
  // The 0 to 7 bytes past the last whole word wait in tail_.
  std::memcpy(tail_, bytes, size);
}

std::uint64_t StreamSum::value() const {
  std::uint64_t word = 0;
  // Leftover bytes are zero-padded, and this word is mixed even when none are left over. Mixing in
  // length_ as well tells trailing zero bytes apart from their absence.
  std::memcpy(&word, tail_, length_ % sizeof word);
  return mix(mix(sum_, word), length_);
}

SavedWriter::SavedWriter(const std::filesystem::path& path) : path_(path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temp file sits in the target's own folder, since rename replaces a file in one step only
  // within a filesystem.
  temp_ = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  fd_ = make_rename_temp(temp_);
  // Recording the error turns every later put() into a no-op, and commit() returns false.
  if (fd_ < 0) error_ = "cannot create a temp file for " + path.string() + ": " + std::strerror(errno);
  buffer_.reserve(BUFFER_BYTES);
}

SavedWriter::~SavedWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

void SavedWriter::fail(const std::string& what) {
  // Only the first error is kept. Clearing the buffer means no later flush writes stale bytes.
  if (error_.empty()) error_ = what + " " + temp_ + ": " + std::strerror(errno);
  buffer_.clear();
}

void SavedWriter::put(const void* data, std::size_t size) {
  if (!error_.empty()) return;
  sum_.add(data, size);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A full buffer is written out before more is appended, which keeps the buffer at or under
    // BUFFER_BYTES (1 MiB).
    if (buffer_.size() == BUFFER_BYTES) flush();
    const std::size_t take = std::min(size, BUFFER_BYTES - buffer_.size());
    buffer_.insert(buffer_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
  }
}

void SavedWriter::flush() {
  std::size_t done = 0;
  while (error_.empty() && done < buffer_.size()) {
    const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    // An interrupted write is retried. A short write advances done and loops for the rest.
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 also fails, otherwise this loop could spin forever. The non-empty error_ then
    // ends the loop.
    if (wrote <= 0) fail("write");
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  buffer_.clear();
}

bool SavedWriter::commit() {
  // The sum is taken before it is appended, so it covers every piece but not itself. The reader's
  // left_ likewise leaves out the last 8 bytes.
  const std::uint64_t sum = sum_.value();
  if (error_.empty())
    buffer_.insert(buffer_.end(), reinterpret_cast<const char*>(&sum), reinterpret_cast<const char*>(&sum) + sizeof sum);
  flush();
  if (error_.empty() && ::fsync(fd_) != 0) fail("fsync");
  if (!error_.empty()) return false;
  const bool renamed = rename_temp_over(fd_, temp_, path_);
  // After this the destructor neither closes nor unlinks, whether or not the rename worked.
  fd_ = -1;
  if (!renamed) {
    fail("rename");
    ::unlink(temp_.c_str());
    return false;
  }
  std::filesystem::path folder = path_.parent_path();
  if (folder.empty()) folder = ".";
  // Syncing the folder makes the rename itself durable. A failure here is ignored because the file
  // is already in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

SavedReader::SavedReader(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A file too small for a checksum, or one whose size can't be read, leaves file_ null, so good()
  // is false and every read fails.
  if (error || size < sizeof(std::uint64_t)) return;
  file_ = std::fopen(path.c_str(), "rb");
  left_ = size - sizeof(std::uint64_t);  // the checksum is not part of the pieces
}

SavedReader::~SavedReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool SavedReader::get(void* data, std::size_t size) {
  // Assigning good_ = false makes a failure sticky: once one read fails, every later read fails
  // too. Checking left_ first keeps a damaged size from reading into the checksum.
  if (!good() || size > left_) return good_ = false;
  if (size > 0 && std::fread(data, 1, size, file_) != size) return good_ = false;
  left_ -= size;
  sum_.add(data, size);
  return true;
}

bool SavedReader::sum_matches() {
  // left_ must be 0, so every piece was read. The final fgetc catches bytes that appear after the
  // size was taken.
  if (!good() || left_ != 0) return false;
  std::uint64_t sum = 0;
  if (std::fread(&sum, 1, sizeof sum, file_) != sizeof sum) return false;
  return sum == sum_.value() && std::fgetc(file_) == EOF;
}

}  // namespace zirn::term_graph

// ---- the tally and the held graph on disk -------------------------------------

namespace zirn::term_graph {
namespace {

std::uint64_t text_hash(std::string_view text) { return counted_hash(text); }

// By the smaller token, as Tally lists them.
std::size_t list_of(std::uint64_t key) { return pair_hash(key_first(key)) >> (64 - 16); }

template <typename T>
bool all_below(const std::vector<T>& ids, std::size_t bound) {
  return std::all_of(ids.begin(), ids.end(), [bound](T id) { return id < bound; });
}

}  // namespace

// Tally::load reads these fields back in this order. lists_ has a fixed count of lists, so that
// count is not written. docs_ is flattened into id-hash, text-hash pairs.
void Tally::save(SavedWriter& out) const {
  out.value<std::uint64_t>(vocabulary_.size());
  for (const std::string& token : vocabulary_) out.text(token);
  out.value<std::uint64_t>(sorted_prefix_);
  out.array(term_windows_);
  out.value(total_windows_);
  for (const std::vector<KeptPair>& list : lists_) out.array(list);
  std::vector<std::uint64_t> docs;
  docs.reserve(docs_.size() * 2);
  for (const auto& [id_hash, text] : docs_) {
    docs.push_back(id_hash);
    docs.push_back(text);
  }
  out.array(docs);
}

std::unique_ptr<Tally> Tally::load(SavedReader& in) {
  std::unique_ptr<Tally> tally(new Tally());
  std::uint64_t size = 0;
  // Each token costs at least its 8-byte length prefix, so a count above left()/8 can't be real.
  // Rejecting it avoids a huge resize.
  if (!in.value(size) || size > in.left() / sizeof(std::uint64_t)) return nullptr;
  tally->vocabulary_.resize(size);
  for (std::string& token : tally->vocabulary_) {
    if (!in.text(token)) return nullptr;
  }
  std::uint64_t sorted = 0;
  if (!in.value(sorted) || sorted > size) return nullptr;
  tally->sorted_prefix_ = sorted;
  // Ids past the sorted prefix were interned later, and find() reaches them only through
  // later_ids_.
  for (std::size_t id = sorted; id < size; ++id)
    tally->later_ids_.emplace(tally->vocabulary_[id], static_cast<TokenId>(id));
  if (!in.array(tally->term_windows_) || tally->term_windows_.size() != size) return nullptr;
  if (!in.value(tally->total_windows_)) return nullptr;
  for (std::vector<KeptPair>& list : tally->lists_) {
    if (!in.array(list)) return nullptr;
    for (const KeptPair& pair : list) {
      // Each pair must be ordered smaller id first and name a known token. Otherwise lookups and
      // ranks would index past the vocabulary.
      if (pair.first >= pair.second || pair.second >= size) return nullptr;
    }
  }
  std::vector<std::uint64_t> docs;
  if (!in.array(docs) || docs.size() % 2 != 0) return nullptr;
  tally->docs_.reserve(docs.size() / 2);
  for (std::size_t idx = 0; idx < docs.size(); idx += 2) tally->docs_.emplace(docs[idx], docs[idx + 1]);
  return tally;
}

std::unique_ptr<Tally> Tally::load_base(SavedReader& in) {
  std::unique_ptr<Tally> tally(new Tally());
  std::vector<KeptPair> pairs;
  // Partitions come first in a base image, so each pair is filed into its list now, but its ids
  // can be checked only once the vocabulary size is read.
  for (std::size_t partition = 0; partition < PARTITIONS; ++partition) {
    if (!in.array(pairs)) return nullptr;
    for (const KeptPair& pair : pairs) {
      if (pair.first >= pair.second) return nullptr;
      tally->lists_[list_of(pair.key())].push_back(pair);
    }
  }
  std::vector<KeptPair>().swap(pairs);
  std::uint64_t size = 0;
  if (!in.value(size) || size > in.left() / sizeof(std::uint64_t)) return nullptr;
  tally->vocabulary_.resize(size);
  for (std::string& token : tally->vocabulary_) {
    if (!in.text(token)) return nullptr;
  }
  // A whole count's vocabulary is wholly sorted, so no ids go to later_ids_.
  tally->sorted_prefix_ = size;
  if (!in.array(tally->term_windows_) || tally->term_windows_.size() != size) return nullptr;
  if (!in.value(tally->total_windows_)) return nullptr;
  std::vector<std::uint64_t> docs;
  if (!in.array(docs) || docs.size() % 2 != 0) return nullptr;
  tally->docs_.reserve(docs.size() / 2);
  for (std::size_t idx = 0; idx < docs.size(); idx += 2) tally->docs_.emplace(docs[idx], docs[idx + 1]);
  for (std::vector<KeptPair>& list : tally->lists_) {
    for (const KeptPair& pair : list) {
      if (pair.second >= size) return nullptr;
    }
    // Partitions append pairs in partition order, not key order. pair_windows and commit_pairs
    // need each list sorted by key.
    std::sort(list.begin(), list.end(), [](const KeptPair& x, const KeptPair& y) { return x.key() < y.key(); });
    list.shrink_to_fit();
  }
  return tally;
}

BaseImage::BaseImage(const std::filesystem::path& path) : out_(path) { out_.put(BASE_MAGIC, sizeof BASE_MAGIC); }

void BaseImage::add_partition(const PairTable& table) {
  std::vector<KeptPair> pairs;
  pairs.reserve(table.size());
  for (const PairCount& slot : table.slots()) {
    // Slots whose key is 0 are skipped, and every other slot becomes one pair.
    if (slot.key != 0) pairs.push_back({key_first(slot.key), key_second(slot.key), slot.count});
  }
  out_.array(pairs);
}

void BaseImage::add_doc(std::string_view doc_id, std::string_view text) {
  docs_.push_back(counted_hash(doc_id));
  docs_.push_back(counted_hash(text));
}

bool BaseImage::finish(const Counts& counts, const std::function<void(SavedWriter& out)>& held) {
  // These fields follow the partitions in the order load_base reads them.
  out_.value<std::uint64_t>(counts.vocabulary.size());
  for (const std::string& token : counts.vocabulary) out_.text(token);
  out_.array(counts.term_windows);
  out_.value(counts.total_windows);
  out_.array(docs_);
  // The flag byte tells the reader whether a held graph follows the counts.
  out_.value<std::uint8_t>(held ? 1 : 0);
  if (held) held(out_);
  written_ = out_.commit();
  return written_;
}

bool Tally::counts_exactly(const NextDoc& next) const {
  std::string doc_id;
  std::string text;
  std::size_t matched = 0;
  // A doc whose id was never counted, or whose text hash differs, gives false. The closing count
  // check catches counted docs that next no longer yields.
  while (next(doc_id, text)) {
    auto counted = docs_.find(text_hash(doc_id));
    if (counted == docs_.end() || counted->second != text_hash(text)) return false;
    ++matched;
  }
  return matched == docs_.size();
}

// HeldGraph::load reads these fields back in this order.
void HeldGraph::save(SavedWriter& out) const {
  out.value(total);
  out.array(counted);
  out.array(degree);
  out.array(kept);
  out.array(windows);
  out.array(size);
  out.array(more);
  out.array(worst);
  out.array(candidates);
  out.array(rowid);
}

std::unique_ptr<HeldGraph> HeldGraph::load(SavedReader& in, std::size_t vocabulary) {
  auto held = std::make_unique<HeldGraph>();
  if (!in.value(held->total) || !in.array(held->counted) || !in.array(held->degree) || !in.array(held->kept) ||
      !in.array(held->windows) || !in.array(held->size) || !in.array(held->more) || !in.array(held->worst) ||
      !in.array(held->candidates) || !in.array(held->rowid))
    return nullptr;
  const std::size_t terms = held->counted.size();
  // kept, windows and rowid hold HELD_NEIGHBORS slots for each term. degree, size, more and worst
  // hold one entry per term.
  const std::size_t slots = terms * HELD_NEIGHBORS;
  const bool sized = terms <= vocabulary && held->degree.size() == terms && held->size.size() == terms &&
                     held->more.size() == terms && held->worst.size() == terms && held->kept.size() == slots &&
                     held->windows.size() == slots && held->rowid.size() == slots;
  // Every stored id must name a held term, and no list may claim more than HELD_NEIGHBORS entries.
  if (!sized || !all_below(held->kept, terms) || !all_below(held->candidates, terms)) return nullptr;
  for (std::uint8_t used : held->size) {
    if (used > HELD_NEIGHBORS) return nullptr;
  }
  return held;
}

}  // namespace zirn::term_graph
