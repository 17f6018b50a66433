#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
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

// "0 B", "700 KiB", "12.5 MiB": a size for a message.
std::string size_text(uint64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double n = double(bytes);
  size_t unit = 0;
  while (n >= 1024 && unit + 1 < std::size(units)) n /= 1024, ++unit;
  char out[32];
  std::snprintf(out, sizeof out, unit == 0 || n >= 100 ? "%.0f %s" : "%.1f %s", n, units[unit]);
  return out;
}

// After a failed copy: the message when the server's disk has no room left for what the file
// still needed (sftp-server answers a full disk with a bare "Failure"). Nothing when the server
// cannot tell its room or has enough of it: then the failure was something else.
std::optional<std::string> full_disk_text(sftp::Sftp& s, const std::string& remote, uint64_t still_needed,
                                          const std::optional<sftp::DiskSpace>& before) {
  const std::string folder = sftp::remote_parent_and_name(remote).first;
  auto now = sftp::sftp_disk_space(s, folder);
  if (!now || (now->free > 0 && now->free >= still_needed)) return std::nullopt;
  std::string text = "the server's disk is full: " + size_text(now->free) + " free of " + size_text(now->total) +
                     " in " + folder;
  if (before && before->free > now->free) text += " (" + size_text(before->free) + " before the upload)";
  return text;
}

