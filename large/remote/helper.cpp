/*
 * Runs the server side of the protocol: it writes the marker, reads one framed request, carries it
 * out against a file and streams replies until a final Done or Failed. A first request of
 * ServeRequest switches to a loop in which a reader thread queues frames and the main thread
 * answers them one by one. Handlers return a Failure or nothing and leave the final reply to their
 * caller. Long work reports through the same writer on the main thread, while a shared stop flag,
 * or the end of input, cuts it short.
 */
#include "large/remote/helper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "large/fingerprint.hpp"
#include "large/replace_template.hpp"
#include "large/search_job.hpp"

namespace uvo::large::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The least time between two progress or index replies while work runs, and the pause between two
// looks at a running search.
constexpr auto kPace = std::chrono::milliseconds(120);
// Bounds both the size of one reply and the time the hit list stays locked for copying. A batch of
// exactly this size is taken as a sign that more hits wait.
constexpr size_t kHitsPerReply = 50000;
// The least spare room a save asks for beyond the document, 64 MiB. The 2% share takes over once
// the document passes 3,355,443,200 bytes.
constexpr uint64_t kSpaceMargin = 67108864;
constexpr uint64_t kSaveBuffer = 8388608;

// ENOTDIR counts as not found because a folder in the middle of the path turned out to be
// something else. Codes without a case here keep "io", and the system's own text goes along in
// each case.
Failure io_failure(const IoError& error) {
  const char* code = "io";
  switch (error.os_code()) {
    case ENOENT:
    case ENOTDIR:
      code = "fs.notFound";
      break;
    case EACCES:
    case EPERM:
      code = "fs.permissionDenied";
      break;
    case ENOSPC:
    case EDQUOT:
      code = "save.noSpace";
      break;
    default:
      break;
  }
  return {code, error.text()};
}

// Errors of the save's own steps: a full disk is "save.noSpace", everything else "io".
Failure save_io(const IoError& error) {
  if (error.os_code() == ENOSPC || error.os_code() == EDQUOT) return {"save.noSpace", error.text()};
  return {"io", error.text()};
}

Failure search_failure(const SearchError& error) { return {error.key(), error.text()}; }

const Failure kShorter{"save.originalChanged", "the file got shorter since it was opened"};
const Failure kPastEnd{"io", "a part points past the end of the file"};
const Failure kChanged{"save.originalChanged", "the file changed on disk since it was opened"};
const Failure kMissing{"save.originalMissing", "the file was deleted since it was opened"};
const Failure kOutside{"fs.permissionDenied", "the path leads out of the helper's root"};
const Failure kCancelled{"agent.cancelled", "cancelled"};

// A null pointer means nobody can ask for a stop: a single run passes null and is ended by its
// input watcher instead.
bool stop_asked(const std::atomic<bool>* stop) { return stop && stop->load(); }

// The request's file, read as exactly `size` bytes.
class FileBytes final : public ByteSource {
 public:
  // Takes over the descriptor and closes it in the destructor, so no caller may close it as well.
  // The size is fixed here: bytes appended to the file later stay invisible.
  FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBytes() override { ::close(fd_); }
  uint64_t len() const override { return size_; }
  // Uses pread, which moves no shared file position, so several threads can read through one
  // object. A read is cut at the stated size: with size 100, offset 90 and count 64, 10 bytes are
  // asked for. Zero means the end, or a file that has shrunk below the offset; fewer bytes than
  // asked is no error, so callers loop.
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    if (offset >= size_ || count == 0) return size_t{0};
    const size_t want = size_t(std::min<uint64_t>(count, size_ - offset));
    while (true) {
      const ssize_t n = ::pread(fd_, buffer, want, off_t(offset));
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
  }
  Io<SourceFingerprint> fingerprint() const override { return SourceFingerprint{size_}; }
  void remove_file(const fs::path&) override {}

 private:
  int fd_;
  uint64_t size_;
};

// An edited document: its parts in order over the file.
class PartsBytes final : public ByteSource {
 public:
  PartsBytes(std::shared_ptr<const FileBytes> file, Segments parts)
      : file_(std::move(file)), parts_(std::move(parts)) {
    // Records where each part begins in the document. Parts of 10 file bytes, 5 typed bytes and 90
    // file bytes give starts 0, 10 and 15 and a total of 105.
    starts_.reserve(parts_.size());
    for (const Segment& p : parts_) {
      starts_.push_back(total_);
      total_ += p.size();
    }
  }
  uint64_t len() const override { return total_; }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    size_t copied = 0;
    // Finds the first part that starts after the offset and steps one back. With starts 0, 10 and
    // 15, offset 12 lands on index 1. Where empty parts share a start with the next one, the last
    // of them is chosen.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    size_t i = it == starts_.begin() ? 0 : size_t(it - starts_.begin()) - 1;
    while (copied < count && offset + copied < total_ && i < parts_.size()) {
      const Segment& p = parts_[i];
      const uint64_t at = offset + copied;
      // Moves on when a part is used up, which also passes over empty parts.
      if (at >= starts_[i] + p.size()) {
        ++i;
        continue;
      }
      const uint64_t within = at - starts_[i];
      const size_t take = size_t(std::min<uint64_t>(count - copied, p.size() - within));
      if (p.literal) {
        std::memcpy(buffer + copied, p.bytes.data() + within, take);
        copied += take;
      } else {
        auto got = file_->read_at(p.offset + within, buffer + copied, take);
        if (!got) return std::unexpected(got.error());
        // The part was checked against the file's size, so no bytes here means the file shrank. A
        // short count instead would look like the document's end.
        if (*got == 0) return io_fail("the file got shorter");
        copied += *got;
      }
    }
    return copied;
  }
  Io<SourceFingerprint> fingerprint() const override { return SourceFingerprint{total_}; }
  void remove_file(const fs::path&) override {}

 private:
  std::shared_ptr<const FileBytes> file_;
  Segments parts_;
  std::vector<uint64_t> starts_;
  uint64_t total_ = 0;
};

