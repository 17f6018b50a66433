/*
 * Carries out the copiers' requests on server files, with sending and waiting kept apart so that
 * several requests share a round trip. StatAsked, OpenAsked and RenameAsked each hold a request
 * already sent and settle it in get, find or their destructor. A successful OPEN yields a
 * RemoteFile, which keeps a queue of READs ahead of its position and a queue of WRITEs not yet
 * answered. Write errors surface late, so a copy is known to be complete only once close or
 * close_setting has succeeded. These objects refer to the client or session without owning it, so
 * it must outlive them.
 */
#include "core/transfer/remote_io.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

namespace uvo::transfer {

using sftp::Client;
using sftp::Failure;
using sftp::Outcome;
using sftp::Reader;
using sftp::Writer;

namespace {

SshError err(const Failure& f) { return f.ssh(); }

// Not among the client's packet names: only the copiers set attributes through a handle.
constexpr uint8_t kFsetstat = 10;

void put_attrs(Writer& w, std::optional<uint32_t> permissions, std::optional<std::pair<uint32_t, uint32_t>> times) {
  // The flag word tells the server which fields follow, so it must match what is written next: 0x4
  // for permissions and 0x8 for both times together, in that order.
  w.u32((permissions ? 0x4u : 0u) | (times ? 0x8u : 0u));
  if (permissions) w.u32(*permissions);
  if (times) w.u32(times->first).u32(times->second);
}

}  // namespace

SshResult<RemoteAttrs> remote_stat(sftp::Sftp& s, const std::string& path) { return remote_stat_sent(s, path).get(); }

StatAsked remote_stat_sent(sftp::Sftp& s, const std::string& path) {
  Writer w;
  w.str(path);
  // A failed send is not reported here; it travels inside the StatAsked and comes out of get or
  // find.
  return StatAsked(*s.main, s.main->send(sftp::kStat, w.bytes()));
}

StatAsked::~StatAsked() {
  // A request nobody will wait for is handed back to the client, which otherwise would still hold
  // its answer for a reader.
  if (pending_) c_.forget(*pending_);
}

Outcome<RemoteAttrs> StatAsked::answer() {
  if (!pending_) return std::unexpected(pending_.error());
  auto reply = c_.wait(*pending_);
  // Marks the answer as used: a second call gets this error instead of waiting for a reply that
  // has gone, and the destructor has nothing to forget.
  pending_ = std::unexpected(sftp::Failure{"the answer was taken", {}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != sftp::kAttrs) return std::unexpected(Client::unexpected(*reply));
  Reader r(reply->body);
  sftp::Attrs a;
  if (!r.attrs(a)) return std::unexpected(sftp::Failure{"Bad ATTRS reply", {}});
  return RemoteAttrs{a.size, a.permissions, a.atime, a.mtime};
}

SshResult<RemoteAttrs> StatAsked::get() {
  auto attrs = answer();
  if (!attrs) return std::unexpected(err(attrs.error()));
  return *attrs;
}

SshResult<std::optional<RemoteAttrs>> StatAsked::find() {
  auto attrs = answer();
  if (attrs) return *attrs;
  // This status alone means "not there". A permission refusal or a lost connection falls through
  // to the error below.
  if (attrs.error().status == sftp::kNoSuchFile) return std::nullopt;
  return std::unexpected(err(attrs.error()));
}

void remote_setstat(sftp::Sftp& s, const std::string& path, std::optional<uint32_t> permissions,
                    std::optional<std::pair<uint32_t, uint32_t>> times) {
  Writer w;
  w.str(path);
  put_attrs(w, permissions, times);
  (void)s.main->call(sftp::kSetstat, w.bytes());
}

// Best effort: the answer is awaited but dropped, so a caller cannot tell whether the file went.
void remote_remove(sftp::Sftp& s, const std::string& path) {
  Writer w;
  w.str(path);
  (void)s.main->call(sftp::kRemove, w.bytes());
}

std::vector<std::optional<RemoteAttrs>> remote_stat_all(sftp::Sftp& s, const std::vector<std::string>& paths) {
  constexpr size_t kWindow = 32;
  std::vector<std::optional<RemoteAttrs>> out;
  out.reserve(paths.size());
  // Held by pointer because a StatAsked can be neither copied nor moved.
  std::deque<std::unique_ptr<StatAsked>> asked;
  size_t next = 0;
  // Answers are taken from the front in the order asked, so out[i] belongs to paths[i]. With 40
  // paths, 32 STATs go out at once, and each answer read makes room for one more until all are
  // sent.
  while (out.size() < paths.size()) {
    while (next < paths.size() && asked.size() < kWindow)
      asked.emplace_back(new StatAsked(remote_stat_sent(s, paths[next++])));
    auto answer = asked.front()->get();
    asked.pop_front();
    // A failure still takes its slot; skipping it would shift each later answer onto the wrong
    // path.
    out.push_back(answer ? std::optional(*answer) : std::nullopt);
  }
  return out;
}

SshResult<void> refuse_files_on_folders(sftp::Sftp& s, const std::set<std::string>& folders_there,
                                        const std::vector<std::string>& file_targets, const std::string& is_folder) {
  std::vector<std::string> asked;
  for (const auto& t : file_targets)
    if (folders_there.count(sftp::remote_parent_and_name(t).first)) asked.push_back(t);
  // found runs parallel to asked, not to file_targets. A target whose STAT failed, as for one that
  // does not exist yet, is let through.
  auto found = remote_stat_all(s, asked);
  for (size_t i = 0; i < asked.size(); ++i)
    if (found[i] && found[i]->is_dir()) return std::unexpected(SshError::sftp(asked[i] + ": " + is_folder));
  return {};
}

SshError rename_failed(sftp::Sftp& s, const std::string& temporary, const sftp::RenameLeft& left, SshError error) {
  if (!left.target_lost) {
    // The target is intact here, so the temporary file is just a leftover. In the other case it
    // must not be removed.
    remote_remove(s, temporary);
    return error;
  }
  error.text += " (the new contents are in " + temporary + ", the old in " + left.aside + ")";
  return error;
}

RenameAsked::RenameAsked(sftp::Sftp& s, std::string from, std::string to)
    : s_(s), from_(std::move(from)), to_(std::move(to)) {
  // With nothing sent, pending_ stays empty and get does the whole rename through sftp_rename. A
  // failed send below ends the same way.
  if (!s_.rename_channel || !s_.posix_rename) return;
  Writer w;
  w.str("posix-rename@openssh.com").str(from_).str(to_);
  if (auto sent = s_.rename_channel->send(sftp::kExtended, w.bytes())) pending_ = *sent;
}

RenameAsked::~RenameAsked() {
  // Dropping the object does not drop the rename: it is settled here, fallback included, though
  // its result is lost.
  if (!taken_) (void)get();
}

SshResult<void> RenameAsked::get() {
  taken_ = true;
  if (pending_) {
    auto reply = s_.rename_channel->wait(*pending_);
    pending_.reset();
    // Only an OK ends it here. Any other outcome goes on to sftp_rename, which also fills left_
    // for rename_failed.
    if (reply && Client::expect_ok(*reply)) return {};
  }
  return sftp::sftp_rename(s_, from_, to_, left_);
}

OpenAsked remote_open_sent(sftp::Sftp& s, const std::string& path, uint32_t flags) {
  Client& c = *s.main;
  // Checked before sending, so a full handle table costs no round trip. The refusal is stored and
  // comes out of get like a server's answer.
  if (c.handles_full()) return OpenAsked(c, std::unexpected(Failure{"Limit exceeded: Handle limit reached", {}}));
  Writer w;
  w.str(path).u32(flags).attrs(std::nullopt);
  return OpenAsked(c, c.send(sftp::kOpen, w.bytes()));
}

OpenAsked::~OpenAsked() {
  // Forgetting the answer would leave a handle open on the server that nobody knows. Taking it
  // builds a RemoteFile, whose destructor sends the CLOSE.
  if (!taken_) (void)get();
}

SshResult<std::unique_ptr<RemoteFile>> OpenAsked::get() {
  taken_ = true;
  if (!pending_) return std::unexpected(err(pending_.error()));
  auto reply = c_.wait(*pending_);
  pending_ = std::unexpected(sftp::Failure{"the answer was taken", {}});
  // Recorded before the reply is moved into from_reply, which turns it into a general error.
  if (reply && reply->type != sftp::kHandle)
    refused_ = Client::unexpected(*reply).status == sftp::kPermissionDenied;
  return RemoteFile::from_reply(c_, std::move(reply));
}

SshResult<std::unique_ptr<RemoteFile>> RemoteFile::open(sftp::Sftp& s, const std::string& path, uint32_t flags) {
  return remote_open_sent(s, path, flags).get();
}

SshResult<std::unique_ptr<RemoteFile>> RemoteFile::from_reply(Client& c, Outcome<sftp::Reply> reply) {
  if (!reply) return std::unexpected(err(reply.error()));
  if (reply->type != sftp::kHandle) return std::unexpected(err(Client::unexpected(*reply)));
  Reader r(reply->body);
  std::string_view handle;
  if (!r.str(handle) || handle.size() > 256) return std::unexpected(SshError::sftp("Bad HANDLE reply"));
  // Counts the handle once the reply has proved valid; close_setting or the destructor takes it
  // off the count again, and open_ keeps that to one time.
  c.handle_opened();
  return std::unique_ptr<RemoteFile>(new RemoteFile(c, std::string(handle)));
}

// The way out for an abandoned file: nothing is awaited, so failed WRITEs go unnoticed here. A
// caller that needs to know must close first.
RemoteFile::~RemoteFile() {
  forget_reads();
  for (auto& p : writes_) c_.forget(p);
  if (!open_) return;
  open_ = false;
  c_.handle_closed();
  Writer w;
  w.str(handle_);
  c_.send_and_forget(sftp::kClose, w.bytes());
}

void RemoteFile::forget_reads() {
  for (auto& a : reads_) c_.forget(a.pending);
  reads_.clear();
  // Bytes already received but not yet read are dropped as well, so a view handed out earlier must
  // no longer be used.
  held_at_ = held_end_ = 0;
}

void RemoteFile::seek(uint64_t offset) {
  forget_reads();
  // Both positions move together: the next request has to start where the next byte is wanted, or
  // its answer would be discarded as out of place.
  pos_ = ask_at_ = offset;
  eof_ = false;
}

Outcome<void> RemoteFile::ask(uint64_t offset, uint32_t length, bool front) {
  Writer w;
  w.str(handle_).u64(offset).u32(length);
  auto sent = c_.send(sftp::kRead, w.bytes());
  if (!sent) return std::unexpected(sent.error());
  Ask a{*sent, offset, length};
  if (front) reads_.push_front(a);
  else reads_.push_back(a);
  return {};
}

SshResult<size_t> RemoteFile::read(char* buf, size_t cap) {
  auto got = read_view(cap);
  if (!got) return std::unexpected(got.error());
  // An empty view may have no data pointer at all: nothing is copied then.
  if (!got->empty()) std::memcpy(buf, got->data(), got->size());
  return got->size();
}

SshResult<std::string_view> RemoteFile::read_view(size_t cap) {
  if (cap == 0) return std::string_view();
  // Bytes left from the last answer are served first, without touching the network. Each turn
  // otherwise takes the oldest request, and the loop ends once an answer has brought data.
  while (held_at_ == held_end_) {
    if (eof_) return std::string_view();
    // Keep the window full, and past the expected end keep one request in flight: asked
    // together with the last piece, it brings the end of the file in the same round trip.
    while (reads_.size() < c_.settings().reads_in_flight) {
      bool past_end = expected_ && ask_at_ >= *expected_;
      // With 100000 bytes expected and pieces of 32768, the requests start at 0, 32768, 65536 and
      // 98304, the last cut to 1696 bytes. One more at 100000 looks for the end, and no others
      // follow while it is the newest in the queue.
      if (past_end && !reads_.empty() && reads_.back().offset >= *expected_) break;
      uint32_t length = c_.read_length();
      if (expected_ && ask_at_ < *expected_) length = uint32_t(std::min<uint64_t>(length, *expected_ - ask_at_));
      if (auto a = ask(ask_at_, length, false); !a) return std::unexpected(err(a.error()));
      ask_at_ += length;
    }
    Ask a = reads_.front();
    reads_.pop_front();
    if (a.offset != pos_) {
      // An earlier answer ended short at the end of the file.
      c_.forget(a.pending);
      continue;
    }
    auto reply = c_.wait(a.pending);
    if (!reply) return std::unexpected(err(reply.error()));
    if (reply->type == sftp::kStatus) {
      Reader r(reply->body);
      uint32_t code = 0;
      if (r.u32(code) && code == sftp::kEof) {
        // Requests further ahead can bring nothing now and are dropped. The end is remembered, so
        // later reads return empty without asking, until a seek clears it.
        eof_ = true;
        forget_reads();
        return std::string_view();
      }
      return std::unexpected(err(Client::unexpected(*reply)));
    }
    if (reply->type != sftp::kData) return std::unexpected(err(Client::unexpected(*reply)));
    Reader r(reply->body);
    std::string_view data;
    if (!r.str(data) || data.size() > a.length) return std::unexpected(SshError::sftp("Bad DATA reply"));
    if (data.empty()) {
      eof_ = true;
      forget_reads();
      return std::string_view();
    }
    // If 32768 bytes were asked at 0 and 20000 came, a request for 12768 at 20000 goes to the
    // front. Behind the others it would be taken out of order, and their offsets would not match
    // the position.
    if (data.size() < a.length) {
      // The rest of this piece is asked again in front of the others.
      if (auto again = ask(a.offset + data.size(), uint32_t(a.length - data.size()), true); !again)
        return std::unexpected(err(again.error()));
    }
    // Kept as the answer came, not copied: offsets, as a short body's bytes move with it.
    held_at_ = size_t(data.data() - reply->body.data());
    held_end_ = held_at_ + data.size();
    held_ = std::move(*reply);
  }
  // One answer at most is served per call, so fewer than cap bytes does not mean the end of the
  // file; only an empty view does.
  const size_t n = std::min(cap, held_end_ - held_at_);
  std::string_view out(held_.body.data() + held_at_, n);
  held_at_ += n;
  pos_ += n;
  return out;
}

bool RemoteFile::read_exact(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = read(buf + got, n - got);
    // An error and an early end look the same to the caller, and buf may already be partly filled.
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

Outcome<void> RemoteFile::settle_oldest_write() {
  auto reply = c_.wait(writes_.front());
  // Removed before its result is examined, so a failed WRITE is not waited for a second time.
  writes_.pop_front();
  if (!reply) return std::unexpected(reply.error());
  return Client::expect_ok(*reply);
}

SshResult<void> RemoteFile::write_all(std::string_view bytes) {
  uint32_t piece = c_.write_length(handle_.size());
  // A piece of zero bytes would make no progress in the loop below, so it is refused up front.
  // Empty input is still accepted.
  if (piece == 0 && !bytes.empty())
    return std::unexpected(SshError::sftp("configured SFTP packet limit is too small for a write"));
  const size_t limit = c_.writes_in_flight(piece);
  while (!bytes.empty()) {
    // Each answer lets the next request go at once: the server's queue never runs dry.
    if (writes_.size() >= limit)
      if (auto done = settle_oldest_write(); !done) return std::unexpected(err(done.error()));
    // Sends as many pieces as the window has room for and queues them in writes_; the position
    // then moves by the bytes sent, not by those confirmed. On return some WRITEs may be
    // unanswered, and their failure shows in a later write_all or in the close.
    auto sent = c_.send_writes(handle_, pos_, bytes, piece, limit - writes_.size(), writes_);
    if (!sent) return std::unexpected(err(sent.error()));
    pos_ += *sent;
    bytes.remove_prefix(*sent);
  }
  return {};
}

SshResult<void> RemoteFile::close() { return close_setting(std::nullopt, std::nullopt); }

SshResult<void> RemoteFile::close_setting(std::optional<uint32_t> permissions,
                                          std::optional<std::pair<uint32_t, uint32_t>> times) {
  forget_reads();
  // A repeated close sends no second CLOSE; it just settles any WRITEs still queued.
  if (!open_) {
    while (!writes_.empty())
      if (auto done = settle_oldest_write(); !done) return std::unexpected(err(done.error()));
    return {};
  }
  // Cleared before anything is sent, so the destructor does not close the handle again, whichever
  // way this method returns.
  open_ = false;
  c_.handle_closed();
  // The server takes the requests of a handle in order: the attributes and the CLOSE go out
  // behind the last WRITEs, and one round trip answers them all. A WRITE that failed still
  // fails the copy, after the CLOSE.
  if (permissions || times) {
    Writer set;
    set.str(handle_);
    put_attrs(set, permissions, times);
    c_.send_and_forget(kFsetstat, set.bytes());
  }
  Writer w;
  w.str(handle_);
  // A failed send is kept and looked at after the WRITEs, so that an earlier write error is the
  // one reported.
  auto closing = c_.send(sftp::kClose, w.bytes());
  while (!writes_.empty()) {
    if (auto done = settle_oldest_write(); !done) {
      // One failed WRITE decides the result, so the rest and the CLOSE are forgotten, not awaited.
      // Emptying the queue keeps the destructor from forgetting them twice.
      for (auto& p : writes_) c_.forget(p);
      writes_.clear();
      if (closing) c_.forget(*closing);
      return std::unexpected(err(done.error()));
    }
  }
  if (!closing) return std::unexpected(err(closing.error()));
  auto reply = c_.wait(*closing);
  if (!reply) return std::unexpected(err(reply.error()));
  // The server may report a late storage error in its answer to CLOSE, so this status also counts
  // as part of the copy's success.
  if (auto ok = Client::expect_ok(*reply); !ok) return std::unexpected(err(ok.error()));
  return {};
}

}  // namespace uvo::transfer
