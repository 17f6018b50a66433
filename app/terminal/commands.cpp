/*
 * Runs the page's terminal commands: it starts shells on a local pty or over SSH, keeps them by
 * number in the shared Terminals registry, and lists, reads and ends persistent multiplexer
 * sessions. A spawn checks its persist request, opens the local or remote terminal with its output
 * and events wired to two channels, and registers the handle under the calling window. Write,
 * resize, ack and kill then find that handle by id and act on whichever of the two terminal kinds
 * it holds. The session commands need no registered terminal: they run one sh line, locally or on
 * a connected server, and parse what it prints.
 */
#include "app/terminal/commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "app/context.hpp"
#include "app/ssh/connect.hpp"
#include "app/startup/windows.hpp"
#include "app/state/ssh.hpp"
#include "app/state/terminals.hpp"
#include "core/env/path.hpp"
#include "core/env/shells.hpp"
#include "core/ssh/exec.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

// {"tool", "name"} or [tool, name].
struct PersistArg {
  std::string tool;
  std::string name;
  static std::expected<PersistArg, std::string> read(const Json& v) {
    PersistArg a;
    if (v.is_array()) {
      // The length is checked before v[0] and v[1] are read, so a one-element array gives the
      // length error and not a failed element access.
      if (v.size() < 2) return std::unexpected("invalid length " + std::to_string(v.size()) +
                                               ", expected struct PersistSpec with 2 elements");
      auto tool = read_json<std::string>(v[0]);
      if (!tool) return std::unexpected(tool.error());
      auto name = read_json<std::string>(v[1]);
      if (!name) return std::unexpected(name.error());
      return PersistArg{std::move(*tool), std::move(*name)};
    }
    JsonFields f(v, "struct PersistSpec");
    f.required("tool", a.tool).required("name", a.name);
    return f.finish(std::move(a));
  }
};

// {"program", "args", "env"} or [program, args?, env?].
struct CustomArg {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // In the array form a missing or null args or env leaves that field empty, so ["/bin/sh", null,
  // {"A": "1"}] gives a program with no arguments and one variable. The object form requires only
  // "program".
  static std::expected<CustomArg, std::string> read(const Json& v) {
    CustomArg a;
    if (v.is_array()) {
      if (v.empty() || v.size() > 3)
        return std::unexpected("invalid length " + std::to_string(v.size()) +
                               ", expected struct CustomProfile with 3 elements");
      auto program = read_json<std::string>(v[0]);
      if (!program) return std::unexpected(program.error());
      a.program = std::move(*program);
      if (v.size() > 1 && !v[1].is_null()) {
        auto args = read_json<std::vector<std::string>>(v[1]);
        if (!args) return std::unexpected(args.error());
        a.args = std::move(*args);
      }
      if (v.size() > 2 && !v[2].is_null()) {
        auto env = read_json<std::map<std::string, std::string>>(v[2]);
        if (!env) return std::unexpected(env.error());
        a.env = std::move(*env);
      }
      return a;
    }
    JsonFields f(v, "struct CustomProfile");
    f.required("program", a.program).optional("args", a.args).optional("env", a.env);
    return f.finish(std::move(a));
  }
};

// Each kind other than Pwsh becomes "shell", and that string decides later whether a profile may
// hold persistent sessions.
std::string_view kind_of(ShellKind kind) {
  return kind == ShellKind::Pwsh ? "pwsh" : "shell";
}

// No list is kept here: each call asks discover_shells() again, so a profile id sent by the page
// is matched against the result of that call and not against an earlier terminal_profiles reply.
std::vector<TerminalProfile> local_profiles() {
  std::vector<TerminalProfile> out;
  for (auto& shell : discover_shells())
    out.push_back({shell.id, shell.name, std::string(kind_of(shell.kind)), shell.program,
                   shell.args, shell.env});
  return out;
}

// A profile with the id "powershell" wins wherever it stands in the list; otherwise the first one
// is taken, so the order of discovery matters. An empty list gives nullopt.
std::optional<std::string> default_profile_id(const std::vector<TerminalProfile>& profiles) {
  for (const auto& p : profiles)
    if (p.id == "powershell") return p.id;
  if (profiles.empty()) return std::nullopt;
  return profiles.front().id;
}

