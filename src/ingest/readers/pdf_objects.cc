#include "ingest/readers/pdf_objects.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_set>

#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

bool is_integer(const QPDFTokenizer::Token& token, long long* value) {
  if (token.getType() != QPDFTokenizer::tt_integer) return false;
  try {
    *value = std::stoll(token.getValue());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A stream's decoded data, up to `limit` bytes: past it the decode stops.
// qpdf catches what a pipeline throws and reports a failed decode, so the
// caller asks over() afterwards.
class Collect final : public Pipeline {
 public:
  explicit Collect(std::uint64_t limit) : Pipeline("zirn object stream", nullptr), limit_(limit) {}

  void write(unsigned char const* data, size_t length) override {
    if (length > limit_ - data_.size()) {
      over_ = true;
      throw std::length_error("object stream past the budget");
    }
    // Grows as a string grows, but never past the limit.
    const std::uint64_t needed = data_.size() + length;
    if (needed > data_.capacity()) data_.reserve(std::min(std::max<std::uint64_t>(needed, 2 * data_.capacity()), limit_));
    data_.append(reinterpret_cast<const char*>(data), length);
  }
  void finish() override {}

  bool over() const { return over_; }
  std::string& data() { return data_; }

 private:
  const std::uint64_t limit_;
  std::string data_;
  bool over_ = false;
};

// Counts a stream's decoded bytes, up to `limit`: past it the decode stops.
class Count final : public Pipeline {
 public:
  explicit Count(std::uint64_t limit) : Pipeline("zirn decoded size", nullptr), limit_(limit) {}

  void write(unsigned char const*, size_t length) override {
    if (length > limit_ - bytes_) {
      over_ = true;
      throw std::length_error("stream past the budget");
    }
    bytes_ += length;
  }
  void finish() override {}

  bool over() const { return over_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  const std::uint64_t limit_;
  std::uint64_t bytes_ = 0;
  bool over_ = false;
};

// A read-only view of the first `size` bytes of `data` for qpdf's input
// sources.
Buffer view_of(const std::string& data, std::size_t size) {
  return Buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), std::min(size, data.size()));
}

// The keys of a stream's dictionary qpdf and poppler read to find and
// decode its data, and those of an object stream's header.
constexpr const char* STREAM_KEYS[] = {"/Length", "/Filter", "/DecodeParms", "/F", "/DP", "/N", "/First"};

}  // namespace

void PdfBudget::charge(std::uint64_t bytes, std::string_view what) {
  used_ = bytes > UINT64_MAX - used_ ? UINT64_MAX : used_ + bytes;
  if (used_ > allowance_) refuse(what);
}

std::string PdfBudget::message(std::string_view what) const {
  return std::string(what) + " expands past " + std::to_string(allowance_) + " bytes, the bound for a file of " +
         std::to_string(file_bytes_) + " bytes";
}

// What reading one object gave: the object (a stream's dictionary for a
// stream) and the bytes of text parsed.
struct PdfObjects::Parsed {
  QPDFObjectHandle object;
  bool stream = false;
  std::size_t bytes = 0;
};

struct PdfObjects::ObjectStream {
  enum class State : std::uint8_t { unread, opening, readable, unreadable };
  State state = State::unread;
  std::size_t held_begin = 0;  // its objects in held_
  std::size_t held_end = 0;
  std::shared_ptr<const std::string> objects;  // its objects' text, once compact
  std::uint64_t decoded_bytes = 0;
};

