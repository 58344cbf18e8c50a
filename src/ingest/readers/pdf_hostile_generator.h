#pragma once
// Test helper: PDF files that lie in the structures a PDF parser must trust
// to find objects, made from a shape. Each file
// is a few pages of text ("page K words"), laid out by a writer that can
// put objects in object streams whose /N and /First are wrong, huge,
// negative, or references (held in the same stream, in a stream that holds
// this one's, or at the end of a chain of streams); headers with offsets
// past the data or numbers the table does not name; an object stream said
// to sit inside another; /Extends chains and loops; streams padded with
// blanks; /Length held in another object stream; resources inherited from
// the page tree (with a large direct dictionary); lies in the page tree
// (a page that carries /Kids, a root that is a page, wrong counts, kids that
// are no references or no dictionaries, loops); cross-reference tables
// spelt with signs and comments; and incremental updates that redefine a
// page or its content.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ingest/readers/pdf_object_writer.h"

namespace zirn::readers::testing {

// How an object stream lies.
enum class StreamLie : std::uint8_t {
  none,
  count_over,       // /N one more than the header lists
  count_under,      // /N one less
  count_negative,   // /N -3
  count_huge,       // /N near 2^63
  first_over,       // /First past the header
  first_negative,   // /First -5
  first_huge,       // /First near 2^63
  count_in_itself,  // /N a reference to an object the stream holds
  first_in_itself,  // /First likewise
  count_in_other,   // two streams, each holding the other's /N
  count_chain,      // /N held in a stream whose /N is held in another ... `chain` deep
  length_chain,     // /Length likewise
  offset_past_end,  // one header offset past the decoded data
  offset_negative,  // one header offset -7
  numbers_swapped,  // two header entries name each other's object
  inside_stream,    // the table puts the stream inside another object stream
  extends_chain,    // /Extends a chain of `chain` other streams
  extends_loop,     // /Extends itself
};

// How the page tree lies.
enum class TreeLie : std::uint8_t {
  none,
  page_with_kids,   // the first page, typed /Page, carries /Kids naming an extra page
  root_is_page,     // the catalog's /Pages is the first page, without /Count
  count_over,       // the root's /Count is two more than its pages
  count_under,      // one less
  kid_direct,       // the first kid is written in place, not referred to
  kid_loop,         // a node lists itself among its kids
  kid_not_dictionary,  // a kid refers to an integer
  node_without_kids,   // a node typed /Pages with no /Kids: a page to the libraries
};

enum class XrefSpelling : std::uint8_t { plain, signs, comments };

struct HostileShape {
  int pages = 1;
  bool nested = false;           // pages two to a node under the root
  bool inherited = false;        // /Resources and /MediaBox on the root
  std::size_t inherited_padding = 0;  // bytes of a direct array in the inherited resources
  TreeLie tree = TreeLie::none;
  std::size_t per_stream = 0;    // objects per object stream; 0: none
  bool dealt = false;            // objects dealt to the streams in turn, not in runs
  bool flate = false;            // object streams compressed
  std::size_t padding = 0;       // blanks after each object stream's objects
  StreamLie lie = StreamLie::none;
  std::size_t chain = 3;         // streams in a chain (count_chain, length_chain, extends_chain)
  XrefSpelling xref = XrefSpelling::plain;  // a table's spelling (files without object streams)
  bool update = false;           // an update redefines the first page's content
  bool update_page = false;      // ... and the first page itself
  std::size_t shared_annotations = 0;  // annotations of one /Annots array every page lists
  std::size_t bomb = 0;          // blanks the first page's content inflates to before its words
};

namespace hostile_detail {

inline std::string ref(int number) { return std::to_string(number) + " 0 R"; }

inline std::string content(const std::string& words) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (" + words + ") Tj ET";
  return "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
}

inline std::string page_words(int page) { return "page " + std::to_string(page) + " words"; }

// A content stream of `blanks` blanks and the first page's words, deflated.
inline std::string bomb(std::size_t blanks) {
  const std::string data = deflated_bytes(std::string(blanks, ' ') + "BT /F1 12 Tf 72 700 Td (" + page_words(1) + ") Tj ET");
  return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream";
}

// A row of an xref stream of /W [1 4 2].
inline std::string xref_row(int type, std::uint64_t field, unsigned index) {
  std::string row(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) row.push_back(static_cast<char>((field >> shift) & 0xff));
  row.push_back(static_cast<char>((index >> 8) & 0xff));
  row.push_back(static_cast<char>(index & 0xff));
  return row;
}

struct Entry {
  int type = 0;
  std::uint64_t field = 0;  // offset, or stream number
  unsigned index = 0;
};

// One object stream as written: what it holds and how it lies.
struct PackedStream {
  int number = 0;
  std::vector<std::pair<int, std::string>> held;  // object number, text
  std::string count;   // /N as written ("" for the true count)
  std::string first;   // /First likewise
  std::string length;  // /Length likewise
  std::string extra;   // more of the dictionary
  StreamLie header_lie = StreamLie::none;
  std::size_t first_past = 0;  // /First this far past the header
  bool first_in_last = false;  // the last object held is the header's length
  int length_of = -1;          // the one object held is the stored length of stream N
};

class Writer {
 public:
  explicit Writer(const HostileShape& shape) : shape_(shape) {}

