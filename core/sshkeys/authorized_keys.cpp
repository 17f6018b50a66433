#include "core/sshkeys/authorized_keys.hpp"

#include "core/analysis/engine.hpp"
#include "core/sshkeys/key.hpp"
#include "core/sshkeys/wire.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// SFTP version 3 packet types and status codes.
constexpr uint8_t kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kSetstat = 9, kMkdir = 14, kRemove = 13,
                  kRename = 18, kStat = 17, kExtended = 200;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kAttrs = 105;
constexpr uint32_t kOk = 0, kEof = 1, kNoSuchFile = 2, kUnsupported = 8;
constexpr uint32_t kRead_ = 0x01, kWrite_ = 0x02, kCreate = 0x08, kTruncate = 0x10;
constexpr uint32_t kAttrPermissions = 0x04;
// authorized_keys files are small; a larger one is refused rather than read into memory.
constexpr uint64_t kMaxFileBytes = 16u << 20;
constexpr uint32_t kPiece = 32 * 1024;

struct Reply {
  uint8_t type = 0;
  uint32_t status = kOk;
  std::string message;
  std::string body;  // after the id
};

SshResult<Reply> call(SftpSession& sftp, uint8_t type, const std::string& args) {
  uint32_t id = sftp.next_id();
  std::string body;
  put_u32(body, id);
  body += args;
  auto raw = sftp.request(type, body);
  if (!raw) return std::unexpected(raw.error());
  if (raw->empty()) return std::unexpected(SshError::sftp("unexpected reply"));
  WireReader r(std::string_view(*raw).substr(1));
  auto got = r.u32();
  if (!got || *got != id) return std::unexpected(SshError::sftp("unexpected reply"));
  Reply reply;
  reply.type = uint8_t((*raw)[0]);
  if (reply.type == kStatus) {
    auto code = r.u32();
    auto message = r.string();
    reply.status = code.value_or(4);
    reply.message = std::string(message.value_or(""));
  }
  reply.body = std::string(r.rest());
  return reply;
}

SshError status_error(const Reply& reply, std::string_view what) {
  std::string text(what);
  if (!reply.message.empty()) text += ": " + reply.message;
  return SshError::sftp(text);
}

std::string path_args(std::string_view path) {
  std::string args;
  put_string(args, path);
  return args;
}

std::string mode_attrs(uint32_t mode) {
  std::string attrs;
  put_u32(attrs, kAttrPermissions);
  put_u32(attrs, mode);
  return attrs;
}

// Present, missing (only "no such file"), or the failure that stops the work.
SshResult<bool> exists(SftpSession& sftp, const std::string& path) {
  auto reply = call(sftp, kStat, path_args(path));
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == kAttrs) return true;
  if (reply->type == kStatus && reply->status == kNoSuchFile) return false;
  return std::unexpected(status_error(*reply, "cannot look at " + path));
}

SshResult<void> expect_ok(const SshResult<Reply>& reply, std::string_view what) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != kStatus || reply->status != kOk) return std::unexpected(status_error(*reply, what));
  return {};
}

SshResult<std::string> open_handle(SftpSession& sftp, const std::string& path, uint32_t flags, const std::string& attrs) {
  std::string args = path_args(path);
  put_u32(args, flags);
  args += attrs;
  auto reply = call(sftp, kOpen, args);
  if (!reply) return std::unexpected(reply.error());
  WireReader r(reply->body);
  auto handle = r.string();
  if (reply->type != kHandle || !handle) return std::unexpected(status_error(*reply, "cannot open " + path));
  return std::string(*handle);
}

void close_handle(SftpSession& sftp, const std::string& handle) { (void)call(sftp, kClose, path_args(handle)); }

SshResult<std::string> read_whole(SftpSession& sftp, const std::string& path) {
  auto handle = open_handle(sftp, path, kRead_, std::string(4, '\0'));
  if (!handle) return std::unexpected(handle.error());
  std::string content;
  while (true) {
    std::string args = path_args(*handle);
    put_u32(args, uint32_t(content.size() >> 32));
    put_u32(args, uint32_t(content.size()));
    put_u32(args, kPiece);
    auto reply = call(sftp, kRead, args);
    if (!reply) {
      close_handle(sftp, *handle);
      return std::unexpected(reply.error());
    }
    if (reply->type == kStatus && reply->status == kEof) break;
    WireReader r(reply->body);
    auto data = r.string();
    if (reply->type != kData || !data) {
      close_handle(sftp, *handle);
      return std::unexpected(status_error(*reply, "cannot read " + path));
    }
    // A server that answers with empty pieces and never reaches the end would hold the read forever.
    if (data->empty()) {
      close_handle(sftp, *handle);
      return std::unexpected(SshError::sftp("cannot read " + path + ": the server sent an empty piece"));
    }
    content.append(*data);
    if (content.size() > kMaxFileBytes) {
      close_handle(sftp, *handle);
      return std::unexpected(SshError::sftp(path + " is too large"));
    }
  }
  close_handle(sftp, *handle);
  return content;
}

