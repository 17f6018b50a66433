#pragma once
// Open server files for the copiers: reads kept in flight ahead of the position, WRITEs
// pipelined behind it, seeks, and the few path requests a copy needs (STAT with both times,
// SETSTAT of chosen attributes, REMOVE).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/sftp/client.hpp"
#include "core/sftp/sftp.hpp"

namespace uvo::transfer {

struct RemoteAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime, mtime;
  bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
};

SshResult<RemoteAttrs> remote_stat(sftp::Sftp& s, const std::string& path);
// Only the attributes given; the answer is not looked at.
void remote_setstat(sftp::Sftp& s, const std::string& path, std::optional<uint32_t> permissions,
                    std::optional<std::pair<uint32_t, uint32_t>> atime_mtime);
void remote_remove(sftp::Sftp& s, const std::string& path);

class RemoteFile {
 public:
  static SshResult<std::unique_ptr<RemoteFile>> open(sftp::Sftp& s, const std::string& path, uint32_t flags);
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  // The expected size lets reads stop asking ahead at the end.
  void expect_size(std::optional<uint64_t> size) { expected_ = size; }
  void seek(uint64_t offset);
  uint64_t position() const { return pos_; }
  // Up to `cap` bytes at the position; 0 at the end of the file.
  SshResult<size_t> read(char* buf, size_t cap);
  // Exactly `n` bytes at the position, or false.
  bool read_exact(char* buf, size_t n);
  SshResult<void> write_all(std::string_view bytes);
  // Every answer awaited, then CLOSE.
  SshResult<void> close();

 private:
  RemoteFile(sftp::Client& c, std::string handle) : c_(c), handle_(std::move(handle)) {}
  struct Ask {
    sftp::Client::Pending pending;
    uint64_t offset;
    uint32_t length;
  };
  void forget_reads();
  sftp::Outcome<void> settle_oldest_write();
  sftp::Outcome<void> ask(uint64_t offset, uint32_t length, bool front);

  sftp::Client& c_;
  std::string handle_;
  bool open_ = true;
  uint64_t pos_ = 0;
  std::optional<uint64_t> expected_;
  // Reads: asked from `pos_` up to `ask_at_`.
  std::deque<Ask> reads_;
  uint64_t ask_at_ = 0;
  bool eof_ = false;
  std::string pending_data_;  // a reply's bytes beyond what the last read could take
  std::deque<sftp::Client::Pending> writes_;
};

}  // namespace uvo::transfer
