/*
 * Passes frames into a pipe from two sides that share one mutex. send() writes straight to the
 * pipe while the queue is empty, and the thread in run() takes over as soon as a write leaves a
 * rest. Both go through write_some(), which records a failed write in failure_, and from then on
 * send() refuses frames. close() only sets a flag; the thread sees it and closes the descriptor
 * itself.
 */
#include "core/lsp/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.hpp"

namespace uvo {

FrameWriter::FrameWriter(int fd, size_t queue_limit) : fd_(fd), limit_(queue_limit) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

FrameWriter::~FrameWriter() {
  close();
  if (thread_.joinable()) thread_.join();
}

bool FrameWriter::write_some(const std::string& data, size_t& offset) {
  while (offset < data.size()) {
    ssize_t n = ::write(fd_, data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    failure_ = IoError::last().text();
    return false;
  }
  return true;
}

std::expected<void, FrameWriter::SendError> FrameWriter::send(std::string frame) {
  std::lock_guard lock(mutex_);
  if (closing_) return std::unexpected(SendError{Refusal::Closed, {}});
  if (failure_) return std::unexpected(SendError{Refusal::WriteFailed, *failure_});
  // Writing here is allowed only with an empty queue, otherwise this frame would overtake or split
  // one already waiting.
  if (queue_.empty() && !writing_) {
    size_t offset = 0;
    if (!write_some(frame, offset)) return std::unexpected(SendError{Refusal::WriteFailed, *failure_});
    if (offset == frame.size()) return {};
    queue_.push_back(std::move(frame));
    front_offset_ = offset;
    // If the pipe takes 60 of 100 bytes, front_offset_ is 60 and queued_ is 40, and the thread
    // goes on from there.
    queued_ = queue_.back().size() - offset;
    wake_.notify_one();
    return {};
  }
  if (queued_ + frame.size() > limit_) return std::unexpected(SendError{Refusal::Full, {}});
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  wake_.notify_one();
  return {};
}

void FrameWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || (!queue_.empty() && !failure_); });
    if (closing_) break;
    // Wait for room in the pipe without the lock, a short while at a time so a close is seen.
    writing_ = true;
    lock.unlock();
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, 50);
    lock.lock();
    writing_ = false;
    if (closing_) break;
    // A timeout goes round again; after an error on the pipe the write is still tried, because it
    // yields the text for failure_.
    if (ready <= 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
    size_t before = front_offset_;
    bool ok = write_some(queue_.front(), front_offset_);
    queued_ -= front_offset_ - before;
    if (!ok) {
      queue_.clear();
      queued_ = 0;
      front_offset_ = 0;
      continue;
    }
    if (front_offset_ == queue_.front().size()) {
      queue_.pop_front();
      front_offset_ = 0;
    }
  }
  // Closed by the thread that polls it, so the number cannot be reused under a running poll.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  queue_.clear();
  queued_ = 0;
}

void FrameWriter::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  wake_.notify_one();
}

bool FrameWriter::closed() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

size_t FrameWriter::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace uvo
