/*
 * Reads the benchmark inputs with a small hand-written scanner rather than a full JSON parser.
 * read_chunks passes each line to parse_chunk. parse_chunk finds each quoted key, skips spaces and
 * colons, decodes the quoted value with json_string, and keeps the id, title and text values. The
 * query readers split each line at its first tab. url_encode prepares query text for use in a
 * query string.
 */
#pragma once
// The shared benchmark data: chunk corpora as JSON lines ({"id", "title",
// "text"} per line) and query files (type<TAB>words per line).

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/engine.h"

namespace zirn::bench {

// The JSON string that starts at line[pos] == '"'; pos ends after it.
inline std::string json_string(const std::string& line, std::size_t& pos) {
  std::string out;
  // A first scan steps over each backslash together with the character after it to find the
  // closing quote. Every escape decodes to no more bytes than its raw form, so reserving the raw
  // length covers the decoded text.
  std::size_t end = pos + 1;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  out.reserve(end - pos);
  ++pos;
  while (pos < line.size() && line[pos] != '"') {
    char c = line[pos++];
    if (c != '\\') {
      out += c;
      continue;
    }
    char escape = line[pos++];
    switch (escape) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        char32_t cp = static_cast<char32_t>(std::stoul(line.substr(pos, 4), nullptr, 16));
        pos += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && line.compare(pos, 2, "\\u") == 0) {
          char32_t low = static_cast<char32_t>(std::stoul(line.substr(pos + 2, 4), nullptr, 16));
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos += 6;
          }
        }
        zirn::append_utf8(out, cp);
        break;
      }
      default: out += escape;
    }
  }
  // Steps past the closing quote, so the caller resumes scanning after the string.
  ++pos;
  return out;
}

// Counts every id, title or text value it meets and accepts the line only when that count reaches
// three.
inline bool parse_chunk(const std::string& line, engine::SnapshotDoc& doc) {
  int found = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t quote = line.find('"', pos);
    if (quote == std::string::npos) break;
    pos = quote;
    std::string key = json_string(line, pos);
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':')) ++pos;
    // A value that is not a string, such as a number, null or object, rejects the whole line.
    if (pos >= line.size() || line[pos] != '"') return false;
    std::string value = json_string(line, pos);
    if (key == "id") doc.doc_id = std::move(value), ++found;
    else if (key == "title") doc.title = std::move(value), ++found;
    else if (key == "text") doc.text = std::move(value), ++found;
    while (pos < line.size() && line[pos] != ',' && line[pos] != '}') ++pos;
    // Steps past the comma or closing brace, so the next key search starts after this pair.
    ++pos;
  }
  return found == 3;
}

// Every chunk of a JSON-lines file, in file order.
inline engine::CorpusSnapshot read_chunks(const std::string& path) {
  engine::CorpusSnapshot corpus;
  std::ifstream in(path);
  std::string line;
  // One doc is reused across lines. A line is pushed only when parse_chunk accepted it, which
  // means it set three fields.
  engine::SnapshotDoc doc;
  while (std::getline(in, line))
    if (parse_chunk(line, doc)) corpus.push_back(std::move(doc));
  return corpus;
}

struct Query {
  std::string type;
  std::string text;
};

// The queries of a type<TAB>words file; lines without a tab are skipped.
inline std::vector<Query> read_typed_queries(const std::string& path) {
  std::vector<Query> queries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first tab only, so any later tabs stay in the query text.
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) queries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return queries;
}

// Only the words of each query.
inline std::vector<std::string> read_queries(const std::string& path) {
  std::vector<std::string> words;
  for (Query& query : read_typed_queries(path)) words.push_back(std::move(query.text));
  return words;
}

// Percent-encodes everything but unreserved characters, for query strings.
inline std::string url_encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Writes the high nibble and then the low nibble of each byte. For example, a space becomes
      // %20, and the UTF-8 bytes of é become %C3%A9.
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

}  // namespace zirn::bench