PdfObjects::PdfObjects(QPDF& pdf, std::string_view bytes, PdfBudget& budget)
    : pdf_(pdf),
      budget_(budget),
      encrypted_(pdf.isEncrypted()),
      file_bytes_(std::make_unique<Buffer>(
          reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size())),
      file_(std::make_shared<BufferInputSource>("document.pdf", file_bytes_.get())) {
  std::uint64_t highest = 0;
  for (const auto& [id, entry] : pdf.getXRefTable()) {
    highest = std::max<std::uint64_t>(highest, static_cast<std::uint32_t>(id.getObj()));
    if (entry.getType() == 1) {
      places_.push_back({object_key(id), entry.getOffset(), -1, 0, 0});
    } else if (entry.getType() == 2) {
      // Stream 0 is no stream: such objects are never readable.
      places_.push_back({object_key(id), -1, -1, entry.getObjStreamNumber(), entry.getObjStreamIndex()});
    }
  }
  std::sort(places_.begin(), places_.end(), [](const Place& a, const Place& b) { return a.key < b.key; });
  for (std::size_t at = 0; at < places_.size(); ++at) {
    if (places_[at].stream != 0) held_.push_back(at);
  }
  std::sort(held_.begin(), held_.end(), [this](std::size_t a, std::size_t b) {
    const Place& one = places_[a];
    const Place& other = places_[b];
    return one.stream != other.stream ? one.stream < other.stream : one.index < other.index;
  });
  for (std::size_t at = 0; at < held_.size(); ++at) {
    ObjectStream& stream = streams_[places_[held_[at]].stream];
    if (stream.held_end == 0) stream.held_begin = at;
    stream.held_end = at + 1;
  }
  object_count_ = static_cast<std::size_t>(highest) + 1;
  QPDFObjectHandle size = pdf.getTrailer().getKey("/Size");
  if (!size.isIndirect() && size.isInteger() && size.getIntValue() > 0) {
    object_count_ = std::max(object_count_, static_cast<std::size_t>(size.getUIntValue()));
  }
}

PdfObjects::~PdfObjects() = default;

const PdfObjects::Place* PdfObjects::find(std::uint64_t key) const {
  const auto place = std::lower_bound(places_.begin(), places_.end(), key,
                                      [](const Place& entry, std::uint64_t wanted) { return entry.key < wanted; });
  return place != places_.end() && place->key == key ? &*place : nullptr;
}

// poppler finds an object of an object stream whatever generation the
// reference gives.
const PdfObjects::Place* PdfObjects::locate(QPDFObjGen id) const {
  const Place* place = find(object_key(id));
  if (place != nullptr || id.getGen() == 0) return place;
  place = find(object_key(QPDFObjGen(id.getObj(), 0)));
  return place != nullptr && place->stream != 0 ? place : nullptr;
}

QPDFObjectHandle PdfObjects::resolve(QPDFObjectHandle object) {
  if (!object.isIndirect()) return object;
  return resolve(object.getObjGen());
}

QPDFObjectHandle PdfObjects::resolve(QPDFObjGen id) {
  const Place* place = locate(id);
  if (log_ == nullptr || place == nullptr) {
    std::uint64_t bytes = 0;
    return fetch(id, place, &bytes);
  }
  // Logged before what reading it asks for.
  std::vector<Fetch>& log = *log_;
  const std::size_t at = log.size();
  log.push_back({place->key, 0, place->stream});
  std::uint64_t bytes = 0;
  QPDFObjectHandle object = fetch(id, place, &bytes);
  log[at].bytes = bytes;
  return object;
}

QPDFObjectHandle PdfObjects::resolve_again(QPDFObjectHandle object) {
  std::vector<Fetch>* log = std::exchange(log_, nullptr);
  const bool tracking = std::exchange(tracking_, false);
  QPDFObjectHandle resolved;
  try {
    resolved = resolve(object);
  } catch (...) {
    log_ = log;
    tracking_ = tracking;
    throw;
  }
  log_ = log;
  tracking_ = tracking;
  return resolved;
}

void PdfObjects::refetch(const Fetch& fetch, bool charged) {
  if (charged) budget_.charge(std::max(fetch.bytes, FETCH_MIN_BYTES), PDF_OBJECT_TEXT);
  if (tracking_ && fetch.stream != 0) reader_reads(fetch.stream);
}

// resolve's work: the object at `place`, with the bytes of its text.
QPDFObjectHandle PdfObjects::fetch(QPDFObjGen id, const Place* place, std::uint64_t* bytes) {
  const std::uint64_t key = object_key(id);
  if (tracking_ && place != nullptr && place->stream != 0) reader_reads(place->stream);
  if (auto kept = kept_index_.find(key); kept != kept_index_.end()) {
    kept_objects_.splice(kept_objects_.begin(), kept_objects_, kept->second);
    *bytes = kept->second->bytes;
    return kept->second->object;
  }
  if (place == nullptr) return QPDFObjectHandle::newNull();
  if (place->stream != 0) return read_from_stream(*place, id, bytes);
  std::optional<Parsed> read;
  try {
    read = read_plain(*place, id);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const PdfMeasureFault&) {
    throw;
  } catch (const std::exception&) {
    // qpdf reads it below, with its own recovery, or says why it can't.
  }
  if (!read) return with_poppler_filters(pdf_.getObjectByObjGen(id));
  *bytes = read->bytes;
  if (!read->stream) {
    keep(key, read->object, read->bytes);
    return read->object;
  }
  settle(read->object);
  QPDFObjectHandle stream = with_poppler_filters(pdf_.getObjectByObjGen(id));
  keep(key, stream, read->bytes);
  return stream;
}

