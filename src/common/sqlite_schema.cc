#include "common/sqlite_schema.h"

#include <map>
#include <vector>

#include "common/text.h"

namespace zirn {

namespace {

struct Column {
  bool required = false;  // NOT NULL without a default
  int key_position = 0;   // place in the primary key, 0 = not in it
};

std::vector<std::string> table_names(Database& db) {
  Statement st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.column_text(0));
  return names;
}

std::map<std::string, Column> columns_of(Database& db, const std::string& table) {
  Statement st = db.prepare("SELECT name, \"notnull\", dflt_value IS NULL, pk FROM pragma_table_info(?)");
  st.bind(1, table);
  std::map<std::string, Column> columns;
  while (st.step()) {
    columns[st.column_text(0)] = Column{st.column_int(1) != 0 && st.column_int(2) != 0, static_cast<int>(st.column_int(3))};
  }
  return columns;
}

std::optional<std::string> table_shortfall(const std::string& table, const std::map<std::string, Column>& have,
                                           const std::map<std::string, Column>& want) {
  if (have.empty()) return "it has no table '" + table + "'";
  for (const auto& [name, column] : want) {
    auto it = have.find(name);
    if (it == have.end()) return "its table '" + table + "' has no column '" + name + "'";
    if (it->second.key_position != column.key_position) return "the primary key of its table '" + table + "' differs";
  }
  for (const auto& [name, column] : have) {
    if (want.count(name) != 0) continue;
    if (column.key_position != 0) return "the primary key of its table '" + table + "' differs";
    if (column.required) {
      return "its table '" + table + "' has a column '" + cut_code_points(name, 64) + "' that can't be left empty";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> schema_shortfall(Database& candidate, Database& reference) {
  for (const std::string& table : table_names(reference)) {
    if (auto shortfall = table_shortfall(table, columns_of(candidate, table), columns_of(reference, table))) {
      return shortfall;
    }
  }
  return std::nullopt;
}

}  // namespace zirn
