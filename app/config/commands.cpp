/*
 * Binds the commands that read and write the configuration files and fetch the Sublime Text files
 * for import, turning results of the file layer into JSON replies.
 */
#include "app/config/commands.hpp"

#include "app/config/config_files.hpp"
#include "app/sync/cycle.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<Json> config_read(std::string name) {
  auto read = read_config(name);
  if (!read) return std::unexpected(read.error());
  // A null text means the file does not exist; an empty file gives "".
  return Json{{"path", read->path}, {"text", read->text ? Json(*read->text) : Json(nullptr)}};
}

// A change of the synced files through the interface asks settings sync for a cycle.
Result<std::string> config_write(App& app, std::string name, std::string text) {
  auto written = write_config(name, text);
  // A failed write asks for no cycle, and projects.json is left out just as in config_is_synced.
  if (written && name != "projects.json") sync::schedule_sync(app);
  return written;
}

Json sublime_preferences() {
  auto text = read_sublime_file("Preferences.sublime-settings");
  return text ? Json(*text) : Json(nullptr);
}

Json sublime_keymap() {
  auto text = read_sublime_file("Default (Linux).sublime-keymap");
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// The names are the JSON keys of the arguments, in parameter order; config_write's App& gets none.
void bind_config_commands(CommandTable& table) {
  table.bind("config_read", command(&config_read, "name"));
  table.bind("config_write", command(&config_write, "name", "text"));
  table.bind("sublime_preferences", command(&sublime_preferences));
  table.bind("sublime_keymap", command(&sublime_keymap));
}

}  // namespace uvo
