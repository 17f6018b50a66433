#include "core/ssh/kept_exec.hpp"

#include <libssh/libssh.h>

#include <algorithm>

#include "core/ssh/remote_output.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/system.hpp"

namespace uvo {
namespace {

constexpr size_t kTalkStderrKeep = 16384;
constexpr size_t kTalkInputPiece = 32768;
constexpr auto kTalkPoll = std::chrono::milliseconds(200);

}  // namespace

std::expected<ssh_channel, std::string> open_exec_channel(SshConnection& connection,
                                                          const std::string& command,
                                                          const std::function<bool()>& stop) {
  auto opened = open_session_channel(connection, ChannelStart::exec(command), stop);
  if (!opened) return std::unexpected(opened.error().error.text);
  return *opened;
}

Heard talk_on_channel(SshConnection& connection, ssh_channel channel, std::string_view input,
                      const std::function<bool(std::string_view)>& on_output,
                      const std::function<bool()>& cancel,
                      const std::function<bool(std::string_view)>& on_error) {
  Heard heard;
  size_t written = 0;
  auto last_check = std::chrono::steady_clock::now();
  char buf[65536];
  while (true) {
    bool progressed = false, finished = false, gone = false;
    std::optional<std::string> broken;
    std::string chunk, errors;
    // Taken before looking: a pass of the session task between the look and the wait is not
    // waited past.
    const uint64_t mark = connection.activity_mark();
    connection.run([&](ssh_session s) {
      // The reason is read after the look: it takes the lock this look holds.
      if (connection.channels_gone()) {
        gone = true;
        return;
      }
      // Input goes out in pieces the window takes; reading goes on meanwhile, so a command that
      // answers early cannot stall on a full output window.
      if (written < input.size() && ssh_channel_is_open(channel)) {
        const uint32_t window = ssh_channel_window_size(channel);
        const size_t take = std::min<size_t>({input.size() - written, window, kTalkInputPiece});
        if (take > 0) {
          const int w = ssh_channel_write(channel, input.data() + written, uint32_t(take));
          if (w == SSH_ERROR) {
            broken = ssh_get_error(s);
            return;
          }
          written += size_t(w);
          progressed = true;
        }
      }
      while (true) {
        const int got = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 1);
        if (got <= 0) break;
        if (on_error)
          errors.append(buf, size_t(got));
        else if (heard.stderr_kept.size() < kTalkStderrKeep)
          heard.stderr_kept.append(buf, size_t(got));
        progressed = true;
        if (errors.size() >= (1u << 20)) break;
      }
      while (chunk.size() < (1u << 20)) {
        const int got = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 0);
        if (got <= 0) break;
        chunk.append(buf, size_t(got));
      }
      if (!chunk.empty()) progressed = true;
      if (chunk.empty() && (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel))) {
        const bool more = ssh_channel_poll(channel, 0) > 0 || ssh_channel_poll(channel, 1) > 0;
        if (!more) {
          finished = true;
          const int status = ssh_channel_get_exit_status(channel);
          if (status >= 0) heard.exit = uint32_t(status);
        }
      }
    });
    heard.sent = written;
    if (gone) {
      const std::string reason = connection.end_reason();
      broken = reason.empty() ? "the connection has ended" : reason;
    }
    if (broken) {
      heard.kind = Heard::Kind::Broken;
      heard.text = *broken;
      return heard;
    }
    if (!errors.empty() && on_error(errors)) {
      heard.kind = Heard::Kind::Answered;
      return heard;
    }
    if (!chunk.empty()) {
      heard.heard += chunk.size();
      if (on_output(chunk)) {
        heard.kind = Heard::Kind::Answered;
        return heard;
      }
    }
    if (finished) {
      heard.kind = Heard::Kind::Ended;
      return heard;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!chunk.empty() || now - last_check >= kTalkPoll) {
      last_check = now;
      if (cancel && cancel()) {
        heard.kind = Heard::Kind::Cancelled;
        return heard;
      }
    }
    if (connection.queue_closed()) {
      heard.kind = Heard::Kind::Broken;
      heard.text = connection.end_reason().empty() ? "the connection has ended" : connection.end_reason();
      return heard;
    }
    if (!progressed) connection.wait_activity_since(mark, std::chrono::milliseconds(50));
  }
}

KeptExec::KeptExec(std::shared_ptr<SshConnection> connection, std::string command,
                   std::string opening, size_t keep)
    : connection_(std::move(connection)),
      command_(std::move(command)),
      opening_(std::move(opening)),
      keep_(keep) {}

KeptExec::~KeptExec() {
  stop_ahead();
  for (const Lease& lease : idle_) close_session_channel(*connection_, lease.channel);
}

