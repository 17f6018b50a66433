#pragma once
// The few SFTP requests rename_apply needs for a server file: its attributes, its bytes (refused
// before they are buffered when the server reports more than the cap), and a replacement through
// a temporary file in the same folder put over the target in one rename.

#include <cstdint>
#include <optional>
#include <string>

#include "core/ssh/sftp_open.hpp"

namespace uvo::rename {

struct RemoteStat {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mtime;
  std::optional<uint32_t> permissions;
  bool operator==(const RemoteStat&) const = default;
};

struct RemoteRead {
  RemoteStat stat;     // as reported when the file was opened
  bool large = false;  // reported or read past the cap: no bytes kept
  std::string bytes;
};

SshResult<RemoteStat> sftp_stat_path(SftpSession& sftp, const std::string& path);
SshResult<RemoteRead> sftp_read_capped(SftpSession& sftp, const std::string& path, uint64_t cap);
SshResult<void> sftp_replace_file(SftpSession& sftp, const std::string& path,
                                  const std::string& bytes, std::optional<uint32_t> permissions);

}  // namespace uvo::rename
