#pragma once
// Sftp: the SFTP session every remote file feature works on (a main channel for every request,
// and a second one for posix-rename when the server gives one), and the file operations on it:
// listings and stats as RemoteEntry records, whole-file reads, the safe whole-file write through
// a temporary file beside the target, the replacing rename, and the folder and permission walks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sftp/client.hpp"

namespace uvo::sftp {

struct Sftp {
  std::shared_ptr<Client> main;
  std::shared_ptr<Client> rename_channel;  // absent when the second channel could not be had
  bool posix_rename = false;
};

// Opens both channels on the connection.
SshResult<std::shared_ptr<Sftp>> sftp_open(std::shared_ptr<SshConnection> connection, Settings settings = {});

// The same over streams already made: `second` makes the rename channel's stream.
SshResult<std::shared_ptr<Sftp>> sftp_start(std::unique_ptr<Stream> main,
                                            const std::function<SshResult<std::unique_ptr<Stream>>()>& second,
                                            Settings settings = {});

// Ends both channels; never fails.
void sftp_close(std::shared_ptr<Sftp> sftp);

struct RemoteEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_link = false;
  // A regular file (for a link, its target is): the only kind a walk may open, as an OPEN on
  // a FIFO never answers and holds up every later request of the session.
  bool is_file = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified;
  std::optional<uint32_t> permissions;  // mode & 07777
};

RemoteEntry entry_from_attrs(std::string name, std::string path, const Attrs& attrs);

// The folder and the name with one "/" between them ("/" + name for the empty folder).
std::string remote_join(std::string_view folder, std::string_view name);
// Split at the last "/": ("." , path) without one, ("/", rest) at the start.
std::pair<std::string, std::string> remote_parent_and_name(std::string_view path);
// "." + name + ".uvo-code-tmp"; a name that would pass 255 bytes keeps only its head, followed
// by "~" and a hash of the whole name.
std::string temporary_name(std::string_view name);
// The temporary name beside the path.
std::string temporary_path(std::string_view path);

SshResult<std::vector<RemoteEntry>> sftp_read_dir(Sftp& sftp, const std::string& folder);
SshResult<RemoteEntry> sftp_stat_entry(Sftp& sftp, const std::string& path);
// The entry, or nothing when the server answers "no such file"; any other failure is an error,
// so a file that cannot be looked at is never taken for a missing one.
SshResult<std::optional<RemoteEntry>> sftp_find_entry(Sftp& sftp, const std::string& path);
// The same for the name itself, a symbolic link not followed: a link there (dangling or not)
// is found, so nothing is put in its place as if the name were free.
SshResult<std::optional<RemoteEntry>> sftp_find_own_entry(Sftp& sftp, const std::string& path);
// The whole file, or its first `max` bytes.
SshResult<std::string> sftp_read_file(Sftp& sftp, const std::string& path, uint64_t max = UINT64_MAX);
// The same read handed over in pieces, in file order, none kept here; `piece` answers false to
// stop early. `sized`, when given, first gets the size the server reports.
SshResult<void> sftp_read_pieces(Sftp& sftp, const std::string& path, uint64_t max,
                                 const std::function<bool(std::string_view)>& piece,
                                 const std::function<void(uint64_t)>& sized = {});
// The entry a stat gave before the read, and the bytes when there are at most `cap` of them: a
// file whose size passes the cap is not read at all, one that grows past it is cut off after
// cap + 1 bytes; either is `large`, with no bytes kept. Nothing larger is ever buffered. Only a
// regular file is opened; anything else is an error.
struct CappedRead {
  RemoteEntry entry;
  bool large = false;
  std::string bytes;
};
SshResult<CappedRead> sftp_read_capped(Sftp& sftp, const std::string& path, uint64_t cap);
// Opened with WRITE, CREAT and TRUNC, written, closed.
SshResult<void> sftp_write_whole(Sftp& sftp, const std::string& path, std::string_view bytes);
// Through the temporary file and a replacing rename; the entry of the written file.
SshResult<RemoteEntry> sftp_write_file(Sftp& sftp, const std::string& path, std::string_view bytes);
// The next bytes of a file being written, valid until the next call; empty at the end.
using PieceReader = std::function<SshResult<std::string_view>()>;
// The same from pieces, without the whole file in memory; a piece reader's failure (a
// cancellation, an unreadable local file) ends the write with that error, the target untouched.
SshResult<RemoteEntry> sftp_write_file_from(Sftp& sftp, const std::string& path, const PieceReader& next);
// Replaces an existing file at `to`; on failure the old file at `to` stays. A folder at `to`
// is never replaced: that is an error.
SshResult<void> sftp_rename(Sftp& sftp, const std::string& from, const std::string& to);
// The same, telling on failure whether the old file could not be put back at `to`: then
// `target_lost` is set, the old file is at `aside`, and `from` holds the only whole new copy.
struct RenameLeft {
  bool target_lost = false;
  std::string aside;
};
SshResult<void> sftp_rename(Sftp& sftp, const std::string& from, const std::string& to, RenameLeft& left);
// One plain RENAME request; servers refuse it when the target's name is taken.
SshResult<void> sftp_plain_rename(Sftp& sftp, const std::string& from, const std::string& to);

// The room on the file system that holds `path` (statvfs@openssh.com): what an unprivileged
// user may still write, and the whole size, in bytes. Nothing when the server does not offer the
// request or its answer cannot be had.
struct DiskSpace {
  uint64_t free = 0;
  uint64_t total = 0;
};
std::optional<DiskSpace> sftp_disk_space(Sftp& sftp, const std::string& path);

bool sftp_exists(Sftp& sftp, const std::string& path);
// The path is a symbolic link whose end does not exist.
bool sftp_link_is_dangling(Sftp& sftp, const std::string& path);
SshResult<void> sftp_mkdir(Sftp& sftp, const std::string& path);
SshResult<std::string> sftp_home(Sftp& sftp);
SshResult<void> sftp_chmod(Sftp& sftp, const std::string& path, uint32_t mode);
SshResult<void> sftp_remove_tree(Sftp& sftp, const std::string& path);
SshResult<uint64_t> sftp_chmod_tree(Sftp& sftp, const std::string& path, uint32_t dir_mode, uint32_t file_mode);

}  // namespace uvo::sftp
