#pragma once
// Test helper: ZIP archives with chosen members, written with libzip.
// Duplicate member names (which libzip refuses to write) are made by writing
// a same-length stand-in name and patching the bytes afterwards.

#include <zip.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zirn::readers::testing {

struct ZipMember {
  std::string name;
  std::string data;
  bool encrypted = false;  // AES-256 with the password "secret"
  bool stored = false;     // no compression
};

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `members` in order to `path`; throws std::runtime_error on failure.
inline void write_zip(const std::string& path, const std::vector<ZipMember>& members) {
  if (members.empty()) {  // libzip writes no file for an empty archive
    static const char END_RECORD[22] = {'P', 'K', 5, 6};
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(END_RECORD, sizeof END_RECORD);
    return;
  }
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> patches;  // stand-in -> real name
  for (const ZipMember& member : members) {
    std::string name = member.name;
    if (!used.insert(name).second) {
      std::string stand_in = name;
      for (char c = '!'; used.count(stand_in) != 0; ++c) stand_in[0] = c;
      used.insert(stand_in);
      patches.emplace_back(stand_in, name);
      name = stand_in;
    }
    zip_source_t* source = zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + member.name);
    }
    if (member.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (member.encrypted) {
      zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
  if (patches.empty()) return;
  std::string bytes = read_bytes(path);
  for (const auto& [stand_in, real] : patches) {
    for (std::size_t at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at)) {
      bytes.replace(at, real.size(), real);
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zirn::readers::testing
