#pragma once
// The input side of a language server: frames go to its standard input in order, and a server
// that stops reading never holds up the caller. A send writes at once when nothing waits;
// whatever the pipe does not take waits in a bounded queue that the writer thread drains.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace uvo {

class FrameWriter {
 public:
  // What may wait for a server that is not reading before sends are refused.
  static constexpr size_t kDefaultQueueLimit = 64u << 20;

  // Takes over the pipe's write end (made non-blocking here).
  explicit FrameWriter(int fd, size_t queue_limit = kDefaultQueueLimit);
  ~FrameWriter();  // closes the pipe (queued frames are dropped) and joins the thread
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  enum class Refusal { Closed, Full, WriteFailed };
  struct SendError {
    Refusal why;
    std::string text;  // the system's text for WriteFailed
  };
  // Queues one whole frame (never blocks). Fails when the pipe is closed, when a write failed
  // (the server ended), or when the queue would pass its limit.
  std::expected<void, SendError> send(std::string frame);

  // Closes the pipe; the server reads the end of its input. Later sends fail with Closed.
  void close();
  bool closed() const;
  size_t queued_bytes() const;

 private:
  void run();
  // Writes what the pipe takes without blocking; the rest of `data` from `offset` stays.
  // Answers false with the error recorded when the write fails.
  bool write_some(const std::string& data, size_t& offset);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int fd_;
  size_t limit_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;      // bytes in queue_ (the front counted from front_offset_)
  size_t front_offset_ = 0;
  bool writing_ = false;   // the thread holds the pipe for a write
  bool closing_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace uvo
