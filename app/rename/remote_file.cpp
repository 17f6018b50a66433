/*
 * Builds SFTP requests as byte strings, sends each through one shared helper and decodes the reply
 * by hand. The put functions append fields to a request, and the get functions read them back at a
 * moving position and report a reply that ends too early. Opening a path gives a handle that later
 * requests carry and that is closed once the transfer ends, whether or not it succeeded. Failures
 * travel up as error values: a server status keeps its own message, and a reply of the wrong shape
 * becomes one fixed error.
 */
#include "app/rename/remote_file.hpp"

#include <random>

namespace uvo::rename {
namespace {

// Message types: those from 101 to 105 are replies, the others are requests.
constexpr uint8_t kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kFstat = 8, kRemove = 13,
                  kStat = 17, kExtended = 200, kStatus = 101, kHandle = 102, kData = 103,
                  kAttrs = 105;
// Flags of an open request; the trailing underscore keeps them apart from the message types kRead
// and kWrite.
constexpr uint32_t kRead_ = 0x01, kWrite_ = 0x02, kCreat = 0x08, kTrunc = 0x10, kExcl = 0x20;
constexpr uint32_t kAttrSize = 0x01, kAttrUidGid = 0x02, kAttrPerms = 0x04, kAttrTime = 0x08,
                   kAttrExtended = 0x80000000;
// Bytes asked for in one read and sent in one write.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kEof = 1;

// Writes the highest byte first, so 0x01020304 goes out as 01 02 03 04.
void put_u32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
void put_u64(std::string& out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v >> 32));
  put_u32(out, static_cast<uint32_t>(v));
}
void put_string(std::string& out, std::string_view v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  out.append(v);
}
// The position moves only on success. If pos were past the end, the unsigned subtraction would
// wrap to a huge number, which the second test catches.
bool get_u32(const std::string& in, size_t& pos, uint32_t& v) {
  if (in.size() - pos < 4 || pos > in.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[pos++]);
  return true;
}
bool get_u64(const std::string& in, size_t& pos, uint64_t& v) {
  uint32_t hi = 0, lo = 0;
  if (!get_u32(in, pos, hi) || !get_u32(in, pos, lo)) return false;
  v = (uint64_t{hi} << 32) | lo;
  return true;
}
// The length comes from the server, so it is checked against the bytes left before anything is
// copied. On failure pos may already stand behind the length, so callers give up on that reply.
bool get_string(const std::string& in, size_t& pos, std::string& v) {
  uint32_t n = 0;
  if (!get_u32(in, pos, n) || in.size() - pos < n) return false;
  v = in.substr(pos, n);
  pos += n;
  return true;
}

SshError unexpected_reply() { return SshError::sftp("unexpected reply"); }

// Sends a request that starts with its id; checks the id of the reply and turns a failure
// status into its message.
SshResult<std::pair<uint8_t, std::string>> call(SftpSession& sftp, uint8_t type,
                                                const std::string& rest) {
  uint32_t id = sftp.next_id();
  std::string body;
  put_u32(body, id);
  body += rest;
  auto reply = sftp.request(type, body);
  if (!reply) return std::unexpected(reply.error());
  // Byte 0 of the reply is its type and bytes 1 to 4 are the id, so the payload handed back starts
  // at byte 5.
  size_t pos = 1;
  uint32_t got = 0;
  if (reply->empty() || !get_u32(*reply, pos, got) || got != id) return std::unexpected(unexpected_reply());
  return std::pair{static_cast<uint8_t>((*reply)[0]), reply->substr(pos)};
}

// Succeeds only for a status reply with code 0. The code is also handed out through code_out,
// because a caller may need to tell one failure from another.
SshResult<void> expect_ok(const std::pair<uint8_t, std::string>& r, uint32_t* code_out = nullptr) {
  if (r.first != kStatus) return std::unexpected(unexpected_reply());
  size_t pos = 0;
  uint32_t code = 0;
  std::string message;
  if (!get_u32(r.second, pos, code)) return std::unexpected(unexpected_reply());
  // The message is optional: when it is missing or empty, the error text falls back to the number,
  // as in "status 4".
  get_string(r.second, pos, message);
  if (code_out) *code_out = code;
  if (code == 0) return {};
  return std::unexpected(SshError::sftp(message.empty() ? "status " + std::to_string(code) : message));
}