// Builds the program, arguments and environment for a local pty. A custom program is handled first
// and returns at once, so profile_id, persist and integrate have no effect on it. A given
// profile_id must match exactly: "BASH" does not find "bash" and ends in "no shell found", with no
// fall back to the default.
Result<LocalLaunch> prepare_local_terminal(const std::optional<std::string>& profile_id,
                                           const std::optional<CustomArg>& custom,
                                           const std::optional<std::string>& cwd,
                                           const std::optional<PersistSpec>& persist,
                                           std::optional<bool> integrate, uint16_t cols, uint16_t rows,
                                           const std::optional<fs::path>& integration_dir) {
  if (custom) {
    TerminalProfile p{"custom", "", "custom", custom->program, custom->args, {}};
    for (const auto& [name, value] : custom->env) p.env.emplace_back(name, value);
    return terminal_child_env(p, cwd, cols, rows, kVersion, tool_path_env());
  }
  auto profiles = local_profiles();
  std::optional<std::string> wanted = profile_id ? profile_id : default_profile_id(profiles);
  // Points into profiles, which therefore has to stay alive and unchanged until the launch is
  // built.
  const TerminalProfile* chosen = nullptr;
  for (const auto& p : profiles)
    if (wanted && p.id == *wanted) {
      chosen = &p;
      break;
    }
  if (!chosen) return fail("terminal", "no shell found");
  LocalLaunch launch = terminal_child_env(*chosen, cwd, cols, rows, kVersion, tool_path_env());
  // A persistent launch returns before the integration step, so shell integration is not applied
  // to it. For a profile of another kind the persist request is passed over and the shell starts
  // as usual.
  if (persist && chosen->kind == "shell") {
    // The session's shell is the profile's: tmux and screen start $SHELL in new windows.
    launch.env.emplace_back("SHELL", chosen->program);
    // The launch now runs the multiplexer line through sh in place of the profile's own program
    // and arguments; the profile's shell survives only as SHELL, set above.
    launch.program = "/bin/sh";
    launch.args = {"-c", persistent_launch_command(*persist, std::nullopt)};
    return launch;
  }
  // Integration is on unless the request says false. If its files cannot be written, the launch
  // stays as it was and the shell still starts, only without integration.
  if (integrate.value_or(true) && integration_dir) {
    if (write_shell_integration(*integration_dir))
      shell_integration_launch(launch, chosen->kind, *integration_dir);
  }
  return launch;
}

// The channels are captured by value because the terminal goes on calling these sinks after the
// spawn command has returned.
TerminalSinks channel_sinks(Channel output, Channel events) {
  return {[output](std::string bytes) { output.send_bytes(std::move(bytes)); },
          [events](std::string json) { events.send_json(std::move(json)); }};
}

// With remote set, the shell opens on that SSH session, and profile, custom and integrate are not
// used. Without it, a local pty is started.
Result<Json> terminal_spawn(CallingWindow window, Terminals& terminals, Ssh& ssh,
                            std::optional<std::string> profile, std::optional<CustomArg> custom,
                            std::optional<std::string> remote, std::optional<std::string> cwd,
                            std::optional<PersistArg> persist_arg, std::optional<bool> integrate,
                            uint16_t cols, uint16_t rows, Channel output, Channel events) {
  // Checked before anything is opened, so a bad tool or name fails the same way for local and
  // remote spawns, even when the server id is unknown too.
  std::optional<PersistSpec> persist;
  if (persist_arg) {
    auto checked = check_persist(persist_arg->tool, persist_arg->name, "terminal", "bad session name: ");
    if (!checked) return std::unexpected(checked.error());
    persist = std::move(*checked);
  }
  std::optional<fs::path> integration_dir;
  if (auto base = local_data_dir()) integration_dir = shell_integration_dir(*base);

  TerminalHandle handle;
  // Stays null for a remote shell, and for a local one that reports no pid.
  Json pid = nullptr;
  if (remote) {
    auto session = ssh_session(ssh, *remote);
    if (!session) return std::unexpected(session.error());
    auto shell = open_ssh_shell((*session)->client->handle, cols, rows, cwd, persist,
                                channel_sinks(output, events));
    if (!shell) return fail("terminal", ssh_error_text(shell.error()));
    handle = std::move(*shell);
  } else {
    auto launch = prepare_local_terminal(profile, custom, cwd, persist, integrate, cols, rows,
                                         integration_dir);
    if (!launch) return std::unexpected(launch.error());
    // Copied because launch is moved away on the next line, while the error text still needs the
    // program's name.
    std::string program = launch->program;
    auto started = start_local_pty(std::move(*launch), channel_sinks(output, events));
    if (!started) return fail("terminal", program + ": " + started.error().text());
    if (auto p = (*started)->pid()) pid = *p;
    handle = std::move(*started);
  }
  // Reached only once the terminal has started, so a failed spawn takes no id: after several
  // failures the first success still gets 1.
  uint32_t id = terminals.add(window.label, std::move(handle));
  Json out = Json::object();
  out["id"] = id;
  out["pid"] = pid;
  return out;
}

