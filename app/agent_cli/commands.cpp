// The agent tool commands: tools run as child processes with piped streams (their output comes
// back line by line on the caller's channel), one-shot runs, discovery, and what the tools leave
// on disk (Codex session logs and limits, Gemini and Antigravity sign-in).
#include "app/agent_cli/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app/state/clis.hpp"
#include "app/state/codex_follow.hpp"
#include "core/agent_cli/codex_logs.hpp"
#include "core/agent_cli/lookup.hpp"
#include "core/agent_cli/sign_in.hpp"
#include "core/ai/text.hpp"
#include "core/git/process.hpp"
#include "core/lsp/framing.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

using EnvPairs = std::vector<std::vector<std::string>>;

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<fs::path> home_var() {
  auto home = env_var("HOME");
  return home ? std::optional<fs::path>(*home) : std::nullopt;
}

void send_record(const Channel& events, const char* kind, std::string line) {
  Json record = Json::object();
  record["kind"] = kind;
  record["line"] = std::move(line);
  events.send_json(dump_json(record));
}

// The next line of a tool's stream with its line feed, at most kToolLineLimit bytes besides it.
// A longer line is passed over to its end, never held whole, and reported in its place.
enum class ToolLine { Line, TooLong, End };

ToolLine next_tool_line(PipeReader& reader, std::string& line) {
  line.clear();
  auto n = read_pipe_line(reader, line, kToolLineLimit);
  if (!n || *n == 0) return ToolLine::End;
  bool whole = line.ends_with('\n');
  if (line.size() - whole <= kToolLineLimit) return ToolLine::Line;
  std::string().swap(line);
  if (!whole && !skip_pipe_line(reader)) return ToolLine::End;
  return ToolLine::TooLong;
}

std::string too_long_text(const char* stream) {
  return std::string("A line of the CLI's ") + stream + " is longer than " + std::to_string(kToolLineLimit >> 20) +
         " MiB: it was left out.";
}

// Standard error, line by line. A line that is not UTF-8 is handed on with replacement
// characters rather than ending the reading: a closed pipe would kill the tool on its next write.
// Lines of either stream are delivered whole up to kToolLineLimit: a tool's one-line JSON
// answers can be large, and a piece of one is of no use to the panel.
void read_errors(int fd, Channel events) {
  PipeReader reader(fd);
  std::string line;
  for (ToolLine got; (got = next_tool_line(reader, line)) != ToolLine::End;) {
    if (got == ToolLine::TooLong) {
      send_record(events, "err", too_long_text("error output"));
      continue;
    }
    if (line.ends_with("\n")) line.pop_back();
    if (line.ends_with("\r")) line.pop_back();
    send_record(events, "err", utf8_lossy(line));
  }
  ::close(fd);
}

// Standard output, line by line, then the exit record once the process has ended. An overlong
// line is reported on the error stream's kind, as the run's own fault.
void read_output(int fd, std::shared_ptr<AgentTool> tool, Channel events) {
  PipeReader reader(fd);
  std::string line;
  for (ToolLine got; (got = next_tool_line(reader, line)) != ToolLine::End;) {
    if (got == ToolLine::TooLong) {
      send_record(events, "err", too_long_text("output"));
      continue;
    }
    std::string text = utf8_lossy(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) send_record(events, "out", std::move(text));
  }
  ::close(fd);
  // Wait without reaping and without any lock, so writes and stops go on meanwhile; then reap
  // under the tool's lock, where every kill happens.
  pid_t pid = tool->child.pid();
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  Json code = nullptr;
  {
    std::lock_guard lock(tool->mutex);
    auto status = tool->child.wait();
    if (status) code = tool->stopped ? 1 : status->signal ? 128 + status->signal : status->code;
  }
  Json record = Json::object();
  record["kind"] = "exit";
  record["rudi"] = std::move(code);
  events.send_json(dump_json(record));
}