  std::string write() {
    objects();
    if (shape_.per_stream == 0) return with_table();
    return with_streams();
  }

 private:
  int add(std::string body) {
    objects_[next_] = std::move(body);
    return next_++;
  }

  // The catalog, the page tree, the font, the pages and their contents.
  void objects() {
    const int catalog = add("");
    const int root = add("");
    font_ = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string own = shape_.inherited ? "" : " /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + ref(font_) + " >> >>";
    if (shape_.shared_annotations > 0) {
      // An empty appearance: drawing it costs nothing but finding it.
      const int appearance = add("<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length 0 >>\nstream\n\nendstream");
      std::string list;
      for (std::size_t note = 0; note < shape_.shared_annotations; ++note) {
        list += ref(add("<< /Type /Annot /Subtype /Square /Rect [0 0 10 10] /AP << /N " + ref(appearance) + " >> >>")) + " ";
      }
      own += " /Annots " + ref(add("[" + list + "]"));
    }
    std::vector<int> pages;
    for (int page = 1; page <= shape_.pages; ++page) {
      const int contents = add(page == 1 && shape_.bomb > 0 ? bomb(shape_.bomb) : content(page_words(page)));
      pages.push_back(add("<< /Type /Page /Parent " + ref(root) + own + " /Contents " + ref(contents) + " >>"));
    }
    first_page_ = pages.front();
    std::vector<int> kids = pages;
    if (shape_.nested) {
      kids.clear();
      for (std::size_t at = 0; at < pages.size(); at += 2) {
        std::string list = ref(pages[at]) + (at + 1 < pages.size() ? " " + ref(pages[at + 1]) : "");
        const int count = at + 1 < pages.size() ? 2 : 1;
        kids.push_back(add("<< /Type /Pages /Parent " + ref(root) + " /Kids [" + list + "] /Count " + std::to_string(count) + " >>"));
      }
    }
    std::string inherited;
    if (shape_.inherited) {
      inherited = " /MediaBox [0 0 612 792] /Resources << /Font << /F1 " + ref(font_) + " >>";
      if (shape_.inherited_padding > 0) {
        std::string zeros;
        for (std::size_t at = 0; at + 2 <= shape_.inherited_padding; at += 2) zeros += "0 ";
        inherited += " /Padding [" + zeros + "]";
      }
      inherited += " >>";
    }
    std::string kid_list;
    for (const int kid : kids) kid_list += ref(kid) + " ";
    int count = shape_.pages;
    switch (shape_.tree) {
      case TreeLie::page_with_kids: {
        const int contents = add(content("hidden words"));
        const int hidden = add("<< /Type /Page /Parent " + ref(first_page_) + own + " /Contents " + ref(contents) + " >>");
        objects_[first_page_].insert(objects_[first_page_].size() - 2, " /Kids [" + ref(hidden) + "]");
        break;
      }
      case TreeLie::count_over: count += 2; break;
      case TreeLie::count_under: count -= 1; break;
      case TreeLie::kid_direct: {
        const std::size_t space = kid_list.find(' ', kid_list.find(' ', kid_list.find(' ') + 1) + 1);
        kid_list = objects_[kids.front()] + kid_list.substr(space);
        break;
      }
      case TreeLie::kid_loop: kid_list = ref(root) + " " + kid_list; break;
      case TreeLie::kid_not_dictionary: kid_list = ref(add("42")) + " " + kid_list; break;
      case TreeLie::node_without_kids:
        kid_list += ref(add("<< /Type /Pages /Count 1" + own + " /Contents " + ref(add(content("node words"))) + " >>"));
        break;
      default: break;
    }
    objects_[root] = "<< /Type /Pages /Kids [" + kid_list + "] /Count " + std::to_string(count) + inherited + " >>";
    const int pages_entry = shape_.tree == TreeLie::root_is_page ? first_page_ : root;
    if (shape_.tree == TreeLie::root_is_page && shape_.inherited) {
      objects_[first_page_].insert(objects_[first_page_].size() - 2, inherited);
    }
    objects_[catalog] = "<< /Type /Catalog /Pages " + ref(pages_entry) + " >>";
  }

