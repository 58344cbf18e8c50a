#pragma once
// The objects of an open PDF read one at a time, for walks that reach the
// whole file. qpdf keeps every object it resolves, and resolving one object
// of an object stream parses and keeps all the stream holds, so a walk over
// every page holds every object of a compressed file at once: about 25
// bytes of memory for each byte of the file. Here a plain object, or one in
// an object stream, is parsed when asked for; a few recent large ones stay
// parsed (OBJECTS_KEPT_BYTES of their text). Each object stream is decoded
// once and its header read once; its decoded data stays while the streams
// kept fit in OBJECT_STREAMS_KEPT_BYTES, and once let go only its objects'
// text stays. Every decode and the first parse of each object are charged
// to the file's PdfBudget, so the work done here stays in proportion to the
// file, whatever it asks for; so are the decodes poppler does again when
// it reads the pages in order (track_reader_cache), and the objects it
// fetches again for every page, as the measure replays them (refetch).
//
// Streams, which qpdf must decode, are resolved by qpdf as before (it keeps
// their dictionaries). qpdf is never left to open an object stream itself:
// it would do so by recursion (a chain of streams each holding the next
// one's /N or /Length overflows its stack) and keep all the stream holds.
// The values a stream needs to be found and decoded (/N, /First, /Length,
// /Filter, /DecodeParms, and poppler's /F and /DP) are read here first,
// through a guard that a loop (the stream's objects are then null, as the
// libraries have them) or a chain deeper than MAX_OBJECT_STREAM_NESTING (the
// file is refused) cannot pass, and those held in object streams are handed
// to qpdf as read. qpdf is given the filters poppler decodes by.
//
// Values inside what `resolve` returns stay references: never ask one what
// it is (isNull, isDictionary, getKeys, getDictAsMap, hasKey ... resolve
// through qpdf) before passing it to `resolve`; getKey, getArrayItem,
// getArrayAsVector, isIndirect, getObjGen and unparse are safe.
//
// One per QPDF, on one thread.

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class Buffer;
class InputSource;
class QPDF;

namespace zirn::readers {

// Object streams found through the values of other object streams, one
// inside another, read before the file is refused. Real files nest none;
// poppler reads chains of some 490 (each level costs it, and us, a few
// hundred bytes of stack).
inline constexpr std::size_t MAX_OBJECT_STREAM_NESTING = 500;
// The decoded object streams poppler keeps, the most recent.
inline constexpr std::size_t READER_OBJECT_STREAMS = 5;
// Decoded object streams kept for the next object asked for.
inline constexpr std::size_t OBJECT_STREAMS_KEPT_BYTES = 4u << 20;
// Parsed objects kept, counted by the length of their text: only large
// ones (a resource dictionary shared by every page), as parsing a small one
// again costs less than keeping it.
inline constexpr std::size_t OBJECTS_KEPT_BYTES = 1u << 20;
inline constexpr std::size_t OBJECT_KEPT_FROM_BYTES = 4096;
// The least a fetch of an object is charged, however short its text.
inline constexpr std::uint64_t FETCH_MIN_BYTES = 8;

// Sums and products of byte counts, held at the top rather than wrapped.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// An object's number and generation as one key.
inline std::uint64_t object_key(QPDFObjGen id) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.getObj())) << 32) |
         static_cast<std::uint32_t>(id.getGen());
}

// Ends a measure: the file is refused for what().
struct PdfMeasureFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a PdfBudget is charged for, as refusals name it.
inline constexpr const char* PDF_OBJECT_TEXT = "object text";
inline constexpr const char* PDF_OBJECT_STREAM_DATA = "object stream data";
inline constexpr const char* PDF_RESOURCE_DATA = "font, profile and script data";

// The bytes one measure of a file may decode or parse: object streams,
// content streams and forms, objects. Past `allowance` the file is refused.
class PdfBudget {
 public:
  PdfBudget(std::uint64_t allowance, std::uint64_t file_bytes) : allowance_(allowance), file_bytes_(file_bytes) {}

  // Counts `bytes` of `what` ("page content", "object streams"); throws
  // PdfMeasureFault when the total passes the allowance.
  void charge(std::uint64_t bytes, std::string_view what);
  // What may still be charged.
  std::uint64_t room() const { return used_ >= allowance_ ? 0 : allowance_ - used_; }
  // "<what> expands past N bytes, the bound for a file of M bytes".
  std::string message(std::string_view what) const;
  [[noreturn]] void refuse(std::string_view what) const { throw PdfMeasureFault(message(what)); }

 private:
  const std::uint64_t allowance_;
  const std::uint64_t file_bytes_;
  std::uint64_t used_ = 0;
};

class PdfObjects {
 public:
  // `bytes` are the file `pdf` was opened from; both outlive this, and so
  // does `budget`.
  PdfObjects(QPDF& pdf, std::string_view bytes, PdfBudget& budget);
  ~PdfObjects();
  PdfObjects(const PdfObjects&) = delete;
  PdfObjects& operator=(const PdfObjects&) = delete;

  // What `object` stands for: itself when direct, else what the file holds
  // under its number (null for nothing). Throws PdfMeasureFault past the
  // budget or the nesting bound, and what qpdf throws on an object it
  // cannot read (or std::runtime_error for an object stream that cannot be
  // decoded).
  QPDFObjectHandle resolve(QPDFObjectHandle object);
  // What the file holds under `id` (null for nothing); throws as `resolve`.
  QPDFObjectHandle resolve(QPDFObjGen id);
  // `object` resolved again for what poppler fetched before (refetch):
  // neither logged nor read through poppler's cache.
  QPDFObjectHandle resolve_again(QPDFObjectHandle object);

