/*
 * Makes bash, zsh and PowerShell announce prompts, exit codes and the current folder through
 * escape sequences, without editing the user's own start-up files. For bash and zsh,
 * write_shell_integration puts scripts on disk, and shell_integration_launch points the shell at
 * them through arguments or variables; PowerShell gets its script inside the command line.
 * terminal_child_env builds the launch that shell_integration_launch then alters, so the program
 * must be set first. The scripts must be on disk before a shell starts with them.
 */
#include "core/terminal/integration.hpp"

#include <cstdlib>
#include <system_error>

#include "core/text/base64.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

// Bash reads this instead of ~/.bashrc, so it loads the user's files itself. __uvo_rc runs first
// in PROMPT_COMMAND to catch $? before anything changes it, and returns it for the commands that
// follow; __uvo_ps1 runs last to wrap a PS1 they may have rebuilt. A PROMPT_COMMAND of "foo"
// becomes "__uvo_rc;foo;__uvo_ps1". The 133;A test keeps PS1 from being wrapped twice. Under
// MSYSTEM the folder is converted only when PWD changes, and C:/x gets a leading slash to fit a
// file URL.
constexpr std::string_view kBashInit = R"(# Uvo Rudi shell integration for bash: read in place of ~/.bashrc.
if [ -n "$UVO_RUDI_LOGIN" ]; then
  unset UVO_RUDI_LOGIN
  [ -r /etc/profile ] && . /etc/profile
  if [ -r "$HOME/.bash_profile" ]; then . "$HOME/.bash_profile"
  elif [ -r "$HOME/.bash_login" ]; then . "$HOME/.bash_login"
  elif [ -r "$HOME/.profile" ]; then . "$HOME/.profile"
  fi
else
  [ -r /etc/bash.bashrc ] && . /etc/bash.bashrc
  [ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"
fi
if [ -z "$__UVO_SHELL_INTEGRATION" ]; then
  __UVO_SHELL_INTEGRATION=1
  __uvo_where() {
    if [ -n "$MSYSTEM" ]; then
      if [ "$PWD" != "$__uvo_pwd" ]; then
        __uvo_pwd=$PWD
        __uvo_win=$(builtin pwd -W 2>/dev/null) || __uvo_win=$PWD
        case "$__uvo_win" in
          [A-Za-z]:*) __uvo_win="/$__uvo_win" ;;
          *) __uvo_win=$PWD ;;
        esac
      fi
      printf '%s' "$__uvo_win"
    else
      printf '%s' "$PWD"
    fi
  }
  __uvo_rc() {
    local c=$?
    printf '\033]133;D;%s\007\033]7;file://%s' "$c" "${HOSTNAME:-localhost}"
    __uvo_where
    printf '\007'
    return $c
  }
  __uvo_ps1() {
    case "$PS1" in
      *'133;A'*) ;;
      *) PS1="\[\033]133;A\007\]$PS1\[\033]133;B\007\]" ;;
    esac
  }
  case "$PROMPT_COMMAND" in
    *__uvo_rc*) ;;
    *) PROMPT_COMMAND="__uvo_rc${PROMPT_COMMAND:+;$PROMPT_COMMAND};__uvo_ps1" ;;
  esac
fi
)";

// Zsh looks up each start-up file through ZDOTDIR. The user's folder is set while their file runs,
// and a change it makes is kept in UVO_USER_ZDOTDIR; then this folder is restored, or zsh would
// skip the .zprofile and .zshrc beside it.
constexpr std::string_view kZshEnv = R"(# Uvo Rudi shell integration for zsh: the user's .zshenv.
__uvo_dir=$ZDOTDIR
ZDOTDIR=${UVO_USER_ZDOTDIR:-$HOME}
[ -r "$ZDOTDIR/.zshenv" ] && . "$ZDOTDIR/.zshenv"
UVO_USER_ZDOTDIR=$ZDOTDIR
ZDOTDIR=$__uvo_dir
)";