std::expected<KeptExec::Lease, std::string> KeptExec::take(const std::function<bool()>& stop) {
  while (true) {
    Lease lease;
    {
      std::unique_lock lock(mutex_);
      // One being opened ahead is nearer ready than a new one; a server that never answers it
      // is waited for only until the stop.
      while (opening_ahead_) {
        if (stop && stop()) return std::unexpected(std::string(kTakeStopped));
        opened_.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (idle_.empty()) break;
      lease = idle_.back();
      idle_.pop_back();
    }
    // A command that ended while it waited (or printed something no request asked for) is no
    // use: it is closed and the next one looked at.
    const bool usable = connection_->run([&](ssh_session) {
      if (connection_->channels_gone()) return false;
      return ssh_channel_is_open(lease.channel) && !ssh_channel_is_eof(lease.channel) &&
             (lease.fresh || ssh_channel_poll(lease.channel, 0) == 0);
    });
    if (usable) return lease;
    close_session_channel(*connection_, lease.channel);
  }
  auto opened = open_exec_channel(*connection_, command_, stop);
  if (!opened) return std::unexpected(stop && stop() ? std::string(kTakeStopped) : opened.error());
  std::lock_guard lock(mutex_);
  ++started_;
  return Lease{*opened, true};
}

bool KeptExec::claim_ahead() {
  std::lock_guard lock(mutex_);
  if (opening_ahead_ || !idle_.empty() || keep_ == 0) return false;
  opening_ahead_ = true;
  return true;
}

void KeptExec::open_claimed() {
  auto opened = open_exec_channel(*connection_, command_);
  end_claim(opened ? std::optional<ssh_channel>(*opened) : std::nullopt);
}

void KeptExec::end_claim(std::optional<ssh_channel> opened) {
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    opening_ahead_ = false;
    if (opened) {
      ++started_;
      if (idle_.size() < keep_) {
        idle_.push_back(Lease{*opened, true, false, true});
        kept = true;
      }
    }
  }
  opened_.notify_all();
  if (opened && !kept) close_session_channel(*connection_, *opened);
}

void KeptExec::start_ahead() {
  std::lock_guard lock(ahead_mutex_);
  if (ahead_stopped_ || !ahead_done_.load()) return;
  if (ahead_thread_.joinable()) ahead_thread_.join();  // its open has ended
  // Claimed before the thread runs: a take() from now on waits for this open rather than
  // opening a channel of its own beside it.
  if (!claim_ahead()) return;
  ahead_done_ = false;
  try {
    // The thread uses this object, which joins it before it goes.
    ahead_thread_ = std::thread([this] {
      open_claimed();
      ahead_done_ = true;
    });
  } catch (const std::system_error&) {
    // No thread to spare: the first take() opens the channel.
    end_claim(std::nullopt);
    ahead_done_ = true;
  }
}

void KeptExec::stop_ahead() {
  std::lock_guard lock(ahead_mutex_);
  ahead_stopped_ = true;
  if (ahead_thread_.joinable()) ahead_thread_.join();
}

void KeptExec::give_back(Lease lease) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back(Lease{lease.channel, false, false, false});
      return;
    }
  }
  close_session_channel(*connection_, lease.channel);
}

void KeptExec::close(Lease lease) { close_session_channel(*connection_, lease.channel); }

Heard KeptExec::talk(Lease& lease, std::string_view input,
                     const std::function<bool(std::string_view)>& on_output,
                     const std::function<bool()>& cancel,
                     const std::function<bool(std::string_view)>& on_error) {
  if (!lease.fresh || lease.primed || opening_.empty())
    return talk_on_channel(*connection_, lease.channel, input, on_output, cancel, on_error);
  std::string both = opening_;
  both.append(input);
  lease.primed = true;
  Heard heard = talk_on_channel(*connection_, lease.channel, both, on_output, cancel, on_error);
  heard.sent = heard.sent > opening_.size() ? heard.sent - opening_.size() : 0;
  return heard;
}

uint64_t KeptExec::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

namespace {

// A mark no file can hold: random, made for one run.
std::string run_mark() {
  unsigned char nonce[16];
  random_bytes(nonce, sizeof nonce);
  std::string mark = "uvo-mark-";
  for (unsigned char c : nonce) {
    mark += "0123456789abcdef"[c >> 4];
    mark += "0123456789abcdef"[c & 15];
  }
  return mark;
}

// A line that makes the shell print the mark, then a blank, `then` and a line feed (on standard
// error with `to_error`); the mark is written as two pieces, so the line itself never holds it
// whole.
std::string print_mark_line(const std::string& mark, const std::string& then, bool to_error = false) {
  const size_t half = mark.size() / 2;
  return "printf '%s%s %s\\n' " + shell_quote(mark.substr(0, half)) + " " + shell_quote(mark.substr(half)) +
         " " + then + (to_error ? " >&2\n" : "\n");
}

// One stream of a run: what comes before the first mark line (when not `started`) is dropped;
// the next mark line ends the run's bytes.
struct MarkedStream {
  const std::string& mark;
  bool started;
  // Past this many bytes of the run's output (0: no limit) the rest is read and dropped, all but
  // the tail where the ending mark may begin, so a chatty script runs to its end in bounded memory.
  uint64_t keep = 0;
  std::string bytes;
  uint64_t total = 0;  // of the run's output, the dropped bytes too
  size_t looked = 0;
  std::optional<size_t> found;  // where the ending mark starts, once its line is whole