// Without parts both pointers hold the same object; with parts the document reads through the file
// and keeps it open.
struct Opened {
  std::shared_ptr<const FileBytes> file;
  std::shared_ptr<const ByteSource> document;
};

// Turns the missing path that agent_path gives for a place outside the root into the Failure the
// handlers return. Without a root the path passes unchanged.
std::expected<std::string, Failure> confined(std::string_view path,
                                             const std::optional<std::string>& root) {
  auto out = agent_path(path, root);
  if (!out) return std::unexpected(kOutside);
  return *out;
}

// Compares the length with what is left after the offset, since offset + length could wrap around.
// For size 100, offset 90 with length 20 is refused because only 10 remain, while offset 100 with
// length 0 passes. Typed parts carry their own bytes and need no check.
std::optional<Failure> check_parts(const Segments& parts, uint64_t size) {
  for (const Segment& p : parts)
    if (!p.literal && (p.offset > size || p.length > size - p.offset)) return kPastEnd;
  return std::nullopt;
}

// A file that has grown since is accepted and read up to the requested size, as logs do grow; a
// shorter one is refused, because the offsets the client holds would point past its end.
std::expected<Opened, Failure> open_document(const std::string& path, uint64_t size,
                                             const std::optional<Segments>& parts) {
  // Not blocking: opening a FIFO would wait for a writer. Only a regular file is read, refused
  // otherwise as Stat refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_failure(IoError::last()));
  struct stat st {};
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0)
    refused = IoError::last();
  else if (S_ISDIR(st.st_mode))
    refused = IoError::from_errno(EISDIR);
  else if (!S_ISREG(st.st_mode))
    refused = IoError::with_text("not a regular file");
  // No object owns the descriptor yet, so this path must close it by hand.
  if (refused) {
    ::close(fd);
    return std::unexpected(io_failure(*refused));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the descriptor belongs to FileBytes, and the returns below close it when the last
  // pointer goes.
  auto file = std::make_shared<const FileBytes>(fd, size);
  if (uint64_t(st.st_size) < size) return std::unexpected(kShorter);
  Opened out{file, file};
  if (parts) {
    if (auto bad = check_parts(*parts, size)) return std::unexpected(*bad);
    out.document = std::make_shared<const PartsBytes>(file, *parts);
  }
  return out;
}

SearchParams params_of(const SearchSettings& s) {
  SearchParams p;
  p.block = s.block;
  p.range = s.range;
  p.regex_longest = s.regex_longest;
  p.hit_cap = s.hit_cap;
  // Zero leaves the choice to the helper, which then uses two threads.
  p.threads = s.threads == 0 ? 2 : s.threads;
  p.encoding = encoding_from_label(s.encoding).value_or(Encoding::Utf8);
  return p;
}

// ---- the read requests ----

std::optional<Failure> hello(const ReplyWriter& write) {
  // Zero is what the client gets when the executable cannot be located, opened or read to its end;
  // a hash of only the first part is not reported.
  uint64_t hash = 0;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::vector<char> buffer(1 << 20);
      uint64_t h = 0xcbf29ce484222325ULL;
      bool ok = true;
      while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        // Feeding the result back in as the start value makes the hash independent of how read
        // splits the file.
        h = fnv1a(std::string_view(buffer.data(), size_t(n)), h);
      }
      ::close(fd);
      if (ok) hash = h;
    }
  }
  write(HelloReply{kProtocol, std::string(kVersion), hash});
  return std::nullopt;
}

std::optional<Failure> stat_file(const StatRequest& r, const ReplyWriter& write,
                                 const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto path = confined(r.path, root);
  if (!path) return path.error();
  if (stop_asked(stop)) return kCancelled;
  auto facts = file_facts(*path);
  // The samples are read from the disk, which may be slow: a stop meanwhile answers no facts.
  if (stop_asked(stop)) return kCancelled;
  if (!facts) return io_failure(facts.error());
  write(FactsReply{*facts});
  return std::nullopt;
}

// The two counters are taken by reference and carry over from call to call, so each piece holds
// what was added since the one before. Callers keep them for the whole index and do not advance
// them.
IndexPartReply piece_since(const LineIndex& index, size_t& sent_checkpoints, size_t& sent_long) {
  return IndexPartReply{index_piece_since(index, sent_checkpoints, sent_long)};
}

