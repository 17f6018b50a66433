/*
 * Recognises UTF-16 files and converts them to UTF-8 and back, one piece at a time. Both
 * converters run the same loop: read_some fills a piece, the piece is converted, and Writer
 * buffers the output until finish puts out the rest. What a piece border cuts is carried over,
 * inside Utf16Decoder in one direction and in pending in the other, and the empty read at the end
 * flushes it. Source and destination must be different files, because opening the destination
 * empties it.
 */
#include "large/utf16.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "large/added_store.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

constexpr size_t kPiece = 1048576;
// One piece holds 524288 units of at most three UTF-8 bytes each, 1572864 bytes in all, so the
// decoded text fits without growing the buffer.
constexpr size_t kStaging = 2097152;

Io<FileHandle> open_source(const std::filesystem::path& path) {
  auto fd = open_regular_read(path);
  if (!fd) return std::unexpected(fd.error());
  return FileHandle(*fd);
}

// Working copies hold the user's text: readable by the user alone.
Io<FileHandle> open_destination(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  return FileHandle(fd);
}

// Fills the buffer unless the file ends first, whatever single reads return. The converters take a
// count of 0 as the end of the file.
Io<size_t> read_some(const FileHandle& file, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(file.fd(), buffer + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Sequential output through a 1 MiB buffer.
class Writer {
 public:
  explicit Writer(FileHandle file) : file_(std::move(file)) { buffer_.reserve(kPiece); }
  Io<void> put(std::string_view bytes) {
    // Buffered bytes go out before a large piece is written directly, which keeps the order. With
    // 700000 bytes waiting, 400000 more would pass 1048576, so the buffer is emptied first and
    // then takes them.
    if (buffer_.size() + bytes.size() > kPiece) {
      if (auto f = drain(); !f) return f;
    }
    if (bytes.size() >= kPiece) return write_out(bytes);
    buffer_.append(bytes);
    return {};
  }
  // Must be called after the last put: no destructor writes what is still in buffer_.
  Io<void> finish() {
    if (auto f = drain(); !f) return f;
    return flush_to_disk(file_);
  }

 private:
  Io<void> drain() {
    auto done = write_out(buffer_);
    buffer_.clear();
    return done;
  }
  Io<void> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(file_.fd(), bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }
  FileHandle file_;
  std::string buffer_;
};

// The WHATWG UTF-16 decoder without mark sniffing, fed piece by piece.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}
  void decode(std::string_view bytes, bool last, std::string& out) {
    for (char ch : bytes) {
      const auto byte = static_cast<unsigned char>(ch);
      if (lead_byte_ < 0) {
        lead_byte_ = byte;
        continue;
      }
      const auto first = static_cast<unsigned>(lead_byte_);
      const uint16_t unit = big_endian_ ? static_cast<uint16_t>((first << 8) | byte)
                                        : static_cast<uint16_t>((byte << 8) | first);
      lead_byte_ = -1;
      unit_(unit, out);
    }
    // Half a unit, a waiting high surrogate or both at the end give a single U+FFFD.
    if (last && (lead_byte_ >= 0 || lead_surrogate_ >= 0)) {
      lead_byte_ = -1;
      lead_surrogate_ = -1;
      append_utf8(out, 0xFFFD);
    }
  }

 private:
  void unit_(uint16_t unit, std::string& out) {
    if (lead_surrogate_ >= 0) {
      const auto lead = static_cast<uint16_t>(lead_surrogate_);
      lead_surrogate_ = -1;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out,
                    0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        return;
      }
      append_utf8(out, 0xFFFD);  // then the unit is read afresh
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Nothing is written until the next unit is known, and that unit may come with the next
      // piece.
      lead_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  bool big_endian_;
  int lead_byte_ = -1;       // the first byte of a unit, or -1
  int lead_surrogate_ = -1;  // a high surrogate waiting for its low half, or -1
};

// Where an incomplete but possibly valid sequence begins at the end of bytes (bytes.size()
// when there is none).
size_t incomplete_tail(std::string_view bytes) {
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const size_t need = lead >= 0xF0 && lead <= 0xF4   ? 4
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xC2 && lead <= 0xDF ? 2
                                                       : 0;
    // A complete sequence, or a byte that can start none (need 0), leaves nothing to wait for.
    if (need <= back) return n;
    // The bytes after the lead must be able to continue it.
    std::string probe(bytes.substr(n - back));
    // The filler must suit the lead: after E0 the second byte has to be A0 or above, after F0 90
    // or above, elsewhere 80 will do. For E2 82 the probe E2 82 80 is valid, so two bytes wait; E0
    // 80 can't be completed and is not held back.
    while (probe.size() < need)
      probe.push_back(static_cast<char>(0x80 + (lead == 0xE0 ? 0x20 : lead == 0xF0 ? 0x10 : 0)));
    return is_valid_utf8(probe) ? n - back : n;
  }
  return n;
}

void put_unit(std::string& out, uint16_t unit, bool big_endian) {
  const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
  out.push_back(big_endian ? hi : lo);
  out.push_back(big_endian ? lo : hi);
}

// Valid UTF-8 in, UTF-16 units out.
void utf8_to_units(std::string_view text, bool big_endian, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t len;
    if (lead < 0x80) {
      c = lead, len = 1;
    } else if (lead < 0xE0) {
      c = lead & 0x1F, len = 2;
    } else if (lead < 0xF0) {
      c = lead & 0x0F, len = 3;
    } else {
      c = lead & 0x07, len = 4;
    }
    for (size_t k = 1; k < len; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (c >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: the upper bits 0x3D give D83D, the lower ten bits 0x200
      // give DE00.
      put_unit(out, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)), big_endian);
      put_unit(out, static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)), big_endian);
    } else {
      put_unit(out, static_cast<uint16_t>(c), big_endian);
    }
  }
}

}  // namespace

