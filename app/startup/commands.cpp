#include "app/startup/commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/startup/open_args.hpp"
#include "app/startup/wait_mode.hpp"
#include "app/startup/windows.hpp"
#include "platform/file_io.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// The process's own arguments after the program, read afresh on every call.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = read_regular_file("/proc/self/cmdline", 1 << 22);
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return without_shell_options(args);
}

std::string own_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Only the main window opens what the command line names; other windows get the empty record.
OpenArgs open_args(CallingWindow window) {
  if (window.label != "main") return {};
  return parse_open_args(own_arguments(), own_folder());
}

Json initial_file() {
  auto file = initial_file_of(own_arguments());
  return file ? Json(*file) : Json(nullptr);
}

void wait_done(std::string token) {
  release_wait_marker(token, temp_folder());
}

// Closing to the tray is the front end's decision; it asks for it with this command. The answer
// says whether the window went to the tray: without an icon it did not, and the window closes.
bool tray_hide_command(App& app, CallingWindow window) {
  return tray_hide(app, window.label);
}

}  // namespace

void bind_startup_commands(CommandTable& table) {
  table.bind("open_args", command(&open_args));
  table.bind("initial_file", command(&initial_file));
  table.bind("wait_done", command(&wait_done, "token"));
  table.bind("tray_hide", command(&tray_hide_command));
}

}  // namespace uvo
