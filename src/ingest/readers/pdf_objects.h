#pragma once
// The objects of an open PDF read one at a time, for walks that reach the
// whole file. qpdf keeps every object it resolves, and resolving one object
// of an object stream parses and keeps all the stream holds, so a walk over
// every page holds every object of a compressed file at once: about 25
// bytes of memory for each byte of the file. Here a plain object, or one in
// an object stream, is parsed when asked for and freed when the caller lets
// go of it (the last few object streams stay decoded). Streams, which qpdf
// must decode, are resolved by qpdf as before; it keeps their dictionaries.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Buffer;
class InputSource;
class QPDF;

namespace zirn::readers {

class PdfObjects {
 public:
  // `bytes` are the file `pdf` was opened from, and outlive this.
  PdfObjects(QPDF& pdf, std::string_view bytes);
  ~PdfObjects();
  PdfObjects(const PdfObjects&) = delete;
  PdfObjects& operator=(const PdfObjects&) = delete;

  // What `object` stands for: itself when direct, else what the file holds
  // under its number (null for nothing). Throws what qpdf throws on an
  // object it cannot read.
  QPDFObjectHandle resolve(QPDFObjectHandle object);

  // The value under `key` of a dictionary, or of a stream's dictionary,
  // resolved; null for anything else.
  QPDFObjectHandle get(QPDFObjectHandle dict, const std::string& key);

 private:
  // Where the cross-reference table puts an object.
  struct Place {
    std::int64_t offset = 0;  // of "N G obj", for a plain object
    int stream = 0;           // the object stream holding it; 0 for a plain one
    int index = 0;            // its place in that stream
  };
  struct ObjectStream;

  std::optional<QPDFObjectHandle> read_plain(const Place& place, QPDFObjGen id);
  std::optional<QPDFObjectHandle> read_from_stream(const Place& place, QPDFObjGen id);
  std::shared_ptr<const ObjectStream> object_stream(int number);

  QPDF& pdf_;
  const bool encrypted_;
  std::unique_ptr<Buffer> file_bytes_;
  std::shared_ptr<InputSource> file_;
  // By object and generation, in order (as the table lists them).
  std::vector<std::pair<std::uint64_t, Place>> places_;
  std::list<std::pair<int, std::shared_ptr<const ObjectStream>>> recent_streams_;
};

}  // namespace zirn::readers