// poppler takes /F for a missing (or null) /Filter and /DP for /DecodeParms
// each on its own; qpdf reads only the long keys. qpdf is given the keys
// poppler decodes by.
QPDFObjectHandle PdfObjects::with_poppler_filters(QPDFObjectHandle stream) {
  if (!stream.isStream()) return stream;
  QPDFObjectHandle dict = stream.getDict();
  for (auto [key, fallback] : {std::pair{"/Filter", "/F"}, {"/DecodeParms", "/DP"}}) {
    if (!resolve(dict.getKey(key)).isNull()) continue;
    QPDFObjectHandle value = dict.getKey(fallback);
    if (!resolve(value).isNull()) dict.replaceKey(key, value);
  }
  return stream;
}

void PdfObjects::check_filters(QPDFObjectHandle filters) {
  QPDFObjectHandle value = resolve(filters);
  if (value.isArray() && static_cast<std::size_t>(value.getArrayNItems()) > MAX_STREAM_FILTERS) {
    throw PdfMeasureFault(filter_chain_message());
  }
}

namespace {

// A predictor as poppler applies one to a /FlateDecode or /LZWDecode
// filter: none (1) unless its parameters make a row it takes.
struct Predictor {
  long long kind = 1;  // 2: TIFF; 10 and more: PNG
  long long columns = 1;
  long long colors = 1;
  long long bits = 8;
};

bool predicts(const std::string& filter) {
  return filter == "/FlateDecode" || filter == "/Fl" || filter == "/LZWDecode" || filter == "/LZW";
}

// The parameters as qpdf reads them, for what poppler does.
QPDFObjectHandle qpdf_parameters(const Predictor& predictor, QPDFObjectHandle early_change) {
  QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
  if (early_change.isInteger()) out.replaceKey("/EarlyChange", early_change);
  if (predictor.kind == 1) return out;
  out.replaceKey("/Predictor", QPDFObjectHandle::newInteger(predictor.kind >= 10 ? 15 : 2));
  out.replaceKey("/Columns", QPDFObjectHandle::newInteger(predictor.columns));
  out.replaceKey("/Colors", QPDFObjectHandle::newInteger(predictor.colors));
  out.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(predictor.bits));
  return out;
}

}  // namespace

// qpdf and poppler read predictor parameters differently: poppler applies
// none where they make no row it takes (and none but PNG and TIFF's), qpdf
// throws or leaves the data undecoded. The stream's parameters are given
// to qpdf as poppler reads them; a row longer than the room left is
// refused before either allocates it.
void PdfObjects::check_predictors(QPDFObjectHandle stream, std::string_view what) {
  if (!stream.isStream()) return;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filters = resolve(dict.getKey("/Filter"));
  QPDFObjectHandle parameters = resolve(dict.getKey("/DecodeParms"));
  std::vector<QPDFObjectHandle> names;
  if (filters.isArray()) {
    for (const QPDFObjectHandle& item : filters.getArrayAsVector()) names.push_back(resolve(item));
  } else {
    names.push_back(filters);
  }
  std::vector<QPDFObjectHandle> each;
  if (parameters.isArray()) {
    each = parameters.getArrayAsVector();
  } else {
    each.push_back(parameters);
  }
  bool changed = false;
  for (std::size_t at = 0; at < each.size() && at < names.size(); ++at) {
    if (!names[at].isName() || !predicts(names[at].getName())) continue;
    QPDFObjectHandle given = resolve(each[at]);
    if (!given.isDictionary()) continue;
    Predictor predictor;
    bool asked = false;
    for (auto [key, value] : {std::pair{"/Predictor", &predictor.kind}, {"/Columns", &predictor.columns},
                              {"/Colors", &predictor.colors}, {"/BitsPerComponent", &predictor.bits}}) {
      QPDFObjectHandle number = get(given, key);
      if (number.isInteger()) *value = number.getIntValue();
      asked = asked || !(number.isInteger() || number.isNull());
    }
    const long long int_max = INT32_MAX;
    const Predictor& p = predictor;
    const bool takes = p.columns > 0 && p.colors > 0 && p.bits > 0 && p.colors <= 32 && p.bits <= 16 &&
                       p.columns < int_max / p.colors && p.columns * p.colors < (int_max - 7) / p.bits;
    if (!takes || (p.kind != 2 && p.kind < 10)) predictor.kind = 1;
    if (predictor.kind != 1) {
      // A PNG decoder keeps two rows.
      const auto row = static_cast<std::uint64_t>((p.columns * p.colors * p.bits + 7) / 8);
      if (2 * row > budget_.room()) budget_.refuse(what);
      if (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16) {
        throw PdfMeasureFault("a stream's predictor of " + std::to_string(p.bits) + " bits per component");
      }
    }
    QPDFObjectHandle predictor_given = get(given, "/Predictor");
    const bool same = predictor.kind == 1 ? !predictor_given.isInteger() || predictor_given.getIntValue() == 1
                                          : predictor_given.getIntValue() == predictor.kind &&
                                                (predictor.kind == 2 || predictor.kind <= 15) && !asked;
    if (same) continue;
    each[at] = qpdf_parameters(predictor, get(given, "/EarlyChange"));
    changed = true;
  }
  if (!changed) return;
  dict.replaceKey("/DecodeParms", parameters.isArray() ? QPDFObjectHandle::newArray(each) : each.front());
}

