#pragma once
// Test helper: the table of hostile files. Each row is a file the test
// builds from a recipe, and how reading it through the reader workers must
// end: read (its status and text), refused by the reader itself (its own
// error tag), or stopped by a worker's bound ("reader_error: " and the
// pool's reason). A row whose end is the PDF library's own affair (it may
// read the file, refuse it, or pass a bound) must still end, with a status
// and, for a failure, its reason.

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ingest/readers/test_files.h"

namespace zirn::readers::hostile {

using Recipe = std::function<std::string(const testing::FileMaker&)>;

enum class Ending : std::uint8_t {
  read,     // status `tag` and text `text` (the file itself when `plain`)
  refused,  // the reader's own error: the status starts with `tag`
  stopped,  // a worker's bound: the status is READER_ERROR, ": " and a reason starting with `tag`
  ends,     // as the library takes it: any status, with a reason when the file gives no text
};

struct HostileFile {
  std::string name;  // the file's name; its suffix picks the reader
  Recipe bytes;
  Ending ending = Ending::ends;
  std::string tag;
  std::string text;
  bool plain = false;
};

// A recipe that needs no folder, as one that is handed it.
template <class Make>
Recipe recipe(Make make) {
  if constexpr (std::is_invocable_v<Make, const testing::FileMaker&>) {
    return make;
  } else {
    return [make](const testing::FileMaker&) { return make(); };
  }
}

template <class Make>
HostileFile reads(std::string name, Make make, std::string tag, std::string text) {
  return {std::move(name), recipe(std::move(make)), Ending::read, std::move(tag), std::move(text), false};
}
template <class Make>
HostileFile reads_as_plain_text(std::string name, Make make, std::string tag) {
  return {std::move(name), recipe(std::move(make)), Ending::read, std::move(tag), "", true};
}
template <class Make>
HostileFile refused(std::string name, Make make, std::string tag_start) {
  return {std::move(name), recipe(std::move(make)), Ending::refused, std::move(tag_start), "", false};
}
template <class Make>
HostileFile stopped(std::string name, Make make, std::string reason_start) {
  return {std::move(name), recipe(std::move(make)), Ending::stopped, std::move(reason_start), "", false};
}
template <class Make>
HostileFile ends(std::string name, Make make) {
  return {std::move(name), recipe(std::move(make)), Ending::ends, "", "", false};
}

// The rows, by what they attack.
std::vector<HostileFile> nesting_files();         // formats of every kind nested past the bounds
std::vector<HostileFile> expansion_files();       // small files that expand to gigabytes
std::vector<HostileFile> pdf_structure_files();   // trees, chains and cross-reference sections
std::vector<HostileFile> pdf_object_files();      // object streams, filters and where objects are
std::vector<HostileFile> pdf_resource_files();    // resources built again for each use
std::vector<HostileFile> pdf_library_files();     // what crashed, hung or swelled the PDF library

}  // namespace zirn::readers::hostile
