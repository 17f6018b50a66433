/*
 * Copies files and folder trees from one SFTP server to another by reading each piece here and
 * writing it out again. transfer_between settles a destination for each source, gathers folders
 * and files into a plan, makes the folders, and hands the files to copy_one in plan order.
 * copy_one fills a temporary file beside the target and leaves its rename pending in `renaming`,
 * which the next copy_one or the end of the job settles through finish_rename. A way out of the
 * file loop therefore has to settle the pending rename first. One CopyRun carries progress,
 * cancellation and the summary for the whole job.
 */
#include <memory>

#include "core/transfer/copy_run.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {
namespace {

// Whether the partial file on the target ends with the source's bytes at the same place.
bool partial_matches(sftp::Sftp& to, RemoteFile& source, const std::string& temporary, uint64_t size) {
  // Only the last kResumeWindow bytes are compared, or the whole partial file when it is shorter,
  // so the check costs no more for a long partial file.
  size_t w = size_t(std::min<uint64_t>(size, kResumeWindow));
  auto partial = RemoteFile::open(to, temporary, sftp::kOpenRead);
  if (!partial) return false;
  std::string mine(w, '\0'), theirs(w, '\0');
  // This cannot go below zero, as w is at most size. It moves the source's read position, so the
  // caller has to seek again before it copies.
  source.seek(size - w);
  bool read = source.read_exact(mine.data(), w);
  (*partial)->seek(size - w);
  read = read && (*partial)->read_exact(theirs.data(), w);
  (void)(*partial)->close();
  return read && mine == theirs;
}

// The file's copy, its requests sent together where they can be: the source's OPEN and STAT,
// the target's STAT, the partial file's and the OPEN of the temporary file all go out at once,
// the kept attributes go with the CLOSE, and the rename is left in `renaming` to be settled
// once the next file's first requests are on their way (the earlier file's is settled here).
SshResult<void> copy_one(sftp::Sftp& from, sftp::Sftp& to, const RemoteFileJob& f, CopyRun& run,
                         std::unique_ptr<Renaming>& renaming) {
  std::string temporary = sftp::temporary_path(f.target);
  OpenAsked in_asked = remote_open_sent(from, f.source, sftp::kOpenRead);
  StatAsked source_asked = remote_stat_sent(from, f.source);
  StatAsked old_asked = remote_stat_sent(to, f.target);
  std::unique_ptr<StatAsked> partial_asked;
  if (run.options().resume) partial_asked.reset(new StatAsked(remote_stat_sent(to, temporary)));
  const uint32_t fresh = sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate;
  // With resume the file is opened without truncation, because its old bytes must survive until
  // they are compared with the source. Without resume nothing is worth keeping and it is emptied
  // at once.
  OpenAsked out_asked =
      remote_open_sent(to, temporary, run.options().resume ? sftp::kOpenWrite | sftp::kOpenCreate : fresh);
  auto opened_in = in_asked.get();
  auto source_attrs = source_asked.get();
  auto old = old_asked.get();
  std::optional<SshResult<std::optional<RemoteAttrs>>> partial;
  if (partial_asked) partial = partial_asked->find();
  auto opened_out = out_asked.get();
  // A temporary file that this file's OPEN made goes when the copy stops before it starts.
  const bool made_here = opened_out && (!partial || (*partial && !**partial));
  // Removes the temporary file only when nothing stood there before. With resume, a partial file
  // that was found, or whose STAT failed, is left alone. The handle is closed before the removal.
  auto drop_made = [&] {
    if (made_here) {
      opened_out->reset();
      remote_remove(to, temporary);
    }
  };
  // The earlier file's rename is settled before any failure of this file is returned, so the
  // earlier failure is the one reported.
  if (auto previous = finish_rename(to, renaming, run); !previous) {
    drop_made();
    return previous;
  }
  if (!opened_in) {
    drop_made();
    return std::unexpected(opened_in.error());
  }
  // A partial file that could not be looked at is neither continued nor started over: either
  // would write over what may be there.
  if (partial && !*partial)
    return std::unexpected(SshError::sftp(f.target + ": cannot resume, as its partial copy " + temporary +
                                          " cannot be looked at (" + partial->error().text + ")"));
  std::unique_ptr<RemoteFile> in = std::move(*opened_in);
  uint64_t size = source_attrs && source_attrs->size ? *source_attrs->size : 0;
  if (source_attrs && source_attrs->size) in->expect_size(size);
  uint64_t base = run.progress.bytes_done;
  run.progress.current = f.target;
  uint64_t offset = 0;
  // A partial file that is there but not continued is cut back to nothing.
  const std::optional<RemoteAttrs> there = partial ? **partial : std::nullopt;
  bool stale = there.has_value();
  if (stale && opened_out) {
    const RemoteAttrs& found = *there;
    // With a source of 3,000,000 bytes, a partial file of 1,000,000 whose end matches gives offset
    // 1,000,000. One of 4,000,000 fails the size test, stays stale and is reopened truncated, as
    // its tail would otherwise remain behind the new bytes. When the source's size is unknown,
    // size is 0 and nothing is continued.
    if (found.size && *found.size >= 1 && *found.size <= size && partial_matches(to, *in, temporary, *found.size)) {
      offset = *found.size;
      stale = false;
    }
  }
  if (opened_out && stale) {
    opened_out->reset();
    opened_out = RemoteFile::open(to, temporary, fresh);
  }
  if (!opened_out) return std::unexpected(opened_out.error());
  std::unique_ptr<RemoteFile> out = std::move(*opened_out);
  std::optional<uint32_t> permissions;
  // A replaced file's mode wins over the source's. The mask drops the file type bits: 0100640
  // becomes 0640.
  if (old && old->permissions) permissions = *old->permissions & 07777;
  else if (source_attrs && source_attrs->permissions) permissions = *source_attrs->permissions & 07777;
  std::optional<std::pair<uint32_t, uint32_t>> times;
  if (run.options().keep_dates && source_attrs && source_attrs->mtime)
    times = std::pair{source_attrs->atime.value_or(*source_attrs->mtime), *source_attrs->mtime};
  // The copy loop is a lambda so that its failures and its cancellation all come out at one place,
  // where the handles are closed and the temporary file's fate is decided.
  auto copied = [&]() -> SshResult<void> {
    // Needed even for offset 0, since partial_matches may have left the source near the end of the
    // compared part.
    in->seek(offset);
    if (offset) out->seek(offset);
    std::unique_ptr<char[]> buffer(new char[kPiece]());
    // The kept part counts as done: after 500 bytes of earlier files, resuming at 1,000 starts at
    // 1,500.
    run.progress.bytes_done = base + offset;
    run.offer();
    uint64_t position = offset;
    while (true) {
      if (run.cancelled()) return std::unexpected(SshError::cancelled());
      auto n = in->read(buffer.get(), kPiece);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        // The source's CLOSE needs no answer: it goes out without being waited for.
        in.reset();
        return out->close_setting(permissions, times);
      }
      if (auto w = out->write_all(std::string_view(buffer.get(), *n)); !w) return w;
      position += *n;
      run.progress.bytes_done = base + position;
      run.offer();
      run.after_piece(*n);
    }
  }();
  out.reset();
  in.reset();
  if (!copied) {
    bool cancelled = copied.error().kind == SshError::Kind::Cancelled;
    // A broken copy stays for a later resume; a cancelled one goes even with resume on.
    if (!run.options().resume || cancelled) remote_remove(to, temporary);
    return copied;
  }
  renaming.reset(new Renaming{RenameAsked(to, temporary, f.target), base, size});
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
    // An earlier source's target is not on the server yet, so only this set knows of it. Even
    // under Overwrite the second source gets a free name: a/n.txt and b/n.txt become n.txt and n
    // (2).txt.
    if (claimed.count(chosen)) {
      if (job.policy == ConflictPolicy::Skip) {
        ++summary.skipped;
        continue;
      }
      auto free = first_free(name, claimed, exists, join);
      if (!free) return std::unexpected(free.error());
      chosen = std::move(*free);
    } else if (auto looked = remote_destination(to, chosen); !looked) {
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
  // found[i] belongs to plan.folders[i]. The answers serve twice: for refusing files that would
  // land on folders before anything is written, and for choosing which folders to make.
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
  std::unique_ptr<Renaming> renaming;
  for (const auto& f : plan.files) {
    // The last finished file still gets its rename. The outcome is ignored because the job ends as
    // cancelled either way.
    if (run.cancelled()) {
      (void)finish_rename(to, renaming, run);
      return std::unexpected(SshError::cancelled());
    }
    if (auto done = copy_one(from, to, f, run, renaming); !done) {
      if (auto previous = finish_rename(to, renaming, run); !previous) return std::unexpected(previous.error());
      return std::unexpected(done.error());
    }
  }
  // The last file has no successor whose copy_one would settle its rename.
  if (auto last = finish_rename(to, renaming, run); !last) return std::unexpected(last.error());
  return std::move(run.summary);
}

}  // namespace uvo::transfer