std::uint64_t PdfObjects::decoded_size(QPDFObjectHandle stream, std::string_view what, bool charged) {
  check_filters(stream.getDict().getKey("/Filter"));
  check_predictors(stream, what);
  Count count(budget_.room());
  stream.pipeStreamData(&count, 0, qpdf_dl_specialized, true);
  if (count.over()) budget_.refuse(what);
  if (charged) budget_.charge(count.bytes(), what);
  return count.bytes();
}

QPDFObjectHandle PdfObjects::get(QPDFObjectHandle dict, const std::string& key) {
  if (dict.isStream()) return resolve(dict.getDict().getKey(key));
  if (dict.isDictionary()) return resolve(dict.getKey(key));
  return QPDFObjectHandle::newNull();
}

QPDFObjectHandle PdfObjects::root() {
  QPDFObjectHandle reference = pdf_.getTrailer().getKey("/Root");
  QPDFObjectHandle catalog = resolve(reference);
  if (!catalog.isDictionary()) throw std::runtime_error("unable to find /Root dictionary");
  if (reference.isIndirect()) {
    const Place* place = find(object_key(reference.getObjGen()));
    if (place != nullptr && place->stream != 0) pdf_.replaceObject(reference.getObjGen(), catalog);
  }
  return catalog;
}

// A plain object parsed where the table says it is; of a stream, its
// dictionary. Strings stay as stored: nothing here reads them but to
// compare objects (in an encrypted file only streams are read here).
std::optional<PdfObjects::Parsed> PdfObjects::read_plain(const Place& place, QPDFObjGen id) {
  const std::string description = "object " + std::to_string(id.getObj());
  file_->seek(place.offset, SEEK_SET);
  QPDFTokenizer tokens;
  long long number = 0;
  long long generation = 0;
  if (!is_integer(tokens.readToken(file_, description), &number) || number != id.getObj()) return std::nullopt;
  if (!is_integer(tokens.readToken(file_, description), &generation) || generation != id.getGen()) {
    return std::nullopt;
  }
  if (!tokens.readToken(file_, description).isWord("obj")) return std::nullopt;
  bool empty = false;
  QPDFObjectHandle object = QPDFObjectHandle::parse(file_, description, tokens, empty, nullptr, &pdf_);
  if (empty) return std::nullopt;
  const qpdf_offset_t end = file_->tell();
  const std::size_t bytes = end > place.offset ? static_cast<std::size_t>(end - place.offset) : 0;
  charge_once(place.key, bytes);
  if (tokens.readToken(file_, description).isWord("stream")) {
    if (!object.isDictionary()) return std::nullopt;
    return Parsed{std::move(object), true, bytes};
  }
  if (encrypted_) return std::nullopt;
  return Parsed{std::move(object), false, bytes};
}

