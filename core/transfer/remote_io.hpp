#pragma once
// Open server files for the copiers: reads kept in flight ahead of the position, WRITEs
// pipelined behind it, seeks, and the few path requests a copy needs (STAT with both times,
// SETSTAT of chosen attributes, REMOVE).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// A STAT sent now and read later: sent before an OPEN, both answers come in one round trip.
class StatAsked {
 public:
  StatAsked(sftp::Client& c, sftp::Outcome<sftp::Client::Pending> pending) : c_(c), pending_(std::move(pending)) {}
  ~StatAsked();
  StatAsked(const StatAsked&) = delete;
  StatAsked& operator=(const StatAsked&) = delete;
  // Once, `get` or `find`.
  SshResult<RemoteAttrs> get();
  // Nothing when the server answers "no such file"; any other failure (a refusal, a lost
  // connection) is an error, so a file that cannot be looked at is never taken for a missing one.
  SshResult<std::optional<RemoteAttrs>> find();

 private:
  sftp::Outcome<RemoteAttrs> answer();

  sftp::Client& c_;
  sftp::Outcome<sftp::Client::Pending> pending_;
};
StatAsked remote_stat_sent(sftp::Sftp& s, const std::string& path);
// The STATs of all the paths, a window at a time, each answer read while the next are on their
// way; nothing for a path whose STAT failed.
std::vector<std::optional<RemoteAttrs>> remote_stat_all(sftp::Sftp& s, const std::vector<std::string>& paths);
// Refuses the first planned file whose target is a folder on the server (its path followed by
// `is_folder`); only targets inside planned folders that are already there are looked up, as a
// folder the job makes holds nothing yet.
SshResult<void> refuse_files_on_folders(sftp::Sftp& s, const std::set<std::string>& folders_there,
                                        const std::vector<std::string>& file_targets, const std::string& is_folder);
// Only the attributes given; the answer is not looked at.
void remote_setstat(sftp::Sftp& s, const std::string& path, std::optional<uint32_t> permissions,
                    std::optional<std::pair<uint32_t, uint32_t>> atime_mtime);
void remote_remove(sftp::Sftp& s, const std::string& path);
// A failed rename of a finished temporary file onto its target: the temporary file goes, unless
// the old target could not be put back, when it is the only whole copy of the new contents and
// stays, and the text says where both are.
SshError rename_failed(sftp::Sftp& s, const std::string& temporary, const sftp::RenameLeft& left, SshError error);

class RemoteFile;

// A replacing rename sent now and settled later, so that a finished file's rename shares a round
// trip with the next file's first requests: posix-rename on the rename channel when the server
// has it; any failure of that, or no such channel, goes through `sftp_rename` when settled.
class RenameAsked {
 public:
  RenameAsked(sftp::Sftp& s, std::string from, std::string to);
  ~RenameAsked();
  RenameAsked(const RenameAsked&) = delete;
  RenameAsked& operator=(const RenameAsked&) = delete;
  // Once.
  SshResult<void> get();
  const std::string& from() const { return from_; }
  // After a failed `get`: whether the old target could not be put back.
  const sftp::RenameLeft& left() const { return left_; }

 private:
  sftp::Sftp& s_;
  std::string from_, to_;
  sftp::RenameLeft left_;
  std::optional<sftp::Client::Pending> pending_;
  bool taken_ = false;
};

// An OPEN sent now and read later, so that it shares a round trip with the STATs before it. An
// answer never read is still awaited, and its handle closed.
class OpenAsked {
 public:
  OpenAsked(sftp::Client& c, sftp::Outcome<sftp::Client::Pending> pending) : c_(c), pending_(std::move(pending)) {}
  ~OpenAsked();
  OpenAsked(const OpenAsked&) = delete;
  OpenAsked& operator=(const OpenAsked&) = delete;
  // Once.
  SshResult<std::unique_ptr<RemoteFile>> get();
  // After a failed `get`: whether the server refused the OPEN for permission.
  bool refused() const { return refused_; }

 private:
  sftp::Client& c_;
  sftp::Outcome<sftp::Client::Pending> pending_;
  bool taken_ = false;
  bool refused_ = false;
};
OpenAsked remote_open_sent(sftp::Sftp& s, const std::string& path, uint32_t flags);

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
  // The same without a copy: the bytes stay in the file's last answer, valid until the next
  // read, seek or close; empty at the end of the file.
  SshResult<std::string_view> read_view(size_t cap);
  // Exactly `n` bytes at the position, or false.
  bool read_exact(char* buf, size_t n);
  SshResult<void> write_all(std::string_view bytes);
  // Every answer awaited, then CLOSE.
  SshResult<void> close();
  // The same with the attributes given set on the file first, in the same round trip as the
  // CLOSE (FSETSTAT; its answer is not looked at).
  SshResult<void> close_setting(std::optional<uint32_t> permissions,
                                std::optional<std::pair<uint32_t, uint32_t>> atime_mtime);

 private:
  friend class OpenAsked;
  RemoteFile(sftp::Client& c, std::string handle) : c_(c), handle_(std::move(handle)) {}
  static SshResult<std::unique_ptr<RemoteFile>> from_reply(sftp::Client& c, sftp::Outcome<sftp::Reply> reply);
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
  // The last DATA answer, of which held_at_ to held_end_ of its body is not read yet.
  sftp::Reply held_;
  size_t held_at_ = 0, held_end_ = 0;
  std::deque<sftp::Client::Pending> writes_;
};

}  // namespace uvo::transfer
