/*
 * Runs OpenSSH's real sshd and ssh-agent as child processes for tests, on loopback ports and in
 * temporary folders. A server's construction prepares a home, password files and keys, then writes
 * a configuration and starts sshd in a mount namespace where those password files cover the
 * machine's. It counts as started once its port accepts a connection. Later calls find its
 * sessions by walking the process tree down from the pid kept at the start, so that pid must
 * remain sshd's own. Both destructors signal their child and wait for it, which leaves no zombie
 * behind.
 */
#include "tests/support/sshd.hpp"

#include "tests/support/proc_files.hpp"
#include "tests/support/waiting.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace uvo::testing_support {
namespace {

// `errors`: a file for the program's standard error instead of /dev/null.
pid_t spawn(const std::vector<std::string>& argv, bool quiet = true, const std::string& errors = "/dev/null") {
  // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn has
  // returned. posix_spawn does not search PATH, so the first entry has to be a full path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Opened for appending, because sshd writes its log to the same file and several attempts to
    // start may add to it.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// Gives the program's exit status, or -1 when it could not be started or a signal ended it.
int run_program(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program_output(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
  // its standard output, which does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // The read sees the end only when no write end is left open, which is why the parent closes its
  // own before this loop.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waited for after the output is drained: a child that fills the pipe would never exit if the
  // wait came first.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void make_key_pair(const std::filesystem::path& path, const std::string& type, const std::string& passphrase) {
  // ssh-keygen asks before it overwrites a key, and with /dev/null as its input nobody could
  // answer.
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".pub");
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test key",
                                   "-f", path.string()};
  // Position 4 is right after the type, so the call reads "-t rsa -b 2048 -N ...".
  if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
  if (run_program(argv) != 0) throw std::runtime_error("ssh-keygen failed");
}

std::string current_user() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The port is
// released on return, so another process may take it before the caller does.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts on the port while `server` still runs. An exit seen here also reaps
// the child, so the caller must not count on waiting for it again.
bool wait_for_port(uint16_t port, pid_t server) {
  auto accepts = [port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  bool exited = false;
  eventually([&] {
    exited = waitpid(server, nullptr, WNOHANG) == server;
    return exited || accepts();
  });
  // Tried once more, since the wait may also have ended without a connection.
  return !exited && accepts();
}

// Only the value "internal" chooses sshd's built-in SFTP server; any other value, or none, means
// the external program.
SftpServer default_sftp_server() {
  const char* chosen = std::getenv("UVO_TEST_SFTP");
  return chosen && std::string(chosen) == "internal" ? SftpServer::Internal : SftpServer::External;
}

namespace {

// The machine's password file with the current user's line replaced: same name and ids, the
// test's home and shell.
std::string password_file(const std::filesystem::path& home, const std::string& shell) {
  std::string name = current_user();
  std::string own = name + ":x:" + std::to_string(geteuid()) + ":" + std::to_string(getegid()) +
                    ":uvo test:" + home.string() + ":" + shell + "\n";
  std::ifstream in("/etc/passwd");
  std::string out, line;
  bool replaced = false;
  while (std::getline(in, line)) {
    // The colon belongs to the match: for a user "ann" the line of "anna" is copied as it is.
    if (line.starts_with(name + ":")) {
      out += own;
      replaced = true;
    } else {
      out += line + "\n";
    }
  }
  // A user that the machine knows from elsewhere than this file has no line to replace, so one is
  // added.
  if (!replaced) out += own;
  return out;
}

// Start-up files of the login shell in a fresh home. The slow one notes each of its runs in
// ~/.rc-runs ("run", then the first word of the command it was started for), so a test can tell
// that the slow start was really paid, and by what.
void write_shell_files(const std::filesystem::path& home, LoginShell shell) {
  if (shell == LoginShell::PrintingBash) write_file(home / ".bashrc", "echo \"Welcome to the box\"\n");
  if (shell != LoginShell::SlowBash) return;
  // The expansion cuts the command at its first white space, so a shell started for "ls -l /tmp"
  // notes "run ls". The note is written before the sleep, so a test can see a start that is still
  // under way.
  write_file(home / ".bashrc", "echo \"run ${BASH_EXECUTION_STRING%%[[:space:]]*}\" >> ~/.rc-runs\nsleep 2\n");
  // Login shells read ~/.profile, which hands over to ~/.bashrc as Debian's default one does.
  write_file(home / ".profile", "[ -n \"$BASH_VERSION\" ] && [ -f ~/.bashrc ] && . ~/.bashrc\n");
}

// The current user's shadow entry: no password, not locked (sshd refuses a locked account even to a
// key, and the machine's entry for it may be locked).
std::string shadow_file() {
  // No password hashes to "*", and sshd takes an entry as locked when it begins with "!".
  return current_user() + ":*:19000:0:99999:7:::\n";
}

}  // namespace

Sshd::Sshd(const std::vector<std::string>& extra)
    : Sshd([&] {
        SshdOptions options;
        for (const auto& line : extra) {
          // "#no-sftp" is a marker for this constructor and does not reach the configuration; the
          // other lines are passed on in their order.
          if (line == "#no-sftp") options.sftp = SftpServer::None;
          else options.config.push_back(line);
        }
        return options;
      }()) {}

Sshd::Sshd(SshdOptions options) {
  // sshd run by root wants its privilege-separation folder.
  if (geteuid() == 0) ::mkdir("/run/sshd", 0755);
  if (!options.small_disk.empty()) std::filesystem::create_directories(options.small_disk);
  home_ = options.home.empty() ? dir_ / "home" : options.home;
  std::filesystem::create_directories(home_);
  write_shell_files(home_, options.shell);
  std::string shell = options.shell == LoginShell::Plain ? "/bin/sh" : "/bin/bash";
  dir_.write("passwd", password_file(home_, shell));
  dir_.write("shadow", shadow_file());
  ::chmod((dir_ / "shadow").c_str(), 0600);
  auto key = dir_ / "host_ed25519";
  make_key_pair(key, "ed25519");
  // Starts empty, so no key is let in through this file until `authorize` adds it. sshd reads it
  // at each login and needs no restart.
  dir_.write("authorized_keys", "");
  ::chmod((dir_ / "authorized_keys").c_str(), 0600);
  bool own_subsystem = false;
  // A Subsystem line of the caller's takes the place of the default one, whatever `sftp` says.
  for (const auto& line : options.config) own_subsystem = own_subsystem || line.starts_with("Subsystem");
  SftpServer sftp = options.sftp.value_or(default_sftp_server());
  std::string log = (dir_ / "sshd.log").string();
  // Each attempt takes a new port and writes the configuration anew, because the port may be lost
  // between `free_port` and sshd's own bind.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::ostringstream config;
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << key.string()
           << "\nPidFile " << (dir_ / "sshd.pid").string()
           << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string() << " %h/.ssh/authorized_keys"
           << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PubkeyAuthentication yes\nPermitRootLogin yes\nAllowTcpForwarding yes\nAllowAgentForwarding no\n"
              "LogLevel ERROR\nClientAliveInterval 0\n"
              "MaxStartups 50\n";
    // Subsystem lines before any Match block that the extra lines may open.
    if (!own_subsystem && sftp == SftpServer::External) config << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    if (!own_subsystem && sftp == SftpServer::Internal) config << "Subsystem sftp internal-sftp\n";
    // For most keywords sshd keeps the first value it reads, so an extra line cannot change one
    // set above unless it stands in a Match block.
    for (const auto& line : options.config) config << line << "\n";
    dir_.write("sshd_config", config.str());
    // sshd gets a mount namespace of its own, where the test's files stand over the machine's:
    // root makes one directly (it needs CAP_SYS_ADMIN), another user inside a user namespace of its
    // own that keeps the capabilities for the mount. unshare and sh each exec the next program,
    // so the child's pid is sshd's.
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    // The shell gets the password file as $1, the shadow file as $2 and the small disk's folder as
    // $3. For a user other than root without a small disk the script is: mount --bind "$1"
    // /etc/passwd && shift 3 && exec "$@". A mount that fails ends the chain, so sshd does not
    // start with the machine's files.
    std::string binds = "mount --bind \"$1\" /etc/passwd && ";
    if (geteuid() == 0) binds += "mount --bind \"$2\" /etc/shadow && ";
    else argv.insert(argv.end(), {"--user", "--map-current-user", "--keep-caps"});
    // A tmpfs may be mounted inside a user namespace too, so this needs no root either.
    if (!options.small_disk.empty())
      binds += "mount -t tmpfs -o size=" + std::to_string(options.small_disk_bytes) + " tmpfs \"$3\" && ";
    // Private propagation keeps the mounts from showing outside the namespace. The "-" stands in
    // for an unused folder, so that there are always three arguments for the shift to drop.
    argv.insert(argv.end(), {"--mount", "--propagation", "private", "/bin/sh", "-c", binds + "shift 3 && exec \"$@\"",
                             "sh", (dir_ / "passwd").string(), (dir_ / "shadow").string(),
                             options.small_disk.empty() ? std::string("-") : options.small_disk.string()});
    if (options.permission_bits_hold)
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                               "--inh-caps=-dac_override,-dac_read_search"});
    // With -D sshd stays in the foreground; otherwise it would fork away and the spawned pid would
    // end at once.
    argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-E", log, "-f", (dir_ / "sshd_config").string()});
    pid_t pid = spawn(argv, true, log);
    if (pid < 0) throw std::runtime_error("sshd could not start");
    if (wait_for_port(port_, pid)) {
      pid_ = pid;
      break;
    }
    // It exited (the port was taken meanwhile, say), or it never listened.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      // A result of 0 means that the child still runs. One that has exited is reaped by now, and
      // its pid may already belong to another process, so it gets no signal.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("sshd did not listen: " + read_file(log));
}

