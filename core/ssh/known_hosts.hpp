#pragma once
// The known_hosts files: the program's own (the only one it adds to) and the user's OpenSSH one
// (read when checking a server, rewritten only when the user forgets a host), always consulted
// in that order. Entries are found by host and port ("[h]:2222" for ports other than 22), plain
// or hashed; wildcards, negations and marker lines are not interpreted.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace uvo {

struct KnownHostsFiles {
  std::filesystem::path app;
  std::optional<std::filesystem::path> user;  // ~/.ssh/known_hosts when the home folder is known
};

// The pair for an attempt; the environment is read again on every call, nothing is checked on disk.
KnownHostsFiles known_hosts_files(std::filesystem::path app_path);

// "h" for port 22, "[h]:port" otherwise; the host unchanged.
std::string known_host_text(const std::string& host, uint16_t port);

struct KnownHostEntry {
  size_t line;       // from 1, counting every line
  std::string blob;  // the key's wire encoding
};

// The entries of one file matching host and port, in file order. A missing file has none. An
// unreadable file, a line that is not UTF-8 or an undecodable key on a matching line fails.
std::expected<std::vector<KnownHostEntry>, std::string> find_host_entries(
    const std::string& host, uint16_t port, const std::filesystem::path& file);

struct KnownHostKeys {
  std::vector<std::string> blobs;  // the program's file first, then the user's
  // A file that exists but could not be judged for this host (unreadable, not UTF-8, a broken
  // key on a matching line): it may list the host, so the host cannot count as unknown.
  bool doubtful = false;
};

KnownHostKeys known_host_keys(const KnownHostsFiles& files, const std::string& host, uint16_t port);

// Adds "host-text algorithm base64" to the file (creating file and folders). The file is
// rewritten through a temporary file and a rename, under the lock every known_hosts write takes.
std::expected<void, IoError> learn_host_key(const std::string& host, uint16_t port,
                                            const std::string& blob,
                                            const std::filesystem::path& file);

// Removes every entry of host and port from both files (the user's file is copied to
// "known_hosts.uvo-rudi.old" first); the number of lines removed.
std::expected<uint64_t, IoError> forget_host_key(const KnownHostsFiles& files,
                                                 const std::string& host, uint16_t port);

}  // namespace uvo