// Under the tool's lock: input closed, the whole group killed; the reader reaps it.
void end_tool(AgentTool& tool) {
  std::lock_guard lock(tool.mutex);
  tool.child.close_stdin();
  tool.stopped = true;
  tool.child.kill_group();
}

Result<void> agent_cli_start(Clis& clis, std::string id, std::string program, std::vector<std::string> args,
                             std::optional<std::string> cwd, std::optional<EnvPairs> env, Channel events) {
  auto found = find_cli_program(program);
  if (!found) return fail("agent.cli", not_installed_text(program), not_installed_text(program));
  ProcessCommand command = cli_launch_command(*found, std::move(args));
  std::error_code ec;
  if (cwd && !cwd->empty() && fs::is_directory(*cwd, ec)) command.cwd = *cwd;
  if (env)
    for (const auto& pair : *env) {
      if (pair.size() != 2) continue;
      auto same = std::find_if(command.env.begin(), command.env.end(), [&](auto& e) { return e.first == pair[0]; });
      if (same != command.env.end()) same->second = pair[1];
      else command.env.emplace_back(pair[0], pair[1]);
    }
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  auto child = spawn_in_job(command);
  if (!child) {
    std::string text = found->string() + ": " + child.error().text();
    return fail("agent.cli", text, text);
  }
  auto tool = std::make_shared<AgentTool>();
  tool->child = std::move(*child);
  // Ours alone (the tool reads the other end): a tool that does not read never blocks a write.
  int in = tool->child.stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  int out = tool->child.take_stdout();
  int err = tool->child.take_stderr();
  std::shared_ptr<AgentTool> replaced;
  {
    std::lock_guard lock(clis.mutex);
    replaced = std::exchange(clis.tools[id], tool);
    if (replaced) end_tool(*replaced);
  }
  try {
    std::thread(read_errors, err, events).detach();
    err = -1;
    std::thread(read_output, out, tool, events).detach();
  } catch (const std::system_error& e) {
    if (err >= 0) ::close(err);
    ::close(out);
    {
      std::lock_guard lock(clis.mutex);
      if (clis.tools[id] == tool) clis.tools.erase(id);
    }
    end_tool(*tool);
    return fail("agent.cli", e.what(), e.what());
  }
  return {};
}

std::shared_ptr<AgentTool> find_tool(Clis& clis, const std::string& id) {
  std::lock_guard lock(clis.mutex);
  auto it = clis.tools.find(id);
  return it == clis.tools.end() ? nullptr : it->second;
}

// Input waiting for a tool to read it, at most; past it a write is refused (one write always
// fits an empty queue), so a tool that does not read holds a bounded amount of memory.
constexpr size_t kInputQueueLimit = size_t{16} << 20;

const char* const kInputFullText =
    "The CLI is not reading its input: 16 MiB already wait for it. This message was not sent.";

// All of `rest` to the pipe's end, which does not block: waits for room, looking between the
// waits whether the tool was stopped.
std::optional<IoError> write_whole(AgentTool& tool, int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 200);
      std::lock_guard lock(tool.mutex);
      if (tool.stopped) return IoError::from_errno(EPIPE);
      continue;
    }
    return IoError::last();
  }
  return std::nullopt;
}

// The tool's writer: its queued input in order, on a copy of the pipe's end (a stop or a close
// meanwhile never pulls the descriptor from under it). Ends once the queue is empty, the pipe
// refuses or the tool is stopped; an input closed meanwhile is closed after what it took.
void write_queued_input(std::shared_ptr<AgentTool> tool, int fd) {
  std::optional<IoError> failed;
  size_t written = 0;
  for (;;) {
    std::string piece;
    {
      std::lock_guard lock(tool->mutex);
      tool->input_bytes -= written;
      if (failed || tool->stopped || tool->input.empty()) {
        if (failed) tool->input_failed = std::move(failed);
        tool->input.clear();
        tool->input_bytes = 0;
        tool->writing = false;
        if (tool->close_when_written) tool->child.close_stdin();
        break;
      }
      piece = std::move(tool->input.front());
      tool->input.pop_front();
    }
    failed = write_whole(*tool, fd, piece);
    written = piece.size();
  }
  ::close(fd);
}

