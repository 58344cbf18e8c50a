#pragma once
// Test helper: a PDF written object by object, each plain or held in an
// object stream, found through a cross-reference stream. An object stream's
// header, /First, the generation the table gives an object and the stream's
// dictionary can be written as a test needs them, true or not.

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zirn::readers::testing {

inline std::string deflated_bytes(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

inline std::string pdf_ref(int number) { return std::to_string(number) + " 0 R"; }

// "<< dictionary /Length N >>\nstream\n<data>\nendstream".
inline std::string pdf_stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Text operators drawing `words` in /F1.
inline std::string pdf_text(const std::string& words) { return "BT /F1 12 Tf 72 700 Td (" + words + ") Tj ET"; }

class PdfObjectWriter {
 public:
  // Object `number` written as `body`, plain.
  void plain(int number, const std::string& body) { plain_[number] = body; }

  // Object `number` held in object stream `stream`, after the ones added
  // to it before.
  void held(int stream, int number, const std::string& body) { streams_[stream].held.push_back({number, body}); }

  // How object stream `stream` is written: `extra` keys in its dictionary
  // (a /Filter or /F there makes its data deflated), and when `first_shift` is
  // not 0, its header's offsets all that much more than true.
  void stream_dictionary(int stream, const std::string& extra) { streams_[stream].extra = extra; }
  void shift_offsets(int stream, long shift) { streams_[stream].shift = shift; }
  // The data of `stream` written as `data` (its header included) with
  // /First `first`, whatever its held objects' bodies are.
  void raw_data(int stream, const std::string& data, std::size_t first) {
    streams_[stream].raw = data;
    streams_[stream].first = first;
  }
  // Bytes after the objects of `stream` (blanks by default).
  void pad(int stream, std::size_t blanks) { streams_[stream].padding = blanks; }

  // The generation the table gives object `number` held in a stream.
  void table_generation(int number, int generation) { generations_[number] = generation; }

  // The file, with `root` the catalog.
  std::string write(int root) const {
    std::string pdf = "%PDF-1.7\n";
    std::map<int, std::string> rows;
    for (const auto& [number, body] : plain_) {
      rows[number] = row(1, pdf.size(), 0);
      pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    for (const auto& [number, stream] : streams_) {
      std::string header;
      std::string objects;
      for (std::size_t index = 0; index < stream.held.size(); ++index) {
        const auto& [held_number, body] = stream.held[index];
        header += std::to_string(held_number) + " " + std::to_string(static_cast<long>(objects.size()) + stream.shift) + " ";
        objects += body + "\n";
        const auto generation = generations_.find(held_number);
        rows[held_number] =
            row(2, static_cast<std::uint64_t>(number), generation == generations_.end() ? index : generation->second);
      }
      std::string data = header + "\n" + objects + std::string(stream.padding, ' ');
      std::size_t first = header.size() + 1;
      if (stream.first != 0) {
        data = stream.raw;
        first = stream.first;
      }
      const bool filtered = stream.extra.find("/Filter") != std::string::npos || stream.extra.find("/F ") != std::string::npos;
      if (filtered) data = deflated_bytes(data);
      rows[number] = row(1, pdf.size(), 0);
      pdf += std::to_string(number) + " 0 obj\n" +
             pdf_stream("/Type /ObjStm /N " + std::to_string(stream.held.size()) + " /First " + std::to_string(first) + " " +
                            stream.extra,
                        data) +
             "\nendobj\n";
    }
    const int xref_number = (rows.empty() ? 0 : rows.rbegin()->first) + 1;
    rows[xref_number] = row(1, pdf.size(), 0);
    std::string table = row(0, 0, 65535);
    for (int number = 1; number <= xref_number; ++number) {
      const auto found = rows.find(number);
      table += found == rows.end() ? row(0, 0, 0) : found->second;
    }
    const std::size_t xref = pdf.size();
    pdf += std::to_string(xref_number) + " 0 obj\n" +
           pdf_stream("/Type /XRef /Size " + std::to_string(xref_number + 1) + " /W [1 4 2] /Root " + pdf_ref(root), table) +
           "\nendobj\n";
    return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  }

 private:
  struct Stream {
    std::vector<std::pair<int, std::string>> held;
    std::string extra;
    long shift = 0;
    std::size_t padding = 0;
    std::string raw;
    std::size_t first = 0;  // of `raw`; 0 when the data is written from `held`
  };

  // A row of a cross-reference stream of /W [1 4 2].
  static std::string row(int type, std::uint64_t field, std::uint64_t index) {
    std::string out(1, static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((field >> shift) & 0xff));
    out.push_back(static_cast<char>((index >> 8) & 0xff));
    out.push_back(static_cast<char>(index & 0xff));
    return out;
  }

  std::map<int, std::string> plain_;
  std::map<int, Stream> streams_;
  std::map<int, int> generations_;
};

}  // namespace zirn::readers::testing
