#pragma once
// Running one command line on a live connection, on a channel of its own: everything it wrote
// on each stream and its exit status, once the server closed the channel.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

struct ExecOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<uint32_t> exit;  // none when the server reported none (a signal ended it)
};

struct ExecLimits {
  const std::atomic<bool>* cancel = nullptr;  // raised: the channel is closed, Cancelled
  uint64_t max_output = 0;                    // both streams together; 0: no limit
  // Each stream keeps at most this many bytes; the rest is read and dropped, so a chatty
  // command runs to its end without filling memory. 0: keep everything.
  uint64_t keep_per_stream = 0;
};

SshResult<ExecOutput> ssh_exec(SshConnection& handle, const std::string& command,
                               ExecLimits limits = {});

}  // namespace uvo