// Fields follow the flags in a fixed order, each present only if its bit is set. With flags 0x05,
// eight bytes of size are followed directly by four of permissions. A field not sent stays empty,
// which differs from a reported 0.
std::optional<RemoteStat> read_attrs(const std::string& in, size_t pos) {
  RemoteStat st;
  uint32_t flags = 0;
  if (!get_u32(in, pos, flags)) return std::nullopt;
  if (flags & kAttrSize) {
    uint64_t s = 0;
    if (!get_u64(in, pos, s)) return std::nullopt;
    st.size = s;
  }
  // Read only to move past them; otherwise the permissions would be taken from the wrong bytes.
  if (flags & kAttrUidGid) {
    uint32_t a, b;
    if (!get_u32(in, pos, a) || !get_u32(in, pos, b)) return std::nullopt;
  }
  if (flags & kAttrPerms) {
    uint32_t p = 0;
    if (!get_u32(in, pos, p)) return std::nullopt;
    st.permissions = p;
  }
  if (flags & kAttrTime) {
    uint32_t atime = 0, mtime = 0;
    if (!get_u32(in, pos, atime) || !get_u32(in, pos, mtime)) return std::nullopt;
    st.mtime = mtime;
  }
  (void)kAttrExtended;
  return st;
}

SshResult<RemoteStat> attrs_reply(const std::pair<uint8_t, std::string>& r) {
  if (r.first == kStatus) {
    auto ok = expect_ok(r);
    if (!ok) return std::unexpected(ok.error());
    // A status of success carries no attributes, so it cannot answer this request.
    return std::unexpected(unexpected_reply());
  }
  if (r.first != kAttrs) return std::unexpected(unexpected_reply());
  auto st = read_attrs(r.second, 0);
  if (!st) return std::unexpected(unexpected_reply());
  return *st;
}

SshResult<std::string> open_handle(SftpSession& sftp, const std::string& path, uint32_t flags,
                                   std::optional<uint32_t> permissions) {
  std::string rest;
  put_string(rest, path);
  put_u32(rest, flags);
  if (permissions) {
    put_u32(rest, kAttrPerms);
    // Drops the file type bits a stat reports with the mode: 0100644 becomes 0644.
    put_u32(rest, *permissions & 07777);
  } else {
    put_u32(rest, 0);
  }
  auto r = call(sftp, kOpen, rest);
  if (!r) return std::unexpected(r.error());
  if (r->first == kStatus) {
    auto ok = expect_ok(*r);
    return std::unexpected(ok ? unexpected_reply() : ok.error());
  }
  size_t pos = 0;
  std::string handle;
  if (r->first != kHandle || !get_string(r->second, pos, handle)) return std::unexpected(unexpected_reply());
  return handle;
}

void close_handle(SftpSession& sftp, const std::string& handle) {
  std::string rest;
  put_string(rest, handle);
  (void)call(sftp, kClose, rest);
}

}  // namespace

SshResult<RemoteStat> sftp_stat_path(SftpSession& sftp, const std::string& path) {
  std::string rest;
  put_string(rest, path);
  auto r = call(sftp, kStat, rest);
  if (!r) return std::unexpected(r.error());
  return attrs_reply(*r);
}

