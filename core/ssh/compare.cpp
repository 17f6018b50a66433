#include "core/ssh/compare.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/sftp/sftp.hpp"
#include "core/json/dump.hpp"
#include "core/json/read.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/remote_output.hpp"
#include "core/text/sha256.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr uint64_t kMostDigestOutput = 16u << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

std::string remote_child(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return root == "/" ? "/" + std::string(rel) : root + "/" + std::string(rel);
}

SshResult<FolderListing> walk_remote_side(const CompareSide& side, const std::vector<std::string>& skip,
                                          const std::atomic<bool>& cancel) {
  auto opened = sftp::sftp_open(side.handle);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<sftp::Sftp> files = *opened;
  std::string root = without_trailing_slashes(side.path);
  FolderListing listing;
  std::vector<std::string> stack{""};
  while (!stack.empty() && !cancel.load() && listing.size() < kMaxListingEntries) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string full = remote_child(root, rel);
    // Any folder that cannot be listed fails the walk: read as empty it would show its
    // contents as only on the other side.
    auto entries = sftp::sftp_read_dir(*files, full);
    if (!entries) {
      sftp::sftp_close(files);
      return std::unexpected(SshError::sftp("cannot list " + full));
    }
    for (const auto& e : *entries) {
      if (std::find(skip.begin(), skip.end(), e.name) != skip.end()) continue;
      if (!e.is_dir && !e.is_file) continue;  // as the find listing: opening a FIFO never ends
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_dir && !e.is_link) stack.push_back(child);
      listing[child] = ListingEntry{e.is_dir, e.is_dir ? 0 : e.size};
    }
  }
  sftp::sftp_close(files);
  return listing;
}

// The digests read over SFTP, each file streamed through the hash a piece at a time.
SshResult<void> digest_over_sftp(const CompareSide& side, const std::vector<std::string>& rels,
                                 const std::atomic<bool>& cancel, FileDigests& into) {
  auto opened = sftp::sftp_open(side.handle);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<sftp::Sftp> files = *opened;
  std::string root = side.path;
  while (!root.empty() && root.back() == '/') root.pop_back();
  for (const std::string& rel : rels) {
    if (cancel.load()) break;
    Sha256Stream hash;
    auto read = sftp::sftp_read_pieces(*files, root + "/" + rel, UINT64_MAX, [&](std::string_view piece) {
      hash.add(piece);
      return true;
    });
    if (!read) continue;
    if (auto digest = hash.finish()) into[rel] = *digest;
  }
  sftp::sftp_close(files);
  return {};
}

SshResult<FileDigests> digest_remote_side(const CompareSide& side, const std::vector<std::string>& rels,
                                          const std::atomic<bool>& cancel) {
  FileDigests digests;
  for (const auto& batch : digest_batches(rels)) {
    if (cancel.load()) return digests;
    // A batch's lines are a few bytes for each path; more than this is no sha256sum's output.
    ExecLimits limits;
    limits.keep_per_stream = kMostDigestOutput;
    limits.cancel = &cancel;
    auto out = ssh_exec(*side.handle, sh_c_command(remote_digest_command(side.path, batch)), limits);
    // Stopped: the batch that was running is left unsettled, the ones before it stand.
    if (!out && out.error().kind == SshError::Kind::Cancelled) return digests;
    if (!out) return std::unexpected(out.error());
    if (out->exit == 127u && out->stdout_bytes.empty()) {
      if (auto done = digest_over_sftp(side, rels, cancel, digests); !done)
        return std::unexpected(done.error());
      return digests;
    }
    // A line cut by that bound would name another file: only whole lines are read.
    if (out->stdout_bytes.size() >= kMostDigestOutput)
      out->stdout_bytes.resize(out->stdout_bytes.rfind('\n') + 1);
    parse_sha256sum(out->stdout_bytes, digests);
  }
  return digests;
}

// What both sides have done so far, sent now and then as "progress" records; any thread may
// report, the records go out one at a time.
class CompareProgress {
 public:
  explicit CompareProgress(const CompareSink& sink) : sink_(sink) {}

