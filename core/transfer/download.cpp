#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>

#include "core/transfer/copy_run.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {
namespace fs = std::filesystem;
namespace {

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool write_exact(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Bytes written to a temporary file before their write-back to the disk is started: the flush
// at the end of the file then waits for little more than the last of them, instead of the disk
// taking the whole file only after its last byte came in.
constexpr uint64_t kWriteBackRun = 8ull << 20;

// Starts the disk's write of the range without waiting for it; a failure here changes nothing,
// as the flush that makes the file lasting comes later and reports its own.
void start_write_back(int fd, uint64_t from, uint64_t to) {
  if (to > from) (void)::sync_file_range(fd, off_t(from), off_t(to - from), SYNC_FILE_RANGE_WRITE);
}

std::string temporary_beside(const std::string& local) {
  fs::path p(local);
  return (p.parent_path() / sftp::temporary_name(p.filename().string())).string();
}

// Whether the partial file's last bytes are the server file's bytes at the same place; the
// server file is back at 0 afterwards.
bool local_partial_matches(RemoteFile& file, const std::string& path, uint64_t size) {
  size_t w = size_t(std::min<uint64_t>(size, kResumeWindow));
  std::string mine(w, '\0'), theirs(w, '\0');
  OwnedFd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return false;
  for (size_t got = 0; got < w;) {
    ssize_t r = ::pread(in.fd, mine.data() + got, w - got, off_t(size - w + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  file.seek(size - w);
  bool read = file.read_exact(theirs.data(), w);
  file.seek(0);
  return read && mine == theirs;
}

// The temporary file, opened without following a link and without waiting on a FIFO that
// stands at its name; anything but a regular file there is refused, never written through.
// Failures name the target: the temporary file is the copier's own, unknown to the user.
SshResult<int> open_temporary(const std::string& temporary, const std::string& target, bool resuming) {
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (resuming ? 0 : O_CREAT | O_TRUNC);
  int fd = ::open(temporary.c_str(), flags, 0666);
  if (fd < 0) {
    int err = errno;
    struct stat st{};
    if (::lstat(temporary.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(SshError::sftp(lossy_utf8(target) + ": cannot be written, as " + lossy_utf8(temporary) + " is not a regular file"));
    return std::unexpected(SshError::sftp(os_failure(target, err)));
  }
  OwnedFd owned;
  owned.fd = fd;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(SshError::sftp(os_failure(target, errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SshError::sftp(lossy_utf8(target) + ": cannot be written, as " + lossy_utf8(temporary) + " is not a regular file"));
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    return std::unexpected(SshError::sftp(os_failure(target, errno)));
  owned.fd = -1;
  return fd;
}

// The renames into a folder made lasting: its entries are on the disk too.
SshResult<void> sync_folder(const std::string& folder) {
  OwnedFd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return std::unexpected(SshError::sftp(os_failure(folder, errno)));
  return {};
}

// A copied file, still open, waiting for its batch's flush; it is renamed onto its target and
// counted only once its bytes are on the disk, so a crash never leaves an empty or cut-short
// file where the old one stood.
struct Copied {
  int fd = -1;
  std::string temporary, target, folder;
  uint64_t size = 0;
  std::optional<std::pair<time_t, time_t>> times;
};

// What a batch's flush and renames came to: the files now in place, and the first error.
struct Flushed {
  std::vector<Copied> renamed;
  std::optional<SshError> error;
};

// Bounds of a batch: a flush never waits long for its batch to fill, a failure or cancel never
// has much unflushed work to drop, and two batches hold few descriptors.
constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 64ull << 20;
constexpr auto kBatchAge = std::chrono::milliseconds(500);

// The bytes of every file of the batch made lasting, from a few threads at once: the file
// system joins their flushes into few commits, and only these files' pages are written (a
// syncfs would write every other dirty page of the disk too, and was slower).
bool flush_all(std::vector<Copied>& batch, int& err) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    for (size_t i; (i = next++) < batch.size();)
      if (::fdatasync(batch[i].fd) != 0) failed = errno;
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < std::min<size_t>(4, batch.size()); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  err = failed;
  return failed == 0;
}

Flushed flush_and_rename(std::vector<Copied> batch, const std::function<void(const std::string&)>& steps) {
  Flushed out;
  // Dates before the rename: the target never shows with the copy's own date.
  for (const auto& c : batch)
    if (c.times) {
      timespec t[2] = {{c.times->first, 0}, {c.times->second, 0}};
      (void)::utimensat(AT_FDCWD, c.temporary.c_str(), t, 0);
    }
  int err = 0;
  bool written = flush_all(batch, err);
  for (auto& c : batch) {
    if (::close(c.fd) != 0 && written) written = false, err = errno;
    c.fd = -1;
    if (steps && written) steps("flushed " + c.temporary);
  }
  if (!written) {
    for (const auto& c : batch) ::unlink(c.temporary.c_str());
    out.error = SshError::sftp(os_failure(batch.front().target, err));
    return out;
  }
  for (auto& c : batch) {
    if (::rename(c.temporary.c_str(), c.target.c_str()) != 0) {
      int e = errno;
      ::unlink(c.temporary.c_str());
      if (!out.error) out.error = SshError::sftp(os_failure(c.target, e));
      continue;
    }
    if (steps) steps("renamed " + c.target);
    out.renamed.push_back(std::move(c));
  }
  return out;
}

// Copied files gathered into batches; one batch is flushed and renamed on a background task
// while the next fills. A file counts when its batch is settled.
class Batches {
 public:
  explicit Batches(CopyRun& run) : run_(run) {}
  ~Batches() {
    (void)settle();
    drop_pending();
  }

  SshResult<void> add(Copied c) {
    if (pending_.empty()) first_at_ = run_.options().time().now();
    pending_bytes_ += c.size;
    pending_.push_back(std::move(c));
    size_t files = run_.options().batch_files ? run_.options().batch_files : kBatchFiles;
    if (pending_.size() >= files || pending_bytes_ >= kBatchBytes) return launch();
    return tick();
  }
  // A batch that has waited long enough goes, so that progress keeps moving.
  SshResult<void> tick() {
    if (pending_.empty() || run_.options().time().now() - first_at_ < kBatchAge) return {};
    return launch();
  }
  // Every copied file flushed, renamed and counted; the earlier error stands.
  SshResult<void> finish() {
    auto launched = launch();
    auto last = settle();
    return launched ? last : launched;
  }
  // A cancel: what is being flushed is settled, what is not yet flushed goes.
  void abandon() {
    (void)settle();
    drop_pending();
  }
  // Each folder that took a file synced once: its new entries are lasting too.
  SshResult<void> sync_folders() {
    for (const auto& folder : renamed_into_)
      if (auto synced = sync_folder(folder); !synced) return synced;
    return {};
  }

 private:
  SshResult<void> launch() {
    auto previous = settle();
    if (!previous) return previous;
    if (pending_.empty()) return {};
    flushing_ = std::async(std::launch::async, flush_and_rename, std::move(pending_), run_.options().disk_steps);
    pending_.clear();
    pending_bytes_ = 0;
    return {};
  }
  SshResult<void> settle() {
    if (!flushing_.valid()) return {};
    Flushed f = flushing_.get();
    for (const auto& c : f.renamed) {
      renamed_into_.insert(c.folder);
      ++run_.summary.files;
      run_.summary.bytes += c.size;
      ++run_.progress.files_done;
    }
    if (!f.renamed.empty()) run_.offer();
    if (f.error) return std::unexpected(*f.error);
    return {};
  }
  void drop_pending() {
    for (auto& c : pending_) {
      ::close(c.fd);
      ::unlink(c.temporary.c_str());
    }
    pending_.clear();
    pending_bytes_ = 0;
  }

  CopyRun& run_;
  std::vector<Copied> pending_;
  uint64_t pending_bytes_ = 0;
  Clock::time_point first_at_;
  std::future<Flushed> flushing_;
  std::set<std::string> renamed_into_;
};

// A file's STAT and OPEN, sent together ahead of its turn: the next file's go out while this
// one's bytes come in, so its first round trip is paid by the time it starts.
struct Asked {
  StatAsked stat;
  OpenAsked open;
};

std::unique_ptr<Asked> ask_for(sftp::Sftp& s, const std::string& source) {
  return std::unique_ptr<Asked>(new Asked{remote_stat_sent(s, source), remote_open_sent(s, source, sftp::kOpenRead)});
}

// `next`, when given, is the file after this one: its requests are sent into `next_asked` once
// this file is open.
SshResult<void> copy_one(sftp::Sftp& s, const RemoteFileJob& f, CopyRun& run, Batches& batches,
                         std::unique_ptr<Asked> asked, const RemoteFileJob* next, std::unique_ptr<Asked>& next_asked) {
  uint64_t base = run.progress.bytes_done;
  auto opened = asked->open.get();
  // An OPEN sent ahead may meet the server's handle limit while the file before still held its
  // handle: asked again now, and a failure of that one is the file's.
  if (!opened) opened = RemoteFile::open(s, f.source, sftp::kOpenRead);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<RemoteFile> in = std::move(*opened);
  auto attrs = asked->stat.get();
  asked.reset();
  if (next) next_asked = ask_for(s, next->source);
  uint64_t remote_size = attrs && attrs->size ? *attrs->size : 0;
  if (attrs && attrs->size) in->expect_size(*attrs->size);
  std::string temporary = temporary_beside(f.target);
  uint64_t offset = 0;
  if (run.options().resume) {
    struct stat st{};
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && uint64_t(st.st_size) <= remote_size &&
        local_partial_matches(*in, temporary, uint64_t(st.st_size)))
      offset = uint64_t(st.st_size);
  }
  OwnedFd out;
  auto made = open_temporary(temporary, f.target, offset != 0);
  if (!made) return std::unexpected(made.error());
  out.fd = *made;
  if (offset) {
    if (::lseek(out.fd, off_t(offset), SEEK_SET) < 0) return std::unexpected(SshError::sftp(os_failure(f.target, errno)));
    in->seek(offset);
  }
  uint64_t position = offset;
  uint64_t written_back = offset;
  auto copied = [&]() -> SshResult<void> {
    run.progress.bytes_done = base + offset;
    run.offer();
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      // Written from the answer itself: a piece is not copied on its way to the disk.
      auto piece = in->read_view(kPiece);
      if (!piece) return std::unexpected(piece.error());
      if (piece->empty()) {
        start_write_back(out.fd, written_back, position);
        return {};
      }
      const size_t got = piece->size();
      if (!write_exact(out.fd, piece->data(), got)) return std::unexpected(SshError::sftp(os_failure(f.target, errno)));
      position += got;
      if (position - written_back >= kWriteBackRun) {
        start_write_back(out.fd, written_back, position);
        written_back = position;
      }
      run.progress.bytes_done = base + position;
      run.offer();
      run.after_piece(got);
    }
  }();
  // The CLOSE of a file only read is not waited for: its answer changes nothing here.
  in.reset();
  if (!copied) {
    ::close(out.fd);
    out.fd = -1;
    if (!run.options().resume || copied.error().kind == SshError::Kind::Cancelled) ::unlink(temporary.c_str());
    return copied;
  }
  Copied c;
  if (run.options().keep_dates && attrs && attrs->mtime) c.times = {time_t(attrs->atime.value_or(*attrs->mtime)), time_t(*attrs->mtime)};
  c.fd = out.fd;
  out.fd = -1;
  c.temporary = temporary;
  c.target = f.target;
  std::string folder = fs::path(f.target).parent_path().string();
  c.folder = folder.empty() ? "." : folder;
  c.size = position;
  return batches.add(std::move(c));
}

}  // namespace

SshResult<bool> remote_taken(sftp::Sftp& session, const std::string& path) {
  // A link stands there too, dangling or not, as local_taken has it.
  auto found = sftp::sftp_find_own_entry(session, path);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

SshResult<std::optional<sftp::RemoteEntry>> remote_destination(sftp::Sftp& session, const std::string& path) {
  auto found = sftp::sftp_find_entry(session, path);
  if (!found || *found) return found;
  return sftp::sftp_find_own_entry(session, path);
}

SshResult<bool> local_taken(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(SshError::sftp(os_failure(path, errno)));
}

SshResult<void> walk_remote_tree(sftp::Sftp& s, const std::string& folder, const std::string& target, RemotePlan& plan,
                                 const std::function<std::string(const std::string&, const std::string&)>& child) {
  struct Frame {
    std::string target;
    std::vector<sftp::RemoteEntry> entries;
    size_t next = 0;
  };
  auto list = [&](const std::string& path) -> SshResult<std::vector<sftp::RemoteEntry>> {
    auto listing = sftp::sftp_read_dir(s, path);
    if (!listing) return std::unexpected(listing.error());
    std::stable_sort(listing->begin(), listing->end(),
                     [](const sftp::RemoteEntry& a, const sftp::RemoteEntry& b) { return a.name < b.name; });
    return listing;
  };
  auto top = list(folder);
  if (!top) return std::unexpected(top.error());
  std::vector<Frame> stack;
  stack.push_back({target, std::move(*top)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    sftp::RemoteEntry e = std::move(f.entries[f.next++]);
    std::string to = child(f.target, e.name);
    if (!e.is_dir) {
      // A FIFO, socket or device has nothing to copy, and opening a FIFO never answers.
      if (e.is_file) plan.files.push_back({e.path, std::move(to), e.size});
      continue;
    }
    if (e.is_link) continue;
    plan.folders.push_back(to);
    auto inner = list(e.path);
    if (!inner) return std::unexpected(inner.error());
    stack.push_back({std::move(to), std::move(*inner)});
  }
  return {};
}

SshResult<TransferSummary> download_files(sftp::Sftp& s, const std::vector<std::string>& sources,
                                          const std::string& target, const CopyJob& job) {
  RemotePlan plan;
  TransferSummary summary;
  std::set<std::string> claimed;
  auto join = [&](const std::string& name) { return (fs::path(target) / name).string(); };
  auto exists = [](const std::string& path) { return local_taken(path); };
  // Two server names that become one name here (a:b and a_b) each keep a file of their own.
  std::set<std::string> planned;
  auto child = [&](const std::string& folder, const std::string& name) {
    std::string safe = local_safe_name(name);
    std::string path = (fs::path(folder) / safe).string();
    for (uint64_t n = 2; planned.count(path); ++n) path = (fs::path(folder) / conflict_free_name(safe, n)).string();
    planned.insert(path);
    return path;
  };
  for (const auto& given : sources) {
    auto plain = normalise_remote_source(given);
    if (!plain) return std::unexpected(plain.error());
    const std::string& source = *plain;
    auto entry = sftp::sftp_stat_entry(s, source);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->is_dir && !entry->is_file) return std::unexpected(SshError::sftp(source + ": not a regular file"));
    std::string name = local_safe_name(remote_source_name(source));
    std::string chosen = join(name);
    struct stat st{};
    if (claimed.count(chosen)) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      auto free = first_free(name, claimed, exists, join);
      if (!free) return std::unexpected(free.error());
      chosen = std::move(*free);
    } else if (auto taken = local_taken(chosen); !taken) {
      return std::unexpected(taken.error());
    } else if (*taken) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      // A link that points to nothing stands there as a file.
      bool here_dir = ::stat(chosen.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (job.policy == ConflictPolicy::Rename) {
        auto free = first_free(name, claimed, exists, join);
        if (!free) return std::unexpected(free.error());
        chosen = std::move(*free);
      } else if (here_dir != entry->is_dir)
        return std::unexpected(SshError::sftp(chosen + ": " + (here_dir ? "is a folder here" : "is a file here")));
    }
    claimed.insert(chosen);
    planned.insert(chosen);
    summary.targets.push_back(chosen);
    if (entry->is_dir) {
      plan.folders.push_back(chosen);
      if (auto walked = walk_remote_tree(s, source, chosen, plan, child); !walked)
        return std::unexpected(walked.error());
    } else {
      plan.files.push_back({source, chosen, entry->size});
    }
  }
  // A file inside a merged folder never goes where a folder stands.
  for (const auto& f : plan.files) {
    struct stat st{};
    if (::stat(f.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::unexpected(SshError::sftp(lossy_utf8(f.target) + ": is a folder here"));
  }
  uint64_t total = 0;
  for (const auto& f : plan.files) total += f.size;
  CopyRun run(job, plan.files.size(), total);
  run.summary = std::move(summary);
  for (const auto& folder : plan.folders) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(SshError::sftp(os_failure(folder, ec.value())));
    ++run.summary.folders;
  }
  // The files renamed into place are lasting before the job answers, whatever its outcome; a
  // folder is synced once for all the files it took.
  Batches batches(run);
  std::unique_ptr<Asked> asked;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const RemoteFileJob& f = plan.files[i];
    if (run.cancelled()) {
      batches.abandon();
      (void)batches.sync_folders();
      return std::unexpected(SshError::cancelled());
    }
    if (auto ticked = batches.tick(); !ticked) {
      (void)batches.finish();
      (void)batches.sync_folders();
      return std::unexpected(ticked.error());
    }
    run.progress.current = f.target;
    if (!asked) asked = ask_for(s, f.source);
    const RemoteFileJob* next = i + 1 < plan.files.size() ? &plan.files[i + 1] : nullptr;
    std::unique_ptr<Asked> next_asked;
    auto done = copy_one(s, f, run, batches, std::move(asked), next, next_asked);
    asked = std::move(next_asked);
    if (!done) {
      // A cancel drops what is not yet flushed; a failure keeps every whole file copied.
      if (done.error().kind == SshError::Kind::Cancelled) {
        batches.abandon();
      } else if (auto rest = batches.finish(); !rest) {
        (void)batches.sync_folders();
        return std::unexpected(rest.error());
      }
      (void)batches.sync_folders();
      return std::unexpected(done.error());
    }
  }
  if (auto last = batches.finish(); !last) {
    (void)batches.sync_folders();
    return std::unexpected(last.error());
  }
  if (auto synced = batches.sync_folders(); !synced) return std::unexpected(synced.error());
  return std::move(run.summary);
}

}  // namespace uvo::transfer
