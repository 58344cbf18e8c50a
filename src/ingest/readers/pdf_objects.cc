#include "ingest/readers/pdf_objects.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zirn::readers {
namespace {

// Object streams kept decoded: objects are mostly asked for near those
// asked for last.
constexpr std::size_t RECENT_STREAMS = 4;

std::uint64_t key_of(QPDFObjGen id) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.getObj())) << 32) |
         static_cast<std::uint32_t>(id.getGen());
}

bool is_integer(const QPDFTokenizer::Token& token, long long* value) {
  if (token.getType() != QPDFTokenizer::tt_integer) return false;
  try {
    *value = std::stoll(token.getValue());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// A decoded object stream: its data and where each object starts.
struct PdfObjects::ObjectStream {
  std::shared_ptr<Buffer> data;
  std::vector<std::pair<long long, long long>> objects;  // number, offset after /First
  long long first = 0;
  bool readable = false;
};

PdfObjects::PdfObjects(QPDF& pdf, std::string_view bytes)
    : pdf_(pdf),
      encrypted_(pdf.isEncrypted()),
      file_bytes_(std::make_unique<Buffer>(
          reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size())),
      file_(std::make_shared<BufferInputSource>("document.pdf", file_bytes_.get())) {
  for (const auto& [id, entry] : pdf.getXRefTable()) {
    if (entry.getType() == 1) {
      places_.emplace_back(key_of(id), Place{entry.getOffset(), 0, 0});
    } else if (entry.getType() == 2 && entry.getObjStreamNumber() > 0) {
      places_.emplace_back(key_of(id), Place{0, entry.getObjStreamNumber(), entry.getObjStreamIndex()});
    }
  }
  std::sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

PdfObjects::~PdfObjects() = default;

QPDFObjectHandle PdfObjects::resolve(QPDFObjectHandle object) {
  if (!object.isIndirect()) return object;
  const QPDFObjGen id = object.getObjGen();
  const std::uint64_t key = key_of(id);
  const auto place = std::lower_bound(places_.begin(), places_.end(), key,
                                      [](const auto& entry, std::uint64_t wanted) { return entry.first < wanted; });
  if (place != places_.end() && place->first == key) {
    try {
      std::optional<QPDFObjectHandle> read =
          place->second.stream != 0 ? read_from_stream(place->second, id) : read_plain(place->second, id);
      if (read) return *read;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      // qpdf reads it below, with its own recovery, or says why it can't.
    }
  }
  return pdf_.getObjectByObjGen(id);
}

QPDFObjectHandle PdfObjects::get(QPDFObjectHandle dict, const std::string& key) {
  if (dict.isStream()) return resolve(dict.getDict().getKey(key));
  if (dict.isDictionary()) return resolve(dict.getKey(key));
  return QPDFObjectHandle::newNull();
}

// A plain object that is not a stream, parsed where the table says it is.
// Strings stay as stored: nothing here reads them but to compare objects.
std::optional<QPDFObjectHandle> PdfObjects::read_plain(const Place& place, QPDFObjGen id) {
  if (encrypted_) return std::nullopt;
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
  // A stream is qpdf's to decode.
  if (tokens.readToken(file_, description).isWord("stream")) return std::nullopt;
  return object;
}

std::optional<QPDFObjectHandle> PdfObjects::read_from_stream(const Place& place, QPDFObjGen id) {
  const std::shared_ptr<const ObjectStream> held = object_stream(place.stream);
  const ObjectStream& stream = *held;
  if (!stream.readable || id.getGen() != 0 || place.index < 0 ||
      static_cast<std::size_t>(place.index) >= stream.objects.size() ||
      stream.objects[static_cast<std::size_t>(place.index)].first != id.getObj()) {
    return std::nullopt;
  }
  const std::string description = "object " + std::to_string(id.getObj());
  auto input = std::make_shared<BufferInputSource>(description, stream.data.get());
  input->seek(stream.first + stream.objects[static_cast<std::size_t>(place.index)].second, SEEK_SET);
  QPDFTokenizer tokens;
  bool empty = false;
  QPDFObjectHandle object = QPDFObjectHandle::parse(input, description, tokens, empty, nullptr, &pdf_);
  if (empty) return std::nullopt;
  return object;
}

// The object stream `number`, decoded; not readable when it is no object
// stream or its header is broken (its objects are then left to qpdf).
std::shared_ptr<const PdfObjects::ObjectStream> PdfObjects::object_stream(int number) {
  for (auto at = recent_streams_.begin(); at != recent_streams_.end(); ++at) {
    if (at->first != number) continue;
    recent_streams_.splice(recent_streams_.begin(), recent_streams_, at);
    return at->second;
  }
  auto stream = std::make_shared<ObjectStream>();
  try {
    QPDFObjectHandle object = pdf_.getObjectByObjGen(QPDFObjGen(number, 0));
    QPDFObjectHandle count = object.isStream() ? get(object, "/N") : QPDFObjectHandle::newNull();
    QPDFObjectHandle first = object.isStream() ? get(object, "/First") : QPDFObjectHandle::newNull();
    if (count.isInteger() && first.isInteger() && count.getIntValue() >= 0 && first.getIntValue() >= 0) {
      stream->data = object.getStreamData(qpdf_dl_generalized);
      stream->first = first.getIntValue();
      const std::string description = "object stream " + std::to_string(number);
      auto input = std::make_shared<BufferInputSource>(description, stream->data.get());
      QPDFTokenizer tokens;
      stream->readable = true;
      for (long long at = 0; at < count.getIntValue(); ++at) {
        long long object_number = 0;
        long long offset = 0;
        if (!is_integer(tokens.readToken(input, description), &object_number) ||
            !is_integer(tokens.readToken(input, description), &offset) || offset < 0 ||
            offset > static_cast<long long>(stream->data->getSize())) {
          stream->readable = false;
          break;
        }
        stream->objects.emplace_back(object_number, offset);
      }
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    stream->readable = false;
  }
  if (!stream->readable) stream->data.reset();
  recent_streams_.emplace_front(number, std::move(stream));
  if (recent_streams_.size() > RECENT_STREAMS) recent_streams_.pop_back();
  return recent_streams_.front().second;
}

}  // namespace zirn::readers