  void listed(int side, uint64_t entries) {
    // A side's first entries go out at once, so a local side listed first never holds back
    // what a server lists right after it.
    const bool first = listed_[side].exchange(entries, std::memory_order_relaxed) == 0 && entries > 0;
    maybe_send(false, first);
  }
  void digesting(uint64_t total) { total_.fetch_add(total, std::memory_order_relaxed); }
  void digested(int side, uint64_t files) {
    digested_[side].store(files, std::memory_order_relaxed);
    maybe_send(true);
  }
  // The final record: nothing is sent after it.
  void finish(std::string record) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    sink_(std::move(record));
  }

 private:
  void maybe_send(bool digesting, bool now_anyway = false) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (now_anyway)
      lock.lock();
    else if (!lock.try_lock())
      return;
    if (finished_) return;
    // The first record of each stage at once, then one in every interval.
    auto now = std::chrono::steady_clock::now();
    if (!now_anyway && digesting == was_digesting_ && now - last_ < kEvery) return;
    last_ = now;
    was_digesting_ = digesting;
    Json event;
    event["kind"] = "progress";
    if (digesting) {
      event["done"] = digested_[0].load() + digested_[1].load();
      event["total"] = total_.load();
    } else {
      event["listed"] = listed_[0].load() + listed_[1].load();
    }
    sink_(dump_json(event));
  }

  static constexpr auto kEvery = std::chrono::milliseconds(250);
  const CompareSink& sink_;
  std::mutex mutex_;
  bool finished_ = false, was_digesting_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::atomic<uint64_t> listed_[2]{0, 0}, digested_[2]{0, 0}, total_{0};
};

// One server side's whole job on one exec channel, so the login shell starts once: the script
// lists the tree, marks the listing's end with find's status, and then digests the paths it is
// sent once both trees are merged. The command runs on a thread of its own while the compare
// waits for each of its turns.
class RemoteSideRun {
 public:
  RemoteSideRun(const CompareSide& side, const std::vector<std::string>& skip, const std::atomic<bool>& cancel,
                CompareProgress& progress, int index)
      : side_(side), skip_(skip), cancel_(cancel), progress_(progress), index_(index),
        input_(std::make_shared<ExecInput>(*side.handle)) {
    thread_ = std::thread([this] { run(); });
  }
  ~RemoteSideRun() {
    abandon_.store(true);
    input_->close();
    thread_.join();
  }
  RemoteSideRun(const RemoteSideRun&) = delete;
  RemoteSideRun& operator=(const RemoteSideRun&) = delete;