  // Throws PdfMeasureFault when `filters` (a stream's /Filter as written)
  // is, or refers to, an array of more than MAX_STREAM_FILTERS entries;
  // throws as `resolve` does.
  void check_filters(QPDFObjectHandle filters);

  // Refuses (PdfMeasureFault, for `what`) a stream whose predictors ask a
  // decoder for rows longer than the budget's room: qpdf and poppler
  // allocate them before any data. Throws as `resolve` does.
  void check_predictors(QPDFObjectHandle stream, std::string_view what);
  // The bytes `stream` decodes to (as stored when qpdf cannot decode it),
  // charged to the budget for `what` unless `charged` is false; throws
  // PdfMeasureFault past the budget's room.
  std::uint64_t decoded_size(QPDFObjectHandle stream, std::string_view what, bool charged = true);

  // The value under `key` of a dictionary, or of a stream's dictionary,
  // resolved; null for anything else.
  QPDFObjectHandle get(QPDFObjectHandle dict, const std::string& key);

  // The catalog (the trailer's /Root) resolved, and handed to qpdf so that
  // its getRoot() finds it without opening an object stream. Throws as
  // `resolve` does, and std::runtime_error when it is no dictionary.
  QPDFObjectHandle root();

  // From now on, charges the object streams poppler decodes again as it
  // reads what is resolved here in the same order: it keeps the last
  // READER_OBJECT_STREAMS it decoded.
  void track_reader_cache() { tracking_ = true; }

  // An object poppler fetches: its key, the bytes of its text, and the
  // object stream holding it (0 for none).
  struct Fetch {
    std::uint64_t key = 0;
    std::uint64_t bytes = 0;
    int stream = 0;
  };
  // From now on appends to `log` each object `resolve` finds, in the order
  // asked for (an object asked for while reading another comes after it);
  // nullptr stops. Returns the log before.
  std::vector<Fetch>* record(std::vector<Fetch>* log) { return std::exchange(log_, log); }
  // poppler fetches the object of `fetch` again: its text is parsed again
  // (charged when `charged`, at least FETCH_MIN_BYTES), and its object
  // stream read through poppler's cache.
  void refetch(const Fetch& fetch, bool charged);

  // One more than the highest object number the file names (its trailer's
  // /Size when that is more).
  std::size_t object_count() const { return object_count_; }

 private:
  // Where the cross-reference table puts an object.
  struct Place {
    std::uint64_t key = 0;    // object and generation
    std::int64_t offset = 0;  // of "N G obj" for a plain object; in the
                              // stream's decoded data once its header is
                              // read (-1: the stream does not hold it)
    std::int64_t end = -1;    // in a stream, where its text must end (-1:
                              // at the end of the data)
    int stream = 0;           // the object stream holding it; 0 for a plain one
    int index = 0;            // its place in that stream
  };
  struct ObjectStream;
  struct Parsed;

  const Place* find(std::uint64_t key) const;
  const Place* locate(QPDFObjGen id) const;
  std::optional<Parsed> read_plain(const Place& place, QPDFObjGen id);
  QPDFObjectHandle fetch(QPDFObjGen id, const Place* place, std::uint64_t* bytes);
  QPDFObjectHandle read_from_stream(const Place& place, QPDFObjGen id, std::uint64_t* bytes);
  ObjectStream& object_stream(int number);
  void open_stream(int number, ObjectStream& stream);
  bool read_stream(int number, ObjectStream& stream);
  bool read_header(const ObjectStream& stream, const std::string& data, long long count, long long first);
  std::shared_ptr<const std::string> decoded(int number);
  std::shared_ptr<const std::string> decode(int number);
  void keep_stream(int number, std::shared_ptr<const std::string> data);
  void compact(int number, const std::string& data);
  void charge_once(std::uint64_t key, std::size_t bytes);
  void reader_reads(int stream);
  void settle(QPDFObjectHandle dict);
  QPDFObjectHandle with_poppler_filters(QPDFObjectHandle stream);
  void keep(std::uint64_t key, QPDFObjectHandle object, std::size_t bytes);

  QPDF& pdf_;
  PdfBudget& budget_;
  const bool encrypted_;
  std::unique_ptr<Buffer> file_bytes_;
  std::shared_ptr<InputSource> file_;
  std::vector<Place> places_;  // by key
  std::size_t object_count_ = 0;
  // Positions in places_ of the objects of object streams, by stream and
  // index.
  std::vector<std::size_t> held_;
  std::unordered_map<int, ObjectStream> streams_;
  std::size_t nesting_ = 0;  // object streams being opened
  // Decoded object streams, the most recent first.
  std::list<std::pair<int, std::shared_ptr<const std::string>>> kept_streams_;
  std::unordered_map<int, decltype(kept_streams_)::iterator> kept_stream_index_;
  std::size_t kept_stream_bytes_ = 0;
  std::unordered_set<std::uint64_t> charged_;  // objects whose text was charged
  std::vector<Fetch>* log_ = nullptr;
  // The object streams poppler holds decoded, the most recent first, while
  // tracking_.
  bool tracking_ = false;
  std::vector<int> reader_streams_;
  std::unordered_set<int> reader_decoded_;
  // Parsed objects, the most recent first.
  struct Kept {
    std::uint64_t key;
    QPDFObjectHandle object;
    std::size_t bytes;
  };
  std::list<Kept> kept_objects_;
  std::unordered_map<std::uint64_t, std::list<Kept>::iterator> kept_index_;
  std::size_t kept_object_bytes_ = 0;
};

}  // namespace zirn::readers