  static bool is_stream(const std::string& body) { return body.find("\nstream\n") != std::string::npos; }

  void write_object(int number, const std::string& body) {
    if (entries_.size() <= static_cast<std::size_t>(number)) entries_.resize(number + 1);
    entries_[number] = Entry{1, pdf_.size(), 0};
    pdf_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }

  std::string with_table() {
    pdf_ = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    for (const auto& [number, body] : objects_) write_object(number, body);
    std::size_t xref = table(0, entries_.size(), "");
    if (shape_.update) xref = update(xref, false);
    return pdf_ + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  }

  // A table of entries [from, to), then its trailer; returns its offset.
  std::size_t table(std::size_t from, std::size_t to, const std::string& trailer_extra) {
    const std::size_t at = pdf_.size();
    pdf_ += "xref\n" + std::to_string(from) + " " + std::to_string(to - from) + "\n";
    if (shape_.xref == XrefSpelling::comments) pdf_ += "% the entries\n";
    char line[40];
    for (std::size_t number = from; number < to; ++number) {
      const Entry& entry = entries_[number];
      if (entry.type == 1) {
        const char* format = shape_.xref == XrefSpelling::signs ? "+%09llu 00000 n \n" : "%010llu 00000 n \n";
        std::snprintf(line, sizeof line, format, static_cast<unsigned long long>(entry.field));
      } else {
        std::snprintf(line, sizeof line, "0000000000 65535 f \n");
      }
      pdf_ += line;
    }
    pdf_ += "trailer\n<< /Size " + std::to_string(std::max<std::size_t>(to, entries_.size())) + " /Root 1 0 R" +
            trailer_extra + " >>\n";
    return at;
  }

