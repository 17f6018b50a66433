#pragma once
// The language-server commands: the back end runs the processes and moves whole messages; the
// front end speaks the protocol. Messages come back as "lsp-message" events to every window,
// and each server's end as one "lsp-exit".

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

class App;
struct Servers;

using EnvPairs = std::vector<std::vector<std::string>>;

Result<uint32_t> lsp_start(App& app, Servers& servers, std::string id, std::string program,
                           std::vector<std::string> args, std::optional<std::string> cwd,
                           std::optional<EnvPairs> env);
Result<void> lsp_send(Servers& servers, std::string id, std::string message);
void lsp_stop(Servers& servers, std::string id);

class CommandTable;
// lsp_start, lsp_send, lsp_stop, node_info.
void bind_lsp_commands(CommandTable& table);

}  // namespace uvo
