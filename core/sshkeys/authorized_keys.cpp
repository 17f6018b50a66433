#include "core/sshkeys/authorized_keys.hpp"

#include "core/analysis/engine.hpp"
#include "core/sshkeys/key.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// authorized_keys files are small; a larger one is refused rather than read into memory.
constexpr uint64_t kMaxFileBytes = 16u << 20;

// The file's bytes; a file larger than the cap, or one that reads shorter than the size its stat
// gave, stops the work, since what is written back must hold every line that was there.
SshResult<std::string> read_keys_file(sftp::Sftp& sftp, const std::string& path) {
  auto read = sftp::sftp_read_capped(sftp, path, kMaxFileBytes);
  if (!read) return std::unexpected(read.error());
  if (read->large) return std::unexpected(SshError::sftp(path + " is too large"));
  if (read->bytes.size() < read->entry.size)
    return std::unexpected(SshError::sftp("cannot read " + path + ": it was read short"));
  return std::move(read->bytes);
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

SshResult<bool> install_authorized_key(sftp::Sftp& sftp, std::string_view key_line) {
  auto home = sftp::sftp_home(sftp);
  if (!home) return std::unexpected(home.error());
  std::string folder = sftp::remote_join(*home, ".ssh");
  auto folder_there = sftp::sftp_find_entry(sftp, folder);
  if (!folder_there) return std::unexpected(folder_there.error());
  if (!*folder_there)
    if (auto made = sftp::sftp_mkdir(sftp, folder); !made) return std::unexpected(made.error());
  (void)sftp::sftp_chmod(sftp, folder, 0700);
  std::string file = sftp::remote_join(folder, "authorized_keys");
  auto file_there = sftp::sftp_find_entry(sftp, file);
  if (!file_there) return std::unexpected(file_there.error());
  std::string content;
  if (*file_there) {
    auto read = read_keys_file(sftp, file);
    if (!read) return std::unexpected(read.error());
    content = std::move(*read);
  }
  if (holds_key(content, key_line)) return false;
  // Through a temporary file and a replacing rename that moves the old file aside and back on
  // failure: the keys already there are never left nowhere.
  if (auto written = sftp::sftp_write_file(sftp, file, with_key_appended(content, key_line)); !written)
    return std::unexpected(written.error());
  (void)sftp::sftp_chmod(sftp, file, 0600);
  return true;
}

SshResult<bool> authorized_key_present(sftp::Sftp& sftp, std::string_view key_line) {
  auto home = sftp::sftp_home(sftp);
  if (!home) return std::unexpected(home.error());
  std::string file = sftp::remote_join(sftp::remote_join(*home, ".ssh"), "authorized_keys");
  auto there = sftp::sftp_find_entry(sftp, file);
  if (!there) return std::unexpected(there.error());
  if (!*there) return false;
  auto content = read_keys_file(sftp, file);
  if (!content) return std::unexpected(content.error());
  return holds_key(*content, key_line);
}

}  // namespace uvo