// Scans the file block by block on this thread, sends what is new whenever the pace allows, and
// ends with one piece marked complete. An empty file skips the loop and still gets that last
// piece.
std::optional<Failure> index_file(const IndexRequest& r, const ReplyWriter& write,
                                  const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto path = confined(r.path, root);
  if (!path) return path.error();
  auto opened = open_document(*path, r.size, std::nullopt);
  if (!opened) return opened.error();
  const ByteSource& file = *opened->file;
  LineIndex index = new_line_index(r.config, r.size);
  size_t sent_checkpoints = 1, sent_long = 0;  // the initial checkpoint is never sent
  std::vector<char> buffer(r.config.scan_block_bytes);
  auto last = Clock::now();
  uint64_t pos = 0;
  while (pos < r.size) {
    if (stop_asked(stop)) return kCancelled;
    auto got = file.read_at(pos, buffer.data(), buffer.size());
    if (!got) return io_failure(got.error());
    if (*got == 0) break;
    scan_lines(index, std::string_view(buffer.data(), *got));
    pos += *got;
    // The block that reaches the end sends nothing here, because the final piece after
    // finish_index takes along whatever is still unsent.
    if (Clock::now() - last >= kPace && pos < r.size) {
      write(piece_since(index, sent_checkpoints, sent_long));
      last = Clock::now();
    }
  }
  finish_index(index);
  IndexPartReply final = piece_since(index, sent_checkpoints, sent_long);
  final.piece.complete = true;
  write(final);
  return std::nullopt;
}

// What a search, a find and a find-all each start with: the confined path opened as the
// document the request describes, the settings and the compiled query.
struct PreparedSearch {
  Opened opened;
  SearchParams params;
  std::shared_ptr<const CompiledQuery> compiled;
};

// Works for the three request types because they share the members path, size, parts, query and
// settings; the template parameter hides the variant of the same name. The order decides which
// failure is answered: a bad path or file is reported before a bad query.
template <class Request>
std::expected<PreparedSearch, Failure> prepare_search(const Request& r,
                                                     const std::optional<std::string>& root,
                                                     const std::atomic<bool>* stop) {
  auto path = confined(r.path, root);
  if (!path) return std::unexpected(path.error());
  if (stop_asked(stop)) return std::unexpected(kCancelled);
  auto opened = open_document(*path, r.size, r.parts);
  if (!opened) return std::unexpected(opened.error());
  SearchParams params = params_of(r.settings);
  auto compiled = compile_query(r.query, r.settings.regex_longest, params.encoding);
  if (!compiled) return std::unexpected(search_failure(compiled.error()));
  return PreparedSearch{std::move(*opened), params, std::move(*compiled)};
}

// The search runs on a worker while this thread polls the job and does the writing, so frames are
// written from one thread and cannot mix.
std::optional<Failure> search_file(const SearchRequest& r, const ReplyWriter& write,
                                   const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto prepared = prepare_search(r, root, stop);
  if (!prepared) return prepared.error();
  auto& [opened, params, compiled] = *prepared;
  auto job = std::make_shared<SearchJob>(opened.document->len(), params.hit_cap);
  std::shared_ptr<const ByteSource> document = opened.document;
  std::thread worker;
  try {
    // The worker keeps its own references to the job, document and query and a copy of the
    // parameters.
    worker = std::thread([job, document, query = compiled, params] {
      run_search(*job, *document, query, params);
    });
  } catch (const std::system_error& e) {
    return search_failure(SearchError{SearchError::Kind::Spawn, e.what()});
  }
  size_t sent = 0;
  uint64_t count_sent = 0;
  while (true) {
    // The status is read before the hits. If it says done, the copy below already sees the hits
    // stored before that; read the other way round, hits added in between could be lost when the
    // loop ends.
    const SearchStatus status = search_status(*job);
    std::vector<SearchHit> taken;
    {
      // The lock covers the copy alone. Writing to a slow client happens after it is released, so
      // the worker is not held up by the stream.
      std::shared_lock lock(job->hits_lock);
      const size_t end = std::min(job->hits.size(), sent + kHitsPerReply);
      taken.assign(job->hits.begin() + long(sent), job->hits.begin() + long(end));
      sent = end;
    }
    const uint64_t count = job->count.load();
    const size_t took = taken.size();
    // The count is sent even without new hits, since it can keep growing once the stored list no
    // longer does.
    if (took > 0 || count != count_sent) {
      write(HitsReply{std::move(taken), count});
      count_sent = count;
    }
    write(ProgressReply{status.scanned_bytes, status.total_bytes});
    if (stop_asked(stop)) break;
    // A full batch goes straight to the next round, before done is looked at. With 120,000 hits
    // waiting, the batches are 50,000, 50,000 and 20,000, and only after the third may the loop
    // end.
    if (took == kHitsPerReply) continue;
    if (status.done) break;
    std::this_thread::sleep_for(kPace);
  }
  // Set on the normal way out too, where the worker has finished anyway. The join must come before
  // the return, since destroying a joinable thread ends the process.
  job->stop = true;
  worker.join();
  if (stop_asked(stop)) return kCancelled;
  std::lock_guard lock(job->error_mutex);
  if (job->error) return Failure{"io", *job->error};
  return std::nullopt;
}

