#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "core/transfer/copy_run.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool pread_exact(int fd, char* buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Whether the partial file's last bytes are the local file's bytes at the same place.
bool remote_partial_matches(sftp::Sftp& s, int fd, const std::string& path, uint64_t size) {
  size_t w = size_t(std::min<uint64_t>(size, kResumeWindow));
  std::string mine(w, '\0'), theirs(w, '\0');
  if (!pread_exact(fd, mine.data(), w, size - w)) return false;
  auto file = RemoteFile::open(s, path, sftp::kOpenRead);
  if (!file) return false;
  (*file)->seek(size - w);
  bool read = (*file)->read_exact(theirs.data(), w);
  (void)(*file)->close();
  return read && mine == theirs;
}

// Whole Unix seconds of a time on or after 1970 and below 2^32 seconds.
std::optional<uint32_t> unix_seconds(const timespec& t) {
  if (t.tv_sec < 0 || uint64_t(t.tv_sec) >= (1ULL << 32)) return std::nullopt;
  return uint32_t(t.tv_sec);
}

SshResult<void> copy_one(sftp::Sftp& s, const LocalFileJob& f, CopyRun& run) {
  const std::string local = f.local.string();
  uint64_t base = run.progress.bytes_done;
  Fd in;
  // Non-blocking, so a FIFO put in the file's place since planning cannot hang the open.
  in.fd = ::open(f.local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SshError::sftp(local + ": not a regular file"));
  uint64_t size = uint64_t(st.st_size);
  auto old = remote_stat(s, f.remote);
  std::string temporary = sftp::temporary_path(f.remote);
  uint64_t offset = 0;
  if (run.options().resume) {
    if (auto partial = remote_stat(s, temporary); partial && partial->size && *partial->size >= 1 &&
                                                   *partial->size <= size &&
                                                   remote_partial_matches(s, in.fd, temporary, *partial->size))
      offset = *partial->size;
  }
  bool direct = false;
  auto opened = RemoteFile::open(s, temporary, offset ? sftp::kOpenWrite
                                                      : sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!opened) {
    // A folder that takes no new files may still let the file itself be written.
    direct = true;
    offset = 0;
    opened = RemoteFile::open(s, f.remote, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!opened) return std::unexpected(opened.error());
  }
  std::unique_ptr<RemoteFile> out = std::move(*opened);
  auto copied = [&]() -> SshResult<void> {
    if (offset) {
      out->seek(offset);
      if (::lseek(in.fd, off_t(offset), SEEK_SET) < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
    }
    std::unique_ptr<char[]> buffer(new char[kPiece]());
    run.progress.bytes_done = base + offset;
    run.offer();
    uint64_t position = offset;
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      ssize_t n = ::read(in.fd, buffer.get(), kPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
      if (n == 0) return out->close();
      if (auto w = out->write_all(std::string_view(buffer.get(), size_t(n))); !w) return w;
      position += uint64_t(n);
      run.progress.bytes_done = base + position;
      run.offer();
      run.after_piece(uint64_t(n));
    }
  }();
  out.reset();
  if (!copied) {
    bool cancelled = copied.error().kind == SshError::Kind::Cancelled;
    if (!direct && (!run.options().resume || cancelled)) remote_remove(s, temporary);
    return copied;
  }
  std::optional<uint32_t> permissions;
  if (!direct && old && old->permissions) permissions = *old->permissions & 07777;
  std::optional<std::pair<uint32_t, uint32_t>> times;
  if (run.options().keep_dates)
    if (auto m = unix_seconds(st.st_mtim)) times = std::pair{unix_seconds(st.st_atim).value_or(*m), *m};
  if (permissions || times) remote_setstat(s, direct ? f.remote : temporary, permissions, times);
  if (!direct) {
    if (auto renamed = sftp::sftp_rename(s, temporary, f.remote); !renamed) {
      remote_remove(s, temporary);
      return renamed;
    }
  }
  ++run.summary.files;
  run.summary.bytes += size;
  ++run.progress.files_done;
  run.progress.bytes_done = base + size;
  run.offer();
  return {};
}

}  // namespace

SshResult<TransferSummary> upload_files(sftp::Sftp& s, const std::vector<std::string>& sources,
                                        const std::string& target, const CopyJob& job) {
  UploadPlan plan;
  TransferSummary summary;
  std::set<std::string> claimed;
  auto join = [&](const std::string& name) { return sftp::remote_join(target, name); };
  auto exists = [&](const std::string& path) { return sftp::sftp_exists(s, path); };
  for (const auto& given : sources) {
    auto source = normalise_upload_source(given);
    if (!source) return std::unexpected(source.error());
    struct stat st{};
    if (::stat(source->c_str(), &st) != 0) return std::unexpected(SshError::sftp(os_failure(given, errno)));
    bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) {
      // A FIFO, socket or device has no end to copy.
      ++summary.skipped;
      continue;
    }
    std::string name = local_source_name(*source);
    std::string chosen = join(name);
    if (claimed.count(chosen)) {
      // An earlier source of this job goes there: this one may not replace it.
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      chosen = first_free(name, claimed, exists, join);
    } else if (auto existing = sftp::sftp_stat_entry(s, chosen)) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      if (job.policy == ConflictPolicy::Rename) chosen = first_free(name, claimed, exists, join);
      else if (existing->is_dir != folder)
        return std::unexpected(
            SshError::sftp(chosen + ": " + (existing->is_dir ? "is a folder on the server" : "is a file on the server")));
    }
    claimed.insert(chosen);
    summary.targets.push_back(chosen);
    if (folder) {
      plan.folders.push_back(chosen);
      if (auto walked = walk_local_tree(*source, chosen, plan); !walked) return std::unexpected(walked.error());
    } else {
      plan.files.push_back({*source, chosen, uint64_t(st.st_size)});
    }
  }
  uint64_t total = 0;
  for (const auto& f : plan.files) total += f.size;
  CopyRun run(job, plan.files.size(), total);
  run.summary = std::move(summary);
  for (const auto& folder : plan.folders) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    auto there = sftp::sftp_stat_entry(s, folder);
    if (!there) {
      if (auto made = sftp::sftp_mkdir(s, folder); !made) return std::unexpected(made.error());
    } else if (!there->is_dir) {
      return std::unexpected(SshError::sftp(folder + ": is a file on the server"));
    }
    ++run.summary.folders;
  }
  for (const auto& f : plan.files) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    run.progress.current = f.remote;
    if (auto done = copy_one(s, f, run); !done) return std::unexpected(done.error());
  }
  return std::move(run.summary);
}

}  // namespace uvo::transfer
