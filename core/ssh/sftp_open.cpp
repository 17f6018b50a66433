/*
 * Speaks just enough of the SFTP wire protocol to greet a server and ask for the real path of ".".
 * Opening sets up a channel with the "sftp" subsystem, exchanges the greeting and hands the
 * channel to a session object, which frees it at its end. Each packet is a four-byte big-endian
 * length, then a type byte and a body. Every touch of the channel goes through the connection's
 * `run`, and after the channel has opened, each such step first asks `channels_gone()`, since the
 * connection's end may already have freed it.
 */
#include "core/ssh/sftp_open.hpp"

#include "core/ssh/login.hpp"

namespace uvo {
namespace {

constexpr uint8_t kInit = 1, kVersion = 2, kRealpath = 16, kStatus = 101, kName = 104;
// A reply larger than this is not one an SFTP server sends to these requests.
constexpr uint32_t kMaxPacket = 256 * 1024;
constexpr auto kReplyLimit = std::chrono::seconds(20);

void put_u32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xFF);
}
void put_string(std::string& out, const std::string& v) {
  put_u32(out, uint32_t(v.size()));
  out += v;
}
// Moves `pos` only on success, so after a false both `pos` and `v` are as they were.
bool get_u32(const std::string& in, size_t& pos, uint32_t& v) {
  if (in.size() < pos + 4) return false;
  // The uint8_t step matters where char is signed: a byte 0xFF would otherwise widen to 0xFFFFFFFF
  // and spoil the higher bytes.
  v = (uint32_t(uint8_t(in[pos])) << 24) | (uint32_t(uint8_t(in[pos + 1])) << 16) |
      (uint32_t(uint8_t(in[pos + 2])) << 8) | uint32_t(uint8_t(in[pos + 3]));
  pos += 4;
  return true;
}
bool get_string(const std::string& in, size_t& pos, std::string& v) {
  uint32_t n;
  // The subtraction cannot wrap, as get_u32 has just shown that `pos` is within `in`. A stated
  // length of 10 with 6 bytes left is refused.
  if (!get_u32(in, pos, n) || in.size() - pos < n) return false;
  v = in.substr(pos, n);
  pos += n;
  return true;
}

SshResult<void> write_all(SshConnection& conn, ssh_channel ch, const std::string& bytes) {
  return conn.run([&](ssh_session s) -> SshResult<void> {
    if (conn.channels_gone()) return std::unexpected(SshError::sftp("the SFTP channel was closed"));
    if (ssh_channel_write(ch, bytes.data(), uint32_t(bytes.size())) != int(bytes.size()))
      return std::unexpected(SshError::sftp(ssh_get_error(s)));
    return {};
  });
}

// Returns one packet without its length field, so the type is at index 0. Bytes past it stay in
// `pending` for the next call: with 12 bytes held and a length of 5, 9 are taken off and 3 remain.
SshResult<std::string> read_one(SshConnection& conn, ssh_channel ch, std::string& pending) {
  auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  char buf[32768];
  while (true) {
    if (pending.size() >= 4) {
      size_t pos = 0;
      uint32_t len;
      get_u32(pending, pos, len);
      // Checked before waiting for the body, so a bad length neither grows `pending` nor uses up
      // the time limit.
      if (len == 0 || len > kMaxPacket) return std::unexpected(SshError::sftp("bad packet length"));
      if (pending.size() >= 4 + size_t(len)) {
        std::string packet = pending.substr(4, len);
        pending.erase(0, 4 + size_t(len));
        return packet;
      }
    }
    bool ended = false;
    int n = conn.run([&](ssh_session) {
      if (conn.channels_gone()) {
        ended = true;
        return 0;
      }
      int r = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
      // End of stream counts only when the read brought nothing, so data that came before the
      // close is still used.
      if (r <= 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) ended = true;
      return r;
    });
    if (n > 0) {
      pending.append(buf, size_t(n));
      continue;
    }
    if (n < 0 || ended || conn.queue_closed()) return std::unexpected(SshError::sftp("the SFTP channel was closed"));
    // Reached only on a pass that read nothing; the limit runs from the call's start and partial
    // data does not extend it.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(SshError::sftp("no reply from the server"));
    conn.wait_activity(std::chrono::milliseconds(100));
  }
}

}  // namespace

