#include "large/file_stamp.hpp"

#include <array>

#include "large/journal.hpp"
#include "large/local_source.hpp"

namespace uvo::large {

Io<Fingerprint> take_fingerprint(const std::filesystem::path& path) {
  auto source = LocalFileSource::open(path);
  if (!source) return std::unexpected(source.error());
  const uint64_t s = (*source)->len();
  const uint64_t d = s < 4096 ? 0 : s - 4096;
  std::array<char, 4096> buffer{};
  uint32_t crc = 0;
  for (uint64_t i = 0; i <= 16; ++i) {
    const uint64_t offset = static_cast<uint64_t>((static_cast<u128>(i) * d) / 16);
    auto got = read_fully(**source, offset, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    crc = crc32_of(std::string_view(buffer.data(), *got), crc);
  }
  auto meta = (*source)->fingerprint();
  if (!meta) return std::unexpected(meta.error());
  Fingerprint print;
  print.size = meta->size;
  print.samples = crc;
  print.modified = (*source)->modified_ticks();
  return print;
}

std::optional<u128> modified_nanoseconds(std::optional<uint64_t> ticks) {
  if (!ticks || *ticks < kUnixEpochTicks) return std::nullopt;
  return static_cast<u128>(*ticks - kUnixEpochTicks) * 100;
}

}  // namespace uvo::large