std::optional<Utf16Kind> sniff_utf16(const std::filesystem::path& path) {
  auto file = open_source(path);
  if (!file) return std::nullopt;
  std::vector<char> buffer(65536);
  auto got = read_some(*file, buffer.data(), buffer.size());
  if (!got) return std::nullopt;
  const size_t n = *got;
  if (n < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(buffer[0]), b1 = static_cast<unsigned char>(buffer[1]);
  if (b0 == 0xFF && b1 == 0xFE) return Utf16Kind{false, true};
  if (b0 == 0xFE && b1 == 0xFF) return Utf16Kind{true, true};
  if (n < 64) return std::nullopt;
  const uint64_t units = n / 2;
  uint64_t first_zero = 0, second_zero = 0;
  for (uint64_t u = 0; u < units; ++u) {
    first_zero += buffer[2 * u] == 0 ? 1 : 0;
    second_zero += buffer[2 * u + 1] == 0 ? 1 : 0;
  }
  // Characters below U+0100 have a zero high byte, which is the second byte in little-endian and
  // the first in big-endian. Of 100 units, 70 with a zero second byte are enough (700 >= 700), 69
  // are not, and fewer than 10 may have a zero first byte. A file of zeros fails both tests.
  if (10 * second_zero >= 7 * units && 10 * first_zero < units) return Utf16Kind{false, false};
  if (10 * first_zero >= 7 * units && 10 * second_zero < units) return Utf16Kind{true, false};
  return std::nullopt;
}

Io<void> decode_utf16_file(const std::filesystem::path& source,
                           const std::filesystem::path& destination, bool big_endian, bool bom) {
  // The source is opened first, so a missing one leaves the destination untouched.
  auto in = open_source(source);
  if (!in) return std::unexpected(in.error());
  auto out = open_destination(destination);
  if (!out) return std::unexpected(out.error());
  Writer writer(std::move(*out));
  Utf16Decoder decoder(big_endian);
  std::vector<char> piece(kPiece);
  std::string staged;
  staged.reserve(kStaging);
  bool first = true;
  for (;;) {
    auto got = read_some(*in, piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    // The empty piece after the last data still goes to the decoder, so that an unfinished unit or
    // pair is written as U+FFFD.
    const bool last = *got == 0;
    std::string_view bytes(piece.data(), *got);
    // The caller decides whether there is a mark: the two bytes are dropped without being looked
    // at.
    if (first && bom && bytes.size() > 1) bytes.remove_prefix(2);
    first = false;
    staged.clear();
    decoder.decode(bytes, last, staged);
    if (auto put = writer.put(staged); !put) return put;
    if (last) break;
  }
  return writer.finish();
}

Io<void> convert_utf16(const std::filesystem::path& source,
                       const std::filesystem::path& destination, bool big_endian, bool bom) {
  auto in = open_source(source);
  if (!in) return std::unexpected(in.error());
  auto out = open_destination(destination);
  if (!out) return std::unexpected(out.error());
  Writer writer(std::move(*out));
  std::string units;
  // The mark waits in units before any text is read, so an empty source still yields a file with
  // the mark.
  if (bom) put_unit(units, 0xFEFF, big_endian);
  std::string pending;
  std::vector<char> piece(kPiece);
  for (;;) {
    auto got = read_some(*in, piece.data(), piece.size());
    if (!got) return std::unexpected(got.error());
    const bool last = *got == 0;
    pending.append(piece.data(), *got);
    // Only a sequence cut by the piece's end waits for the next piece; ill-formed bytes are
    // replaced at once, so what waits stays at most three bytes.
    const size_t cut = last ? pending.size() : incomplete_tail(pending);
    utf8_to_units(utf8_lossy(std::string_view(pending).substr(0, cut)), big_endian, units);
    pending.erase(0, cut);
    if (auto put = writer.put(units); !put) return put;
    units.clear();
    if (last) break;
  }
  // An earlier return on an error leaves the destination partly written.
  return writer.finish();
}

}  // namespace uvo::large