// Read by login shells, between .zshenv and .zshrc. Restoring ZDOTDIR at the end is what makes zsh
// still find the .zshrc that sets the marks.
constexpr std::string_view kZprofile = R"(# Uvo Rudi shell integration for zsh: the user's .zprofile.
__uvo_dir=$ZDOTDIR
ZDOTDIR=${UVO_USER_ZDOTDIR:-$HOME}
[ -r "$ZDOTDIR/.zprofile" ] && . "$ZDOTDIR/.zprofile"
ZDOTDIR=$__uvo_dir
)";

// Leaves ZDOTDIR at the user's folder, so a later .zlogin and nested shells use the user's own
// files. The hooks go around the existing precmd functions: the first catches $?, the last wraps a
// PS1 that others may have changed.
constexpr std::string_view kZshrc = R"(# Uvo Rudi shell integration for zsh: the user's .zshrc, then the marks.
ZDOTDIR=${UVO_USER_ZDOTDIR:-$HOME}
[ -r "$ZDOTDIR/.zshrc" ] && . "$ZDOTDIR/.zshrc"
if [ -z "$__UVO_SHELL_INTEGRATION" ]; then
  __UVO_SHELL_INTEGRATION=1
  __uvo_precmd() {
    local c=$?
    print -n "\e]133;D;$c\a\e]7;file://${HOST:-localhost}${PWD}\a"
    return $c
  }
  __uvo_ps1() {
    case "$PS1" in
      *'133;A'*) ;;
      *) PS1="%{"$'\e]133;A\a'"%}$PS1%{"$'\e]133;B\a'"%}" ;;
    esac
  }
  precmd_functions=(__uvo_precmd $precmd_functions __uvo_ps1)
fi
)";

// $? is read first because later statements overwrite it. Success reports 0; a failure reports a
// nonzero LASTEXITCODE, such as 3, or else 1. Locations outside the file system send no folder.
// The global flag stops a second run from wrapping the wrapper. Keep the text ASCII:
// powershell_encoded_wrapper widens it byte by byte.
constexpr std::string_view kPowershell =
    "if (-not $Global:__UvoShellIntegration) {\n"
    "  $Global:__UvoShellIntegration = $true\n"
    "  $Global:__UvoOriginalPrompt = $function:prompt\n"
    "  function Global:prompt {\n"
    "    $ok = $?\n"
    "    $code = 0\n"
    "    if (-not $ok) { $code = 1; if ($null -ne $Global:LASTEXITCODE -and $Global:LASTEXITCODE -ne 0) { $code = $Global:LASTEXITCODE } }\n"
    "    $e = [char]27; $b = [char]7\n"
    "    $marks = \"$e]133;D;$code$b\"\n"
    "    $loc = $executionContext.SessionState.Path.CurrentLocation\n"
    "    if ($loc.Provider.Name -eq 'FileSystem') { $marks += \"$e]7;file://$($env:COMPUTERNAME)/$($loc.ProviderPath -replace '\\\\','/')$b\" }\n"
    "    $marks + \"$e]133;A$b\" + (& $Global:__UvoOriginalPrompt) + \"$e]133;B$b\"\n"
    "  }\n"
    "}\n";

// Shells take a carriage return as part of a command, so CRLF becomes LF; a lone one stays:
// "a\r\nb\rc" gives "a\nb\rc".
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Bash ignores --init-file in a login shell, so the login flags go and are remembered in login. -i
// goes too because the caller adds its own. login is only ever set, never cleared.
void drop_login_args(std::vector<std::string>& args, bool& login) {
  std::vector<std::string> kept;
  for (auto& a : args) {
    if (a == "--login" || a == "-l") login = true;
    if (a == "-l" || a == "-i" || a == "--login") continue;
    kept.push_back(std::move(a));
  }
  args = std::move(kept);
}

}  // namespace

std::string_view profile_path_style(std::string_view kind) {
  return kind == "shell" ? "unix" : "windows";
}

fs::path shell_integration_dir(const fs::path& base) {
  return base / "Shell";
}

