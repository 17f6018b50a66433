#include "app/ssh/drag_out.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "app/ssh/connect.hpp"
#include "core/sftp/sftp.hpp"
#include "core/transfer/copiers.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kDragLimit = 200ULL * 1024 * 1024;
constexpr auto kMaxAge = std::chrono::seconds(3600);

CommandError io_failure(const std::string& what, int err) {
  return command_error("io", what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

Result<fs::path> drag_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  fs::path folder = tmp / ("uvo-code-drag-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_failure(folder.string(), errno));
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_failure(folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("io", folder.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(io_failure(folder.string(), errno));
  return folder;
}

void clear_old_drag_folders(const fs::path& folder) {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // The link's own time: nothing a link points to is looked at.
    auto when = fs::symlink_status(it->path(), e).type() == fs::file_type::symlink
                    ? fs::file_time_type::min()
                    : fs::last_write_time(it->path(), e);
    if (e) continue;
    if (when < now && now - when > kMaxAge) fs::remove_all(it->path(), e);  // unlinks links, never follows
  }
}

Result<std::vector<std::string>> drag_prepare(Ssh& state, const std::string& id, const std::vector<std::string>& paths) {
  auto folder = drag_folder();
  if (!folder) return std::unexpected(folder.error());
  clear_old_drag_folders(*folder);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Calls within one millisecond each get their own folder.
  fs::path call;
  for (int n = 0;; ++n) {
    call = *folder / (std::to_string(std::max<int64_t>(millis, 0)) + (n ? "-" + std::to_string(n) : ""));
    if (::mkdir(call.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return std::unexpected(io_failure(call.string(), errno));
  }
  auto session = ssh_session(state, id);
  if (!session) return std::unexpected(session.error());
  auto opened = sftp::sftp_open((*session)->client->handle);
  if (!opened) return std::unexpected(ssh_error_key(std::move(opened.error())));
  std::shared_ptr<sftp::Sftp> files = *opened;
  // The transfer engine's download, streamed piece by piece; its first progress offer comes
  // right after the plan, before anything is made here, so a drag that is too big stops there.
  transfer::CancelFlag stop{false};
  bool too_big = false;
  transfer::CopyJob job;
  job.policy = transfer::ConflictPolicy::Overwrite;
  job.options.keep_dates = true;
  job.cancel = &stop;
  job.progress = [&](const transfer::TransferProgress& p) {
    if (p.bytes_total > kDragLimit && !too_big) {
      too_big = true;
      stop = true;
    }
  };
  auto done = transfer::download_files(*files, paths, call.string(), job);
  sftp::sftp_close(files);
  if (!done) {
    // Never half a drag: either every item is there or nothing is.
    std::error_code ec;
    fs::remove_all(call, ec);
    if (too_big) return fail("ssh.dragTooBig", "more than 200 MB");
    return std::unexpected(ssh_error_key(std::move(done.error())));
  }
  return std::move(done->targets);
}

}  // namespace uvo
