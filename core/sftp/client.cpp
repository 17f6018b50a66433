#include "core/sftp/client.hpp"

#include <algorithm>
#include <cstring>

namespace uvo::sftp {
namespace {

const char* const kUnexpected = "Unexpected packet";
// WRITEs with this much data or more are sent from the caller's bytes rather than the outbox.
constexpr size_t kDirectWrite = 65'536;
// The data of one channel message as OpenSSH's server asks for it.
constexpr size_t kChannelMessage = 32'768;

std::string start_timeout_text(std::chrono::milliseconds limit) {
  auto seconds = std::max<int64_t>(1, (limit.count() + 999) / 1000);
  return "the server's SFTP program did not start within " + std::to_string(seconds) +
         " s; its login shell may be slow";
}

// What a login shell printed where the server's VERSION should be: its first line, when the
// bytes read as text (printable ASCII, white space, or UTF-8's high bytes), else nothing.
// Only the first line is judged: the server's own packet may follow a short one at once.
std::optional<std::string> printed_text(std::string_view bytes) {
  size_t end = bytes.substr(0, 256).find('\n');
  std::string_view line = bytes.substr(0, std::min<size_t>(end, 256));
  if (line.empty() || (end == std::string_view::npos && line.size() < 4)) return std::nullopt;
  for (unsigned char c : line)
    if (c < 0x20 && c != '\r' && c != '\t') return std::nullopt;
  line = line.substr(0, line.find('\r'));
  std::string shown;
  for (unsigned char c : line.substr(0, 60)) shown += c >= 0x20 && c < 0x7f ? char(c) : '?';
  return shown;
}

}  // namespace

Client::Client(std::unique_ptr<Stream> stream, Settings settings)
    : stream_(std::move(stream)), settings_(settings), largest_(settings.largest_packet) {}

Client::~Client() { close(); }

void Client::close() {
  std::lock_guard write_lock(write_mutex_);
  std::lock_guard lock(mutex_);
  if (!broken_) broken_ = "the SFTP channel was closed";
  closing_ = true;
  // A reader inside the stream closes it when its read returns.
  if (!reading_ && stream_) stream_->close();
  changed_.notify_all();
}

bool Client::broken() const {
  {
    std::lock_guard lock(mutex_);
    if (broken_) return true;
  }
  return stream_ && stream_->ended();
}

void Client::break_with(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (!broken_) broken_ = std::move(text);
  }
  changed_.notify_all();
}

void Client::add_packet(uint8_t type, std::optional<uint32_t> id, std::string_view body, std::string_view tail,
                        size_t tail_after) {
  const uint32_t length = uint32_t(1 + (id ? 4 : 0) + body.size() + tail.size() + tail_after);
  for (int s = 24; s >= 0; s -= 8) outbox_ += char((length >> s) & 0xFF);
  outbox_ += char(type);
  if (id)
    for (int s = 24; s >= 0; s -= 8) outbox_ += char((*id >> s) & 0xFF);
  outbox_.append(body);
  outbox_.append(tail);
}

Outcome<void> Client::send_outbox(Clock::time_point until) {
  auto sent = send_bytes(outbox_, until);
  outbox_.clear();
  return sent;
}

Outcome<void> Client::send_bytes(std::string_view bytes, Clock::time_point until) {
  auto sent = stream_->write(bytes, until);
  if (!sent) {
    break_with(sent.error().text);
    return std::unexpected(Failure{sent.error().text, {}});
  }
  return {};
}

Outcome<void> Client::write_packet(uint8_t type, std::optional<uint32_t> id, std::string_view body,
                                   std::string_view tail, Clock::time_point until) {
  std::lock_guard lock(write_mutex_);
  {
    std::lock_guard state(mutex_);
    if (broken_) return std::unexpected(Failure{*broken_, {}});
  }
  // The whole packet in one write: a header on its own would cost the channel a message (and
  // the server a read) of its own for every request.
  outbox_.clear();
  add_packet(type, id, body, tail);
  return send_outbox(until);
}

