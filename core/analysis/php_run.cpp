/*
 * Checks a run's JSON description, builds the command line for a remote run, and carries out a
 * local run. Locally, PHP starts in its own job, one thread drains each output pipe, and the
 * calling thread polls for exit, stop or time-out. The readers write into buffers owned by the
 * calling function, which may touch them only after both threads are joined. Errors come back as
 * values.
 */
#include "core/analysis/php_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/analysis/engine.hpp"
#include "core/env/path.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/child_process.hpp"
#include "platform/utf8.hpp"

namespace uvo {

using Json = nlohmann::ordered_json;

namespace {

// The two layers keep "absent" and "wrong" apart: null succeeds with no value, while a number or
// object fails with a message naming the key.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& v,
                                                                    const char* key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
  return v.get<std::string>();
}

std::expected<std::optional<uint64_t>, std::string> optional_seconds(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Parsed JSON holds non-negative integers as unsigned; this branch takes values that code stored
  // as signed. Negative numbers and fractions such as 1.5 fall through to the error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::unexpected(std::string("invalid value for `timeoutSecs`, expected u64"));
}

}  // namespace

std::expected<RunSpec, std::string> RunSpec::read(const Json& value) {
  // Stands in for keys that are not given, so a missing key and an explicit null take the same
  // path below. It must outlive the pointers to it.
  const Json null;
  const Json *php = &null, *run_as = &null, *connected = &null, *timeout = &null;
  if (value.is_array()) {
    // The array form has no optional tail: unused values must be sent as null.
    if (value.size() != 4)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct RunSpec with 4 elements");
    php = &value[0];
    run_as = &value[1];
    connected = &value[2];
    timeout = &value[3];
  } else if (value.is_object()) {
    // Tells a missing `php` from one that is null, which gets the type error further down. Unknown
    // keys are ignored.
    bool has_php = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "php") php = &it.value(), has_php = true;
      if (it.key() == "runAs") run_as = &it.value();
      if (it.key() == "connected") connected = &it.value();
      if (it.key() == "timeoutSecs") timeout = &it.value();
    }
    if (!has_php) return std::unexpected(std::string("missing field `php`"));
  } else {
    return std::unexpected(std::string("invalid type, expected struct RunSpec"));
  }
  if (!php->is_string()) return std::unexpected(std::string("invalid type for `php`, expected a string"));
  RunSpec spec;
  spec.php = php->get<std::string>();
  auto a = optional_text(*run_as, "runAs");
  if (!a) return std::unexpected(a.error());
  auto c = optional_text(*connected, "connected");
  if (!c) return std::unexpected(c.error());
  auto t = optional_seconds(*timeout);
  if (!t) return std::unexpected(t.error());
  spec.run_as = std::move(*a);
  spec.connected = std::move(*c);
  spec.timeout_secs = *t;
  return spec;
}

std::chrono::seconds effective_timeout(std::optional<uint64_t> timeout_secs) {
  if (!timeout_secs) return std::chrono::seconds(180);
  // The clamp is done on the unsigned value, before the conversion to signed seconds, so a huge
  // number becomes 3600 and cannot turn negative. 0 becomes 5.
  return std::chrono::seconds(std::clamp<uint64_t>(*timeout_secs, 5, 3600));
}

// The bytes are the UTF-8 form of the ellipsis. The argument is replaced whole, so no character is
// cut in half.
std::string display_arg(const std::string& arg) { return arg.size() > 200 ? "\xE2\x80\xA6" : arg; }

std::string build_remote_php_command(std::string_view root, std::string_view php,
                                     const std::vector<std::string>& args,
                                     const std::optional<std::string>& run_as,
                                     std::string_view connected) {
  // PHP does not run if the folder cannot be entered, and `exec` puts it in the shell's place,
  // leaving no shell waiting above it.
  std::string inner = "cd " + shell_quote(root) + " && COLUMNS=160 exec " + shell_quote(php) + " ";
  for (size_t k = 0; k < args.size(); ++k) inner += (k ? " " : "") + shell_quote(args[k]);
  if (!run_as) return inner;
  std::string user = trim_white(*run_as);
  // A blank user counts as none given.
  if (user.empty() || user == connected) return inner;
  // The finished line is quoted a second time, as it must reach the inner shell as one argument.
  // Naming /bin/sh lets this work for accounts whose login shell refuses logins.
  if (connected == "root") return "su -s /bin/sh -c " + shell_quote(inner) + " " + shell_quote(user);
  // With -n sudo fails at once where it would otherwise ask for a password.
  return "sudo -n -u " + shell_quote(user) + " sh -c " + shell_quote(inner);
}