QPDFObjectHandle PdfObjects::read_from_stream(const Place& place, QPDFObjGen id, std::uint64_t* parsed) {
  ObjectStream& stream = object_stream(place.stream);
  if (stream.state != ObjectStream::State::readable || place.offset < 0) return QPDFObjectHandle::newNull();
  const std::shared_ptr<const std::string> data = decoded(place.stream);
  if (!data) return QPDFObjectHandle::newNull();
  const std::string description = "object " + std::to_string(id.getObj());
  Buffer view = view_of(*data, place.end < 0 ? data->size() : static_cast<std::size_t>(place.end));
  auto input = std::make_shared<BufferInputSource>(description, &view);
  input->seek(place.offset, SEEK_SET);
  QPDFTokenizer tokens;
  bool empty = false;
  QPDFObjectHandle object;
  try {
    object = QPDFObjectHandle::parse(input, description, tokens, empty, nullptr, &pdf_);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // An object that cannot be parsed is null, as the libraries have it.
    empty = true;
  }
  const qpdf_offset_t end = input->tell();
  const std::size_t bytes = end > place.offset ? static_cast<std::size_t>(end - place.offset) : 0;
  charge_once(place.key, bytes);
  *parsed = bytes;
  if (empty) return QPDFObjectHandle::newNull();
  keep(object_key(id), object, bytes);
  return object;
}

// The object stream `number`, opened when it was not yet.
PdfObjects::ObjectStream& PdfObjects::object_stream(int number) {
  ObjectStream& stream = streams_[number];
  if (stream.state == ObjectStream::State::unread) open_stream(number, stream);
  return stream;
}

// Reads the header of the object stream `number`, and keeps its decoded
// data while there is room. A stream asked for its own objects while it is
// being opened (its /N held in itself, or in a stream whose /N it holds) is
// a loop: it holds nothing. One that is no stream, or whose header is
// broken, holds nothing either.
void PdfObjects::open_stream(int number, ObjectStream& stream) {
  if (nesting_ >= MAX_OBJECT_STREAM_NESTING) {
    throw PdfMeasureFault("object streams: " + nesting_too_deep_message(MAX_OBJECT_STREAM_NESTING));
  }
  stream.state = ObjectStream::State::opening;
  ++nesting_;
  bool readable = false;
  try {
    readable = read_stream(number, stream);
  } catch (...) {
    --nesting_;
    stream.state = ObjectStream::State::unreadable;
    throw;
  }
  --nesting_;
  stream.state = readable ? ObjectStream::State::readable : ObjectStream::State::unreadable;
}

// open_stream's work: false when the stream holds nothing.
bool PdfObjects::read_stream(int number, ObjectStream& stream) {
  const QPDFObjGen id(number, 0);
  const Place* place = find(object_key(id));
  if (place == nullptr || place->stream != 0) return false;
  std::optional<Parsed> read = read_plain(*place, id);
  if (!read) {
    throw std::runtime_error("object stream " + std::to_string(number) +
                             " is not where the cross-reference table puts it");
  }
  if (!read->stream) return false;
  settle(read->object);
  QPDFObjectHandle count = resolve(read->object.getKey("/N"));
  QPDFObjectHandle first = resolve(read->object.getKey("/First"));
  if (!count.isInteger() || !first.isInteger() || count.getIntValue() <= 0 || first.getIntValue() < 0) return false;
  std::shared_ptr<const std::string> data = decode(number);
  stream.decoded_bytes = data->size();
  if (!read_header(stream, *data, count.getIntValue(), first.getIntValue())) return false;
  keep_stream(number, std::move(data));
  return true;
}