  // An update after the section at `previous`: the first page's content
  // written again, and with `update_page` the page too.
  std::size_t update(std::size_t previous, bool stream_section) {
    std::vector<int> changed;
    const int contents = next_++;
    write_object(contents, content("updated words"));
    changed.push_back(contents);
    if (shape_.update_page) {
      std::string page = objects_[first_page_];
      const std::size_t at = page.find("/Contents ");
      page = page.substr(0, at) + "/Contents " + ref(contents) + page.substr(page.find(" R", at) + 2);
      write_object(first_page_, page);
      changed.push_back(first_page_);
    } else {
      // The page's own content object is redefined in place.
      const std::size_t at = objects_[first_page_].find("/Contents ") + 10;
      const int old = std::stoi(objects_[first_page_].substr(at));
      write_object(old, content("updated words"));
      changed.push_back(old);
    }
    if (!stream_section) {
      const std::size_t at = pdf_.size();
      pdf_ += "xref\n";
      for (const int number : changed) {
        char line[40];
        std::snprintf(line, sizeof line, "%d 1\n%010llu 00000 n \n", number,
                      static_cast<unsigned long long>(entries_[number].field));
        pdf_ += line;
      }
      pdf_ += "trailer\n<< /Size " + std::to_string(entries_.size()) + " /Root 1 0 R /Prev " +
              std::to_string(previous) + " >>\n";
      return at;
    }
    const int number = next_++;
    entries_.resize(std::max<std::size_t>(entries_.size(), number + 1));
    std::string rows;
    std::string index;
    for (const int object : changed) {
      rows += xref_row(1, entries_[object].field, 0);
      index += std::to_string(object) + " 1 ";
    }
    const std::size_t at = pdf_.size();
    rows += xref_row(1, at, 0);
    index += std::to_string(number) + " 1";
    pdf_ += std::to_string(number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(entries_.size()) +
            " /W [1 4 2] /Index [" + index + "] /Root 1 0 R /Prev " + std::to_string(previous) + " /Length " +
            std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
    return at;
  }

  std::string with_streams() {
    pdf_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<int> packed;
    for (const auto& [number, body] : objects_) {
      if (is_stream(body)) {
        write_object(number, body);
      } else {
        packed.push_back(number);
      }
    }
    std::vector<PackedStream> streams((packed.size() + shape_.per_stream - 1) / shape_.per_stream);
    for (PackedStream& stream : streams) stream.number = next_++;
    for (std::size_t at = 0; at < packed.size(); ++at) {
      const std::size_t into = shape_.dealt ? at % streams.size() : at / shape_.per_stream;
      streams[into].held.emplace_back(packed[at], objects_[packed[at]]);
    }
    lie(streams);
    entries_.resize(std::max<std::size_t>(entries_.size(), next_ + 1));
    for (std::size_t at = 0; at < streams.size(); ++at) write_stream(streams, at);
    for (const auto& [inner, outer] : inside_) entries_[inner] = Entry{2, static_cast<std::uint64_t>(outer), 0};
    const int xref_number = next_++;
    entries_.resize(next_);
    const std::size_t xref = pdf_.size();
    entries_[xref_number] = Entry{1, xref, 0};
    std::string rows;
    for (std::size_t number = 0; number < entries_.size(); ++number) {
      const Entry& entry = entries_[number];
      rows += xref_row(entry.type, entry.field, number == 0 ? 65535 : entry.index);
    }
    pdf_ += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(entries_.size()) +
            " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
            "\nendstream\nendobj\n";
    std::size_t last = xref;
    if (shape_.update) last = update(xref, true);
    return pdf_ + "startxref\n" + std::to_string(last) + "\n%%EOF\n";
  }

  // A new stream holding one object; returns its place in `streams`.
  std::size_t add_holder(std::vector<PackedStream>& streams, int number, const std::string& text) {
    PackedStream stream;
    stream.number = next_++;
    stream.held.emplace_back(number, text);
    streams.push_back(std::move(stream));
    return streams.size() - 1;
  }

  // Makes the stream holding the first page lie as the shape says.
  void lie(std::vector<PackedStream>& streams) {
    std::size_t liar = 0;
    for (std::size_t at = 0; at < streams.size(); ++at) {
      for (const auto& held : streams[at].held) {
        if (held.first == first_page_) liar = at;
      }
    }
    const auto count_of = [&](std::size_t at) { return std::to_string(streams[at].held.size()); };
    switch (shape_.lie) {
      case StreamLie::none: break;
      case StreamLie::count_over: streams[liar].count = std::to_string(streams[liar].held.size() + 1); break;
      case StreamLie::count_under: streams[liar].count = std::to_string(streams[liar].held.size() - 1); break;
      case StreamLie::count_negative: streams[liar].count = "-3"; break;
      case StreamLie::count_huge: streams[liar].count = "9223372036854775000"; break;
      case StreamLie::first_over: streams[liar].first_past = 3; break;
      case StreamLie::first_negative: streams[liar].first = "-5"; break;
      case StreamLie::first_huge: streams[liar].first = "9223372036854775000"; break;
      case StreamLie::count_in_itself: {
        const int value = next_++;
        streams[liar].held.emplace_back(value, std::to_string(streams[liar].held.size() + 1));
        streams[liar].count = ref(value);
        break;
      }
      case StreamLie::first_in_itself: {
        const int value = next_++;
        streams[liar].held.emplace_back(value, "");
        streams[liar].first = ref(value);
        streams[liar].first_in_last = true;
        break;
      }
      case StreamLie::count_in_other: {
        const int mine = next_++;
        const int theirs = next_++;
        streams[liar].held.emplace_back(theirs, "1");
        const std::size_t other = add_holder(streams, mine, count_of(liar));
        streams[liar].count = ref(mine);
        streams[other].count = ref(theirs);
        break;
      }
      case StreamLie::count_chain: {
        int value = next_++;
        streams[liar].count = ref(value);
        std::size_t counted = liar;
        for (std::size_t link = 0; link < shape_.chain; ++link) {
          const std::size_t at = add_holder(streams, value, count_of(counted));
          if (link + 1 < shape_.chain) {
            value = next_++;
            streams[at].count = ref(value);
          }
          counted = at;
        }
        break;
      }
      case StreamLie::length_chain: {
        int value = next_++;
        streams[liar].length = ref(value);
        std::size_t measured = liar;
        for (std::size_t link = 0; link < shape_.chain; ++link) {
          const std::size_t at = add_holder(streams, value, "");
          streams[at].length_of = static_cast<int>(measured);
          if (link + 1 < shape_.chain) {
            value = next_++;
            streams[at].length = ref(value);
          }
          measured = at;
        }
        break;
      }
      case StreamLie::offset_past_end:
      case StreamLie::offset_negative:
      case StreamLie::numbers_swapped: streams[liar].header_lie = shape_.lie; break;
      case StreamLie::inside_stream: {
        const std::size_t outer = add_holder(streams, streams[liar].number, "<< /Type /ObjStm /N 1 /First 4 >>");
        inside_[streams[liar].number] = streams[outer].number;
        break;
      }
      case StreamLie::extends_chain: {
        int extended = 0;
        for (std::size_t link = 0; link < shape_.chain; ++link) {
          const std::size_t at = add_holder(streams, next_++, "<< /Link " + std::to_string(link) + " >>");
          if (extended != 0) streams[at].extra = " /Extends " + ref(extended);
          extended = streams[at].number;
        }
        streams[liar].extra = " /Extends " + ref(extended);
        break;
      }
      case StreamLie::extends_loop: streams[liar].extra = " /Extends " + ref(streams[liar].number); break;
    }
  }

  void write_stream(std::vector<PackedStream>& streams, std::size_t at) {
    PackedStream& stream = streams[at];
    if (stream.length_of >= 0) stream.held.front().second = std::to_string(sizes_[static_cast<std::size_t>(stream.length_of)]);
    std::vector<std::pair<int, std::size_t>> places;
    std::size_t offset = 0;
    for (const auto& [number, text] : stream.held) {
      places.emplace_back(number, offset);
      offset += text.size() + 1;
    }
    if (stream.header_lie == StreamLie::numbers_swapped && places.size() >= 2) {
      std::swap(places[0].first, places[1].first);
    }
    std::string header;
    for (std::size_t index = 0; index < places.size(); ++index) {
      std::string written = std::to_string(places[index].second);
      const bool last = index + 1 == places.size();
      if (last && stream.header_lie == StreamLie::offset_past_end) written = std::to_string(offset + shape_.padding + 10);
      if (last && stream.header_lie == StreamLie::offset_negative) written = "-7";
      header += std::to_string(places[index].first) + " " + written + " ";
    }
    // The last object is the stream's own /First: the header's length.
    if (stream.first_in_last) stream.held.back().second = std::to_string(header.size());
    std::string body;
    for (const auto& held : stream.held) body += held.second + "\n";
    body += std::string(shape_.padding, ' ');
    for (std::size_t index = 0; index < stream.held.size(); ++index) {
      const int number = stream.held[index].first;
      if (inside_.count(number) == 0) {
        entries_[static_cast<std::size_t>(number)] =
            Entry{2, static_cast<std::uint64_t>(stream.number), static_cast<unsigned>(index)};
      }
    }
    const std::string first = !stream.first.empty() ? stream.first : std::to_string(header.size() + stream.first_past);
    const std::string count = stream.count.empty() ? std::to_string(stream.held.size()) : stream.count;
    std::string data = header + body;
    std::string filter;
    if (shape_.flate) {
      data = deflated_bytes(data);
      filter = " /Filter /FlateDecode";
    }
    sizes_[at] = data.size();
    const std::string length = stream.length.empty() ? std::to_string(data.size()) : stream.length;
    write_object(stream.number, "<< /Type /ObjStm /N " + count + " /First " + first + " /Length " + length + filter +
                                    stream.extra + " >>\nstream\n" + data + "\nendstream");
  }

  const HostileShape& shape_;
  std::map<int, std::string> objects_;
  int next_ = 1;
  int font_ = 0;
  int first_page_ = 0;
  std::string pdf_;
  std::vector<Entry> entries_;
  std::map<int, int> inside_;  // object stream -> the stream said to hold it
  std::map<std::size_t, std::size_t> sizes_;  // stored length of each stream written, by place
};

}  // namespace hostile_detail

// The bytes of a PDF of `shape`.
inline std::string hostile_pdf(const HostileShape& shape) { return hostile_detail::Writer(shape).write(); }

}  // namespace zirn::readers::testing