// Searches from the start position to the document's end, then wraps. Forward from 40 in 100 bytes
// looks at 40 to 100 and then 0 to 40; backward takes 0 to 40 first and then 40 to 100.
std::optional<Failure> find_match(const FindRequest& r, const ReplyWriter& write,
                                  const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto prepared = prepare_search(r, root, stop);
  if (!prepared) return prepared.error();
  auto& [opened, params, compiled] = *prepared;
  const ByteSource& source = *opened.document;
  // The scan looks at the stop between blocks; a stopped scan reads as "none found", so the stop
  // is looked at again before anything is answered.
  ScanContext context(source, compiled, params.block, params.encoding, stop);
  const uint64_t length = source.len();
  // A start past the end is pulled back to the end: 150 in a document of 100 becomes 100, so a
  // forward search has an empty first range and goes on from 0.
  const uint64_t f = std::min(r.from, length);
  // The same wrap-around as a search on this computer: past the end, on from the start.
  auto hit = r.forward ? find_first_in_range(context, f, length)
                       : find_last_in_range(context, 0, f, params.block);
  // Wraps only when the first pass read without error and found nothing: the outer value is the
  // success of the reading, the inner one the match.
  if (hit && !*hit && !stop_asked(stop))
    hit = r.forward ? find_first_in_range(context, 0, f)
                    : find_last_in_range(context, f, length, params.block);
  if (stop_asked(stop)) return kCancelled;
  if (!hit) return search_failure(search_read_error(hit.error()));
  // No match is an ordinary answer with an empty value, not a failure.
  write(FoundReply{*hit});
  return std::nullopt;
}

std::optional<Failure> find_all(const FindAllRequest& r, const ReplyWriter& write,
                                const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto prepared = prepare_search(r, root, stop);
  if (!prepared) return prepared.error();
  auto& [opened, params, compiled] = *prepared;
  // Comes after the preparation, so a bad path or query still fails with a limit of zero.
  if (r.limit == 0) {
    write(HitsReply{{}, 0});
    return std::nullopt;
  }
  SearchJob job(opened.document->len(), r.limit);
  // The limit replaces the cap from the settings, and the search may end once it is full instead
  // of counting on.
  params.hit_cap = r.limit;
  params.stop_when_full = true;
  {
    // The search runs on this thread; a watcher passes the request's stop on to its job.
    std::mutex mutex;
    std::condition_variable woken;
    bool ended = false;
    std::thread watcher;
    if (stop) {
      try {
        watcher = std::thread([&] {
          std::unique_lock lock(mutex);
          // Wakes every 20 ms to look at the request's stop, and leaves as soon as ended is set. A
          // stop therefore reaches the job about 20 ms later at worst.
          while (!woken.wait_for(lock, std::chrono::milliseconds(20), [&] { return ended; }))
            if (stop->load()) job.stop = true;
        });
      } catch (const std::system_error& e) {
        return search_failure(SearchError{SearchError::Kind::Spawn, e.what()});
      }
    }
    run_search(job, *opened.document, compiled, params);
    if (watcher.joinable()) {
      {
        // Set under the mutex so that the change cannot fall between the watcher's test and its
        // wait. The join that follows must happen before this block ends, because the watcher
        // refers to locals of it.
        std::lock_guard lock(mutex);
        ended = true;
      }
      woken.notify_all();
      watcher.join();
    }
  }
  if (stop_asked(stop)) return kCancelled;
  if (job.error) return search_failure(SearchError{SearchError::Kind::Read, *job.error});
  std::vector<SearchHit> hits = job.hits;
  // Trims a list that ran over the limit. The count sent is that of the returned hits, not of the
  // matches in the whole document.
  if (hits.size() > r.limit) hits.resize(size_t(r.limit));
  const uint64_t count = hits.size();
  write(HitsReply{std::move(hits), count});
  return std::nullopt;
}

// ---- the save ----

std::string leaf_name(const std::string& path) {
  // "/a/b.txt" gives "b.txt" and "/a/" gives an empty name, which save_file refuses.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "b.txt" gives ".", "/b.txt" gives "/" and "/a/b.txt" gives "/a", so the result can always be
// opened as a folder name and is not empty.
std::string folder_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The mode is left out on purpose of the comparison: a change of permissions alone does not block
// a save. The samples catch content that changed while size and time stayed the same.
bool same_file(const FileFacts& a, const FileFacts& b) {
  return a.size == b.size && a.modified == b.modified && a.device == b.device &&
         a.inode == b.inode && a.samples == b.samples;
}

// Tells a deleted file from a changed one, which have different codes. The save calls it before it
// starts writing and again just before the rename.
std::optional<Failure> unchanged(const std::string& target, const FileFacts& expected) {
  auto now = file_facts(target);
  if (!now) {
    if (now.error().os_code() == ENOENT) return kMissing;
    return save_io(now.error());
  }
  if (!same_file(*now, expected)) return kChanged;
  return std::nullopt;
}

// Clears hidden files that interrupted saves of this same target left beside it, such as
// ".x.txt.uvo-code-tmp-0012abcd" for "x.txt". The full name is part of the prefix, so those of
// other files stay. A folder that cannot be listed is passed over, as this is no condition for
// saving.
void remove_leftovers(const std::string& target) {
  const std::string name = leaf_name(target);
  DIR* dir = ::opendir(folder_name(target).c_str());
  if (!dir) return;
  const std::string base = folder_name(target);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    for (const char* kind : {"inplace", "copy", "tmp", "bak"}) {
      const std::string prefix = "." + name + ".uvo-code-" + kind + "-";
      if (entry_name.starts_with(prefix)) {
        ::unlink((base + "/" + std::string(entry_name)).c_str());
        break;
      }
    }
  }
  ::closedir(dir);
}