// One whole packet (type and body) from the stream; only the reader calls it. Short packets are
// read into the inbox, many in one read; the body of a long one (a READ's answer) goes from the
// stream straight into the string it is returned in, as copying it into the inbox and out again
// cost the reader a second copy of every byte downloaded.
Outcome<std::string> Client::read_raw_packet(Clock::time_point until, size_t head, std::string& head_out) {
  constexpr size_t kInbox = 4u << 20;
  // Bodies from this length on are read past the inbox.
  constexpr size_t kLongBody = 65'536;
  // At most this much is read into the inbox at once, and while the next packet's length is not
  // in yet, only its head (or a first line printed in front of the server's first packet, for
  // the message that names it): the long bodies behind stay in the stream for their own strings.
  constexpr size_t kInboxRead = 65'536;
  constexpr size_t kFirstRead = 256;
  if (!inbox_) {
    inbox_.reset(new char[kInbox]);
    inbox_size_ = kInbox;
  }
  while (true) {
    if (unfinished_) {
      Unfinished& u = *unfinished_;
      while (u.filled < u.rest.size()) {
        const size_t left = u.rest.size() - u.filled;
        auto got = stream_->read_at_least(u.rest.data() + u.filled, left, left, until);
        if (!got) {
          break_with(got.error().text);
          return std::unexpected(Failure{got.error().text, {}});
        }
        if (*got == 0) return std::unexpected(Failure{"Timeout", {}});
        u.filled += *got;
      }
      head_out = std::move(u.head);
      std::string rest = std::move(u.rest);
      unfinished_.reset();
      // A reader that asks for another head than the one that began the packet (none does
      // today) still gets the packet cut where it asks.
      const size_t cut = std::min(head, head_out.size() + rest.size());
      if (head_out.size() < cut) {
        const size_t more = cut - head_out.size();
        head_out.append(rest, 0, more);
        rest.erase(0, more);
      } else if (head_out.size() > cut) {
        rest.insert(0, head_out, cut);
        head_out.resize(cut);
      }
      return rest;
    }
    size_t waiting = inbox_end_ - inbox_at_;
    const char* at = inbox_.get() + inbox_at_;
    // The bytes still missing from the packet (from its length, once that is in), and at most
    // how many are read now.
    size_t needed = 4 - std::min<size_t>(waiting, 4);
    size_t cap = std::max(needed, kFirstRead);
    if (waiting >= 4) {
      Reader r(std::string_view(at, 4));
      uint32_t length = 0;
      r.u32(length);
      if (length == 0 || length > settings_.largest_packet) {
        break_with("Bad packet length " + std::to_string(length));
        return std::unexpected(Failure{"Bad packet length " + std::to_string(length), {}});
      }
      needed = 4 + size_t(length) - std::min(waiting, 4 + size_t(length));
      const size_t cut = std::min<size_t>(head, length);
      if (waiting >= 4 + size_t(length)) {
        head_out.assign(at + 4, cut);
        std::string rest(at + 4 + cut, length - cut);
        inbox_at_ += 4 + size_t(length);
        return rest;
      }
      cap = kInboxRead;
      if (length - cut >= kLongBody) {
        if (waiting < 4 + cut) {
          cap = 4 + cut - waiting;
        } else {
          // Every byte in the inbox is this packet's: it was not whole.
          Unfinished u;
          u.head.assign(at + 4, cut);
          const size_t have = waiting - 4 - cut;
          u.rest.resize_and_overwrite(length - cut, [&](char* p, size_t n) {
            std::memcpy(p, at + 4 + cut, have);
            return n;
          });
          u.filled = have;
          inbox_at_ = inbox_end_ = 0;
          unfinished_ = std::move(u);
          continue;
        }
      }
    }
    // The unfinished packet moves to the front only when the room behind it runs short: the
    // inbox holds several of the largest packets, so this copies little and seldom.
    if (waiting == 0) {
      inbox_at_ = inbox_end_ = 0;
    } else if (inbox_size_ - inbox_end_ < size_t(settings_.largest_packet) + 4) {
      std::memmove(inbox_.get(), at, waiting);
      inbox_at_ = 0;
      inbox_end_ = waiting;
    }
    // The rest of the packet is asked for: a stream that can wait for it wakes this reader once.
    cap = std::min(cap, inbox_size_ - inbox_end_);
    auto got = stream_->read_at_least(inbox_.get() + inbox_end_, cap, needed, until);
    if (!got) {
      break_with(got.error().text);
      return std::unexpected(Failure{got.error().text, {}});
    }
    if (*got == 0) return std::unexpected(Failure{"Timeout", {}});
    inbox_end_ += *got;
  }
}