// Notes where each object the table places in `stream` starts and ends in
// its decoded `data`, as poppler places them: the header is read from the
// first `first` bytes; the first object starts at /First, or at its offset
// when that is past /First (poppler skips to it byte by byte, so the skip
// is charged); each other object as far after the first as its offset is
// after the first offset, and ends where the next one starts. The object
// at each index must be the one the table names. False (nothing found), as
// poppler has it, for a header that can't be read to its `count` entries,
// holds a negative number or offset or offsets that decrease, or has its
// /First past the data. What the header holds past its `count` entries is
// passed over, as poppler reads only those.
bool PdfObjects::read_header(const ObjectStream& stream, const std::string& data, long long count, long long first) {
  for (std::size_t at = stream.held_begin; at < stream.held_end; ++at) places_[held_[at]].offset = -1;
  const auto size = static_cast<long long>(data.size());
  if (first > size) return false;
  const std::string description = "object stream header";
  Buffer view = view_of(data, static_cast<std::size_t>(first));
  auto input = std::make_shared<BufferInputSource>(description, &view);
  QPDFTokenizer tokens;
  tokens.allowEOF();
  std::vector<long long> offsets;
  std::vector<std::pair<std::size_t, long long>> found;  // place, index
  std::size_t at = stream.held_begin;
  for (long long index = 0; index < count; ++index) {
    long long held = 0;
    long long offset = 0;
    if (!is_integer(tokens.readToken(input, description, true), &held) ||
        !is_integer(tokens.readToken(input, description, true), &offset) || held < 0 || offset < 0 ||
        (!offsets.empty() && offset < offsets.back())) {
      return false;
    }
    offsets.push_back(offset);
    for (; at < stream.held_end && places_[held_[at]].index <= index; ++at) {
      const Place& place = places_[held_[at]];
      if (place.index == index && static_cast<long long>(place.key >> 32) == held) found.emplace_back(held_[at], index);
    }
  }
  budget_.charge(static_cast<std::uint64_t>(first), PDF_OBJECT_TEXT);
  const long long skip = offsets.front() > first ? offsets.front() - first : 0;
  budget_.charge(static_cast<std::uint64_t>(skip), PDF_OBJECT_STREAM_DATA);
  const long long start = first + skip;
  // Where the object `offset` bytes after the first starts; past the data
  // it holds nothing.
  auto placed = [&](long long offset) {
    const long long after = offset - offsets.front();
    return start > size || after > size - start ? -1 : start + after;
  };
  for (const auto& [place, index] : found) {
    places_[place].offset = placed(offsets[static_cast<std::size_t>(index)]);
    const auto next = static_cast<std::size_t>(index) + 1;
    places_[place].end = next < offsets.size() ? placed(offsets[next]) : -1;
    if (places_[place].offset >= 0 && places_[place].end < 0) places_[place].end = size;
  }
  return true;
}

// The decoded data of the readable object stream `number`: kept whole, or
// as its objects' text once let go.
std::shared_ptr<const std::string> PdfObjects::decoded(int number) {
  if (auto kept = kept_stream_index_.find(number); kept != kept_stream_index_.end()) {
    kept_streams_.splice(kept_streams_.begin(), kept_streams_, kept->second);
    return kept->second->second;
  }
  return streams_[number].objects;
}

// Keeps the decoded `data` of object stream `number` whole while the
// streams kept fit in OBJECT_STREAMS_KEPT_BYTES; one let go, or too large
// to keep, keeps only its objects' text (compact): no stream is decoded
// twice.
void PdfObjects::keep_stream(int number, std::shared_ptr<const std::string> data) {
  if (data->size() > OBJECT_STREAMS_KEPT_BYTES) return compact(number, *data);
  kept_stream_bytes_ += data->size();
  kept_streams_.emplace_front(number, std::move(data));
  kept_stream_index_[number] = kept_streams_.begin();
  while (kept_stream_bytes_ > OBJECT_STREAMS_KEPT_BYTES) {
    const auto& [oldest, oldest_data] = kept_streams_.back();
    kept_stream_bytes_ -= oldest_data->size();
    compact(oldest, *oldest_data);
    kept_stream_index_.erase(oldest);
    kept_streams_.pop_back();
  }
}

// Keeps of the decoded `data` of object stream `number` the text of each
// object it holds, as far as parsing it reads, and moves the objects'
// places there. What lies between objects (blanks a stream is padded
// with) is let go.
void PdfObjects::compact(int number, const std::string& data) {
  ObjectStream& stream = streams_[number];
  auto objects = std::make_shared<std::string>();
  for (std::size_t at = stream.held_begin; at < stream.held_end; ++at) {
    Place& place = places_[held_[at]];
    if (place.offset < 0) continue;
    Buffer view = view_of(data, place.end < 0 ? data.size() : static_cast<std::size_t>(place.end));
    auto input = std::make_shared<BufferInputSource>("object stream", &view);
    input->seek(place.offset, SEEK_SET);
    QPDFTokenizer tokens;
    bool empty = false;
    qpdf_offset_t end = 0;
    try {
      QPDFObjectHandle::parse(input, "object stream", tokens, empty, nullptr, &pdf_);
      end = input->tell();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      empty = true;
    }
    if (empty || end <= place.offset) {
      place.offset = -1;
      continue;
    }
    const auto start = static_cast<std::int64_t>(objects->size());
    objects->append(data, static_cast<std::size_t>(place.offset), static_cast<std::size_t>(end - place.offset));
    objects->push_back('\n');
    place.offset = start;
    place.end = static_cast<std::int64_t>(objects->size());
  }
  objects->shrink_to_fit();
  stream.objects = std::move(objects);
}

