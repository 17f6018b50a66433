/*
 * Answers three commands on the local history of a file: saving a version, listing the versions,
 * and reading one back by id. Each call takes the root folder from the shared History state, and
 * the work on disk is left to the history functions.
 */
#include "app/history/commands.hpp"

#include "app/state/history.hpp"
#include "core/history/local_history.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<bool> history_add(History& state, std::string path, std::string text,
                         std::optional<std::string> kind, std::optional<uint32_t> days) {
  return history::auto_history_save(state.folder.get(), path, text, kind, days);
}

Result<Json> history_list(History& state, std::string path) {
  auto folder = history::history_folder(state.folder.get(), path);
  if (!folder) return std::unexpected(folder.error());
  // Made an array from the start, so a file with no entries is answered with [] and not null.
  Json out = Json::array();
  for (const auto& e : history::list_history_entries(*folder))
    out.push_back(Json{{"id", e.id}, {"time", e.time}, {"size", e.size}, {"kind", e.kind}});
  return out;
}

Result<std::string> history_read(History& state, std::string path, std::string id) {
  return history::read_history_version(state.folder.get(), path, id);
}

}  // namespace

void bind_history_commands(CommandTable& table) {
  table.bind("history_add", command(&history_add, "path", "text", "kind", "days"));
  table.bind("history_list", command(&history_list, "path"));
  table.bind("history_read", command(&history_read, "path", "id"));
}

}  // namespace uvo
