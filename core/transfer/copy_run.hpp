#pragma once
// What the copying phase of every copier keeps: the counters, the progress record, the rate
// limiter, and the checks of the cancel flag.

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "core/transfer/copiers.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/progress.hpp"
#include "core/transfer/remote_io.hpp"

namespace uvo::transfer {

class CopyRun {
 public:
  CopyRun(const CopyJob& job, uint64_t files_total, uint64_t bytes_total)
      : job_(job), limiter_(make_rate_limiter(job.options.rate, job.options.time())) {
    progress.files_total = files_total;
    progress.bytes_total = bytes_total;
    offer();
  }
  bool cancelled() const { return job_.cancel && job_.cancel->load(); }
  void offer() const {
    if (job_.progress) job_.progress(progress);
  }
  void after_piece(uint64_t n) { limit_rate(limiter_, n, job_.options.time(), job_.cancel); }
  const CopierOptions& options() const { return job_.options; }

  TransferProgress progress;
  TransferSummary summary;

 private:
  const CopyJob& job_;
  RateLimiter limiter_;
};

// A copied file whose rename onto its target is on its way; it counts once the rename is done.
struct Renaming {
  RenameAsked rename;
  uint64_t base, size;  // the job's bytes before the file, and the file's
};

// Waits for the rename: the file counts, or its temporary file goes and the rename's error
// stands. The copiers settle a file's rename once the next file's first requests are out, so
// the round trips of the two overlap.
inline SshResult<void> finish_rename(sftp::Sftp& s, std::unique_ptr<Renaming>& renaming, CopyRun& run) {
  if (!renaming) return {};
  std::unique_ptr<Renaming> done = std::move(renaming);
  if (auto renamed = done->rename.get(); !renamed)
    return std::unexpected(rename_failed(s, done->rename.from(), done->rename.left(), renamed.error()));
  ++run.summary.files;
  run.summary.bytes += done->size;
  ++run.progress.files_done;
  run.progress.bytes_done = done->base + done->size;
  run.offer();
  return {};
}

// The destination a top-level source takes under the policy, with the paths already chosen
// for earlier sources of the job counted as taken: two sources never share a destination.
struct Claim {
  enum Kind { Use, Skip } kind = Use;
  std::string path;
};

// Numbered names tried before the "rename" policy gives up: a folder that holds them all (or a
// server that answers every look-up with "exists") must not keep the job asking forever.
inline constexpr uint64_t kNumberedNames = 10'000;

template <class Exists, class Join>
SshResult<std::string> first_free(const std::string& name, const std::set<std::string>& claimed, Exists&& exists,
                                  Join&& join) {
  for (uint64_t n = 2; n < 2 + kNumberedNames; ++n) {
    std::string candidate = join(conflict_free_name(name, n));
    if (claimed.count(candidate)) continue;
    SshResult<bool> taken = exists(candidate);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return candidate;
  }
  return std::unexpected(SshError::sftp(lossy_utf8(name) + ": no free name from (2) to (" +
                                        std::to_string(1 + kNumberedNames) + ")"));
}

}  // namespace uvo::transfer
