#include "app/tree/commands.hpp"

#include "app/tree/watch.hpp"
#include "core/tree/listing.hpp"
#include "large/safe_write.hpp"
#include "shell/command.hpp"

namespace uvo {

namespace {

// The listing written straight to JSON text, keys in the record's order: a folder of tens of
// thousands of entries would otherwise build, write and free an object per entry. The entry's
// path is left out: it is the requested folder and the name, which every caller has, and in a
// big folder it was half of the reply's bytes, each of which the page must receive, decode and
// parse before the folder's first rows show.
void append_entry(std::string& out, const TreeEntry& e) {
  out += "{\"name\":";
  append_json_string(out, e.name);
  out += e.is_dir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
  out += std::to_string(e.size);
  out += ",\"modified\":";
  out += e.modified ? std::to_string(*e.modified) : "null";
  out += e.symlink ? ",\"symlink\":true}" : ",\"symlink\":false}";
}

Result<JsonText> tree_list(std::string path, ProjectFilters filters) {
  std::vector<std::string> temporaries;
  auto listed = list_folder(path, PathFilter::from(filters), &temporaries);
  if (!listed) return fail(listed.error());
  // What a save cut short (the program killed) left here goes when the folder is looked at,
  // not only at the next save in it.
  remove_abandoned_temporaries(path, temporaries, kAbandonedTemporaryAge);
  JsonText out;
  size_t guess = 2;
  for (const auto& e : *listed) guess += e.name.size() + 96;
  out.text.reserve(guess);
  out.text += '[';
  for (size_t i = 0; i < listed->size(); ++i) {
    if (i) out.text += ',';
    append_entry(out.text, (*listed)[i]);
  }
  out.text += ']';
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
