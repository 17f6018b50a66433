#pragma once
// The byte stream an SFTP session runs over: a libssh channel with the "sftp" subsystem, or a
// pair of descriptors (a server program on pipes, a test's socket).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <libssh/libssh.h>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo::sftp {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;
  // All of the bytes, or the failure; a peer that takes none of them until `until` is the
  // failure "Timeout" (some may have gone out: the stream is of no further use). Never called by
  // two threads at once.
  virtual SshResult<void> write(std::string_view bytes, Clock::time_point until) = 0;
  // Some bytes, waiting at most until `until`; 0 when none came in time. The end of the stream
  // is a failure. Never called by two threads at once.
  virtual SshResult<size_t> read(char* buf, size_t cap, Clock::time_point until) = 0;
  // The same, for a reader of no use for fewer than `at_least` bytes (the rest of a packet): a
  // stream may wait until that many are in rather than wake it for each piece. The end of the
  // stream or the time-out still ends the wait, and never more than `cap` is waited for.
  virtual SshResult<size_t> read_at_least(char* buf, size_t cap, size_t at_least, Clock::time_point until) {
    (void)at_least;
    return read(buf, cap, until);
  }
  // Ends the stream; reads and writes fail afterwards. Safe to call more than once.
  virtual void close() = 0;
  // The peer has ended the stream (its program exited): nothing more will come. Consumes
  // nothing; safe beside a read or write of another thread.
  virtual bool ended() { return false; }
};

// Reads from `in`, writes to `out` (the same descriptor for a socket); closes both at the end.
std::unique_ptr<Stream> fd_stream(int in, int out);

// A new session channel on the connection with the subsystem "sftp" started, opened as
// open_session_channel opens one: a server slow to answer holds nothing else of the connection.
SshResult<std::unique_ptr<Stream>> open_channel_stream(std::shared_ptr<SshConnection> connection);

}  // namespace uvo::sftp
