#pragma once
// POST /ingest: files, folders, git repositories and web pages become
// sources of the corpus, one path after another (the work of one path is
// services/path_ingest.h). Helpers exposed for tests.

#include <cstddef>
#include <string>

namespace zirn {

// The kind of `path`: "git" (a repository URL, see below), "directory" or
// "file" (existing on disk), "git" again for any "git@" path, "web" for
// "http://"/"https://"; throws HttpError 404 "Path not found: <path>".
// Repository URLs: "http(s)://", "git@" or "file://" + anything + ".git", or
// an owner/repository URL of github.com. Case-sensitive.
std::string _detect_path_type(const std::string& path);

// The source name of `paths[index]`: `name` alone for a single path, else
// the base (`name`, or the path's last component after trailing "/" and "\"
// are stripped) followed by "_<index>" when there are several paths. A base
// that comes out empty (the path "/") is "root". A base made from the path
// is cut so that the name holds at most MAX_SOURCE_NAME_CHARS characters.
std::string ingest_source_name(const std::string& path, const std::string& name, std::size_t index,
                               std::size_t path_count);

}  // namespace zirn