SftpSession::SftpSession(std::shared_ptr<SshConnection> connection, ssh_channel channel, uint32_t version)
    : connection_(std::move(connection)), channel_(channel), version_(version) {}

SftpSession::~SftpSession() {
  connection_->run([&](ssh_session) {
    if (connection_->channels_gone()) return;
    if (ssh_channel_is_open(channel_)) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  });
}

SshResult<std::string> SftpSession::read_packet() { return read_one(*connection_, channel_, pending_); }

SshResult<std::string> SftpSession::request(uint8_t type, const std::string& body) {
  std::lock_guard lock(mutex_);
  std::string packet;
  // The length counts the type byte but not itself: the 9-byte body of the "." request gives 10,
  // and 14 bytes are sent.
  put_u32(packet, uint32_t(body.size() + 1));
  packet += char(type);
  packet += body;
  if (auto w = write_all(*connection_, channel_, packet); !w) return std::unexpected(w.error());
  return read_packet();
}

SshResult<std::shared_ptr<SftpSession>> sftp_open(const std::shared_ptr<SshConnection>& connection) {
  if (connection->queue_closed()) return std::unexpected(SshError::connect("the connection has ended"));
  ssh_channel ch = nullptr;
  auto opened = connection->run([&](ssh_session s) -> SshResult<void> {
    ch = ssh_channel_new(s);
    if (!ch) return std::unexpected(transport_error(s));
    if (ssh_channel_open_session(ch) != SSH_OK) {
      SshError e = transport_error(s);
      ssh_channel_free(ch);
      return std::unexpected(e);
    }
    if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
      std::string why = ssh_get_error(s);
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      return std::unexpected(SshError::sftp("the server has no SFTP subsystem: " + why));
    }
    return {};
  });
  // The lambda has already freed the channel on its failures, so `fail` is for the steps after
  // this one.
  if (!opened) return std::unexpected(opened.error());
  std::string init;
  // 5 is the type byte plus the four-byte version that follows.
  put_u32(init, 5);
  init += char(kInit);
  put_u32(init, 3);
  std::string pending;
  auto fail = [&](SshError e) -> SshResult<std::shared_ptr<SftpSession>> {
    connection->run([&](ssh_session) {
      if (connection->channels_gone()) return;
      if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
      ssh_channel_free(ch);
    });
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(*connection, ch, init); !w) return fail(w.error());
  auto reply = read_one(*connection, ch, pending);
  if (!reply) return fail(reply.error());
  size_t pos = 1;
  uint32_t version = 0;
  if (reply->empty() || uint8_t((*reply)[0]) != kVersion || !get_u32(*reply, pos, version))
    return fail(SshError::sftp("unexpected reply to the SFTP greeting"));
  // From here the session's destructor frees the channel.
  return std::make_shared<SftpSession>(connection, ch, version);
}

SshResult<std::string> sftp_home(SftpSession& sftp) {
  uint32_t id = sftp.next_id();
  std::string body;
  put_u32(body, id);
  put_string(body, ".");
  auto reply = sftp.request(kRealpath, body);
  if (!reply) return std::unexpected(reply.error());
  size_t pos = 1;
  uint32_t got_id = 0, count = 0;
  if (reply->empty() || !get_u32(*reply, pos, got_id) || got_id != id)
    return std::unexpected(SshError::sftp("unexpected reply"));
  if (uint8_t((*reply)[0]) == kStatus) {
    uint32_t code = 0;
    std::string message;
    // The results go unchecked because a cut-short status leaves `message` empty, which gives the
    // fallback text.
    get_u32(*reply, pos, code);
    get_string(*reply, pos, message);
    return std::unexpected(SshError::sftp(message.empty() ? "realpath failed" : message));
  }
  std::string path;
  if (uint8_t((*reply)[0]) != kName || !get_u32(*reply, pos, count) || count < 1 ||
      !get_string(*reply, pos, path))
    return std::unexpected(SshError::sftp("unexpected reply"));
  return path;
}

}  // namespace uvo