  // The tree, once find has finished (or the command has ended without finishing it).
  SshResult<FolderListing> listing() {
    {
      std::unique_lock lock(mutex_);
      // A Stop leaves a listing that goes on: the command is abandoned and its end awaited.
      while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return marked_ || ended_; }))
        if (cancel_.load()) abandon_.store(true);
      if (cancel_.load() && !marked_) return std::unexpected(SshError::cancelled());
      if (failure_ && !marked_) return std::unexpected(*failure_);
    }
    // Past the mark, or ended: the command's thread no longer touches the reader.
    bool usable = !reader_.unusable();
    // Only a find that ended cleanly, or one stopped once the listing was full, gives the tree:
    // after any failure of find (a folder it could not read) the SFTP walk names what failed.
    bool listed = marked_ ? find_status_ == 0u : (stopped_ && output_seen_);
    if (usable && listed) return reader_.take();
    return walk_remote_side(side_, skip_, cancel_);
  }

  // The digests of `rels`, sent to the running command; when it ended before its turn came
  // (a listing cut short), through one sha256sum run per batch as a command of their own.
  SshResult<FileDigests> digests(const std::vector<std::string>& rels) {
    bool waiting;
    {
      std::lock_guard lock(mutex_);
      waiting = marked_ && !ended_;
    }
    if (!waiting) return digest_remote_side(side_, rels, cancel_);
    std::string paths;
    for (const std::string& rel : rels) {
      paths += "./";
      paths += rel;
      paths += '\0';
    }
    input_->push(paths);
    input_->close();
    std::unique_lock lock(mutex_);
    // A cancel stops the command even while it prints nothing.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended_; }))
      if (cancel_.load()) abandon_.store(true);
    if (failure_) return std::unexpected(*failure_);
    if (stopped_) return std::move(digests_);
    if (exit_ == 127u && digest_lines_ == 0) {
      FileDigests digests;
      if (auto done = digest_over_sftp(side_, rels, cancel_, digests); !done) return std::unexpected(done.error());
      return digests;
    }
    return std::move(digests_);
  }

 private:
  static constexpr size_t kMaxDigestLine = 64u << 10;

  void run() {
    SshResult<ExecEnd> ended = std::unexpected(SshError::protocol("the compare command did not run"));
    try {
      ExecFeed feed;
      feed.more_input = input_;
      feed.cancel = &abandon_;
      feed.on_data = [this](std::string_view bytes, bool is_stderr) { return is_stderr || output(bytes); };
      ended = ssh_exec_feed(*side_.handle, sh_c_command(remote_compare_script(side_.path, skip_)), std::move(feed));
    } catch (const std::exception& e) {
      ended = std::unexpected(SshError::protocol(e.what()));
    }
    std::lock_guard lock(mutex_);
    if (!ended) {
      failure_ = ended.error();
    } else {
      exit_ = ended->exit;
      stopped_ = ended->stopped;
    }
    ended_ = true;
    changed_.notify_all();
  }

  // Whether more output is wanted. Only this thread sets the mark, so it reads it unlocked.
  bool output(std::string_view bytes) { return marked_ ? digest_output(bytes) : listing_output(bytes); }

  bool listing_output(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    while (true) {
      size_t nul = pending_.find('\0', std::max(start, scanned_));
      if (nul == std::string::npos) break;
      std::string_view record(pending_.data() + start, nul - start);
      if (record.starts_with(kListedMark) && record.find('\t') == std::string_view::npos) {
        find_status_ = read_decimal(record.substr(kListedMark.size()));
        std::string rest = pending_.substr(nul + 1);
        pending_.clear();
        scanned_ = 0;
        progress_.listed(index_, reader_.size());
        {
          std::lock_guard lock(mutex_);
          marked_ = true;
          changed_.notify_all();
        }
        return digest_output(rest);
      }
      if (!record.empty()) {
        output_seen_ = true;
        // Full, or a record find never writes: find is stopped and the tree taken as it is
        // (or walked over SFTP), since reading on to the mark could take for ever.
        if (!reader_.add(std::string_view(pending_.data() + start, nul + 1 - start))) return false;
      }
      start = nul + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    if (pending_.size() > RemoteListingReader::kMaxRecord) {
      output_seen_ = true;
      reader_.add(pending_);  // too long for a record: the listing cannot be used
      return false;
    }
    progress_.listed(index_, reader_.size());
    return true;
  }

  bool digest_output(std::string_view bytes) {
    pending_.append(bytes);
    size_t end = pending_.rfind('\n');
    if (end != std::string::npos) {
      std::string_view lines(pending_.data(), end + 1);
      digest_lines_ += uint64_t(std::count(lines.begin(), lines.end(), '\n'));
      // A line cut off by the bound below: its tail names no file.
      if (cutting_) {
        size_t first = lines.find('\n');
        lines.remove_prefix(first + 1);
        cutting_ = false;
      }
      parse_sha256sum(lines, digests_);
      pending_.erase(0, end + 1);
      progress_.digested(index_, digests_.size());
    }
    if (pending_.size() > kMaxDigestLine) {
      pending_.clear();
      cutting_ = true;
    }
    return !cancel_.load();
  }

  const CompareSide& side_;
  const std::vector<std::string>& skip_;
  const std::atomic<bool>& cancel_;
  CompareProgress& progress_;
  const int index_;
  std::shared_ptr<ExecInput> input_;
  std::atomic<bool> abandon_{false};
  std::thread thread_;

  // The command's thread only, until the mark or the end says otherwise.
  std::string pending_;
  size_t scanned_ = 0;
  bool output_seen_ = false, cutting_ = false;
  RemoteListingReader reader_;
  std::optional<uint64_t> find_status_;
  FileDigests digests_;
  uint64_t digest_lines_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool marked_ = false, ended_ = false, stopped_ = false;  // under mutex_
  std::optional<uint32_t> exit_;                          // under mutex_
  std::optional<SshError> failure_;                       // under mutex_
};

// find from inside the folder, its records "type TAB size TAB path NUL".
std::string listing_find(const std::vector<std::string>& skip) {
  std::string prune;
  if (!skip.empty()) {
    prune = "\\( ";
    for (size_t i = 0; i < skip.size(); ++i) {
      if (i) prune += " -o ";
      prune += "-name " + shell_quote(skip[i]);
    }
    prune += " \\) -prune -o ";
  }
  return "find . -mindepth 1 " + prune + "-printf '%Y\\t%s\\t%P\\0'";
}

}  // namespace

