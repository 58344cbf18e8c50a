#include "common/sqlite_schema.h"

#include "common/text.h"

namespace zirn {

namespace {

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

std::string ascii_lower_copy(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// An identifier as one token: bare when it needs no quotes, else in double
// quotes; `aliases` maps it to the name it stands for.
std::string identifier_token(std::string_view name, const SchemaAliases& aliases) {
  std::string lower = ascii_lower_copy(name);
  if (auto it = aliases.find(lower); it != aliases.end()) lower = it->second;
  bool bare = !lower.empty() && !(lower[0] >= '0' && lower[0] <= '9');
  for (unsigned char c : lower) bare = bare && is_word_byte(c) && c < 0x80;
  if (bare) return lower;
  std::string quoted = "\"";
  for (char c : lower) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The end of a quoted run starting at `at` (the opening quote), where a
// doubled closing quote stands for itself; `text.size()` when unclosed.
std::size_t quoted_end(std::string_view text, std::size_t at, char close) {
  std::size_t pos = at + 1;
  while (pos < text.size()) {
    if (text[pos] != close) {
      ++pos;
      continue;
    }
    if (close != ']' && pos + 1 < text.size() && text[pos + 1] == close) {
      pos += 2;
      continue;
    }
    return pos + 1;
  }
  return text.size();
}

std::string unquote(std::string_view quoted, char close) {
  std::string inner(quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0));
  if (close == ']') return inner;
  const std::string doubled(2, close);
  for (std::size_t at = inner.find(doubled); at != std::string::npos; at = inner.find(doubled, at + 1)) {
    inner.erase(at, 1);
  }
  return inner;
}

std::string canonical(std::string_view sql, const SchemaAliases& aliases) {
  std::string out;
  auto push = [&out](std::string_view token) {
    if (!out.empty()) out += ' ';
    out += token;
  };
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[pos]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++pos;
    } else if (sql.substr(pos, 2) == "--") {
      const std::size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(pos, 2) == "/*") {
      const std::size_t end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'') {
      const std::size_t end = quoted_end(sql, pos, '\'');
      push(sql.substr(pos, end - pos));
      pos = end;
    } else if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      const std::size_t end = quoted_end(sql, pos, close);
      push(identifier_token(unquote(sql.substr(pos, end - pos), close), aliases));
      pos = end;
    } else if (is_word_byte(c)) {
      std::size_t end = pos;
      while (end < sql.size() && is_word_byte(static_cast<unsigned char>(sql[end]))) ++end;
      push(identifier_token(sql.substr(pos, end - pos), aliases));
      pos = end;
    } else {
      push(sql.substr(pos, 1));
      ++pos;
    }
  }
  return out;
}

std::string shown(const std::string& name) { return strip_control(cut_code_points(name, 64)); }

std::string described(const SchemaObject& object) { return object.type + " '" + shown(object.name) + "'"; }

std::string a_or_an(const SchemaObject& object) { return object.type == "index" ? "an " : "a "; }

}  // namespace

std::string canonical_sql(std::string_view sql) { return canonical(sql, {}); }

std::vector<SchemaObject> schema_objects(Database& db, const SchemaAliases& aliases) {
  Statement st = db.prepare("SELECT type, name, tbl_name, sql FROM main.sqlite_master ORDER BY type, name");
  std::vector<SchemaObject> objects;
  while (st.step()) {
    SchemaObject object;
    object.type = st.column_text(0);
    object.name = ascii_lower_copy(st.column_text(1));
    if (auto it = aliases.find(object.name); it != aliases.end()) object.name = it->second;
    object.table = ascii_lower_copy(st.column_text(2));
    object.sql = st.is_null(3) ? "" : canonical(st.column_text(3), aliases);
    objects.push_back(std::move(object));
  }
  return objects;
}

std::optional<std::string> schema_difference(Database& candidate, Database& reference, const SchemaAliases& aliases) {
  const std::vector<SchemaObject> have = schema_objects(candidate, aliases);
  const std::vector<SchemaObject> want = schema_objects(reference);
  std::map<std::pair<std::string, std::string>, const SchemaObject*> wanted;
  for (const SchemaObject& object : want) wanted[{object.type, object.name}] = &object;
  std::map<std::pair<std::string, std::string>, const SchemaObject*> seen;
  for (const SchemaObject& object : have) {
    auto key = std::make_pair(object.type, object.name);
    auto it = wanted.find(key);
    if (it == wanted.end()) return "it holds " + a_or_an(object) + described(object) + " that this program doesn't make";
    if (!seen.emplace(key, &object).second) return "it holds the " + described(object) + " twice";
    if (object.table != it->second->table || object.sql != it->second->sql) {
      return "its " + described(object) + " is not the one this program makes";
    }
  }
  for (const SchemaObject& object : want) {
    if (seen.count({object.type, object.name}) == 0) return "it has no " + described(object);
  }
  return std::nullopt;
}

std::optional<std::string> foreign_code(Database& candidate, Database& reference) {
  std::map<std::pair<std::string, std::string>, SchemaObject> ours;
  for (SchemaObject& object : schema_objects(reference)) ours[{object.type, object.name}] = std::move(object);
  for (const SchemaObject& object : schema_objects(candidate)) {
    if (object.type != "trigger" && object.type != "view") continue;
    auto it = ours.find({object.type, object.name});
    if (it == ours.end() || it->second.table != object.table || it->second.sql != object.sql) {
      return "it holds " + a_or_an(object) + described(object) + " that this program doesn't make";
    }
  }
  return std::nullopt;
}

}  // namespace zirn
