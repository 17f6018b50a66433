#pragma once
// One SFTP protocol session (version 3) over one stream: the version exchange, the server's
// extensions and limits, and requests in flight from any number of threads at once, each with
// its own id and time-out. Whichever waiting thread finds no reader reads for all of them and
// hands every reply to the request it answers; a reply no one waits for (one that came after
// its time-out) is dropped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sftp/stream.hpp"
#include "core/sftp/wire.hpp"

namespace uvo::sftp {

// A failed request: the text after "sftp: ", and the server's status code when it sent one.
struct Failure {
  std::string text;
  std::optional<uint32_t> status;

  SshError ssh() const { return SshError::sftp(text); }
};

template <class T>
using Outcome = std::expected<T, Failure>;

struct Settings {
  std::chrono::milliseconds timeout{10'000};
  // The wait for the server's VERSION: an external SFTP program starts through the user's
  // login shell, which may take seconds, so this is the connect limit, not a request's.
  std::chrono::milliseconds start_timeout{20'000};
  // The data one WRITE carries on a server that gave no limits: the size every server takes.
  uint32_t write_data = 32'768;
  // Bytes of WRITE data in flight on one handle (at least one WRITE).
  uint32_t write_window = 2u << 20;
  uint32_t largest_packet = 262'144;
  uint32_t reads_in_flight = 16;
  // A listing longer than this fails rather than growing without end.
  size_t max_listed_entries = 2'000'000;
  size_t max_listed_name_bytes = size_t(256) << 20;
};

struct Extensions {
  bool posix_rename = false;  // any version text
  bool limits = false;        // "1"
  bool hardlink = false;      // "1"
  bool fsync = false;         // "1"
  bool statvfs = false;       // "2"
  bool expand_path = false;   // "1"
};

// The server's limits@openssh.com numbers; 0 is "no limit".
struct Limits {
  uint64_t max_packet = 0, max_read = 0, max_write = 0, max_handles = 0;
};

struct Reply {
  uint8_t type = 0;
  std::string body;  // after the request id
};

class Client {
 public:
  Client(std::unique_ptr<Stream> stream, Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // INIT with version 3 and no extensions, then the server's VERSION.
  Outcome<void> handshake();
  // The limits request; only when the server offered it.
  Outcome<void> read_limits();

  const Extensions& extensions() const { return extensions_; }
  const Limits& limits() const { return limits_; }
  uint32_t largest_packet() const { return largest_; }
  // The length one READ asks for.
  uint32_t read_length() const;
  // The data one WRITE carries with a handle of this length; 0 when none fits.
  uint32_t write_length(size_t handle_length) const;
  // How many WRITEs of `piece` bytes one handle keeps in flight.
  size_t writes_in_flight(uint32_t piece) const;
  const Settings& settings() const { return settings_; }

  struct Pending {
    uint32_t id;
    Clock::time_point deadline;
  };
  // Sends one request (its type and the body after the id). `tail`, when given, follows the
  // body in the same packet: a WRITE's data goes out without being copied into a body first.
  Outcome<Pending> send(uint8_t type, std::string_view body, std::string_view tail = {});
  // WRITE requests for `bytes` at `offset` on the handle, in pieces of `piece` bytes, at most
  // `count` of them, sent together in one write to the stream: a run of full channel messages
  // rather than two for each request. Their pendings are added to `sent` in order; answers the
  // number of bytes sent.
  Outcome<size_t> send_writes(std::string_view handle, uint64_t offset, std::string_view bytes, uint32_t piece,
                              size_t count, std::deque<Pending>& sent);
  // Sends one request without waiting for (or keeping) its answer.
  void send_and_forget(uint8_t type, std::string_view body);
  Outcome<Reply> wait(const Pending& pending);
  Outcome<Reply> call(uint8_t type, std::string_view body);
  // Gives up on a request: its reply, when it comes, is dropped.
  void forget(const Pending& pending);

  // Checks a STATUS reply for success; anything else is the failure it carries.
  static Outcome<void> expect_ok(const Reply& reply);
  // The failure an unexpected reply stands for: the status it carries, else "Unexpected packet".
  static Failure unexpected(const Reply& reply);

  // Handles the client counts against the server's max-open-handles.
  void handle_opened();
  void handle_closed();
  bool handles_full() const;

  // Ends the stream; every waiting and later request fails.
  void close();
  // The stream failed, was closed or was ended by the server: no request will ever be answered
  // again (a time-out alone does not count).
  bool broken() const;

 private:
  Outcome<void> write_packet(uint8_t type, std::optional<uint32_t> id, std::string_view body,
                             std::string_view tail, Clock::time_point until);
  // Under write_mutex_: the packet added to the outbox (`tail_after` more bytes of it to be sent
  // after the outbox), the outbox sent, and bytes sent as they stand.
  void add_packet(uint8_t type, std::optional<uint32_t> id, std::string_view body, std::string_view tail,
                  size_t tail_after = 0);
  Outcome<void> send_outbox(Clock::time_point until);
  Outcome<void> send_bytes(std::string_view bytes, Clock::time_point until);
  // The next packet: its first `head` bytes (or fewer, in a shorter packet) into `head_out`, the
  // rest returned; a long body copied once on its way from the stream.
  Outcome<std::string> read_raw_packet(Clock::time_point until, size_t head, std::string& head_out);
  void break_with(std::string text);

  std::unique_ptr<Stream> stream_;
  Settings settings_;
  Extensions extensions_;
  Limits limits_;
  bool limits_known_ = false;
  uint32_t largest_;

  std::mutex write_mutex_;
  std::string outbox_;  // under write_mutex_: the packets being sent, its room kept between sends
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool closing_ = false;
  std::optional<std::string> broken_;
  uint32_t last_id_ = 0;
  std::map<uint32_t, std::optional<Reply>> waiting_;
  // Only the reader touches these: bytes read straight into `inbox_` and not yet taken as
  // packets, from inbox_at_ to inbox_end_. Left uninitialised: a session that reads little
  // never makes most of its pages resident (zeroing them cost every session a few megabytes).
  std::unique_ptr<char[]> inbox_;
  size_t inbox_size_ = 0, inbox_at_ = 0, inbox_end_ = 0;
  // A long packet being read from the stream straight into its own strings, past the inbox: kept
  // between reads, so a reader whose time runs out halfway leaves the rest to the next reader.
  struct Unfinished {
    std::string head, rest;
    size_t filled = 0;  // bytes of `rest` in
  };
  std::optional<Unfinished> unfinished_;
  std::atomic<uint64_t> open_handles_{0};
};

}  // namespace uvo::sftp