// Stops at the first failure; files written before it stay in place.
std::expected<void, IoError> write_shell_integration(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / "zsh", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  const std::pair<fs::path, std::string_view> files[] = {
      {dir / "bash.sh", kBashInit},
      {dir / "zsh" / ".zshenv", kZshEnv},
      {dir / "zsh" / ".zprofile", kZprofile},
      {dir / "zsh" / ".zshrc", kZshrc},
  };
  for (const auto& [path, text] : files) {
    std::string want = lf_only(text);
    auto have = read_regular_file(path, 1 << 20);
    // A failed read counts as a difference, so a missing file is written.
    if (have && *have == want) continue;
    fs::path temp = path;
    temp += ".uvo-code-tmp";
    if (auto written = write_file_atomically(path, want, temp); !written)
      return std::unexpected(written.error());
  }
  return {};
}

std::string_view powershell_wrapper() {
  return kPowershell;
}

std::string powershell_encoded_wrapper() {
  std::string utf16;
  std::string_view s = kPowershell;  // ASCII only
  // Each ASCII byte followed by a zero byte is its UTF-16LE unit: 'i' becomes 69 00 in hex.
  for (char c : s) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  return base64_encode(utf16);
}

void shell_integration_launch(LocalLaunch& launch, std::string_view kind, const fs::path& dir) {
  if (kind == "pwsh" || kind == "powershell") {
    // -NoExit keeps the session open once the script has defined the prompt.
    launch.args.insert(launch.args.end(), {"-NoExit", "-EncodedCommand", powershell_encoded_wrapper()});
    return;
  }
  if (kind != "shell") return;
  std::string file = fs::path(launch.program).filename().string();
  if (file == "zsh") {
    std::string user;
    if (const char* z = std::getenv("ZDOTDIR"); z && *z)
      user = z;
    else if (const char* home = std::getenv("HOME"))
      user = home;
    // May be empty when neither variable is set; the scripts then fall back to $HOME. An empty
    // ZDOTDIR counts as unset.
    launch.env.emplace_back("UVO_USER_ZDOTDIR", user);
    launch.env.emplace_back("ZDOTDIR", (dir / "zsh").string());
  } else if (file == "bash") {
    bool login = false;
    drop_login_args(launch.args, login);
    // Placed in front because bash wants long options before single-letter ones.
    launch.args.insert(launch.args.begin(), {"--init-file", (dir / "bash.sh").string(), "-i"});
    // Stands in for the removed login flag; bash.sh unsets it, so nested shells do not inherit it.
    if (login) launch.env.emplace_back("UVO_RUDI_LOGIN", "1");
  }
}

// With prefix "/mnt/", "C:\Users\a" becomes "/mnt/c/Users/a" and "C:" becomes "/mnt/c". Paths
// without a drive letter only get their slashes turned. The prefix must bring its own final slash.
std::string shell_path_style(std::string_view path, std::string_view prefix) {
  auto slashes = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  };
  if (path.size() < 2) return slashes(path);
  char d = path[0];
  bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  if (!letter || path[1] != ':') return slashes(path);
  std::string rest = slashes(path.substr(2));
  size_t lead = rest.find_first_not_of('/');
  rest = lead == std::string::npos ? std::string() : rest.substr(lead);
  std::string drive(1, char(d >= 'A' && d <= 'Z' ? d - 'A' + 'a' : d));
  std::string out = std::string(prefix) + drive;
  if (!rest.empty()) out += "/" + rest;
  return out;
}

LocalLaunch terminal_child_env(const TerminalProfile& profile, const std::optional<std::string>& cwd,
                               uint16_t cols, uint16_t rows, std::string_view version,
                               std::string path_value) {
  LocalLaunch launch;
  launch.program = profile.program;
  launch.args = profile.args;
  launch.env = {{"TERM", "xterm-256color"},
                {"COLORTERM", "truecolor"},
                {"TERM_PROGRAM", "uvo-code"},
                {"TERM_PROGRAM_VERSION", std::string(version)},
                {"PATH", std::move(path_value)}};
  // Entries are appended, not merged: a profile's own TERM follows the default one in the list.
  for (const auto& pair : profile.env) launch.env.push_back(pair);
  if (cwd) {
    // Passed on unchecked, even if empty; start_local_pty falls back to HOME when it is not a
    // folder.
    launch.cwd = *cwd;
  } else if (const char* home = std::getenv("HOME")) {
    launch.cwd = home;
  }
  launch.cols = cols;
  launch.rows = rows;
  return launch;
}

}  // namespace uvo
