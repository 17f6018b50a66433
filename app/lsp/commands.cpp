#include <filesystem>
#include <thread>

#include "app/lsp/lsp.hpp"
#include "app/lsp/node.hpp"
#include "app/state/servers.hpp"
#include "core/env/path.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

Result<uint32_t> lsp_start(App& app, Servers& servers, std::string id, std::string program,
                           std::vector<std::string> args, std::optional<std::string> cwd,
                           std::optional<EnvPairs> env) {
  ProcessCommand command;
  command.program = program;
  command.args = std::move(args);
  // Pairs in order; a later one replaces an earlier one of the same name.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& pair : command.env)
      if (pair.first == name) {
        pair.second = value;
        return;
      }
    command.env.emplace_back(name, value);
  };
  // A bare name is looked up along the tool PATH, as every tool process's is.
  set("PATH", tool_path_env());
  if (env)
    for (const auto& pair : *env)
      if (pair.size() == 2) set(pair[0], pair[1]);
  fs::path parent = fs::path(program).parent_path();
  if (!parent.empty()) set("PATH", path_with_folder(parent.string()));
  std::error_code ec;
  if (cwd && !cwd->empty() && fs::is_directory(*cwd, ec)) command.cwd = *cwd;

  // The reader thread may report after the app is gone (the exit handler ends the servers while
  // the app is being destroyed), so it holds the event hub weakly and never the app itself.
  auto emit = std::make_shared<EventHub::Emitter>(app.events().weak_emitter());
  LspCallbacks callbacks;
  callbacks.message = [emit, id](std::string body) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["message"] = std::move(body);
    (*emit)(EventTarget::all(), "lsp-message", dump_json(payload));
  };
  callbacks.exit = [emit, id](std::optional<int32_t> code, std::string stderr_text) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["rudi"] = code ? Json(*code) : Json(nullptr);
    payload["stderr"] = std::move(stderr_text);
    (*emit)(EventTarget::all(), "lsp-exit", dump_json(payload));
  };
  auto server = start_language_server(command, std::move(callbacks));
  if (!server) return fail("lsp.start", server.error(), program);
  uint32_t pid = (*server)->pid();
  std::shared_ptr<RunningServer> replaced;
  {
    std::lock_guard lock(servers.mutex);
    auto& slot = servers.servers[id];
    replaced = std::exchange(slot, std::move(*server));
    // The one it replaces ends at once, its exit reported under the same id.
    if (replaced) replaced->end();
  }
  return pid;
}

Result<void> lsp_send(Servers& servers, std::string id, std::string message) {
  std::shared_ptr<RunningServer> server;
  {
    std::lock_guard lock(servers.mutex);
    auto it = servers.servers.find(id);
    if (it == servers.servers.end()) return fail("lsp.gone", "server not running");
    server = it->second;
  }
  auto sent = server->send(message);
  if (sent) return {};
  switch (sent.error().why) {
    case FrameWriter::Refusal::Closed:
      return fail("lsp.gone", "server stopped");
    case FrameWriter::Refusal::Full:
      return fail("lsp.gone", "server not reading its input");
    case FrameWriter::Refusal::WriteFailed:
      break;
  }
  return fail("lsp.gone", sent.error().text);
}

void lsp_stop(Servers& servers, std::string id) {
  std::shared_ptr<RunningServer> server;
  {
    std::lock_guard lock(servers.mutex);
    auto it = servers.servers.find(id);
    if (it == servers.servers.end()) return;
    server = std::move(it->second);
    servers.servers.erase(it);
  }
  server->close_input();
  // The server has 800 ms to end by itself after reading the end of its input.
  try {
    std::thread([server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      server->end();
    }).detach();
  } catch (const std::system_error&) {
    server->end();
  }
}

namespace {

Json node_info(std::optional<std::string> configured) {
  auto found = find_node(configured);
  if (!found) return nullptr;
  Json info = Json::object();
  info["path"] = found->path;
  info["version"] = found->version;
  return info;
}

}  // namespace

void bind_lsp_commands(CommandTable& table) {
  table.bind("lsp_start", command(&lsp_start, "id", "program", "args", "cwd", "env"));
  table.bind("lsp_send", command(&lsp_send, "id", "message"));
  table.bind("lsp_stop", command(&lsp_stop, "id"));
  table.bind("node_info", command(&node_info, "configured"));
}

}  // namespace uvo