Outcome<void> Client::handshake() {
  Writer body;
  body.u32(3);
  if (auto w = write_packet(kInit, std::nullopt, body.bytes(), {}, Clock::now() + settings_.start_timeout); !w) return w;
  std::string packet;
  {
    std::unique_lock lock(mutex_);
    reading_ = true;
  }
  std::string none;
  auto got = read_raw_packet(Clock::now() + settings_.start_timeout, 0, none);
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  changed_.notify_all();
  if (!got && got.error().text == "Timeout") return std::unexpected(Failure{start_timeout_text(settings_.start_timeout), {}});
  if (!got && got.error().text.starts_with("Bad packet length")) {
    // The SFTP program starts through the login shell: a start-up file that prints (a greeting,
    // an "echo" in ~/.bashrc) puts its text in front of the server's first packet.
    if (auto text = printed_text(std::string_view(inbox_.get() + inbox_at_, inbox_end_ - inbox_at_)))
      return std::unexpected(Failure{"the server's login shell printed text (\"" + *text +
                                         "\"), so SFTP could not start; its start-up files must print "
                                         "nothing for commands that are not interactive",
                                     {}});
  }
  if (!got) return std::unexpected(got.error());
  Reader r(*got);
  uint8_t type = 0;
  uint32_t version = 0;
  if (!r.u8(type) || type != kVersion || !r.u32(version)) return std::unexpected(Failure{kUnexpected, {}});
  while (r.left() > 0) {
    std::string_view name, value;
    if (!r.str(name) || !r.str(value)) break;
    if (name == "posix-rename@openssh.com") extensions_.posix_rename = true;
    else if (name == "limits@openssh.com") extensions_.limits = value == "1";
    else if (name == "hardlink@openssh.com") extensions_.hardlink = value == "1";
    else if (name == "fsync@openssh.com") extensions_.fsync = value == "1";
    else if (name == "statvfs@openssh.com") extensions_.statvfs = value == "2";
    else if (name == "expand-path@openssh.com") extensions_.expand_path = value == "1";
  }
  return {};
}

Outcome<void> Client::read_limits() {
  Writer body;
  body.str("limits@openssh.com");
  auto reply = call(kExtended, body.bytes());
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != kExtendedReply) return std::unexpected(unexpected(*reply));
  Reader r(reply->body);
  Limits l;
  if (!r.u64(l.max_packet) || !r.u64(l.max_read) || !r.u64(l.max_write) || !r.u64(l.max_handles))
    return std::unexpected(Failure{"Short limits reply", {}});
  limits_ = l;
  limits_known_ = true;
  if (l.max_packet) largest_ = uint32_t(std::min<uint64_t>(largest_, l.max_packet));
  return {};
}

uint32_t Client::read_length() const {
  uint64_t n = largest_ > 13 ? largest_ - 13 : 0;
  if (limits_.max_read) n = std::min(n, limits_.max_read);
  return uint32_t(std::max<uint64_t>(1, n));
}

uint32_t Client::write_length(size_t handle_length) const {
  int64_t overhead = 25 + int64_t(handle_length);
  int64_t room = int64_t(largest_) - overhead;
  if (room < 1) return 0;
  // A server that told its limits takes WRITEs as large as they allow: a large WRITE costs the
  // server one request and one disk write where small ones cost it many. Otherwise the size
  // every server takes.
  int64_t n = limits_known_ ? room : std::min<int64_t>(settings_.write_data, room);
  if (limits_.max_write) n = std::min<int64_t>(n, int64_t(std::min<uint64_t>(limits_.max_write, INT32_MAX)));
  // Whole pages of the file: a WRITE that ends inside a page has the server's disk write part
  // of that page twice.
  constexpr int64_t kPage = 4096;
  if (n > kPage) n = n / kPage * kPage;
  return uint32_t(n);
}

size_t Client::writes_in_flight(uint32_t piece) const {
  return std::max<size_t>(1, settings_.write_window / std::max<uint32_t>(piece, 1));
}

Outcome<Client::Pending> Client::send(uint8_t type, std::string_view body, std::string_view tail) {
  uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(Failure{*broken_, {}});
    id = ++last_id_;
    waiting_.emplace(id, std::nullopt);
  }
  auto deadline = Clock::now() + settings_.timeout;
  if (auto w = write_packet(type, id, body, tail, deadline); !w) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    return std::unexpected(w.error());
  }
  return Pending{id, deadline};
}

