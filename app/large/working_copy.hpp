#pragma once
// UTF-8 working copies of UTF-16 files: named after the source path in the "utf16" folder
// beside the session root, tied to the source's size and modification time by a small JSON
// record, so an unchanged file is not converted again.

#include <cstdint>
#include <filesystem>
#include <string>

#include "large/io.hpp"

namespace uvo {

struct Utf16Source {
  std::filesystem::path source;   // the UTF-16 file as the user opened it
  std::filesystem::path working;  // the UTF-8 copy the session reads
  uint64_t size = 0;              // the source's size when converted (0 when unknown)
  large::u128 mtime = 0;          // its modification time in ns since 1970 (0 when unknown)
  bool big_endian = false;
  bool bom = false;
  bool keep = false;  // a failed write-back keeps the copy on close
};

// A source file's size and modification time (ns since 1970; 0 before 1970).
struct Utf16Stamp {
  uint64_t size = 0;
  large::u128 mtime = 0;
};
large::Io<Utf16Stamp> stat_utf16_source(const std::filesystem::path& path);

// "utf16" inside the session root's parent (inside the root when it has none).
std::filesystem::path working_copy_folder(const std::filesystem::path& session_root);

// 16 hexadecimal digits of FNV-1a 64 over the path text.
std::string working_copy_stem(const std::string& source_text);

// Reuses an up-to-date copy or converts anew. Opens of one source are serialised, so two of
// them never write the same copy at once. Blocks.
large::Io<Utf16Source> convert_to_working_copy(const std::string& source_text,
                                               const std::filesystem::path& folder, bool big_endian,
                                               bool bom);

// Writes "<stem>.json" with the source's path, size and modification time.
large::Io<void> write_working_copy_record(const std::filesystem::path& record,
                                          const std::string& source_text, uint64_t size,
                                          large::u128 mtime);

}  // namespace uvo
