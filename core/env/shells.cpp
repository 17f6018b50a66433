/*
 * Makes the list of shells that a user can pick from. discover_shells gathers the sources from the
 * environment, /etc/shells and the effective PATH; discover_shells_from feeds them in that order
 * to one add step, which filters, removes repetitions and fills the profile. The order matters,
 * since the first name to reach a program wins.
 */
#include "core/env/shells.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/env/path.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ShellKind kind_of(std::string_view file) {
  if (file == "bash" || file == "rbash") return ShellKind::Bash;
  if (file == "zsh") return ShellKind::Zsh;
  if (file == "fish") return ShellKind::Fish;
  if (file == "pwsh" || file == "pwsh-preview") return ShellKind::Pwsh;
  if (file == "sh" || file == "dash" || file == "ksh" || file == "mksh" || file == "ash" ||
      file == "yash" || file == "posh")
    return ShellKind::Posix;
  return ShellKind::Other;
}

// The kind alone does not settle the label: rbash is of kind Bash but keeps its own name, as do
// the Posix and Other shells.
std::string label_of(ShellKind kind, const std::string& file) {
  switch (kind) {
    case ShellKind::Bash:
      return file == "bash" ? "Bash" : file;
    case ShellKind::Zsh:
      return "Zsh";
    case ShellKind::Fish:
      return "Fish";
    case ShellKind::Pwsh:
      return "PowerShell 7";
    default:
      return file;
  }
}

// Programs that are listed in /etc/shells to allow logins but are no shell to work in.
bool refused(std::string_view file) {
  return file == "nologin" || file == "false" || file == "true" || file == "git-shell" ||
         file == "tmux" || file == "screen";
}

}  // namespace

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "bash";
    case ShellKind::Zsh:
      return "zsh";
    case ShellKind::Fish:
      return "fish";
    case ShellKind::Pwsh:
      return "pwsh";
    case ShellKind::Posix:
      return "sh";
    case ShellKind::Other:
      return "other";
  }
  return "other";
}

std::vector<ShellProfile> discover_shells_from(const ShellSources& sources) {
  std::vector<ShellProfile> out;
  std::vector<std::string> seen_targets;
  auto add = [&](const std::string& program) {
    if (program.empty() || program[0] != '/' || !executable_file(program)) return;
    std::string file = fs::path(program).filename().string();
    if (refused(file)) return;
    std::error_code ec;
    // Links are resolved only to detect repetitions; name, kind and program follow the path as
    // given. If /bin/sh links to dash, it is listed as sh, and a later entry for that dash is
    // dropped.
    std::string target = fs::canonical(program, ec).string();
    if (ec) target = program;
    for (const auto& t : seen_targets)
      if (t == target) return;
    seen_targets.push_back(target);

    ShellProfile profile;
    profile.kind = kind_of(file);
    profile.id = file;
    // The first bash keeps the plain id, so a later one still matches it and becomes, say,
    // "bash:/usr/local/bin/bash". Ids stay distinct because one path cannot be added twice.
    for (const auto& p : out)
      if (p.id == file) profile.id = file + ":" + program;
    profile.name = label_of(profile.kind, file);
    profile.program = utf8_lossy(program);
    if (profile.kind == ShellKind::Pwsh) profile.args = {"-NoLogo"};
    out.push_back(std::move(profile));
  };

  add(sources.login_shell);
  std::string_view text = sources.etc_shells;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blanks and a carriage return are cut before the checks below, so an indented comment is
    // still skipped and a file with CRLF line ends yields usable paths.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    add(std::string(line));
  }
  if (auto pwsh = find_in_folders("pwsh", sources.path)) add(pwsh->string());
  return out;
}

std::vector<ShellProfile> discover_shells() {
  ShellSources sources;
  if (const char* shell = std::getenv("SHELL")) sources.login_shell = shell;
  // If the file cannot be read, etc_shells stays empty and the loop over its lines does not run;
  // the other sources still count.
  if (auto text = read_regular_file("/etc/shells", 1 << 20)) sources.etc_shells = std::move(*text);
  sources.path = effective_path();
  return discover_shells_from(sources);
}

}  // namespace uvo
