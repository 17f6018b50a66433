/*
 * Opens a remote file for reading, keeps the attributes fetched from its handle, and serves byte
 * ranges from it. Opening sends OPEN and then FSTAT, and the destructor sends CLOSE. A range read
 * keeps several READs in flight and joins their answers in offset order. Requests go through the
 * session's main client, which the shared session pointer keeps alive as long as the handle.
 */
#include "core/sftp/read_handle.hpp"

#include <deque>

namespace uvo::sftp {

SshResult<std::unique_ptr<ReadHandle>> ReadHandle::open(std::shared_ptr<Sftp> sftp,
                                                        const std::string& path) {
  Client& c = *sftp->main;
  Writer w;
  w.str(path).u32(kOpenRead).attrs(std::nullopt);
  auto reply = c.call(kOpen, w.bytes());
  if (!reply) return std::unexpected(reply.error().ssh());
  if (reply->type != kHandle) return std::unexpected(Client::unexpected(*reply).ssh());
  Reader r(reply->body);
  std::string_view handle;
  if (!r.str(handle) || handle.size() > 256) return std::unexpected(SshError::sftp("Bad HANDLE reply"));
  // Counted before the object exists, so each later return, failed FSTAT included, is balanced by
  // the destructor, which also closes the server's handle.
  c.handle_opened();
  std::unique_ptr<ReadHandle> out(new ReadHandle(std::move(sftp), std::string(handle)));
  Writer stat;
  stat.str(out->handle_);
  auto attrs = c.call(kFstat, stat.bytes());
  if (!attrs) return std::unexpected(attrs.error().ssh());
  if (attrs->type != kAttrs) return std::unexpected(Client::unexpected(*attrs).ssh());
  Reader a(attrs->body);
  if (!a.attrs(out->attrs_)) return std::unexpected(SshError::sftp("Bad ATTRS reply"));
  return out;
}

ReadHandle::~ReadHandle() {
  Client& c = *sftp_->main;
  c.handle_closed();
  Writer w;
  w.str(handle_);
  // A destructor has no one to report to, so the answer to CLOSE is not awaited.
  c.send_and_forget(kClose, w.bytes());
}

SshResult<std::string> ReadHandle::read(uint64_t offset, uint32_t length) {
  Client& c = *sftp_->main;
  struct Ask {
    Client::Pending pending;
    uint64_t offset;
    uint32_t length;
  };
  auto ask = [&](uint64_t at, uint32_t n) -> Outcome<Ask> {
    Writer w;
    w.str(handle_).u64(at).u32(n);
    auto sent = c.send(kRead, w.bytes());
    if (!sent) return std::unexpected(sent.error());
    return Ask{*sent, at, n};
  };
  std::string out;
  out.reserve(length);
  std::deque<Ask> queue;
  auto forget_all = [&] {
    for (auto& a : queue) c.forget(a.pending);
    queue.clear();
  };
  const uint64_t end = offset + length;
  uint64_t next = offset;
  while (true) {
    while (next < end && queue.size() < c.settings().reads_in_flight) {
      // The last request shrinks to what is left: with a read length of 32768, a range of 70000
      // goes out as 32768, 32768 and 4464.
      const uint32_t n = uint32_t(std::min<uint64_t>(c.read_length(), end - next));
      auto a = ask(next, n);
      if (!a) {
        forget_all();
        return std::unexpected(a.error().ssh());
      }
      queue.push_back(*a);
      next += n;
    }
    if (queue.empty()) break;
    Ask front = queue.front();
    queue.pop_front();
    // Waiting on the oldest request first keeps the appended bytes contiguous.
    auto reply = c.wait(front.pending);
    if (!reply) {
      forget_all();
      return std::unexpected(reply.error().ssh());
    }
    if (reply->type == kStatus) {
      Reader r(reply->body);
      uint32_t code = 0;
      if (r.u32(code) && code == kEof) break;
      forget_all();
      return std::unexpected(Client::unexpected(*reply).ssh());
    }
    if (reply->type != kData) {
      forget_all();
      return std::unexpected(Client::unexpected(*reply).ssh());
    }
    Reader r(reply->body);
    std::string_view data;
    // More bytes than asked for would overlap the next request's range.
    if (!r.str(data) || data.size() > front.length) {
      forget_all();
      return std::unexpected(SshError::sftp("Bad DATA reply"));
    }
    out.append(data);
    if (data.size() < front.length) {
      // A short answer: everything asked after it is asked again from the gap on.
      forget_all();
      // If 10000 bytes answer a request for 32768 at offset 0, asking resumes at 10000.
      next = front.offset + data.size();
      // No progress was made, so asking again would repeat the same offset endlessly.
      if (data.empty()) break;
    }
  }
  return out;
}

}  // namespace uvo::sftp