std::string remote_listing_command(const std::string& folder, const std::vector<std::string>& skip) {
  return "cd " + shell_operand(folder) + " && " + listing_find(skip);
}

std::string remote_compare_script(const std::string& folder, const std::vector<std::string>& skip) {
  // A folder it cannot enter ends the command with no mark, so no path is ever digested
  // relative to another folder. xargs -r runs no sha256sum for an empty list. sha256sum is the
  // slow part of a compare: with stdbuf (GNU's tools) four run at once, each writing whole lines
  // (a write of a line is never split by another's), else one takes them all.
  return "cd " + shell_operand(folder) + " || exit 2; " + listing_find(skip) + "; printf '\\0" +
         std::string(kListedMark) + "%d\\0' \"$?\"; " +
         "if command -v stdbuf >/dev/null 2>&1 && command -v sha256sum >/dev/null 2>&1; then "
         "exec xargs -0 -r -P 4 -n 128 stdbuf -oL sha256sum --; fi; exec xargs -0 -r sha256sum --";
}

bool RemoteListingReader::record(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::string text = utf8_lossy(bytes);
  size_t tab1 = text.find('\t');
  size_t tab2 = tab1 == std::string::npos ? std::string::npos : text.find('\t', tab1 + 1);
  auto size = tab2 == std::string::npos ? std::nullopt
                                        : read_decimal(std::string_view(text).substr(tab1 + 1, tab2 - tab1 - 1));
  if (!size) {
    unusable_ = true;
    return false;
  }
  std::string path = text.substr(tab2 + 1);
  std::string_view type = std::string_view(text).substr(0, tab1);
  // Files and folders (links by their targets) only: a FIFO, socket or device given to
  // sha256sum would hold it up, and a dangling link has nothing to compare.
  if (path.empty() || (type != "d" && type != "f")) return true;
  bool is_dir = type == "d";
  listing_[std::move(path)] = ListingEntry{is_dir, is_dir ? 0 : *size};
  full_ = listing_.size() >= kMaxListingEntries;
  return !full_;
}

bool RemoteListingReader::add(std::string_view bytes) {
  if (unusable_ || full_) return false;
  // Whole records straight from the piece; only a record cut by the piece's end is copied.
  if (partial_.empty()) {
    size_t at = 0;
    while (true) {
      size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos) break;
      if (!record(bytes.substr(at, nul - at))) return false;
      at = nul + 1;
    }
    bytes.remove_prefix(at);
    scanned_ = 0;
  }
  partial_.append(bytes);
  size_t start = 0;
  while (true) {
    size_t nul = partial_.find('\0', std::max(start, scanned_));
    if (nul == std::string::npos) break;
    if (!record(std::string_view(partial_).substr(start, nul - start))) return false;
    start = nul + 1;
  }
  partial_.erase(0, start);
  scanned_ = partial_.size();
  if (partial_.size() > kMaxRecord) {
    unusable_ = true;
    return false;
  }
  return true;
}

void RemoteListingReader::finish() {
  if (!unusable_ && !full_) record(partial_);
  partial_.clear();
  scanned_ = 0;
}

std::optional<FolderListing> parse_remote_listing(std::string_view output) {
  RemoteListingReader reader;
  reader.add(output);
  reader.finish();
  if (reader.unusable()) return std::nullopt;
  return reader.take();
}

std::vector<std::vector<std::string>> digest_batches(const std::vector<std::string>& rels) {
  std::vector<std::vector<std::string>> batches;
  size_t cost = 0;
  for (const std::string& rel : rels) {
    size_t own = rel.size() + 3;
    if (batches.empty() || cost + own > kDigestBatchCost) {
      batches.emplace_back();
      cost = 0;
    }
    batches.back().push_back(rel);
    cost += own;
  }
  return batches;
}

std::string remote_digest_command(const std::string& folder, const std::vector<std::string>& batch) {
  std::string line = "cd " + shell_operand(folder) + " && sha256sum --";
  for (const std::string& rel : batch) line += " " + shell_quote("./" + rel);
  return line;
}