// For commands that must report an unknown id. Ack and kill ask the registry directly instead,
// because for them a missing terminal is not an error.
Result<TerminalHandle> terminal_lookup(Terminals& terminals, uint32_t id) {
  auto handle = terminals.find(id);
  if (!handle) return fail("terminal", "no terminal " + std::to_string(id));
  return std::move(*handle);
}

// A refused SSH write is reported under the code "terminal" with the SSH text, while a local one
// passes its own error on, such as "io" once the shell has ended.
Result<void> terminal_write(Terminals& terminals, uint32_t id, std::string data) {
  auto handle = terminal_lookup(terminals, id);
  if (!handle) return std::unexpected(handle.error());
  if (auto* ssh = std::get_if<std::shared_ptr<SshTerminal>>(&*handle)) {
    auto sent = (*ssh)->send(std::move(data));
    if (!sent) return fail("terminal", ssh_error_text(sent.error()));
    return {};
  }
  auto written = std::get<std::shared_ptr<LocalTerminal>>(*handle)->write(std::move(data));
  if (!written) return fail(written.error());
  return {};
}

// Only a local resize can report a failure; the SSH branch sends the size and returns success,
// even after the remote shell has ended.
Result<void> terminal_resize(Terminals& terminals, uint32_t id, uint16_t cols, uint16_t rows) {
  auto handle = terminal_lookup(terminals, id);
  if (!handle) return std::unexpected(handle.error());
  if (auto* ssh = std::get_if<std::shared_ptr<SshTerminal>>(&*handle)) {
    (*ssh)->resize(cols, rows);
    return {};
  }
  auto resized = std::get<std::shared_ptr<LocalTerminal>>(*handle)->resize(cols, rows);
  if (!resized) return fail(resized.error());
  return {};
}

// Tells the terminal how many more bytes the page has shown, so that paused output can go on. The
// count is what was shown since the last ack, not a running total. An ack that arrives after the
// kill is ignored.
void terminal_ack(Terminals& terminals, uint32_t id, uint64_t bytes) {
  auto handle = terminals.find(id);
  if (!handle) return;
  if (auto* ssh = std::get_if<std::shared_ptr<SshTerminal>>(&*handle))
    (*ssh)->ack(bytes);
  else
    std::get<std::shared_ptr<LocalTerminal>>(*handle)->ack(bytes);
}

// The handle leaves the registry before it is ended, so a second kill of the same id finds nothing
// and does nothing.
void terminal_kill(Terminals& terminals, uint32_t id) {
  if (auto handle = terminals.remove(id)) end_terminal(*handle);
}

void terminal_reset(CallingWindow window, Terminals& terminals) {
  end_window_terminals(terminals, window.label);
}

