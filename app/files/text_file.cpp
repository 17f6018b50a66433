/*
 * Loads a whole local file for the editor and sorts it into text, large or binary. read_text_file
 * builds on read_text_bytes, which takes the metadata first, then the fingerprint, then the bytes,
 * and classifies them last. An early step can settle the answer, so a folder or an oversized file
 * is never opened for reading here. Decoding comes at the end, for text alone. The path helpers
 * share no state with the readers.
 */
#include "app/files/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace fs = std::filesystem;

std::expected<TextBytes, IoError> read_text_bytes(const fs::path& path, uint64_t max_bytes,
                                                  uint64_t max_line) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::with_text("is a folder"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_text("not a regular file"));

  TextBytes out;
  uint64_t length = static_cast<uint64_t>(st.st_size);
  out.size = length;
  // Whether this user may write it (owner, group, ACLs, a read-only mount), not the mode bits.
  out.readonly = ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
  // A length equal to max_bytes still goes on. Beyond it the result carries neither bytes nor
  // fingerprint.
  if (length > max_bytes) {
    out.kind = TextKind::Large;
    return out;
  }

  // Taken before the read: if the file changes in between, the fingerprint belongs to the older
  // state and cannot vouch for the newer one.
  auto fp = file_fingerprint(path);
  if (!fp) return std::unexpected(fp.error());
  out.fingerprint = *fp;

  // One byte beyond the limit tells a file that grew past it since its metadata was read.
  uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  // With max_bytes 100 the cap is 101. At UINT64_MAX adding one would wrap to 0, so the limit is
  // used as it is.
  auto bytes = read_regular_file(path, cap);
  if (!bytes) {
    // Matched by wording, so the reader's error text and this one must change together.
    if (bytes.error().text() == "file too large") {
      out.kind = TextKind::Large;
      return out;
    }
    return std::unexpected(bytes.error());
  }
  out.bytes = std::move(*bytes);
  out.kind = classify_text_kind(out.bytes, max_bytes, max_line);
  if (out.kind == TextKind::Text) {
    // May differ from the metadata's length if the file changed before the read.
    out.size = out.bytes.size();
  } else if (out.kind == TextKind::Large) {
    out.bytes.clear();
    out.bytes.shrink_to_fit();
  }
  return out;
}

std::expected<TextLoad, IoError> read_text_file(const fs::path& path, uint64_t max_bytes,
                                                uint64_t max_line) {
  auto raw = read_text_bytes(path, max_bytes, max_line);
  if (!raw) return std::unexpected(raw.error());
  TextLoad load;
  load.kind = raw->kind;
  load.size = raw->size;
  // For other kinds the remaining fields keep their defaults, so readonly == false says nothing
  // about a large or binary file.
  if (raw->kind == TextKind::Text) {
    load.text = decode_file_text(std::move(raw->bytes));
    load.fingerprint = raw->fingerprint;
    load.readonly = raw->readonly;
  }
  return load;
}

std::expected<fs::path, IoError> absolute_text_path(const std::string& path) {
  auto absolute = make_absolute(fs::path(path));
  if (!absolute) return std::unexpected(absolute.error());
  fs::path normal = absolute->lexically_normal();
  // "/a/b/.." comes out as "/a/": keep the folder's own name form.
  std::string text = normal.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::string path_name_text(const fs::path& path) {
  if (path.has_filename()) return path_text(path.filename());
  return path_text(path);
}

}  // namespace uvo