void parse_sha256sum(std::string_view output, FileDigests& into) {
  std::string text = utf8_lossy(output);
  for_each_line(text, [&](std::string_view line) {
    bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    size_t split = line.find("  ");
    if (split == std::string_view::npos) split = line.find(" *");
    if (split == std::string_view::npos || split != 64) return;
    Sha256 digest{};
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; ++i) {
      int hi = hex_value(line[2 * i]), lo = hex_value(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      digest[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (!ok) return;
    std::string_view raw = line.substr(split + 2);
    std::string name;
    if (escaped) {
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
          name += raw[i];
          continue;
        }
        char next = raw[++i];
        name += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      }
    } else {
      name = raw;
    }
    if (name.starts_with("./")) name.erase(0, 2);
    into[std::move(name)] = digest;
  });
}

SshResult<FileDigests> digest_compare_side(const CompareSide& side, const std::vector<std::string>& rels,
                                           const std::atomic<bool>& cancel) {
  if (!side.handle) {
    auto local = hash_local_files(side.path, rels);
    return FileDigests(local.begin(), local.end());
  }
  return digest_remote_side(side, rels, cancel);
}

void remote_compare_task(const CompareSide& left, const CompareSide& right,
                        const std::vector<std::string>& skip, CancelFlag cancel, const CompareSink& sink) {
  CompareProgress progress(sink);
  try {
    const CompareSide* sides[2] = {&left, &right};
    // Each server side's one command starts now; both sides are read at the same time, and a
    // failure of one does not stop the other.
    std::optional<RemoteSideRun> runs[2];
    for (int i = 0; i < 2; ++i)
      if (sides[i]->handle) runs[i].emplace(*sides[i], skip, *cancel, progress, i);
    auto list = [&](int i) -> std::expected<FolderListing, std::string> {
      if (runs[i]) {
        auto listed = runs[i]->listing();
        if (!listed) return std::unexpected(ssh_error_text(listed.error()));
        return std::move(*listed);
      }
      // Counted at once: the view says what is listed while a server's login shell still starts.
      auto walked = walk_compare_folder(sides[i]->path, skip);
      if (walked) progress.listed(i, walked->size());
      return walked;
    };
    auto left_listing = std::async(std::launch::async, list, 0);
    auto right_listed = list(1);
    auto left_listed = left_listing.get();
    // Stopped while listing: no row is settled yet.
    if (cancel->load() && (!left_listed || !right_listed)) return progress.finish(folders_event({}, true));
    if (!left_listed) return progress.finish(compare_error_event(left_listed.error()));
    if (!right_listed) return progress.finish(compare_error_event(right_listed.error()));
    FolderMerge merge = merge_folder_listings(*left_listed, *right_listed, *cancel);
    auto& rows = merge.entries;
    if (merge.candidates.empty() || cancel->load()) {
      if (cancel->load())
        std::erase_if(rows, [](const FolderEntry& r) { return r.kind == FolderKind::Same; });
      return progress.finish(folders_event(rows, cancel->load(), merge.limit));
    }
    std::vector<std::string> rels;
    rels.reserve(merge.candidates.size());
    for (size_t position : merge.candidates) rels.push_back(rows[position].rel);
    for (int i = 0; i < 2; ++i)
      if (runs[i]) progress.digesting(rels.size());
    auto digest = [&](int i) -> SshResult<FileDigests> {
      if (runs[i]) return runs[i]->digests(rels);
      auto local = hash_local_files(sides[i]->path, rels);
      return FileDigests(local.begin(), local.end());
    };
    auto left_digesting = std::async(std::launch::async, digest, 0);
    auto right_digests = digest(1);
    auto left_digests = left_digesting.get();
    if (!left_digests) return progress.finish(compare_error_event(ssh_error_text(left_digests.error())));
    if (!right_digests) return progress.finish(compare_error_event(ssh_error_text(right_digests.error())));
    bool cancelled = cancel->load();
    std::vector<bool> drop(rows.size(), false);
    for (size_t position : merge.candidates) {
      FolderEntry& row = rows[position];
      auto l = left_digests->find(row.rel);
      auto r = right_digests->find(row.rel);
      if (l != left_digests->end() && r != right_digests->end()) {
        if (l->second != r->second) row.kind = FolderKind::Different;
      } else if (cancelled) {
        drop[position] = true;
      } else {
        row.kind = FolderKind::Different;
      }
    }
    std::vector<FolderEntry> kept;
    kept.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(rows[i]));
    progress.finish(folders_event(kept, cancel->load(), merge.limit));
  } catch (const std::exception& e) {
    progress.finish(compare_error_event(e.what()));
  }
}

}  // namespace uvo
