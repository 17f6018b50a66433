#pragma once
// Reading a local file for the editor: text (decoded, with its fingerprint taken before the
// read), "large" (too big, or a line too long) or "binary" (a NUL byte near the start).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text/text_codec.hpp"
#include "large/fingerprint.hpp"
#include "platform/io_error.hpp"

namespace uvo {

// The bytes of a file and what was learnt about it, before any decoding.
struct TextBytes {
  TextKind kind = TextKind::Text;
  uint64_t size = 0;       // text: bytes read; large and binary: the metadata's length
  std::string bytes;       // text and binary (at most max_bytes); empty for large
  Fingerprint fingerprint; // text and binary
  bool readonly = false;   // this user may not write the file
};

struct TextLoad {
  TextKind kind = TextKind::Text;
  uint64_t size = 0;
  std::optional<DecodedText> text;  // kind text
  Fingerprint fingerprint;          // kind text
  bool readonly = false;
};

// Folders fail with "is a folder", FIFOs, sockets and devices with "not a regular file" (opened
// without blocking); whole reads never exceed max_bytes.
std::expected<TextBytes, IoError> read_text_bytes(const std::filesystem::path& path,
                                                  uint64_t max_bytes, uint64_t max_line);

std::expected<TextLoad, IoError> read_text_file(const std::filesystem::path& path,
                                                uint64_t max_bytes, uint64_t max_line);

// The absolute form of a path as the text commands use it: joined to the current folder,
// "." and ".." resolved as text, links not followed. Empty: "cannot make an empty path absolute".
std::expected<std::filesystem::path, IoError> absolute_text_path(const std::string& path);

// The last component, or the whole path when it has none.
std::string path_name_text(const std::filesystem::path& path);

}  // namespace uvo
