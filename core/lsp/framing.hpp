#pragma once
// The language-server wire format on a server's pipes: header lines, an empty line, then a body
// of exactly "Content-Length" bytes. The back end never looks inside a body; it only moves whole
// messages between a server's standard streams and the windows.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace uvo {

// The largest body a server may announce; one more byte and the reader stops before allocating.
inline constexpr uint64_t kMaxLspBody = 268'435'456;

// A buffered reader over a pipe's read end (not owned).
class PipeReader {
 public:
  explicit PipeReader(int fd, size_t capacity = 8192);
  // The bytes held and not yet consumed; fills the buffer from the pipe when it is empty (an
  // empty view at the end of the stream).
  std::expected<std::string_view, IoError> fill();
  void consume(size_t n) { start_ += n; }
  // Exactly n bytes into out: first what the buffer holds, then straight from the pipe. False
  // when the stream ends or a read fails first.
  bool read_exact(char* out, size_t n);

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0, end_ = 0;
};

// Appends the bytes up to and including the next line feed (or up to the end of the stream)
// to `line` and answers how many were appended: 0 when the stream had already ended. With a
// limit, it stops once the line holds more than `max_bytes` (the caller sees no line feed).
std::expected<size_t, IoError> read_pipe_line(PipeReader& reader, std::string& line,
                                              size_t max_bytes = SIZE_MAX);

// Consumes the bytes up to and including the next line feed (or up to the end of the stream)
// without keeping any: the rest of a line too long to hold.
std::expected<void, IoError> skip_pipe_line(PipeReader& reader);

// A header line (or an output line of a tool) longer than this ends reading: a peer that never
// ends its line must not fill the memory.
inline constexpr size_t kMaxPipeLine = 1u << 20;

// The value of a "Content-Length" header: an optional "+" and decimal digits only, without
// overflow, white space around it trimmed; anything else is no length.
std::optional<uint64_t> parse_content_length(std::string_view value);

// Why a frame reader stopped.
enum class FrameEnd { Stream, ReadFailed, BadHeader, LongLine, TooLarge, ShortBody };

// The next body on the pipe, or why reading ended.
std::expected<std::string, FrameEnd> read_frame(PipeReader& reader);

// "Content-Length: N\r\n\r\n" and the body, in one buffer.
std::string lsp_frame(std::string_view body);

// The last 8,192 bytes a server wrote to its standard error.
class StderrTail {
 public:
  static constexpr size_t kLimit = 8192;
  void append(std::string_view bytes);
  std::string bytes() const;
  // The reader saw the end of standard error.
  void finish();
  // The tail once standard error has ended, or as it stands after `limit` (a child the server
  // started may hold the pipe open past the server's own exit).
  std::string bytes_once_ended(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_changed_;
  std::deque<char> tail_;
  bool ended_ = false;
};

// Reads standard error into the tail until it ends or a read fails; closes the descriptor.
void collect_stderr(int fd, StderrTail& tail);

}  // namespace uvo