// poppler reads an object of object stream `stream`: past the first time,
// it decodes the stream again unless it is among the last it decoded.
void PdfObjects::reader_reads(int stream) {
  const auto known = std::find(reader_streams_.begin(), reader_streams_.end(), stream);
  if (known != reader_streams_.end()) {
    std::rotate(reader_streams_.begin(), known, known + 1);
    return;
  }
  if (!reader_decoded_.insert(stream).second) {
    const auto found = streams_.find(stream);
    if (found != streams_.end()) budget_.charge(found->second.decoded_bytes, PDF_OBJECT_STREAM_DATA);
  }
  reader_streams_.insert(reader_streams_.begin(), stream);
  if (reader_streams_.size() > READER_OBJECT_STREAMS) reader_streams_.pop_back();
}

// Charges the text of the object `key` the first time it is parsed here;
// poppler's fetches of it again are charged as the measure replays them
// (refetch).
void PdfObjects::charge_once(std::uint64_t key, std::size_t bytes) {
  if (charged_.insert(key).second) budget_.charge(bytes, PDF_OBJECT_TEXT);
}

// Decodes the object stream `number` (its dictionary settled), charged to
// the budget. Throws when qpdf cannot decode it.
std::shared_ptr<const std::string> PdfObjects::decode(int number) {
  QPDFObjectHandle object = with_poppler_filters(pdf_.getObjectByObjGen(QPDFObjGen(number, 0)));
  const std::string name = "object stream " + std::to_string(number);
  if (!object.isStream()) throw std::runtime_error(name + " could not be read");
  check_filters(object.getDict().getKey("/Filter"));
  check_predictors(object, PDF_OBJECT_STREAM_DATA);
  Collect collect(budget_.room());
  bool filtered = false;
  const bool done = object.pipeStreamData(&collect, &filtered, 0, qpdf_dl_specialized, true);
  if (collect.over()) budget_.refuse(PDF_OBJECT_STREAM_DATA);
  const bool has_filters = !resolve(object.getDict().getKey("/Filter")).isNull();
  if (!done || (has_filters && !filtered)) throw std::runtime_error(name + " could not be decoded");
  budget_.charge(collect.data().size(), PDF_OBJECT_STREAM_DATA);
  return std::make_shared<const std::string>(std::move(collect.data()));
}

// Reads what qpdf reads to find and decode a stream of dictionary `dict`
// (STREAM_KEYS, and everything their values refer to), and hands what is
// held in object streams to qpdf as read here: qpdf then opens none.
void PdfObjects::settle(QPDFObjectHandle dict) {
  std::vector<QPDFObjectHandle> pending;
  for (const char* key : STREAM_KEYS) pending.push_back(dict.getKey(key));
  std::unordered_set<std::uint64_t> seen;
  while (!pending.empty()) {
    QPDFObjectHandle value = std::move(pending.back());
    pending.pop_back();
    if (value.isIndirect()) {
      const QPDFObjGen id = value.getObjGen();
      if (!seen.insert(object_key(id)).second) continue;
      const Place* place = locate(id);
      if (place == nullptr) continue;
      const bool held = place->stream != 0;
      value = resolve(value);
      if (held) pdf_.replaceObject(id, value);
      if (value.isStream()) continue;
    }
    if (value.isArray()) {
      for (QPDFObjectHandle& item : value.getArrayAsVector()) pending.push_back(std::move(item));
    } else if (value.isDictionary()) {
      // Of a direct dictionary, the values as written (unresolved).
      for (auto& [key, item] : value.getDictAsMap()) pending.push_back(item);
    }
  }
}

void PdfObjects::keep(std::uint64_t key, QPDFObjectHandle object, std::size_t bytes) {
  if (bytes < OBJECT_KEPT_FROM_BYTES || bytes > OBJECTS_KEPT_BYTES) return;
  kept_objects_.push_front(Kept{key, std::move(object), bytes});
  kept_index_[key] = kept_objects_.begin();
  kept_object_bytes_ += bytes;
  while (kept_object_bytes_ > OBJECTS_KEPT_BYTES) {
    const Kept& oldest = kept_objects_.back();
    kept_object_bytes_ -= oldest.bytes;
    kept_index_.erase(oldest.key);
    kept_objects_.pop_back();
  }
}

}  // namespace zirn::readers
