#pragma once
// Open Packaging Conventions on top of ZipArchive: the main part of an
// Office Open XML package and the relationships of any part, with targets
// resolved inside the package only (external and escaping targets dropped).
//
// Failures throw PackageError with a message ready for an error tag; the
// readers catch it. Not thread-safe (one package per call).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/zip_archive.h"

namespace zirn::readers {

struct PackageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Relationship {
  std::string id;
  std::string type;    // full type URI
  std::string target;  // part name inside the package
};

class OoxmlPackage {
 public:
  // Opens the package at `path`; an OLE2 compound file (what an encrypted
  // Office document is) is reported as encrypted.
  explicit OoxmlPackage(const std::string& path);

  // The part the root relationship of type ".../officeDocument" names,
  // else `fallback` when that part exists; throws when neither exists.
  std::string main_part(std::string_view fallback) const;
  bool has_part(std::string_view name) const { return archive_.find(name).has_value(); }
  // The part's bytes; throws when missing or over budget.
  std::string read_part(std::string_view name);
  // Streams the part (see ZipArchive::read_stream); throws on failure.
  void stream_part(std::string_view name, const std::function<bool(std::string_view)>& sink);
  // Relationships of `part` from "<dir>/_rels/<file>.rels" (none when the
  // file is missing); external and out-of-package targets are left out.
  std::vector<Relationship> relationships(std::string_view part);
  // The text the reader may make of the package: the text limit of `limits`
  // and the archive's expansion bound, whichever is lower.
  TextBound text_bound(const ReaderLimits& limits) const;

 private:
  ZipArchive archive_;
  std::vector<Relationship> root_relationships_;
};

// The first relationship whose type ends with "/" + `suffix`.
const Relationship* find_relationship(const std::vector<Relationship>& relationships, std::string_view suffix);
// The relationship with the given id.
const Relationship* find_relationship_id(const std::vector<Relationship>& relationships, std::string_view id);

}  // namespace zirn::readers