// The default is picked from the same list that is sent, so its id is always among the profiles,
// or null when there are none.
Json terminal_profiles() {
  auto profiles = local_profiles();
  Json list = Json::array();
  for (const auto& p : profiles) {
    Json item = Json::object();
    item["id"] = p.id;
    item["name"] = p.name;
    item["kind"] = p.kind;
    item["pathStyle"] = std::string(profile_path_style(p.kind));
    item["program"] = p.program;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["profiles"] = std::move(list);
  auto def = default_profile_id(profiles);
  out["default"] = def ? Json(*def) : Json(nullptr);
  return out;
}

// Styles are compared exactly: "wsl" turns C:\x into /mnt/c/x, while "WSL" or another unknown
// style returns the path unchanged.
std::string terminal_shell_path(std::string style, std::string path) {
  if (style == "wsl") return shell_path_style(path, "/mnt/");
  if (style == "msys") return shell_path_style(path, "/");
  return path;
}

Result<std::string> run_local_line(const std::string& profile, const std::string& line) {
  auto p = local_persistent_profile(profile);
  if (!p) return std::unexpected(p.error());
  return run_in_profile(*p, line);
}

Result<Json> terminal_local_multiplexers(std::string profile) {
  auto out = run_local_line(profile, std::string(kMultiplexerProbe));
  if (!out) return std::unexpected(out.error());
  return Json(parse_multiplexers(*out));
}

// The listing is parsed into sessions, written as JSON text by the shared helper and parsed again,
// because the command has to return a Json value.
Result<Json> terminal_local_sessions(std::string profile) {
  auto out = run_local_line(profile, std::string(kSessionListing));
  if (!out) return std::unexpected(out.error());
  return Json::parse(persistent_sessions_json(parse_persistent_sessions(*out)));
}

// The profile is judged before the tool and the name, so an unknown profile is the error reported
// when all three are wrong. The line count passes through bound_capture_lines before it reaches
// the command.
Result<std::string> terminal_local_capture(std::string profile, std::string tool, std::string name,
                                           uint32_t lines) {
  auto p = local_persistent_profile(profile);
  if (!p) return std::unexpected(p.error());
  auto spec = check_persist(tool, name, "terminal", "bad session name: ");
  if (!spec) return std::unexpected(spec.error());
  return run_in_profile(*p, persistent_capture_command(*spec, bound_capture_lines(lines)));
}

// Succeeds for a session that does not exist as well, since run_in_profile does not turn the
// line's exit status into an error.
Result<void> terminal_local_end(std::string profile, std::string tool, std::string name) {
  auto p = local_persistent_profile(profile);
  if (!p) return std::unexpected(p.error());
  auto spec = check_persist(tool, name, "terminal", "bad session name: ");
  if (!spec) return std::unexpected(spec.error());
  auto ran = run_in_profile(*p, persistent_end_command(*spec));
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// The line is wrapped by sh_c_command so that it is read by sh whatever the account's login shell
// is. Only standard output is returned, decoded the same way as for local lines.
Result<std::string> run_on_server(Ssh& ssh, const std::string& id, const std::string& line) {
  auto session = ssh_session(ssh, id);
  if (!session) return std::unexpected(session.error());
  auto out = ssh_exec(*(*session)->client->handle, sh_c_command(line));
  if (!out) return std::unexpected(ssh_error_key(out.error()));
  return utf8_lossy(out->stdout_bytes);
}

Result<Json> ssh_multiplexers(Ssh& ssh, std::string id) {
  auto out = run_on_server(ssh, id, std::string(kMultiplexerProbe));
  if (!out) return std::unexpected(out.error());
  return Json(parse_multiplexers(*out));
}

Result<Json> ssh_persistent_sessions(Ssh& ssh, std::string id) {
  auto out = run_on_server(ssh, id, std::string(kSessionListing));
  if (!out) return std::unexpected(out.error());
  return Json::parse(persistent_sessions_json(parse_persistent_sessions(*out)));
}

// The session is looked up here first so that an offline server is reported before a bad tool or
// name; run_on_server then looks it up again for the call itself.
Result<std::string> ssh_persistent_capture(Ssh& ssh, std::string id, std::string tool,
                                           std::string name, uint32_t lines) {
  auto session = ssh_session(ssh, id);
  if (!session) return std::unexpected(session.error());
  auto spec = check_persist(tool, name, "ssh.persist", "bad name: ");
  if (!spec) return std::unexpected(spec.error());
  return run_on_server(ssh, id, persistent_capture_command(*spec, bound_capture_lines(lines)));
}

// Asks for a writable session, where listing and capturing make do with ssh_session. An unknown
// server is again reported before a bad tool.
Result<void> ssh_persistent_end(Ssh& ssh, std::string id, std::string tool, std::string name) {
  // Ending a session ends the programs that run in it on the server.
  auto session = ssh_writable_session(ssh, id);
  if (!session) return std::unexpected(session.error());
  auto spec = check_persist(tool, name, "ssh.persist", "bad name: ");
  if (!spec) return std::unexpected(spec.error());
  auto out = run_on_server(ssh, id, persistent_end_command(*spec));
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace

// The returned spec holds the session name made from the request, not the raw text: "t1 x" leads
// to the session listed as "zizuziz_t1-x". A name such as "***" is refused and quoted as it was
// sent. The code and bad_name arguments let local and SSH commands word the same failure
// differently.
Result<PersistSpec> check_persist(const std::string& tool, const std::string& name, const char* code,
                                  const char* bad_name) {
  auto kind = multiplexer_from(tool);
  if (!kind) return fail(code, "unknown tool: " + tool);
  auto session = persistent_session_name(name);
  if (!session) return fail(code, bad_name + name);
  return PersistSpec{*kind, std::move(*session)};
}

// Returns a copy, since the list it searches is gone once the loop ends. A profile that exists but
// is not of kind "shell" gets the same error as an unknown id.
Result<TerminalProfile> local_persistent_profile(const std::string& id) {
  for (auto& p : local_profiles())
    if (p.id == id && p.kind == "shell") return p;
  return fail("terminal", "no persistent terminals in " + id);
}

Result<std::string> run_in_profile(const TerminalProfile&, const std::string& line) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", line};
  // With no input the line sees end of file at once instead of waiting for someone to type, and
  // what it writes to standard error is dropped.
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  auto child = spawn_in_job(command);
  if (!child) return fail("terminal", child.error().text());
  std::string out;
  char buf[65536];
  int fd = child->stdout_fd();
  // The pipe is drained to its end before wait(): a child with more output than the pipe holds
  // would block on writing, and waiting for it first would never finish.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not the end of the output, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  auto waited = child->wait();
  if (!waited) return fail("terminal", waited.error().text());
  // Decoded only once all pieces are joined, so a character split between two reads is not taken
  // for invalid bytes.
  return utf8_lossy(out);
}

void end_window_terminals(Terminals& terminals, const std::string& window) {
  for (auto& handle : terminals.remove_owned_by(window)) end_terminal(handle);
}

// The names are the keys of the page's arguments and pair by position with the parameters that
// follow the window and state ones. Reordering a function's parameters therefore means reordering
// its names here, and renaming a key changes what the page must send.
void bind_terminal_commands(CommandTable& table) {
  table.bind("terminal_spawn",
             command(&terminal_spawn, "profile", "custom", "remote", "cwd", "persist", "integrate",
                     "cols", "rows", "output", "events"));
  table.bind("terminal_write", command(&terminal_write, "id", "data"));
  table.bind("terminal_resize", command(&terminal_resize, "id", "cols", "rows"));
  table.bind("terminal_ack", command(&terminal_ack, "id", "bytes"));
  table.bind("terminal_kill", command(&terminal_kill, "id"));
  table.bind("terminal_reset", command(&terminal_reset));
  table.bind("terminal_profiles", command(&terminal_profiles));
  table.bind("terminal_shell_path", command(&terminal_shell_path, "style", "path"));
  table.bind("terminal_local_multiplexers", command(&terminal_local_multiplexers, "profile"));
  table.bind("terminal_local_sessions", command(&terminal_local_sessions, "profile"));
  table.bind("terminal_local_capture",
             command(&terminal_local_capture, "profile", "tool", "name", "lines"));
  table.bind("terminal_local_end", command(&terminal_local_end, "profile", "tool", "name"));
  table.bind("ssh_multiplexers", command(&ssh_multiplexers, "id"));
  table.bind("ssh_persistent_sessions", command(&ssh_persistent_sessions, "id"));
  table.bind("ssh_persistent_capture", command(&ssh_persistent_capture, "id", "tool", "name", "lines"));
  table.bind("ssh_persistent_end", command(&ssh_persistent_end, "id", "tool", "name"));
  // A closed window's terminals end with it.
  add_window_closed_hook([](App& app, const std::string& label) {
    end_window_terminals(app.state<Terminals>(), label);
  });
}

}  // namespace uvo
