#pragma once
// Real servers for SSH tests on 127.0.0.1: OpenSSH's sshd with throw-away host keys and its own
// authorized_keys (the current user logs in by key), a real ssh-agent, key pairs made with
// ssh-keygen. Each lives in a temporary folder and is stopped by its destructor.
//
// The login user's account is the tests' own: sshd runs in a mount namespace of its own where a
// password file of the test gives the current user a login shell and a home of the test's choosing,
// so no start-up file of this machine's accounts runs for the server's commands (a slow or broken
// ~/.bashrc of the machine would otherwise be paid by every exec).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/temp_dir.hpp"

namespace uvo::testing_support {

// Runs a program to its end; its exit code (-1 when it could not run). Output is discarded.
int run_program(const std::vector<std::string>& argv);
// Runs a program to its end and answers what it wrote to its standard output.
std::string program_output(const std::vector<std::string>& argv);

// A new key pair at `path` (and path.pub): "ed25519", "rsa" ...; encrypted when a passphrase is given.
void make_key_pair(const std::filesystem::path& path, const std::string& type,
                   const std::string& passphrase = "");

std::string current_user();

// Which program serves SFTP. Distributions install the external one, started through the login
// shell; UVO_TEST_SFTP=internal in the environment makes `internal-sftp` the default instead.
enum class SftpServer { External, Internal, None };

// The login user's shell: `/bin/sh` with no start-up files, or bash whose ~/.bashrc (read for the
// commands sshd runs and, through ~/.profile, for login shells) takes two seconds, as servers with
// heavy shell set-ups do; or bash whose ~/.bashrc prints a greeting on standard output for every
// command, as some servers' start-up files do.
enum class LoginShell { Plain, Bash, SlowBash, PrintingBash };

struct SshdOptions {
  // More sshd_config lines, as they are. A "Subsystem" line replaces the SFTP server chosen below.
  std::vector<std::string> config;
  std::optional<SftpServer> sftp;   // unset: the environment's default (external)
  LoginShell shell = LoginShell::Plain;
  std::filesystem::path home;       // empty: a "home" folder inside the server's own folder
  // The server and its sessions lack the capabilities that let root pass over permission bits
  // (the suite runs as root): a file or folder without them is as closed to the login user as it
  // is to any other.
  bool permission_bits_hold = false;
  // A folder (made when missing) where the server and its sessions see a file system of their
  // own, a tmpfs of `small_disk_bytes`: a disk a test can fill without touching the machine's.
  // The test's own process sees the folder empty; it looks through the server.
  std::filesystem::path small_disk;
  uint64_t small_disk_bytes = 0;
};

// The default SFTP server of this run (UVO_TEST_SFTP).
SftpServer default_sftp_server();

// The two SFTP programs a test of what servers do runs against, and the name each gives a test.
inline constexpr SftpServer kBothSftpServers[] = {SftpServer::External, SftpServer::Internal};
inline std::string sftp_server_label(SftpServer server) {
  return server == SftpServer::Internal ? "InternalSftp" : "SftpServer";
}

class Sshd {
 public:
  // `extra` lines go into sshd_config as they are; the line "#no-sftp" leaves SFTP out.
  explicit Sshd(const std::vector<std::string>& extra = {});
  explicit Sshd(SshdOptions options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The login user's home on this server (made by the constructor when missing).
  const std::filesystem::path& home() const { return home_; }
  // The host key's public line ("ssh-ed25519 AAAA...").
  std::string host_public_key() const;
  // Lets the key of `public_key_file` log in.
  void authorize(const std::filesystem::path& public_key_file) const;

  // The SFTP programs this server runs now (the external sftp-server of each SFTP channel).
  std::vector<pid_t> sftp_servers() const;
  // The commands this server's sessions run now (neither sshd nor the SFTP program), those that
  // ended and were not yet waited for among them: sshd frees a session only once its command is
  // waited for, and refuses a new one past its MaxSessions.
  std::vector<pid_t> session_commands() const;

  // Stops or resumes the listener and every connection it forked.
  void pause();
  void resume();

 private:
  std::vector<pid_t> processes() const;
  TempDir dir_;
  std::filesystem::path home_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  const std::string& socket() const { return socket_; }
  void add(const std::filesystem::path& key);

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:port, for as long as a loaded machine
// may take to start `server`; false at once when `server` has exited (it is reaped then).
bool wait_for_port(uint16_t port, pid_t server);

}  // namespace uvo::testing_support
