#include "core/search/file_search.hpp"

#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/utf8.hpp"

namespace uvo {

size_t count_line_feeds(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kFeeds = kOnes * '\n', kLow = kOnes * 0x7F;
  constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
  const char* p = text.data();
  size_t n = text.size();
  size_t total = 0;
  while (n >= 8) {
    // Each byte lane counts up to 255 words before the lanes are summed.
    size_t words = std::min<size_t>(n / 8, 255);
    uint64_t lanes = 0;
    for (size_t i = 0; i < words; ++i) {
      uint64_t v;
      std::memcpy(&v, p + 8 * i, 8);
      uint64_t x = v ^ kFeeds;                     // a zero byte where a line feed was
      uint64_t nonzero = ((x & kLow) + kLow) | x;  // the high bit of every other byte
      lanes += (~nonzero >> 7) & kOnes;
    }
    uint64_t pairs = (lanes & kEven) + ((lanes >> 8) & kEven);  // four lanes of 16 bits
    total += static_cast<size_t>((pairs * 0x0001000100010001ull) >> 48);
    p += 8 * words;
    n -= 8 * words;
  }
  for (size_t i = 0; i < n; ++i) total += p[i] == '\n';
  return total;
}

namespace {

enum class Lines { Done, Stopped, Limited };

// Searches `text`, valid UTF-8 made of whole lines (the last may lack its LF); `line` is the
// number of its first line and moves past the text.
Lines search_lines(std::string_view text, uint64_t& line, const LineMatcher& matcher,
                   LineMatcher::Scratch& scratch, const MatchingLineFn& on_line) {
  size_t pos = 0;
  size_t counted = 0;  // lines before this offset are in `line`
  auto count_to = [&](size_t at) {
    line += count_line_feeds(text.substr(counted, at - counted));
    counted = at;
  };
  // A scan that runs into the limits says nothing about the lines after it, so the rest of the
  // text is tried line by line, each line with a budget of its own.
  bool scanning = matcher.scans();
  while (pos < text.size()) {
    size_t start = pos;
    if (scanning) {
      auto c = matcher.candidate(text, pos, scratch);
      if (!c && scratch.limit_hit()) {
        scanning = false;
      } else if (!c) {
        break;
      } else {
        size_t at = std::min(*c, text.size() - 1);
        const void* lf = at > pos ? memrchr(text.data() + pos, '\n', at - pos) : nullptr;
        start = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1 : pos;
      }
    }
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    size_t end =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    std::string_view one = text.substr(start, end - start);
    auto spans = matcher.spans(one, scratch);
    bool limited = scratch.limit_hit();
    if (!spans.empty()) {
      count_to(start);
      if (!on_line(line, one, spans)) return Lines::Stopped;
    }
    if (limited) return Lines::Limited;
    pos = end;
  }
  count_to(text.size());
  return Lines::Done;
}

// Whole lines as valid UTF-8: invalid sequences become U+FFFD, line by line alike.
Lines search_chunk(std::string_view bytes, uint64_t& line, const LineMatcher& matcher,
                   LineMatcher::Scratch& scratch, const MatchingLineFn& on_line) {
  if (is_valid_utf8(bytes)) return search_lines(bytes, line, matcher, scratch, on_line);
  std::string text = utf8_lossy(bytes);
  return search_lines(text, line, matcher, scratch, on_line);
}

FileSearchEnd file_end(Lines outcome) {
  return outcome == Lines::Done      ? FileSearchEnd::Finished
         : outcome == Lines::Stopped ? FileSearchEnd::Stopped
                                     : FileSearchEnd::Limited;
}

std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    auto a = static_cast<unsigned char>(bytes[2 * i]),
         b = static_cast<unsigned char>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  }
  bool odd = bytes.size() % 2 != 0;
  std::string out(units.size() * 3 + 3, '\0');
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(units.data()),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) return {};
  out.resize(static_cast<size_t>(length));
  if (odd) out += "\xEF\xBF\xBD";  // a trailing half unit
  return out;
}

// Reads up to `size` more bytes; 0 at the end, -1 on an error. The room read into is not
// cleared first: the read overwrites it.
ssize_t read_some(int fd, std::string& buffer, size_t size) {
  size_t old = buffer.size();
  ssize_t n = 0;
  buffer.resize_and_overwrite(old + size, [&](char* data, size_t) {
    do {
      n = ::read(fd, data + old, size);
    } while (n < 0 && errno == EINTR);
    return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
  });
  return n;
}