// The bytes go to a temporary file (created 0600) beside the target, which then replaces it.
SshResult<void> write_whole(SftpSession& sftp, const std::string& folder, const std::string& path,
                            std::string_view bytes) {
  std::string temp = folder + "/.authorized_keys.uvo-code-tmp";
  auto handle = open_handle(sftp, temp, kWrite_ | kCreate | kTruncate, mode_attrs(0600));
  if (!handle) return std::unexpected(handle.error());
  for (size_t done = 0; done < bytes.size() || done == 0;) {
    size_t n = std::min<size_t>(kPiece, bytes.size() - done);
    std::string args = path_args(*handle);
    put_u32(args, uint32_t(uint64_t(done) >> 32));
    put_u32(args, uint32_t(done));
    put_string(args, bytes.substr(done, n));
    if (auto ok = expect_ok(call(sftp, kWrite, args), "cannot write " + temp); !ok) {
      close_handle(sftp, *handle);
      return ok;
    }
    done += n;
    if (bytes.empty()) break;
  }
  if (auto ok = expect_ok(call(sftp, kClose, path_args(*handle)), "cannot write " + temp); !ok) return ok;
  std::string args;
  put_string(args, "posix-rename@openssh.com");
  put_string(args, temp);
  put_string(args, path);
  auto renamed = call(sftp, kExtended, args);
  if (!renamed) return std::unexpected(renamed.error());
  if (renamed->type == kStatus && renamed->status == kOk) return {};
  if (renamed->type != kStatus || renamed->status != kUnsupported)
    return std::unexpected(status_error(*renamed, "cannot replace " + path));
  // Servers without the extension rename only onto a free name: the old file moves aside first
  // and comes back if the new one cannot take its place, so the keys are never left nowhere.
  auto rename = [&](const std::string& from, const std::string& to) {
    std::string plain;
    put_string(plain, from);
    put_string(plain, to);
    return expect_ok(call(sftp, kRename, plain), "cannot replace " + path);
  };
  std::string aside = path + ".uvo-code-old";
  (void)call(sftp, kRemove, path_args(aside));
  bool had_old = bool(rename(path, aside));
  if (auto in = rename(temp, path); !in) {
    if (had_old) (void)rename(aside, path);
    return in;
  }
  if (had_old) (void)call(sftp, kRemove, path_args(aside));
  return {};
}

std::string join(const std::string& folder, std::string_view name) {
  return folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

bool holds_key(std::string_view content, std::string_view key_line) {
  auto wanted = split_key_line(key_line);
  if (!wanted) return false;
  std::string text = utf8_lossy(content);
  std::string_view rest = text;
  while (true) {
    size_t end = rest.find('\n');
    if (split_key_line(rest.substr(0, end)) == wanted) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

std::string with_key_appended(std::string_view content, std::string_view key_line) {
  std::string out(content);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += trim_white(key_line);
  out += '\n';
  return out;
}

SshResult<bool> install_authorized_key(SftpSession& sftp, std::string_view key_line) {
  auto home = sftp_home(sftp);
  if (!home) return std::unexpected(home.error());
  std::string folder = join(*home, ".ssh");
  auto folder_there = exists(sftp, folder);
  if (!folder_there) return std::unexpected(folder_there.error());
  if (!*folder_there) {
    std::string args = path_args(folder) + mode_attrs(0700);
    if (auto made = expect_ok(call(sftp, kMkdir, args), "cannot create " + folder); !made)
      return std::unexpected(made.error());
  }
  (void)call(sftp, kSetstat, path_args(folder) + mode_attrs(0700));
  std::string file = join(folder, "authorized_keys");
  auto file_there = exists(sftp, file);
  if (!file_there) return std::unexpected(file_there.error());
  std::string content;
  if (*file_there) {
    auto read = read_whole(sftp, file);
    if (!read) return std::unexpected(read.error());
    content = std::move(*read);
  }
  if (holds_key(content, key_line)) return false;
  if (auto written = write_whole(sftp, folder, file, with_key_appended(content, key_line)); !written)
    return std::unexpected(written.error());
  (void)call(sftp, kSetstat, path_args(file) + mode_attrs(0600));
  return true;
}

SshResult<bool> authorized_key_present(SftpSession& sftp, std::string_view key_line) {
  auto home = sftp_home(sftp);
  if (!home) return std::unexpected(home.error());
  std::string file = join(join(*home, ".ssh"), "authorized_keys");
  auto there = exists(sftp, file);
  if (!there) return std::unexpected(there.error());
  if (!*there) return false;
  auto content = read_whole(sftp, file);
  if (!content) return std::unexpected(content.error());
  return holds_key(*content, key_line);
}

}  // namespace uvo
