#include <memory>

#include "core/transfer/copy_run.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {
namespace {

// Whether the partial file on the target ends with the source's bytes at the same place.
bool partial_matches(sftp::Sftp& to, RemoteFile& source, const std::string& temporary, uint64_t size) {
  size_t w = size_t(std::min<uint64_t>(size, kResumeWindow));
  auto partial = RemoteFile::open(to, temporary, sftp::kOpenRead);
  if (!partial) return false;
  std::string mine(w, '\0'), theirs(w, '\0');
  source.seek(size - w);
  bool read = source.read_exact(mine.data(), w);
  (*partial)->seek(size - w);
  read = read && (*partial)->read_exact(theirs.data(), w);
  (void)(*partial)->close();
  return read && mine == theirs;
}

SshResult<void> copy_one(sftp::Sftp& from, sftp::Sftp& to, const RemoteFileJob& f, CopyRun& run) {
  uint64_t base = run.progress.bytes_done;
  auto opened = RemoteFile::open(from, f.source, sftp::kOpenRead);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<RemoteFile> in = std::move(*opened);
  auto source_attrs = remote_stat(from, f.source);
  uint64_t size = source_attrs && source_attrs->size ? *source_attrs->size : 0;
  if (source_attrs && source_attrs->size) in->expect_size(size);
  auto old = remote_stat(to, f.target);
  std::string temporary = sftp::temporary_path(f.target);
  uint64_t offset = 0;
  if (run.options().resume) {
    if (auto partial = remote_stat(to, temporary);
        partial && partial->size && *partial->size >= 1 && *partial->size <= size &&
        partial_matches(to, *in, temporary, *partial->size))
      offset = *partial->size;
  }
  auto made = RemoteFile::open(to, temporary, offset ? sftp::kOpenWrite
                                                     : sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<RemoteFile> out = std::move(*made);
  auto copied = [&]() -> SshResult<void> {
    in->seek(offset);
    if (offset) out->seek(offset);
    std::unique_ptr<char[]> buffer(new char[kPiece]());
    run.progress.bytes_done = base + offset;
    run.offer();
    uint64_t position = offset;
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      auto n = in->read(buffer.get(), kPiece);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out->close();
      if (auto w = out->write_all(std::string_view(buffer.get(), *n)); !w) return w;
      position += *n;
      run.progress.bytes_done = base + position;
      run.offer();
      run.after_piece(*n);
    }
  }();
  out.reset();
  (void)in->close();
  in.reset();
  if (!copied) {
    bool cancelled = copied.error().kind == SshError::Kind::Cancelled;
    if (!run.options().resume || cancelled) remote_remove(to, temporary);
    return copied;
  }
  std::optional<uint32_t> permissions;
  if (old && old->permissions) permissions = *old->permissions & 07777;
  else if (source_attrs && source_attrs->permissions) permissions = *source_attrs->permissions & 07777;
  std::optional<std::pair<uint32_t, uint32_t>> times;
  if (run.options().keep_dates && source_attrs && source_attrs->mtime)
    times = std::pair{source_attrs->atime.value_or(*source_attrs->mtime), *source_attrs->mtime};
  remote_setstat(to, temporary, permissions, times);
  sftp::RenameLeft left;
  if (auto renamed = sftp::sftp_rename(to, temporary, f.target, left); !renamed)
    return std::unexpected(rename_failed(to, temporary, left, renamed.error()));
  ++run.summary.files;
  run.summary.bytes += size;
  ++run.progress.files_done;
  run.progress.bytes_done = base + size;
  run.offer();
  return {};
}

}  // namespace

SshResult<TransferSummary> transfer_between(sftp::Sftp& from, sftp::Sftp& to, const std::vector<std::string>& sources,
                                            const std::string& target, const CopyJob& job) {
  RemotePlan plan;
  TransferSummary summary;
  std::set<std::string> claimed;
  auto join = [&](const std::string& name) { return sftp::remote_join(target, name); };
  auto exists = [&](const std::string& path) { return remote_taken(to, path); };
  auto child = [](const std::string& folder, const std::string& name) { return sftp::remote_join(folder, name); };
  for (const auto& given : sources) {
    auto plain = normalise_remote_source(given);
    if (!plain) return std::unexpected(plain.error());
    const std::string& source = *plain;
    auto entry = sftp::sftp_stat_entry(from, source);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->is_dir && !entry->is_file) return std::unexpected(SshError::sftp(source + ": not a regular file"));
    std::string name = remote_source_name(source);
    std::string chosen = join(name);
    if (claimed.count(chosen)) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      auto free = first_free(name, claimed, exists, join);
      if (!free) return std::unexpected(free.error());
      chosen = std::move(*free);
    } else if (auto looked = sftp::sftp_find_entry(to, chosen); !looked) {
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
      } else if (existing->is_dir != entry->is_dir)
        return std::unexpected(SshError::sftp(
            chosen + ": " + (existing->is_dir ? "is a folder on the other server" : "is a file on the other server")));
    }
    claimed.insert(chosen);
    summary.targets.push_back(chosen);
    if (entry->is_dir) {
      plan.folders.push_back(chosen);
      if (auto walked = walk_remote_tree(from, source, chosen, plan, child); !walked)
        return std::unexpected(walked.error());
    } else {
      plan.files.push_back({source, chosen, entry->size});
    }
  }
  auto found = remote_stat_all(to, plan.folders);
  std::set<std::string> there;
  for (size_t i = 0; i < plan.folders.size(); ++i)
    if (found[i] && found[i]->is_dir()) there.insert(plan.folders[i]);
  std::vector<std::string> file_targets;
  for (const auto& f : plan.files) file_targets.push_back(f.target);
  if (auto kinds = refuse_files_on_folders(to, there, file_targets, "is a folder on the other server"); !kinds)
    return std::unexpected(kinds.error());
  uint64_t total = 0;
  for (const auto& f : plan.files) total += f.size;
  CopyRun run(job, plan.files.size(), total);
  run.summary = std::move(summary);
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    const std::string& folder = plan.folders[i];
    if (!found[i]) {
      if (auto made = sftp::sftp_mkdir(to, folder); !made) return std::unexpected(made.error());
    } else if (!found[i]->is_dir()) {
      return std::unexpected(SshError::sftp(folder + ": is a file on the other server"));
    }
    ++run.summary.folders;
  }
  for (const auto& f : plan.files) {
    if (run.cancelled()) return std::unexpected(SshError::cancelled());
    run.progress.current = f.target;
    if (auto done = copy_one(from, to, f, run); !done) return std::unexpected(done.error());
  }
  return std::move(run.summary);
}

}  // namespace uvo::transfer