std::string temporary_name(const std::string& target) {
  const uint32_t pid = uint32_t(::getpid());
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Swapping the halves puts the quickly varying low bits of the process number at the top:
  // 0x00001234 becomes 0x12340000 before the nanoseconds are mixed in. The name is likely unique
  // but not certain to be; O_EXCL at the opening turns a clash into an error.
  const uint32_t value = ((pid << 16) | (pid >> 16)) ^ uint32_t(now.tv_nsec);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", value);
  const std::string folder = folder_name(target);
  // The temporary file sits in the target's own folder because rename does not work across file
  // systems. The special case for "/" avoids a double slash.
  return (folder == "/" ? "" : folder) + "/." + leaf_name(target) + ".uvo-code-tmp-" + hex;
}

// A write may take only part of the bytes, so the rest is offered again; an interrupted call is
// repeated.
Io<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

// A stop is taken up to the rename only, between whole steps: before it the target is untouched
// and the temporary file goes; after it the save is done and is answered as done.
std::optional<Failure> save_file(const SaveRequest& r, const ReplyWriter& write,
                                 const std::optional<std::string>& root, const std::atomic<bool>* stop) {
  auto path = confined(r.path, root);
  if (!path) return path.error();
  if (stop_asked(stop)) return kCancelled;
  std::unique_ptr<Replacer> replacer;
  // The query is compiled before anything on the disk is touched, so a bad one fails without side
  // effects.
  if (r.replace) {
    auto compiled = compile_query(r.replace->query, 1048576, Encoding::Utf8);
    if (!compiled) return search_failure(compiled.error());
    replacer = std::make_unique<Replacer>(*compiled, (*compiled)->longest(), r.replace->text,
                                          r.replace->query.regex);
  }
  // A save through a symbolic link writes the file it points to and leaves the link.
  std::string target = *path;
  // The result is allocated by realpath and must be freed. When it fails, the path stays as it is
  // and file_facts below reports the reason.
  if (char* real = ::realpath(path->c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  auto facts = file_facts(target);
  if (!facts) return io_failure(facts.error());
  if (!same_file(*facts, r.facts)) return kChanged;

  const int in = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return io_failure(IoError::last());
  struct stat in_stat {};
  if (::fstat(in, &in_stat) != 0) {
    const IoError error = IoError::last();
    ::close(in);
    return io_failure(error);
  }
  // The length comes from the open descriptor, and the descriptor is closed with the last pointer
  // to this object.
  auto file = std::make_shared<const FileBytes>(in, uint64_t(in_stat.st_size));
  if (auto bad = check_parts(r.parts, file->len())) return *bad;
  const PartsBytes document(file, r.parts);
  const uint64_t total = document.len();

  LineIndex index = new_line_index(r.config, total);
  auto last = Clock::now();
  // Runs before the space check, so that room taken by old leftovers already counts as free.
  remove_leftovers(target);
  if (auto changed = unchanged(target, r.facts)) return changed;

  struct statvfs vfs {};
  // If the file system cannot be asked, the save goes ahead, and a full disk then shows up as a
  // write error with the same code.
  if (::statvfs(folder_name(target).c_str(), &vfs) == 0) {
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t blocks = vfs.f_bavail;
    // Caps the product when blocks times unit would not fit 64 bits.
    const uint64_t free = unit && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
    // A document of 1 GiB asks for 64 MiB on top, as 2% is less; one of 10,000,000,000 bytes asks
    // for 200,000,000 more.
    const uint64_t need = saturating_add(total, std::max(total / 50, kSpaceMargin));
    if (free < need)
      return Failure{"save.noSpace", "not enough disk space: " + std::to_string(need) +
                                         " bytes needed, " + std::to_string(free) + " free"};
  }
  if (leaf_name(target).empty()) return Failure{"io", "the path has no file name"};
  const std::string temp = temporary_name(target);
  // The new content is the owner's alone until it takes the target's permissions at the end:
  // neither a running save nor a cut one's leftover shows a private file to others.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return save_io(IoError::last());
  bool placed = false;
  // Covers each return from here on: it closes the descriptor unless that was done already, and
  // deletes the temporary file unless the rename succeeded. It holds references, so temp and
  // placed must be declared before it.
  struct Cleanup {
    const std::string& temp;
    const int fd;
    bool& placed;
    bool closed = false;
    ~Cleanup() {
      if (!closed) ::close(fd);
      if (!placed) ::unlink(temp.c_str());
    }
  } cleanup{temp, out, placed};

  // At least one byte and at most 8 MiB, so a small document does not cost a full buffer.
  std::vector<char> buffer(size_t(std::min<uint64_t>(std::max<uint64_t>(total, 1), kSaveBuffer)));
  std::string replaced;
  uint64_t pos = 0, written = 0;
  while (pos < total) {
    if (stop_asked(stop)) return kCancelled;
    const size_t want = size_t(std::min<uint64_t>(total - pos, buffer.size()));
    auto got = document.read_at(pos, buffer.data(), want);
    if (!got) return save_io(got.error());
    if (*got == 0) return Failure{"io", "the file got shorter"};
    pos += *got;
    std::string_view bytes(buffer.data(), *got);
    if (replacer) {
      replaced.clear();
      // pos has already moved past this block, so the second argument is true exactly for the last
      // one. The output can be longer or shorter than the input, which is why written is counted
      // apart from pos.
      if (auto fed = replacer->feed(bytes, pos >= total, replaced); !fed)
        return save_io(fed.error());
      bytes = replaced;
    }
    if (auto done = write_all(out, bytes); !done) return save_io(done.error());
    // Indexes what goes to disk rather than what was read, so the client gets line positions of
    // the new file without a second scan.
    scan_lines(index, bytes);
    written += bytes.size();
    // Progress counts input bytes, so it ends at total even when replacements change the length.
    if (pos >= total || Clock::now() - last >= kPace) {
      write(ProgressReply{pos, total});
      last = Clock::now();
    }
  }
  if (stop_asked(stop)) return kCancelled;
  // The data must be on the disk before the rename; otherwise a power failure could leave the
  // target's name on a file with missing content.
  if (::fsync(out) != 0) return save_io(IoError::last());
  ::close(out);
  cleanup.closed = true;
  // Copying can take long, so the target is compared once more to avoid overwriting what someone
  // else wrote meanwhile.
  if (auto changed = unchanged(target, r.facts)) return changed;
  if (stop_asked(stop)) return kCancelled;

  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) == 0) {
    // The mask drops the file type and keeps the permission and special bits: 0100644 becomes
    // 0644.
    if (::chmod(temp.c_str(), target_stat.st_mode & 07777) != 0) return save_io(IoError::last());
    if (::chown(temp.c_str(), target_stat.st_uid, target_stat.st_gid) != 0) {
      // Another user's file: the new file stays the helper's user's.
    }
  } else {
    // Without the target's permissions the file gets those of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0644.
    if (::chmod(temp.c_str(), 0666 & ~mask) != 0) return save_io(IoError::last());
  }
  // Replaces the target in one step: others see either the old file or the complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return save_io(IoError::last());
  placed = true;
  // Syncing the folder makes the rename itself last through a power failure. Its result is
  // ignored, because the new file is already in place.
  if (const int dir = ::open(folder_name(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (auto print = file_fingerprint(target); !print) return save_io(print.error());

  // The index was created for the length before replacing. If one 3-byte match in 100 bytes became
  // 5 bytes, written is 102, and that must be the total before the index is finished.
  index.total = written;
  finish_index(index);
  size_t sent_checkpoints = 1, sent_long = 0;
  IndexPartReply piece = piece_since(index, sent_checkpoints, sent_long);
  piece.piece.complete = true;
  write(piece);
  auto after = file_facts(target);
  if (!after) return io_failure(after.error());
  // The new file has another inode, so the client must use these facts for its next save; the old
  // ones would be refused as changed.
  write(SavedReply{*after, replacer ? replacer->count() : 0});
  return std::nullopt;
}

// ---- the stream ----

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Reads exactly count bytes; the failure text, "unexpected end of file" for an early end.
std::optional<std::string> read_exactly(int fd, char* out, size_t count) {
  // A count of zero succeeds without reading, so an empty body gets as far as the decoder, which
  // refuses it.
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out + got, count - got);
    if (n == 0) return "unexpected end of file";
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::last().text();
    }
    got += size_t(n);
  }
  return std::nullopt;
}

