#include "app/tree/commands.hpp"

#include "app/tree/watch.hpp"
#include "core/tree/listing.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {

void to_json(Json& out, const TreeEntry& e) {
  out = Json{{"name", e.name},
             {"path", utf8_lossy(e.path)},
             {"isDir", e.is_dir},
             {"size", e.size},
             {"modified", e.modified ? Json(*e.modified) : Json(nullptr)},
             {"symlink", e.symlink}};
}

namespace {

Result<Json> tree_list(std::string path, ProjectFilters filters) {
  auto listed = list_folder(path, PathFilter::from(filters));
  if (!listed) return fail(listed.error());
  Json out = Json::array();
  for (const auto& e : *listed) out.push_back(e);
  return out;
}

Result<void> tree_watch(App& app, CallingWindow window, Watching& watching,
                        std::vector<std::string> roots) {
  return watch_roots(app, watching, window.label, roots);
}

}  // namespace

void bind_tree_commands(CommandTable& table) {
  table.bind("tree_list", command(&tree_list, "path", "filters"));
  table.bind("tree_watch", command(&tree_watch, "roots"));
}

}  // namespace uvo