Result<void> agent_cli_write(Clis& clis, std::string id, std::string text) {
  auto tool = find_tool(clis, id);
  if (!tool) return fail("agent.cli", "The CLI is not running.", "The CLI is not running.");
  text.push_back('\n');
  std::lock_guard lock(tool->mutex);
  if (tool->child.stdin_fd() < 0 || tool->close_when_written)
    return fail("agent.cli", "The CLI's input is closed.", "The CLI's input is closed.");
  if (tool->input_failed) return fail(*tool->input_failed);
  if (tool->input_bytes > 0 && tool->input_bytes + text.size() > kInputQueueLimit)
    return fail("agent.cli", kInputFullText, kInputFullText);
  // Written here while nothing waits before it and the pipe has room; the rest waits in order.
  size_t done = 0;
  if (!tool->writing) {
    while (done < text.size()) {
      ssize_t n = ::write(tool->child.stdin_fd(), text.data() + done, text.size() - done);
      if (n > 0) done += size_t(n);
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      else return fail(IoError::last());
    }
    if (done == text.size()) return {};
  }
  text.erase(0, done);
  tool->input_bytes += text.size();
  tool->input.push_back(std::move(text));
  if (tool->writing) return {};
  int fd = ::fcntl(tool->child.stdin_fd(), F_DUPFD_CLOEXEC, 0);
  try {
    if (fd < 0) throw std::system_error(errno, std::system_category());
    std::thread(write_queued_input, tool, fd).detach();
  } catch (const std::system_error& e) {
    if (fd >= 0) ::close(fd);
    tool->input_bytes -= tool->input.back().size();
    tool->input.pop_back();
    return fail("agent.cli", e.what(), e.what());
  }
  tool->writing = true;
  return {};
}

void agent_cli_close_input(Clis& clis, std::string id) {
  std::lock_guard lock(clis.mutex);
  auto it = clis.tools.find(id);
  if (it == clis.tools.end()) return;
  AgentTool& tool = *it->second;
  std::lock_guard tool_lock(tool.mutex);
  // Input already taken is written first.
  if (tool.writing) tool.close_when_written = true;
  else tool.child.close_stdin();
}

void agent_cli_stop(Clis& clis, std::string id) {
  std::shared_ptr<AgentTool> tool;
  {
    std::lock_guard lock(clis.mutex);
    auto it = clis.tools.find(id);
    if (it == clis.tools.end()) return;
    tool = std::move(it->second);
    clis.tools.erase(it);
  }
  end_tool(*tool);
}

// As a shell and agent_cli_start tell it: a run ended by a signal is 128 + the signal.
int32_t exit_code(const ProcessResult& result) {
  if (result.status) return int32_t(*result.status);
  return result.signal ? 128 + result.signal : -1;
}

// A tool asked once (its version, its sign-in state) answers in seconds; one that hangs or
// floods its output is ended, so the panel's row never waits on it for ever.
constexpr std::chrono::seconds kRunTimeLimit{60};
constexpr std::chrono::seconds kVersionTimeLimit{10};
constexpr size_t kRunOutputLimit = 16u << 20;

Result<Json> agent_cli_run(std::string program, std::vector<std::string> args) {
  auto found = find_cli_program(program);
  if (!found) return fail("agent.cli", not_installed_text(program), not_installed_text(program));
  ProcessRun run;
  run.argv = {found->string()};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.time_limit = kRunTimeLimit;
  run.max_output = kRunOutputLimit;
  auto result = run_process(run);
  if (!result || result->timed_out || result->output_too_large) {
    std::string why = !result            ? result.error().text()
                      : result->timed_out ? "it did not end within " + std::to_string(kRunTimeLimit.count()) + " seconds"
                                          : "its output is larger than " + std::to_string(kRunOutputLimit >> 20) + " MiB";
    std::string text = found->string() + ": " + why;
    return fail("agent.cli", text, text);
  }
  Json reply = Json::object();
  reply["rudi"] = exit_code(*result);
  reply["stdout"] = utf8_lossy(result->out);
  reply["stderr"] = utf8_lossy(result->err);
  return reply;
}