struct WatchArgs {
  int fd;
};

// The client cancels by closing its side: the whole run ends at once.
void* watch_input(void* data) {
  const int fd = static_cast<WatchArgs*>(data)->fd;
  char buffer[512];
  while (true) {
    // Bytes that still arrive are thrown away. The end of input or a read error leaves through
    // _exit, which runs no destructors: a save cut here leaves its temporary file for
    // remove_leftovers at the next save of that target.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    ::_exit(0);
  }
  return nullptr;
}

// The serving mode's input: one thread reads every frame. Requests queue for the main thread,
// numbered as they are read; a Cancel names the last request read before it (the client sends
// one only while its request runs), whether that one runs already or still waits in the queue,
// so a Cancel that reaches a request already answered stops none that follows. The end of input
// ends the process at once (between requests that is the client's goodbye, during one its
// cancel, as in a single run).
struct ServeInbox {
  int fd = -1;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::pair<uint64_t, Io<Request>>> queue;  // under mutex
  std::optional<std::string> broken;  // a frame that could not be read; under mutex
  uint64_t read = 0;                  // requests read so far; under mutex
  uint64_t cancelled = 0;             // the number of the last request a Cancel named; under mutex
  uint64_t running = 0;               // the number of the request taken last; under mutex
  // Atomic because the handlers look at it without the mutex. It is written with the mutex held,
  // so it stays in step with running and cancelled.
  std::atomic<bool> stop{false};      // the running request is cancelled
};

