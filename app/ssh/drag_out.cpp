#include "app/ssh/drag_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "app/ssh/connect.hpp"
#include "core/sftp/sftp.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kDragLimit = 200ULL * 1024 * 1024;
constexpr auto kMaxAge = std::chrono::seconds(3600);

CommandError io_failure(const std::string& what, int err) {
  return command_error("io", what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

struct PlannedFile {
  std::string remote;
  fs::path local;
  uint64_t size;
  std::optional<uint64_t> modified;
};

struct Plan {
  std::vector<fs::path> folders;  // made before the files, parents first
  std::vector<PlannedFile> files;
  uint64_t total = 0;
};

// The name a remote item gets here: its last component (listings already left out names that
// are not one component).
std::string local_name(const std::string& remote) {
  std::string trimmed = remote;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = sftp::remote_parent_and_name(trimmed).second;
  if (name.empty() || name == "." || name == "..") name = "root";
  return name;
}

SshResult<void> plan_item(sftp::Sftp& files, const std::string& remote, const fs::path& local, Plan& plan) {
  auto top = sftp::sftp_stat_entry(files, remote);
  if (!top) return std::unexpected(top.error());
  if (!top->is_dir) {
    plan.files.push_back({remote, local, top->size, top->modified});
    plan.total += top->size;
    return {};
  }
  // Folders below links are not entered: a loop of links would never end.
  std::vector<std::pair<std::string, fs::path>> stack{{remote, local}};
  while (!stack.empty()) {
    auto [folder, here] = std::move(stack.back());
    stack.pop_back();
    plan.folders.push_back(here);
    auto listing = sftp::sftp_read_dir(files, folder);
    if (!listing) return std::unexpected(listing.error());
    for (auto& e : *listing) {
      if (e.is_dir) {
        if (!e.is_link) stack.emplace_back(e.path, here / e.name);
        continue;
      }
      plan.files.push_back({e.path, here / e.name, e.size, e.modified});
      plan.total += e.size;
    }
  }
  return {};
}

SshResult<void> download(sftp::Sftp& files, const PlannedFile& f) {
  auto bytes = sftp::sftp_read_file(files, f.remote);
  if (!bytes) return std::unexpected(bytes.error());
  int fd = ::open(f.local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(SshError::sftp(f.local.string() + ": " + std::strerror(errno)));
  size_t at = 0;
  while (at < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(SshError::sftp(f.local.string() + ": " + std::strerror(err)));
    }
    at += size_t(n);
  }
  if (f.modified) {
    timespec times[2] = {{0, UTIME_OMIT}, {time_t(*f.modified), 0}};
    ::futimens(fd, times);
  }
  ::close(fd);
  return {};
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
  auto drop_call = [&] {
    std::error_code ec;
    fs::remove_all(call, ec);
  };
  Plan plan;
  std::vector<std::string> out;
  for (const auto& remote : paths) {
    fs::path local = call / local_name(remote);
    out.push_back(local.string());
    if (auto planned = plan_item(*files, remote, local, plan); !planned) {
      sftp::sftp_close(files);
      drop_call();
      return std::unexpected(ssh_error_key(std::move(planned.error())));
    }
  }
  if (plan.total > kDragLimit) {
    sftp::sftp_close(files);
    drop_call();
    return fail("ssh.dragTooBig", "more than 200 MB");
  }
  for (const auto& f : plan.folders) {
    if (::mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) {
      int err = errno;
      sftp::sftp_close(files);
      drop_call();
      return std::unexpected(io_failure(f.string(), err));
    }
  }
  for (const auto& f : plan.files) {
    if (auto done = download(*files, f); !done) {
      sftp::sftp_close(files);
      drop_call();
      return std::unexpected(ssh_error_key(std::move(done.error())));
    }
  }
  sftp::sftp_close(files);
  return out;
}

}  // namespace uvo
