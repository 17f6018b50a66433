#pragma once
// UTF-16 files through UTF-8 working copies: the engine edits UTF-8 or single-byte bytes only,
// so a UTF-16 file is recognised by its first 64 KiB, converted to UTF-8 for editing and
// converted back (same byte order and mark) when saved. Both conversions stream in 1 MiB pieces.

#include <filesystem>
#include <optional>

#include "large/io.hpp"

namespace uvo::large {

struct Utf16Kind {
  bool big_endian = false;
  bool bom = false;
  bool operator==(const Utf16Kind&) const = default;
};

// Absent when the file is not UTF-16 (or cannot be read).
std::optional<Utf16Kind> sniff_utf16(const std::filesystem::path& path);

// UTF-16 to UTF-8 (the destination is created or truncated, mode 0600); malformed units
// become U+FFFD. The mark, when present, is not copied.
Io<void> decode_utf16_file(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool big_endian, bool bom);

// UTF-8 to UTF-16, writing the mark first when bom; invalid UTF-8 becomes U+FFFD.
Io<void> convert_utf16(const std::filesystem::path& source,
                       const std::filesystem::path& destination, bool big_endian, bool bom);

}  // namespace uvo::large