void* serve_input(void* data) {
  auto& inbox = *static_cast<ServeInbox*>(data);
  while (true) {
    char head[4];
    if (read_exactly(inbox.fd, head, 4)) ::_exit(0);
    uint32_t length = 0;
    // Builds the length from the lowest byte up: 0, 1, 0, 0 gives 256. The cast to uint8_t keeps
    // bytes above 127 from being extended as negative numbers.
    for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(head[i])) << (8 * i);
    // Tested before the body is allocated, so a wild length cannot ask for up to 4 GiB.
    if (length > kMaxFrame) {
      std::lock_guard lock(inbox.mutex);
      inbox.broken = "frame too large";
      inbox.arrived.notify_all();
      return nullptr;
    }
    std::string body(length, '\0');
    if (read_exactly(inbox.fd, body.data(), length)) ::_exit(0);
    auto request = decode_request(body);
    std::lock_guard lock(inbox.mutex);
    if (request && std::holds_alternative<CancelRequest>(*request)) {
      // Say three requests were read. If the third is running, stop is set now; if the second
      // still runs, 3 is only noted, and serve sets stop when it takes the third from the queue.
      inbox.cancelled = inbox.read;
      if (inbox.running == inbox.cancelled) inbox.stop = true;
      continue;
    }
    const bool readable = request.has_value();
    // A body that does not decode is queued as its error, so the requests read before it are still
    // answered first.
    inbox.queue.emplace_back(++inbox.read, std::move(request));
    inbox.arrived.notify_all();
    // Past a body that is no request the stream is not read on: the main thread reports it and
    // exits with 2, which the end of input must not turn into 0.
    if (!readable) return nullptr;
  }
}

// A request that throws fails alone: the helper answers it and stays up for the next one.
std::optional<Failure> guarded_request(const Request& request, const ReplyWriter& write,
                                       const std::optional<std::string>& root,
                                       const std::atomic<bool>* stop) {
  try {
    return handle_request(request, write, root, stop);
  } catch (const std::exception& e) {
    return Failure{"io", e.what()};
  }
}

int serve(int in_fd, const ReplyWriter& write, const std::optional<std::string>& root) {
  // Static because the detached reader goes on using it until the process ends, even after this
  // function has returned.
  static ServeInbox inbox;
  inbox.fd = in_fd;
  pthread_t reader;
  if (pthread_create(&reader, nullptr, serve_input, &inbox) != 0) std::abort();
  pthread_detach(reader);
  while (true) {
    std::optional<Io<Request>> request;
    {
      std::unique_lock lock(inbox.mutex);
      inbox.arrived.wait(lock, [] { return !inbox.queue.empty() || inbox.broken; });
      // broken is looked at only with an empty queue, so requests that arrived before the bad
      // frame are completed first.
      if (inbox.queue.empty()) {
        write(FailedReply{"agent.protocol", *inbox.broken});
        return 2;
      }
      auto& [number, taken] = inbox.queue.front();
      inbox.running = number;
      // Moved out of the queue so that the request can run without the mutex while the reader goes
      // on taking frames, a Cancel among them.
      request = std::move(taken);
      inbox.queue.pop_front();
      // A Cancel read while this request waited in the queue is for it; an earlier one is not.
      inbox.stop = inbox.cancelled == inbox.running;
    }
    // A stream that no longer reads as frames cannot be trusted with the next request.
    if (!*request) {
      write(FailedReply{"agent.protocol", request->error().text()});
      return 2;
    }
    // Cancelled before it started: nothing of it runs.
    if (inbox.stop) {
      write(FailedReply{kCancelled.code, kCancelled.message});
      continue;
    }
    // Each request ends in exactly one final reply, Failed or Done, which tells the client that
    // the next one is up.
    if (auto failure = guarded_request(**request, write, root, &inbox.stop))
      write(FailedReply{failure->code, failure->message});
    else
      write(DoneReply{});
  }
}

}  // namespace