// UTF-16 after its mark (which `buffer` no longer holds), decoded and searched up to the last
// line end of each block, so that it is held in memory no more than UTF-8 is: a block and the
// longest line, at most `max_line_bytes` of the file.
FileSearchEnd search_utf16(int fd, std::string& buffer, bool big_endian, const LineMatcher& matcher,
                           LineMatcher::Scratch& scratch, const MatchingLineFn& on_line,
                           const FileSearchLimits& limits) {
  uint64_t line = 1;
  size_t scanned = 0;  // whole units before this offset hold no line feed
  const char lf_hi = 0, lf_lo = '\n';
  while (true) {
    ssize_t n = read_some(fd, buffer, limits.block_bytes);
    if (n < 0) return FileSearchEnd::Failed;
    bool eof = n == 0;
    size_t cut = eof ? buffer.size() : 0;
    for (size_t at = buffer.size() & ~size_t{1}; !eof && at >= scanned + 2; at -= 2) {
      char first = buffer[at - 2], second = buffer[at - 1];
      if (big_endian ? (first == lf_hi && second == lf_lo) : (first == lf_lo && second == lf_hi)) {
        cut = at;
        break;
      }
    }
    if (!eof && cut == 0) {
      if (buffer.size() > limits.max_line_bytes) return FileSearchEnd::Failed;
      scanned = buffer.size() & ~size_t{1};
      continue;
    }
    std::string text = utf16_to_utf8(std::string_view(buffer).substr(0, cut), big_endian);
    const void* nul = std::memchr(text.data(), '\0', text.size());
    if (nul) text.resize(static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
    if (Lines outcome = search_lines(text, line, matcher, scratch, on_line); outcome != Lines::Done)
      return file_end(outcome);
    if (eof || nul) return FileSearchEnd::Finished;
    buffer.erase(0, cut);
    scanned = 0;
  }
}

}  // namespace

FileSearchEnd search_file(int fd, const LineMatcher& matcher, LineMatcher::Scratch& scratch,
                          const MatchingLineFn& on_line, const FileSearchLimits& limits) {
  // One buffer per thread for every file it searches: a fresh one per file costs the allocator
  // a mapping and the first touch of its pages each time.
  thread_local std::string buffer;
  buffer.clear();
  struct Trim {
    size_t keep;
    ~Trim() {
      if (buffer.capacity() > keep) std::string().swap(buffer);
    }
  } trim{4 * limits.block_bytes};
  uint64_t line = 1;
  bool first = true;
  while (true) {
    size_t before = buffer.size();
    ssize_t n = read_some(fd, buffer, limits.block_bytes);
    if (n < 0) return FileSearchEnd::Failed;
    bool eof = n == 0;

    if (first && !eof) {
      first = false;
      // Fill the first block far enough to see a byte-order mark.
      while (buffer.size() < 3) {
        ssize_t more = read_some(fd, buffer, limits.block_bytes);
        if (more < 0) return FileSearchEnd::Failed;
        if (more == 0) break;
      }
      bool le = buffer.starts_with("\xFF\xFE"), be = buffer.starts_with("\xFE\xFF");
      if (le || be) {
        buffer.erase(0, 2);
        return search_utf16(fd, buffer, be, matcher, scratch, on_line, limits);
      }
      if (buffer.starts_with("\xEF\xBB\xBF")) {
        buffer.erase(0, 3);
        before = 0;
      }
    }

    // A NUL byte marks the file as binary from the block that holds it on.
    bool binary = false;
    if (!eof && std::memchr(buffer.data() + before, '\0', buffer.size() - before)) {
      buffer.resize(before);
      binary = true;
    }
    if (eof || binary) {
      return file_end(search_chunk(buffer, line, matcher, scratch, on_line));
    }
    const void* lf = memrchr(buffer.data() + before, '\n', buffer.size() - before);
    if (!lf) {
      if (buffer.size() > limits.max_line_bytes) return FileSearchEnd::Failed;
      continue;
    }
    size_t whole = static_cast<size_t>(static_cast<const char*>(lf) - buffer.data()) + 1;
    Lines outcome =
        search_chunk(std::string_view(buffer).substr(0, whole), line, matcher, scratch, on_line);
    if (outcome != Lines::Done) return file_end(outcome);
    buffer.erase(0, whole);
  }
}

}  // namespace uvo
