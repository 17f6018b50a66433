#pragma once
// ByteSource: where the bytes of a document's original come from (a local file, a remote agent,
// an edited snapshot). LineSource: line questions about that original. Both are shared between
// threads; implementations are safe to call concurrently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "large/io.hpp"

namespace uvo::large {

// Modified time as nanoseconds since 1970 (absent before 1970) and the optional file identity.
struct SourceFingerprint {
  uint64_t size = 0;
  std::optional<u128> modified_ns;
  std::optional<std::pair<uint64_t, uint64_t>> identity;
};

class IndexSource;  // served only by the remote helper agent

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Fewer bytes than asked may come back; 0 at or past the end.
  virtual Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const = 0;
  virtual Io<SourceFingerprint> fingerprint() const = 0;
  virtual void remove_file(const std::filesystem::path& path) = 0;
  virtual Io<void> move_reads(const std::filesystem::path&) {
    return io_fail("this source cannot move its reads");
  }
  virtual IndexSource* index_source() const { return nullptr; }
  // Copies up to count bytes at offset into the open file out_fd at `at` without passing them
  // through this process; the count copied (0 at the end), or absent when this source cannot
  // (the caller then reads and writes).
  virtual Io<std::optional<size_t>> copy_into(uint64_t /*offset*/, size_t /*count*/, int /*out_fd*/,
                                              uint64_t /*at*/) const {
    return std::optional<size_t>{};
  }
};

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Line feeds of the original before offset.
  virtual Io<uint64_t> line_of_offset(uint64_t offset) const = 0;
  virtual Lookup<uint64_t> line_start(uint64_t line) const = 0;
};

// Reads until count bytes are placed or the source ends.
Io<size_t> read_fully(const ByteSource& source, uint64_t offset, char* buffer, size_t count);

}  // namespace uvo::large