SshResult<RemoteRead> sftp_read_capped(SftpSession& sftp, const std::string& path, uint64_t cap) {
  auto handle = open_handle(sftp, path, kRead_, std::nullopt);
  if (!handle) return std::unexpected(handle.error());
  RemoteRead out;
  // A lambda, so that each early return inside still reaches the close below.
  auto result = [&]() -> SshResult<void> {
    std::string rest;
    put_string(rest, *handle);
    auto st = call(sftp, kFstat, rest);
    if (!st) return std::unexpected(st.error());
    auto attrs = attrs_reply(*st);
    if (!attrs) return std::unexpected(attrs.error());
    out.stat = *attrs;
    // Judged before a byte is buffered: a file the server reports too large is never fetched.
    if (out.stat.size && *out.stat.size > cap) {
      out.large = true;
      return {};
    }
    if (out.stat.size) out.bytes.reserve(static_cast<size_t>(*out.stat.size));
    uint64_t offset = 0;
    while (true) {
      std::string req;
      put_string(req, *handle);
      put_u64(req, offset);
      put_u32(req, kChunk);
      auto r = call(sftp, kRead, req);
      if (!r) return std::unexpected(r.error());
      if (r->first == kStatus) {
        uint32_t code = 0;
        auto ok = expect_ok(*r, &code);
        // End of file arrives as a failure status, so the code is tested before ok: here it is the
        // normal end of the loop.
        if (code == kEof) return {};
        return std::unexpected(ok ? unexpected_reply() : ok.error());
      }
      size_t pos = 0;
      std::string data;
      if (r->first != kData || !get_string(r->second, pos, data)) return std::unexpected(unexpected_reply());
      if (data.empty()) return {};
      // A file that grew past the cap since it was measured stops here too.
      if (out.bytes.size() + data.size() > cap) {
        out.large = true;
        out.bytes.clear();
        return {};
      }
      out.bytes += data;
      // Advances by what arrived, not by kChunk, since a server may send less: after 1000 bytes
      // the next read starts at 1000.
      offset += data.size();
    }
  }();
  close_handle(sftp, *handle);
  if (!result) return std::unexpected(result.error());
  return out;
}

SshResult<void> sftp_replace_file(SftpSession& sftp, const std::string& path,
                                  const std::string& bytes, std::optional<uint32_t> permissions) {
  size_t slash = path.rfind('/');
  // The slash stays with the folder, so "/a/b.php" gives "/a/" and "b.php"; a path without a slash
  // gets an empty folder.
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  char tag[9];
  snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
  std::string temp = folder + "." + name + ".uvo-code-tmp-" + tag;
  // kExcl makes the open fail if the name is already taken, so no existing file is written over.
  // Nothing is removed on that failure, as the file would not be ours.
  auto handle = open_handle(sftp, temp, kWrite_ | kCreat | kTrunc | kExcl, permissions);
  if (!handle) return std::unexpected(handle.error());
  auto written = [&]() -> SshResult<void> {
    // 150000 bytes go out at offsets 0, 65536 and 131072, the last write holding 18928. Empty
    // content sends no write and leaves an empty file to rename.
    for (uint64_t off = 0; off < bytes.size(); off += kChunk) {
      std::string req;
      put_string(req, *handle);
      put_u64(req, off);
      put_string(req, std::string_view(bytes).substr(off, kChunk));
      auto r = call(sftp, kWrite, req);
      if (!r) return std::unexpected(r.error());
      auto ok = expect_ok(*r);
      if (!ok) return ok;
    }
    return {};
  }();
  close_handle(sftp, *handle);
  auto remove_temp = [&] {
    std::string rest;
    put_string(rest, temp);
    (void)call(sftp, kRemove, rest);
  };
  if (!written) {
    remove_temp();
    return written;
  }
  std::string rest;
  // This OpenSSH extension replaces an existing target, which the plain SFTP rename does not
  // promise. If the server refuses it, the temporary file is removed and the error returned.
  put_string(rest, "posix-rename@openssh.com");
  put_string(rest, temp);
  put_string(rest, path);
  auto r = call(sftp, kExtended, rest);
  if (!r) {
    remove_temp();
    return std::unexpected(r.error());
  }
  auto ok = expect_ok(*r);
  if (!ok) remove_temp();
  return ok;
}

}  // namespace uvo::rename