// The file's copy; the rename of the file before it (`renaming`) is settled once this file's
// first requests are on their way, and this file's own rename is left in `renaming`.
SshResult<void> copy_one(sftp::Sftp& s, const LocalFileJob& f, CopyRun& run, std::unique_ptr<Renaming>& renaming,
                         const std::optional<sftp::DiskSpace>& before) {
  const std::string local = f.local.string();
  Fd in;
  // Non-blocking, so a FIFO put in the file's place since planning cannot hang the open.
  in.fd = ::open(f.local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SshError::sftp(local + ": not a regular file"));
  uint64_t size = uint64_t(st.st_size);
  std::string temporary = sftp::temporary_path(f.remote);
  // The target's STAT, the partial file's and the OPEN of the temporary file go out together:
  // one round trip for the three. The OPEN truncates only when there is nothing to resume; a
  // partial file that turns out not to match is truncated by a second OPEN.
  StatAsked old_asked = remote_stat_sent(s, f.remote);
  std::unique_ptr<StatAsked> partial_asked;
  if (run.options().resume) partial_asked.reset(new StatAsked(remote_stat_sent(s, temporary)));
  uint32_t fresh = sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate;
  OpenAsked open_asked =
      remote_open_sent(s, temporary, run.options().resume ? sftp::kOpenWrite | sftp::kOpenCreate : fresh);
  auto old = old_asked.get();
  std::optional<SshResult<std::optional<RemoteAttrs>>> partial;
  if (partial_asked) partial = partial_asked->find();
  if (auto previous = finish_rename(s, renaming, run); !previous) {
    // The job ends with the earlier file: a temporary file this one's OPEN made goes too.
    bool made = open_asked.get() && (!partial || (*partial && !**partial));
    if (made) remote_remove(s, temporary);
    return previous;
  }
  // A partial file that could not be looked at is neither continued nor started over: either
  // would write over what may be there. Its OPEN cut nothing; a file it may have made stays, as
  // it cannot be told from a partial one.
  if (partial && !*partial)
    return std::unexpected(SshError::sftp(f.remote + ": cannot resume, as its partial copy " + temporary +
                                          " cannot be looked at (" + partial->error().text + ")"));
  uint64_t base = run.progress.bytes_done;
  run.progress.current = f.remote;
  uint64_t offset = 0;
  // A partial file that is there but not continued is cut back to nothing.
  const std::optional<RemoteAttrs> there = partial ? **partial : std::nullopt;
  bool stale = there.has_value();
  if (stale) {
    const RemoteAttrs& found = *there;
    if (found.size && *found.size >= 1 && *found.size <= size &&
        remote_partial_matches(s, in.fd, temporary, *found.size)) {
      offset = *found.size;
      stale = false;
    }
  }
  bool direct = false;
  auto opened = open_asked.get();
  bool refused = open_asked.refused();
  if (opened && stale) {
    opened->reset();
    OpenAsked again = remote_open_sent(s, temporary, fresh);
    opened = again.get();
    refused = again.refused();
  }
  if (!opened) {
    // Only a folder that refuses new files may still let the file itself be written; after any
    // other failure (a full disk, a quota, a lost answer) writing in place would cut the target short.
    if (!refused) {
      if (auto full = full_disk_text(s, f.remote, size, before)) return std::unexpected(SshError::sftp(f.remote + ": " + *full));
      return std::unexpected(SshError::sftp(f.remote + ": " + opened.error().text));
    }
    direct = true;
    offset = 0;
    opened = RemoteFile::open(s, f.remote, fresh);
    if (!opened) return std::unexpected(opened.error());
  }
  std::optional<uint32_t> permissions;
  if (!direct && old && old->permissions) permissions = *old->permissions & 07777;
  std::optional<std::pair<uint32_t, uint32_t>> times;
  if (run.options().keep_dates)
    if (auto m = unix_seconds(st.st_mtim)) times = std::pair{unix_seconds(st.st_atim).value_or(*m), *m};
  std::unique_ptr<RemoteFile> out = std::move(*opened);
  uint64_t position = offset;
  auto copied = [&]() -> SshResult<void> {
    if (offset) {
      out->seek(offset);
      if (::lseek(in.fd, off_t(offset), SEEK_SET) < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
    }
    std::unique_ptr<char[]> buffer(new char[kPiece]());
    run.progress.bytes_done = base + offset;
    run.offer();
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      ssize_t n = ::read(in.fd, buffer.get(), kPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SshError::sftp(os_failure(local, errno)));
      // The kept attributes go with the CLOSE, in its round trip.
      if (n == 0) return out->close_setting(permissions, times);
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
    std::optional<std::string> full;
    // A server that stopped answering, or a channel that ended, would only make these wait for
    // their own time-outs.
    const bool answering = !s.main->broken() && copied.error().text.find("Timeout") == std::string::npos;
    if (!cancelled && answering) {
      // What the server really holds of the file, not what was sent: the writes still on
      // their way when one failed did not all land.
      if (auto written = remote_stat(s, direct ? f.remote : temporary); written && written->size) {
        run.progress.bytes_done = base + std::min(*written->size, size);
        run.offer();
      }
      full = full_disk_text(s, f.remote, size - std::min(position, size), before);
    }
    // A partial copy on a full disk is removed even when it would be resumed: it keeps the disk
    // full, and a resume onto a full disk cannot succeed.
    if (!direct && (!run.options().resume || cancelled || full)) remote_remove(s, temporary);
    if (full) return std::unexpected(SshError::sftp(f.remote + ": " + *full));
    return copied;
  }
  if (!direct) {
    renaming.reset(new Renaming{RenameAsked(s, temporary, f.remote), base, size});
    return {};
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
  auto exists = [&](const std::string& path) { return remote_taken(s, path); };
  for (const auto& given : sources) {
    auto source = normalise_upload_source(given);
    if (!source) return std::unexpected(source.error());
    struct stat st{};
    if (::stat(source->c_str(), &st) != 0) return std::unexpected(SshError::sftp(os_failure(given, errno)));
    bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) {
      // A FIFO, socket or device has no end to copy.
      summary.left_out.push_back(lossy_utf8(given));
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
      auto free = first_free(name, claimed, exists, join);
      if (!free) return std::unexpected(free.error());
      chosen = std::move(*free);
    } else if (auto looked = remote_destination(s, chosen); !looked) {
      return std::unexpected(looked.error());
    } else if (const auto& existing = *looked) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      if (job.policy == ConflictPolicy::Rename) {
        auto free = first_free(name, claimed, exists, join);
        if (!free) return std::unexpected(free.error());
        chosen = std::move(*free);
      } else if (existing->is_dir != folder)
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
  // What stands at the planned folders, asked a window at a time before anything is made.
  auto found = remote_stat_all(s, plan.folders);
  std::set<std::string> there;
  for (size_t i = 0; i < plan.folders.size(); ++i)
    if (found[i] && found[i]->is_dir()) there.insert(plan.folders[i]);
  std::vector<std::string> file_targets;
  for (const auto& f : plan.files) file_targets.push_back(f.remote);
  if (auto kinds = refuse_files_on_folders(s, there, file_targets, "is a folder on the server"); !kinds)
    return std::unexpected(kinds.error());
  summary.left_out.insert(summary.left_out.end(), plan.left_out.begin(), plan.left_out.end());
  uint64_t total = 0;
  for (const auto& f : plan.files) total += f.size;
  CopyRun run(job, plan.files.size(), total);
  run.summary = std::move(summary);
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    const std::string& folder = plan.folders[i];
    if (!found[i]) {
      if (auto made = sftp::sftp_mkdir(s, folder); !made) return std::unexpected(made.error());
    } else if (!found[i]->is_dir()) {
      return std::unexpected(SshError::sftp(folder + ": is a file on the server"));
    }
    ++run.summary.folders;
  }
  // The room before anything is written, for the message of a disk that fills up meanwhile.
  std::optional<sftp::DiskSpace> before;
  if (!plan.files.empty()) before = sftp::sftp_disk_space(s, target);
  std::unique_ptr<Renaming> renaming;
  for (const auto& f : plan.files) {
    if (run.cancelled()) {
      (void)finish_rename(s, renaming, run);
      return std::unexpected(SshError::cancelled());
    }
    if (auto done = copy_one(s, f, run, renaming, before); !done) {
      // A failure before this file's first requests leaves the earlier rename to be settled
      // here; its error, the earlier one, stands.
      if (auto previous = finish_rename(s, renaming, run); !previous) return std::unexpected(previous.error());
      return std::unexpected(done.error());
    }
  }
  if (auto last = finish_rename(s, renaming, run); !last) return std::unexpected(last.error());
  return std::move(run.summary);
}

}  // namespace uvo::transfer