Json run_output_json(const RunOutput& out) {
  Json j = Json::object();
  j["status"] = out.status ? Json(*out.status) : Json(nullptr);
  j["stdout"] = out.stdout_text;
  j["stderr"] = out.stderr_text;
  j["ms"] = out.ms;
  j["stopped"] = out.stopped;
  j["command"] = out.command;
  return j;
}

std::string read_pipe_capped(int fd, uint64_t cap) {
  std::string kept;
  if (fd < 0) return kept;
  std::string buffer(65536, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is repeated; any other error ends the loop like the end of
    // the stream, keeping what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap, since a full pipe would block the writer. With 16,777,000
    // bytes kept, a further 65,536 add only 216.
    if (kept.size() < cap) kept.append(buffer.data(), std::min<uint64_t>(uint64_t(n), cap - kept.size()));
  }
  ::close(fd);
  return kept;
}

std::string capped_text(std::string_view bytes) {
  // The cap counts raw bytes, before the conversion, so replaced sequences can make the text
  // longer than the cap.
  return utf8_lossy(bytes.substr(0, std::min<size_t>(bytes.size(), kRunOutputCap)));
}

std::expected<LocalRun, LocalRunFailure> run_local_php(const std::filesystem::path& root,
                                               const std::string& php,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout,
                                               const std::atomic<bool>* stop) {
  ProcessCommand command;
  command.program = php;
  command.args = args;
  command.cwd = root;
  command.env = {{"PATH", tool_path_env()}, {"COLUMNS", "160"}};
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn_in_job(command);
  if (!child) return std::unexpected(LocalRunFailure{child.error()});
  LocalRun run;
  std::string out_bytes, err_bytes;
  int out_fd = child->take_stdout(), err_fd = child->take_stderr();
  // Two threads are needed: reading one pipe to its end first could leave PHP blocked on the
  // other.
  std::thread out_reader, err_reader;
  try {
    // A descriptor belongs to its reader once the thread runs; until then it is closed here.
    out_reader = std::thread([&out_bytes, fd = out_fd] { out_bytes = read_pipe_capped(fd); });
    out_fd = -1;
    err_reader = std::thread([&err_bytes, fd = err_fd] { err_bytes = read_pipe_capped(fd); });
    err_fd = -1;
  } catch (const std::system_error& e) {
    // No thread to read with (the process is out of them): the run fails, the editor goes on.
    child->terminate();
    // Closes only what no reader took over; -1 marks a descriptor already handed on.
    for (int fd : {out_fd, err_fd})
      if (fd >= 0) ::close(fd);
    // Destroying a thread that is still joinable would end the whole program.
    if (out_reader.joinable()) out_reader.join();
    return std::unexpected(
        LocalRunFailure{IoError::with_text(std::string("cannot start a reader: ") + e.what()), true});
  }
  auto started = std::chrono::steady_clock::now();
  while (true) {
    // Exit is looked at before stop and time-out, so a run that has just finished keeps its
    // status. Signal 9 is reported as -9.
    if (auto status = child->try_wait()) {
      run.status = status->signal ? -int64_t(status->signal) : int64_t(status->code);
      break;
    }
    // `stop` may be null. A run ended here has no status, only the `stopped` mark.
    if ((stop && stop->load()) || std::chrono::steady_clock::now() - started > timeout) {
      run.stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // The group goes before the readers are awaited: a process PHP left behind holding the pipes
  // cannot hold the result back.
  child->terminate();
  out_reader.join();
  err_reader.join();
  run.stdout_bytes = std::move(out_bytes);
  run.stderr_bytes = std::move(err_bytes);
  return run;
}

}  // namespace uvo