  bool feed(std::string_view chunk) {
    if (found) return true;
    bytes.append(chunk);
    if (started) total += chunk.size();
    while (true) {
      const size_t from = looked > mark.size() ? looked - mark.size() : 0;
      const size_t at = bytes.find(mark, from);
      const size_t end = at == std::string::npos ? at : bytes.find('\n', at);
      if (end == std::string::npos) {
        looked = at == std::string::npos ? bytes.size() : at;
        drop_past_keep();
        return false;
      }
      if (started) {
        found = at;
        total -= bytes.size() - at;
        return true;
      }
      started = true;
      bytes.erase(0, end + 1);
      total = bytes.size();
      looked = 0;
    }
  }

  // What lies past `keep` and before the next search's start holds no mark: it goes.
  void drop_past_keep() {
    if (!started || keep == 0 || bytes.size() <= keep) return;
    const size_t from = looked > mark.size() ? looked - mark.size() : 0;
    if (from <= keep) return;
    bytes.erase(keep, from - keep);
    looked -= from - keep;
  }
};

}  // namespace

SshResult<ExecOutput> kept_shell_run(KeptExec& shell, const std::string& script, ExecLimits limits) {
  const std::string mark = run_mark();
  const std::string run = print_mark_line(mark, "start", true) + "sh -c " + shell_quote(script) +
                          " </dev/null\n" + print_mark_line(mark, "\"$?\"") +
                          print_mark_line(mark, "end", true);
  const auto stopped = [&] {
    return (limits.cancel && limits.cancel->load()) ||
           (limits.until && std::chrono::steady_clock::now() >= *limits.until);
  };
  for (int attempt = 0;; ++attempt) {
    auto lease = shell.take(stopped);
    if (!lease && stopped()) return std::unexpected(SshError::cancelled());
    // A connection that ended is no fault of the server's protocol, as ssh_exec reports it.
    if (!lease && shell.connection().queue_closed())
      return std::unexpected(SshError::connect(shell.connection().end_reason().empty()
                                                   ? "the connection has ended"
                                                   : shell.connection().end_reason()));
    if (!lease) return std::unexpected(SshError::protocol(lease.error()));
    // A new shell's login may print (a banner, start-up files): what comes before the first mark
    // is dropped. Standard error always starts at this run's first mark: what earlier runs'
    // children wrote after their end waits there.
    std::string input = lease->fresh ? print_mark_line(mark, "start") + run : run;
    MarkedStream out{mark, !lease->fresh, limits.keep_per_stream}, errors{mark, false, limits.keep_per_stream};
    bool over = false;
    // Past the limit with room for the marks' lines, as ssh_exec counts both streams together.
    auto check_over = [&] {
      if (limits.max_output && out.total + errors.total > limits.max_output + 2 * (mark.size() + 16))
        over = true;
    };
    const Heard heard = shell.talk(
        *lease, input,
        [&](std::string_view chunk) {
          out.feed(chunk);
          check_over();
          return (out.found && errors.found) || over;
        },
        stopped,
        [&](std::string_view chunk) {
          errors.feed(chunk);
          check_over();
          return (out.found && errors.found) || over;
        });
    if (heard.kind == Heard::Kind::Answered && out.found && errors.found) {
      ExecOutput result;
      const std::string_view tail = std::string_view(out.bytes).substr(*out.found + mark.size());
      const size_t blank = tail.find(' '), end = tail.find('\n');
      if (blank != std::string_view::npos && blank < end)
        if (auto status = read_decimal(tail.substr(blank + 1, end - blank - 1)); status && *status <= UINT32_MAX)
          result.exit = uint32_t(*status);
      const bool alone = *out.found + mark.size() + end + 1 == out.bytes.size();
      result.stdout_bytes = out.bytes.substr(0, *out.found);
      result.stderr_bytes = errors.bytes.substr(0, *errors.found);
      if (alone && heard.sent == input.size())
        shell.give_back(*lease);
      else
        shell.close(*lease);
      if (limits.max_output && out.total + errors.total > limits.max_output) over = true;
      if (limits.keep_per_stream) {
        if (result.stdout_bytes.size() > limits.keep_per_stream) result.stdout_bytes.resize(limits.keep_per_stream);
        if (result.stderr_bytes.size() > limits.keep_per_stream) result.stderr_bytes.resize(limits.keep_per_stream);
      }
      if (!over) return result;
    } else {
      shell.close(*lease);
    }
    if (over)
      return std::unexpected(SshError::protocol("the command's output is larger than " +
                                                std::to_string(limits.max_output) + " bytes"));
    if (heard.kind == Heard::Kind::Cancelled) return std::unexpected(SshError::cancelled());
    // A kept shell that ended while it waited has run nothing of this script: a new one runs it.
    if ((!lease->fresh || lease->ahead) && heard.heard == 0 && attempt == 0 &&
        !shell.connection().queue_closed())
      continue;
    if (heard.kind == Heard::Kind::Broken) return std::unexpected(SshError::protocol(heard.text));
    return std::unexpected(SshError::protocol("the server's shell ended before the script did"));
  }
}

}  // namespace uvo