Json agent_cli_find(std::string program) {
  auto found = find_cli_program(program);
  if (!found) return nullptr;
  ProcessRun run;
  run.argv = {found->string(), "--version"};
  run.time_limit = kVersionTimeLimit;
  run.max_output = kRunOutputLimit;
  auto result = run_process(run);
  if (!result || result->timed_out || result->output_too_large) return nullptr;
  std::string out = utf8_lossy(result->out);
  std::string_view line = std::string_view(out).substr(0, out.find('\n'));
  Json reply = Json::object();
  reply["path"] = found->string();
  reply["version"] = std::string(trim_unicode_space(line));
  return reply;
}

// --- Codex ---------------------------------------------------------------------------------

// Off the main loop: it lists the sessions folder and watches every folder below it.
Result<void> agent_codex_follow(CodexFollow& follow, Channel events) {
  auto sessions = codex_sessions_folder(env_var);
  if (!sessions) return fail("agent.cli", "No home folder.", "No home folder.");
  std::error_code ec;
  fs::create_directories(*sessions, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  auto gate = std::make_shared<CodexFollow::Gate>();
  auto follower = std::make_shared<CodexFollower>(
      [events, gate](Json record) {
        std::lock_guard lock(gate->mutex);
        if (gate->open) events.send_json(dump_json(record));
      },
      existing_files(*sessions));
  auto watcher = InotifyWatcher::create(
      InotifyWatcher::Settings{std::chrono::milliseconds(50), std::chrono::microseconds(12500), 50000},
      [follower](std::vector<WatchChange> batch) {
        for (const auto& change : batch) {
          if (change.kind == WatchChange::Kind::Removed || change.kind == WatchChange::Kind::Rescan) continue;
          for (const auto& path : change.paths) follower->changed(path);
        }
      });
  if (!watcher) return fail("agent.cli", watcher.error().text(), watcher.error().text());
  if (auto watching = (*watcher)->watch(sessions->string()); !watching)
    return fail("agent.cli", watching.error().text(), watching.error().text());
  // The follow it replaces ends here, on this thread.
  follow.replace({std::move(gate), std::move(follower), std::move(*watcher)});
  return {};
}

// On the main loop, so that it has taken effect before a follow sent after it runs; the
// watcher's end, which waits for a read in progress, goes to the runtime.
void agent_codex_unfollow(App& app, CodexFollow& follow) {
  auto old = std::make_shared<CodexFollow::Followed>(follow.replace());
  if (old->watcher) app.runtime().spawn_blocking([old] { old->watcher.reset(); });
}

Json agent_codex_limits(std::string thread) { return codex_limits(thread, env_var); }
Json agent_gemini_auth() { return gemini_auth(env_var, home_var()); }
Json agent_antigravity_auth() { return antigravity_auth(home_var()); }

}  // namespace

void bind_agent_cli_commands(CommandTable& table) {
  table.bind("agent_cli_start", command(&agent_cli_start, "id", "program", "args", "cwd", "env", "events"));
  table.bind("agent_cli_write", command(&agent_cli_write, "id", "text"));
  table.bind("agent_cli_close_input", command(&agent_cli_close_input, "id"));
  table.bind("agent_cli_stop", command(&agent_cli_stop, "id"));
  table.bind("agent_cli_run", command(&agent_cli_run, "program", "args"));
  table.bind("agent_cli_find", command(&agent_cli_find, "program"));
  table.bind("agent_codex_follow", command(&agent_codex_follow, "events"));
  table.bind("agent_codex_unfollow", command(&agent_codex_unfollow));
  table.bind("agent_codex_limits", command(&agent_codex_limits, "thread"));
  table.bind("agent_gemini_auth", command(&agent_gemini_auth));
  table.bind("agent_antigravity_auth", command(&agent_antigravity_auth));
}

}  // namespace uvo
