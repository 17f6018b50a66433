#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/transfer/copy_run.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {
namespace fs = std::filesystem;
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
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

std::string temporary_beside(const std::string& local) {
  fs::path p(local);
  return (p.parent_path() / ("." + p.filename().string() + ".uvo-code-tmp")).string();
}

// Whether the partial file's last bytes are the server file's bytes at the same place; the
// server file is back at 0 afterwards.
bool local_partial_matches(RemoteFile& file, const std::string& path, uint64_t size) {
  size_t w = size_t(std::min<uint64_t>(size, kResumeWindow));
  std::string mine(w, '\0'), theirs(w, '\0');
  Fd in;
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

bool exists_here(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

SshResult<void> copy_one(sftp::Sftp& s, const RemoteFileJob& f, CopyRun& run) {
  uint64_t base = run.progress.bytes_done;
  auto opened = RemoteFile::open(s, f.source, sftp::kOpenRead);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<RemoteFile> in = std::move(*opened);
  auto attrs = remote_stat(s, f.source);
  uint64_t remote_size = attrs && attrs->size ? *attrs->size : 0;
  if (attrs && attrs->size) in->expect_size(*attrs->size);
  std::string temporary = temporary_beside(f.target);
  uint64_t offset = 0;
  if (run.options().resume) {
    struct stat st{};
    if (::stat(temporary.c_str(), &st) == 0 && st.st_size >= 1 && uint64_t(st.st_size) <= remote_size &&
        local_partial_matches(*in, temporary, uint64_t(st.st_size)))
      offset = uint64_t(st.st_size);
  }
  Fd out;
  if (offset) {
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CLOEXEC);
    if (out.fd < 0 || ::lseek(out.fd, off_t(offset), SEEK_SET) < 0)
      return std::unexpected(SshError::sftp(os_failure(f.target, errno)));
    in->seek(offset);
  } else {
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) return std::unexpected(SshError::sftp(os_failure(f.target, errno)));
  }
  uint64_t position = offset;
  auto copied = [&]() -> SshResult<void> {
    std::unique_ptr<char[]> buffer(new char[kPiece]());
    run.progress.bytes_done = base + offset;
    run.offer();
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      auto n = in->read(buffer.get(), kPiece);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (!write_exact(out.fd, buffer.get(), *n)) return std::unexpected(SshError::sftp(os_failure(f.target, errno)));
      position += *n;
      run.progress.bytes_done = base + position;
      run.offer();
      run.after_piece(*n);
    }
  }();
  (void)in->close();
  in.reset();
  if (copied && ::close(out.fd) != 0) copied = std::unexpected(SshError::sftp(os_failure(f.target, errno)));
  else if (!copied) ::close(out.fd);
  out.fd = -1;
  if (!copied) {
    bool cancelled = copied.error().kind == SshError::Kind::Cancelled;
    if (!run.options().resume || cancelled) ::unlink(temporary.c_str());
    return copied;
  }
  if (run.options().keep_dates && attrs && attrs->mtime) {
    timespec times[2] = {{time_t(attrs->atime.value_or(*attrs->mtime)), 0}, {time_t(*attrs->mtime), 0}};
    (void)::utimensat(AT_FDCWD, temporary.c_str(), times, 0);
  }
  if (::rename(temporary.c_str(), f.target.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(SshError::sftp(os_failure(f.target, err)));
  }
  ++run.summary.files;
  run.summary.bytes += position;
  ++run.progress.files_done;
  run.progress.bytes_done = base + position;
  run.offer();
  return {};
}

}  // namespace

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
      plan.files.push_back({e.path, std::move(to), e.size});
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
  auto exists = [](const std::string& path) { return exists_here(path); };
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
    std::string name = local_safe_name(remote_source_name(source));
    std::string chosen = join(name);
    struct stat st{};
    if (claimed.count(chosen)) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      chosen = first_free(name, claimed, exists, join);
    } else if (::stat(chosen.c_str(), &st) == 0) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      bool here_dir = S_ISDIR(st.st_mode);
      if (job.policy == ConflictPolicy::Rename) chosen = first_free(name, claimed, exists, join);
      else if (here_dir != entry->is_dir)
        return std::unexpected(SshError::sftp(chosen + ": " + (here_dir ? "is a folder here" : "is a file here")));
    }
    claimed.insert(chosen);
    planned.insert(chosen);
    summary.targets.push_back(lossy_utf8(chosen));
    if (entry->is_dir) {
      plan.folders.push_back(chosen);
      if (auto walked = walk_remote_tree(s, source, chosen, plan, child); !walked)
        return std::unexpected(walked.error());
    } else {
      plan.files.push_back({source, chosen, entry->size});
    }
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
  for (const auto& f : plan.files) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    run.progress.current = lossy_utf8(f.target);
    if (auto done = copy_one(s, f, run); !done) return std::unexpected(done.error());
  }
  return std::move(run.summary);
}

}  // namespace uvo::transfer