// A stopped process acts on SIGTERM only after it is continued, hence the resume first. The
// descendants are killed while sshd still lives: after its end they would get another parent and
// the walk would no longer find them.
Sshd::~Sshd() {
  if (paused_) resume();
  for (pid_t child : processes())
    if (child != pid_) kill(child, SIGKILL);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string Sshd::host_public_key() const {
  std::string line = dir_.read("host_ed25519.pub");
  std::istringstream in(line);
  std::string type, data;
  in >> type >> data;
  return type + " " + data;
}

void Sshd::authorize(const std::filesystem::path& public_key_file) const {
  std::ifstream in(public_key_file);
  std::string line((std::istreambuf_iterator<char>(in)), {});
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << line;
  // Ends the line if the key file did not, so that the next key added starts on its own.
  if (!line.empty() && line.back() != '\n') out << "\n";
}

std::vector<pid_t> Sshd::processes() const {
  std::vector<pid_t> all = {pid_};
  // The list grows while it is walked, so it goes by index, and parents come before their
  // children. With sshd 100, its child 110 and that one's children 120 and 130, the result is 100,
  // 110, 120, 130.
  for (size_t i = 0; i < all.size(); ++i)
    for (pid_t c : children_of(all[i])) all.push_back(c);
  return all;
}

std::vector<pid_t> Sshd::sftp_servers() const {
  std::vector<pid_t> out;
  for (pid_t p : processes())
    if (proc_file_text("/proc/" + std::to_string(p) + "/comm") == "sftp-server\n") out.push_back(p);
  return out;
}

std::vector<pid_t> Sshd::session_commands() const {
  std::vector<pid_t> out;
  for (pid_t p : processes()) {
    // The SFTP program may run under a login shell's `sh -c`, which its command line names.
    const std::string name = proc_file_text("/proc/" + std::to_string(p) + "/comm");
    const std::string line = proc_file_text("/proc/" + std::to_string(p) + "/cmdline");
    // An empty name means that the process ended since it was listed.
    if (!name.empty() && name != "sshd\n" && line.find("sftp-server") == std::string::npos) out.push_back(p);
  }
  return out;
}

void Sshd::pause() {
  // The order of the list stops sshd itself before its sessions. The flag set afterwards tells the
  // destructor to continue them.
  for (pid_t p : processes()) kill(p, SIGSTOP);
  paused_ = true;
}

void Sshd::resume() {
  for (pid_t p : processes()) kill(p, SIGCONT);
  paused_ = false;
}

SshAgent::SshAgent() {
  socket_ = (dir_ / "agent.sock").string();
  // As with sshd, -D keeps the agent in the foreground under the spawned pid.
  pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_});
  if (pid_ < 0) throw std::runtime_error("ssh-agent could not start");
  bool exited = false;
  eventually([&] {
    exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited || std::filesystem::exists(socket_);
  });
  // Tells the agent's own exit, or a wait that ran out, from a socket that is ready.
  if (exited || !std::filesystem::exists(socket_))
    throw std::runtime_error("ssh-agent did not start");
}

SshAgent::~SshAgent() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

void SshAgent::add(const std::filesystem::path& key) {
  pid_t pid;
  std::vector<std::string> argv = {"/usr/bin/ssh-add", "-q", key.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // This is the whole environment of ssh-add, not an addition to the test's, so the key goes to
  // this agent and not to one of the user's session.
  std::vector<std::string> env_text = {"SSH_AUTH_SOCK=" + socket_, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
    throw std::runtime_error("ssh-add could not start");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ssh-add failed");
}

}  // namespace uvo::testing_support
