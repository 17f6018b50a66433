/*
 * Turns a pipe's byte stream into message bodies and keeps the end of a server's error output.
 * Headers are read line by line through the reader's buffer; the body then takes what that buffer
 * still holds before reading the pipe directly, so one reader must serve a pipe for its whole life
 * or buffered bytes are lost. The error tail is filled by one thread and read by others under its
 * mutex, with a flag and a condition variable announcing the end.
 */
#include "core/lsp/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/utf8.hpp"

namespace uvo {

PipeReader::PipeReader(int fd, size_t capacity) : fd_(fd), buffer_(capacity, '\0') {}

// The view points into buffer_ and stays good only until a later call refills it. Without a
// consume() in between, the same bytes come back.
std::expected<std::string_view, IoError> PipeReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
        end_ = static_cast<size_t>(n);
        break;
      }
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
  }
  return std::string_view(buffer_).substr(start_, end_ - start_);
}

bool PipeReader::read_exact(char* out, size_t n) {
  size_t held = std::min(n, end_ - start_);
  std::memcpy(out, buffer_.data() + start_, held);
  start_ += held;
  size_t done = held;
  while (done < n) {
    // Reached only once the buffer is drained, so reading past it keeps the bytes in order.
    ssize_t got = ::read(fd_, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::expected<size_t, IoError> read_pipe_line(PipeReader& reader, std::string& line,
                                              size_t max_bytes) {
  size_t appended = 0;
  for (;;) {
    // Tested between chunks, so the count can pass the limit by up to a buffer: with limit 4 and
    // 3-byte chunks it answers 6. A line feed in the chunk that crosses the limit still completes
    // the line, so callers must compare the count.
    if (appended > max_bytes) return appended;
    auto held = reader.fill();
    if (!held) return std::unexpected(held.error());
    if (held->empty()) return appended;
    size_t lf = held->find('\n');
    size_t take = lf == std::string_view::npos ? held->size() : lf + 1;
    line.append(held->data(), take);
    reader.consume(take);
    appended += take;
    if (lf != std::string_view::npos) return appended;
  }
}

std::expected<void, IoError> skip_pipe_line(PipeReader& reader) {
  for (;;) {
    auto held = reader.fill();
    if (!held) return std::unexpected(held.error());
    if (held->empty()) return {};
    size_t lf = held->find('\n');
    reader.consume(lf == std::string_view::npos ? held->size() : lf + 1);
    if (lf != std::string_view::npos) return {};
  }
}

namespace {

// White space as Unicode defines it, for the ASCII range and the common multi-byte spaces.
size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
    } else if (s.substr(i, 2) == "\xc2\x85" || s.substr(i, 2) == "\xc2\xa0") {
      i += 2;
    } else if (s.substr(i, 3) == "\xe1\x9a\x80" || s.substr(i, 3) == "\xe3\x80\x80" ||
               (s.substr(i, 2) == "\xe2\x80" && i + 2 < s.size() &&
                ((static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
                  static_cast<unsigned char>(s[i + 2]) <= 0x8a) ||
                 s[i + 2] == '\xa8' || s[i + 2] == '\xa9' || s[i + 2] == '\xaf')) ||
               s.substr(i, 3) == "\xe2\x81\x9f") {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

std::string_view trim_unicode(std::string_view s) {
  s.remove_prefix(leading_space(s));
  // Trailing: step back over whole characters while the last one is a space.
  for (;;) {
    bool cut = false;
    // A lone last byte of a wider space is no space itself: for "42\xc2\xa0" width 1 fails on \xa0
    // and width 2 cuts both bytes.
    for (size_t width : {1, 2, 3}) {
      if (s.size() < width) break;
      std::string_view last = s.substr(s.size() - width);
      if (leading_space(last) == width) {
        s.remove_suffix(width);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view value) {
  value = trim_unicode(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. For a final digit 6 the
    // bound is 1844674407370955160, so 18446744073709551616 is refused while ...615 passes.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::expected<std::string, FrameEnd> read_frame(PipeReader& reader) {
  std::optional<uint64_t> length;
  std::string line;
  for (;;) {
    line.clear();
    auto n = read_pipe_line(reader, line, kMaxPipeLine);
    if (!n) return std::unexpected(FrameEnd::ReadFailed);
    // Nothing appended means the stream has ended, even if some headers were already read.
    if (*n == 0) return std::unexpected(FrameEnd::Stream);
    if (*n > kMaxPipeLine) return std::unexpected(FrameEnd::LongLine);
    if (!is_valid_utf8(line)) return std::unexpected(FrameEnd::BadHeader);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
      // Blank lines before a usable length are skipped. The last length header wins, so 9 then 2
      // gives 2, and an unreadable later value unsets an earlier good one.
      if (length) break;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view view(line);
    if (equals_ascii_nocase(trim_unicode(view.substr(0, colon)), "content-length"))
      length = parse_content_length(view.substr(colon + 1));
  }
  if (*length > kMaxLspBody) return std::unexpected(FrameEnd::TooLarge);
  std::string body(static_cast<size_t>(*length), '\0');
  if (!reader.read_exact(body.data(), body.size())) return std::unexpected(FrameEnd::ShortBody);
  if (is_valid_utf8(body)) return body;
  // Repair comes after the read because the length counts bytes on the wire; the result may be
  // longer, as when a 3-byte body with one bad byte becomes 5.
  return utf8_lossy(body);
}

std::string lsp_frame(std::string_view body) {
  std::string frame;
  // The header's fixed text takes 20 bytes, which leaves 12 for the digits.
  frame.reserve(body.size() + 32);
  frame += "Content-Length: ";
  frame += std::to_string(body.size());
  frame += "\r\n\r\n";
  frame += body;
  return frame;
}

void StderrTail::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  tail_.insert(tail_.end(), bytes.begin(), bytes.end());
  while (tail_.size() > kLimit) tail_.pop_front();
}

std::string StderrTail::bytes() const {
  std::lock_guard lock(mutex_);
  return std::string(tail_.begin(), tail_.end());
}

void StderrTail::finish() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter cannot miss it between testing the flag and going to
    // sleep.
    ended_ = true;
  }
  ended_changed_.notify_all();
}

std::string StderrTail::bytes_once_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate returns at once if the end came earlier and ignores spurious wake-ups.
  ended_changed_.wait_for(lock, limit, [this] { return ended_; });
  return std::string(tail_.begin(), tail_.end());
}

void collect_stderr(int fd, StderrTail& tail) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  // Also reached after a failed read, so waiters are released either way.
  tail.finish();
}

}  // namespace uvo
