#include "app/tree/commands.hpp"

#include "app/tree/watch.hpp"
#include "core/tree/listing.hpp"
#include "shell/command.hpp"

namespace uvo {

void to_json(Json& out, const TreeEntry& e) {
  // Built member by member: listings of many thousand entries spend their time here.
  out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(6);
  members.emplace_back("name", e.name);
  members.emplace_back("path", e.path);
  members.emplace_back("isDir", e.is_dir);
  members.emplace_back("size", e.size);
  members.emplace_back("modified", e.modified ? Json(*e.modified) : Json(nullptr));
  members.emplace_back("symlink", e.symlink);
}

namespace {

Result<Json> tree_list(std::string path, ProjectFilters filters) {
  auto listed = list_folder(path, PathFilter::from(filters));
  if (!listed) return fail(listed.error());
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(listed->size());
  for (const auto& e : *listed) to_json(items.emplace_back(), e);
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