// With a root, the request's path is rebuilt beneath it piece by piece. Empty, "." and ".." pieces
// are dropped rather than resolved: root "/srv" and "/a/../b" give "/srv/a/b".
std::optional<std::string> agent_path(std::string_view request_path,
                                      const std::optional<std::string>& root) {
  if (!root) return std::string(request_path);
  std::string out = *root;
  size_t at = 0;
  while (at <= request_path.size()) {
    size_t end = request_path.find('/', at);
    if (end == std::string_view::npos) end = request_path.size();
    const std::string_view piece = request_path.substr(at, end - at);
    at = end + 1;
    if (piece.empty() || piece == "." || piece == "..") continue;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(piece);
  }
  // A symbolic link under the root may point anywhere: what the path reaches must stay inside.
  char* real_root = ::realpath(root->c_str(), nullptr);
  if (!real_root) return out;
  std::string base = real_root;
  std::free(real_root);
  std::string probe = out;
  while (true) {
    if (char* real = ::realpath(probe.c_str(), nullptr)) {
      const std::string reached = real;
      std::free(real);
      // The slash test keeps a neighbour with the same beginning out: for base "/srv", "/srv/a" is
      // inside and "/srv2" is not. A base of "/" contains everything.
      const bool inside = reached == base || base == "/" ||
                          (reached.size() > base.size() && reached.starts_with(base) &&
                           reached[base.size()] == '/');
      if (!inside) return std::nullopt;
      break;
    }
    // The rest does not exist yet: the nearest existing folder decides.
    const auto slash = probe.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    // Cuts the last name and tries again: for a missing "/srv/new/x" it asks for "/srv/new" and
    // then "/srv".
    probe.resize(slash);
  }
  return out;
}

// Takes the running hash as a parameter, so data can be hashed in pieces. The cast makes the
// result the same whether char is signed or not.
uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  for (const char c : bytes) {
    hash ^= uint8_t(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

Io<FileFacts> file_facts(const fs::path& path) {
  auto print = file_fingerprint(path);
  if (!print) return std::unexpected(print.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  FileFacts f;
  f.size = print->size;
  if (print->modified) {
    // Ticks are units of 100 ns, so one tick past the epoch gives 100 and times before 1970 come
    // out negative. The 128-bit type holds the product, which is then clamped to the signed 64-bit
    // range. Without a known time, modified stays 0.
    const i128 ns = (i128(*print->modified) - i128(kUnixEpochTicks)) * 100;
    f.modified = ns > INT64_MAX ? INT64_MAX : ns < INT64_MIN ? INT64_MIN : int64_t(ns);
  }
  f.device = uint64_t(st.st_dev);
  f.inode = uint64_t(st.st_ino);
  f.mode = uint32_t(st.st_mode);
  f.samples = print->samples;
  return f;
}

std::optional<Failure> handle_request(const Request& request, const ReplyWriter& write,
                                      const std::optional<std::string>& root,
                                      const std::atomic<bool>* stop) {
  // Picks the handler at compile time from the request's type. ServeRequest and CancelRequest
  // match no branch and return without a failure, as they only steer the stream.
  return std::visit(
      [&](const auto& r) -> std::optional<Failure> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HelloRequest>) return hello(write);
        if constexpr (std::is_same_v<T, StatRequest>) return stat_file(r, write, root, stop);
        if constexpr (std::is_same_v<T, IndexRequest>) return index_file(r, write, root, stop);
        if constexpr (std::is_same_v<T, SearchRequest>) return search_file(r, write, root, stop);
        if constexpr (std::is_same_v<T, FindRequest>) return find_match(r, write, root, stop);
        if constexpr (std::is_same_v<T, FindAllRequest>) return find_all(r, write, root, stop);
        if constexpr (std::is_same_v<T, SaveRequest>) return save_file(r, write, root, stop);
        return std::nullopt;
      },
      request);
}

// Returns the process's exit code: 0 for a completed request or a client that is gone, 1 for a
// request that failed and 2 for input that is not a readable frame.
int run_helper(int in_fd, int out_fd) {
  if (!write_fully(out_fd, kMarker)) return 0;
  const ReplyWriter write = [out_fd](const Reply& reply) {
    const std::string body = encode_reply(reply);
    // Without a way to send a reply there is no one to report to, so the process ends here, even
    // in the middle of a request.
    if (body.size() > kMaxFrame || !write_fully(out_fd, frame(body))) ::_exit(0);
  };
  auto protocol = [&](std::string text) {
    write(FailedReply{"agent.protocol", std::move(text)});
    return 2;
  };
  char head[4];
  if (auto failed = read_exactly(in_fd, head, 4)) return protocol(*failed);
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(head[i])) << (8 * i);
  if (length > kMaxFrame) return protocol("frame too large");
  std::string body(length, '\0');
  if (auto failed = read_exactly(in_fd, body.data(), length)) return protocol(*failed);
  auto request = decode_request(body);
  if (!request) return protocol(request.error().text());
  // Lets go of the raw frame, which can be up to 1 GiB, before the decoded request starts to run.
  body = std::string();

  std::optional<std::string> root;
  if (const char* value = std::getenv("UVO_RUDI_AGENT_ROOT")) root = value;
  // Must come before the watcher starts: both read the same descriptor, and the watcher would
  // swallow the frames meant for the serving loop.
  if (std::holds_alternative<ServeRequest>(*request)) return serve(in_fd, write, root);

  // Static because the detached thread may read it at any time after its creation.
  static WatchArgs args{in_fd};
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, watch_input, &args) != 0) std::abort();
  pthread_detach(watcher);

  // No stop flag is passed, since in a single run the watcher ends the whole process when the
  // client closes its side.
  if (auto failure = guarded_request(*request, write, root, nullptr)) {
    write(FailedReply{failure->code, failure->message});
    return 1;
  }
  write(DoneReply{});
  return 0;
}

}  // namespace uvo::large::agent
