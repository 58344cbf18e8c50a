// libFuzzer target: the bounded ZIP layer and package path resolution.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ingest/readers/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The limits are tight: 1 MiB per member, 4 MiB in all, 1000 entries, and an expansion ratio of
  // 100 with a 1 MiB floor.
  zirn::readers::ZipLimits limits;
  limits.max_member_bytes = 1u << 20;
  limits.max_total_bytes = 4u << 20;
  limits.max_entries = 1000;
  limits.max_expansion_ratio = 100;
  limits.expansion_floor_bytes = 1u << 20;
  auto opened = zirn::readers::ZipArchive::open_bytes(bytes, limits);
  if (auto* archive = std::get_if<zirn::readers::ZipArchive>(&opened)) {
    for (const auto& entry : archive->entries()) {
      // Every entry is read, so the totals below count all members, and any member that comes back
      // as text must stay within the per-member bound.
      auto member = archive->read(entry.index);
      if (auto* text = std::get_if<std::string>(&member); text && text->size() > limits.max_member_bytes) std::abort();
    }
    // The bytes read may pass the total bound and the expansion allowance by at most 64 KiB (1 <<
    // 16) each.
    if (archive->bytes_read() > limits.max_total_bytes + (1u << 16)) std::abort();
    if (archive->bytes_read() > archive->expansion_allowance() + (1u << 16)) std::abort();
  }
  // The two halves of the input are the base and the path to resolve, and a resolved path must
  // never be absolute or climb out with "..".
  const std::size_t half = size / 2;
  auto resolved = zirn::readers::resolve_package_path(bytes.substr(0, half), bytes.substr(half));
  if (resolved && (resolved->starts_with("../") || *resolved == ".." || resolved->starts_with("/"))) std::abort();
  return 0;
}