Outcome<size_t> Client::send_writes(std::string_view handle, uint64_t offset, std::string_view bytes, uint32_t piece,
                                    size_t count, std::deque<Pending>& sent) {
  count = std::min<size_t>(count, (bytes.size() + piece - 1) / piece);
  if (count == 0 || piece == 0) return size_t(0);
  uint32_t first;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(Failure{*broken_, {}});
    first = last_id_ + 1;
    last_id_ += uint32_t(count);
    for (size_t i = 0; i < count; ++i) waiting_.emplace(first + uint32_t(i), std::nullopt);
  }
  const auto deadline = Clock::now() + settings_.timeout;
  size_t taken = 0;
  Outcome<void> written;
  {
    std::lock_guard lock(write_mutex_);
    {
      std::lock_guard state(mutex_);
      if (broken_) written = std::unexpected(Failure{*broken_, {}});
    }
    outbox_.clear();
    for (size_t i = 0; written && i < count; ++i) {
      const size_t n = std::min<size_t>(piece, bytes.size() - taken);
      const std::string_view data = bytes.substr(taken, n);
      Writer w;
      w.str(handle).u64(offset + taken).u32(uint32_t(n));
      if (n < kDirectWrite) {
        add_packet(kWrite, first + uint32_t(i), w.bytes(), data);
      } else {
        // A large WRITE's data goes out from the caller's bytes, not copied into the outbox
        // first: the runs before it and its head fill one channel message, the rest follows
        // in whole messages of its own.
        add_packet(kWrite, first + uint32_t(i), w.bytes(), {}, n);
        const size_t head = std::min(n, kChannelMessage - outbox_.size() % kChannelMessage);
        outbox_.append(data.substr(0, head));
        written = send_outbox(deadline);
        if (written) written = send_bytes(data.substr(head), deadline);
      }
      taken += n;
    }
    if (written && !outbox_.empty()) written = send_outbox(deadline);
  }
  if (!written) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count; ++i) waiting_.erase(first + uint32_t(i));
    return std::unexpected(written.error());
  }
  for (size_t i = 0; i < count; ++i) sent.push_back(Pending{first + uint32_t(i), deadline});
  return taken;
}

void Client::send_and_forget(uint8_t type, std::string_view body) {
  uint32_t id;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    id = ++last_id_;
  }
  (void)write_packet(type, id, body, {}, Clock::now() + settings_.timeout);
}

Outcome<Reply> Client::wait(const Pending& pending) {
  std::unique_lock lock(mutex_);
  while (true) {
    auto it = waiting_.find(pending.id);
    if (it != waiting_.end() && it->second) {
      Reply reply = std::move(*it->second);
      waiting_.erase(it);
      return reply;
    }
    if (broken_) {
      waiting_.erase(pending.id);
      return std::unexpected(Failure{*broken_, {}});
    }
    if (Clock::now() >= pending.deadline) {
      waiting_.erase(pending.id);
      return std::unexpected(Failure{"Timeout", {}});
    }
    if (reading_) {
      changed_.wait_until(lock, pending.deadline);
      continue;
    }
    // No one reads: this thread reads for everyone until its own reply is in.
    reading_ = true;
    lock.unlock();
    std::string head;
    auto packet = read_raw_packet(pending.deadline, 5, head);
    lock.lock();
    reading_ = false;
    if (closing_) stream_->close();
    if (packet) {
      Reader r(head);
      uint8_t type = 0;
      uint32_t id = 0;
      if (r.u8(type) && r.u32(id)) {
        auto slot = waiting_.find(id);
        if (slot != waiting_.end() && !slot->second)
          slot->second = Reply{type, std::move(*packet)};
      }
    }
    changed_.notify_all();
  }
}

Outcome<Reply> Client::call(uint8_t type, std::string_view body) {
  auto pending = send(type, body);
  if (!pending) return std::unexpected(pending.error());
  return wait(*pending);
}

void Client::forget(const Pending& pending) {
  std::lock_guard lock(mutex_);
  waiting_.erase(pending.id);
}

Failure Client::unexpected(const Reply& reply) {
  if (reply.type == kStatus) {
    Reader r(reply.body);
    uint32_t code = 0;
    std::string_view message;
    if (r.u32(code) && code != kOk) {
      r.str(message);
      // OpenSSH's server repeats the status's name as its message: said once.
      std::string name(status_name(code));
      if (message.empty() || message == name) return Failure{name, code};
      return Failure{name + ": " + std::string(message), code};
    }
  }
  return Failure{kUnexpected, {}};
}

Outcome<void> Client::expect_ok(const Reply& reply) {
  if (reply.type == kStatus) {
    Reader r(reply.body);
    uint32_t code = 1;
    if (r.u32(code) && code == kOk) return {};
  }
  return std::unexpected(unexpected(reply));
}

void Client::handle_opened() { ++open_handles_; }
void Client::handle_closed() {
  if (open_handles_ > 0) --open_handles_;
}
bool Client::handles_full() const {
  return limits_.max_handles && open_handles_.load() >= limits_.max_handles;
}

}  // namespace uvo::sftp
