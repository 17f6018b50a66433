/*
 * Builds the shell lines that run git on a server and turns what they print into results. Nothing
 * here opens a channel: the functions return text to run, or take output already read. git_line is
 * the common base of the run, HEAD and status lines; it decides whether a command only reads and,
 * if so, adds the configuration overrides. Repository discovery is a pair, a script and the parser
 * of its report, and the markers that one prints must match those the other looks for.
 */
#include "core/ssh/git.hpp"

#include <nlohmann/json.hpp>

#include "core/git/git.hpp"
#include "core/ssh/remote_output.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// How many levels below the starting folder the search goes. The time limit next to it applies
// only where the server has a `timeout` command.
constexpr int kFindDepth = 5;
constexpr int kFindSeconds = 15;
// Folders the search does not enter. The names go into the script unquoted, so an entry must hold
// no blank or character special to the shell.
constexpr const char* kPruned[] = {
    "node_modules", "vendor", "bower_components", "target", "dist", "build", "out", "storage",
    "bootstrap", "public", "venv", "__pycache__", "Maildir", "mail", "homes", "logs", "log", "tmp",
    "cache", "sessions", "uploads", "virtualmin-backup", "backup", "backups", "awstats", "cgi-bin"};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void add_once(std::vector<std::string>& list, const std::string& item) {
  for (const auto& existing : list)
    if (existing == item) return;
  list.push_back(item);
}

std::string cd_line(const std::string& folder) { return "cd " + shell_operand(folder); }

// The configuration entries of the editor's own reads (automatic_read_overrides), set by the
// server's shell in git's environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n):
// read_settings(), then each filter driver entry of the repository's own (local or worktree)
// configuration, as the server's git lists it, emptied and its driver not required. The fixed
// entries are quoted; a listed name is only expanded inside double quotes, never read as shell
// text; globbing is off while the listing is split into lines. Entries the account's environment
// passes the same way stay, before these.
std::string read_settings_script() {
  // n is the next free entry number. With GIT_CONFIG_COUNT=2 the first entry added is number 2,
  // and the count exported at the end covers old and new. A count that is not all digits, or is
  // seven or more characters long, is taken as 0.
  std::string script =
      "set -f; n=${GIT_CONFIG_COUNT:-0}; case $n in *[!0-9]*|???????*) n=0;; esac; "
      "o() { export \"GIT_CONFIG_KEY_$n=$1\" \"GIT_CONFIG_VALUE_$n=$2\"; n=$((n+1)); }; ";
  for (const auto& [key, value] : read_settings()) script += "o " + shell_quote(key) + " " + shell_quote(value) + "; ";
  // Each listed line is a scope, a tab and a key. For "local", tab, "filter.x.clean", the key is
  // set to empty and "filter.x.required" to false; entries of other scopes are left alone.
  script += "IFS='\n'; for l in $(git config --show-scope --name-only --get-regexp " +
            shell_quote(kFilterDriverEntries) +
            " 2>/dev/null); do case $l in local'\t'*|worktree'\t'*) k=${l#*'\t'}; o \"$k\" ''; "
            "o \"${k%.*}.required\" false;; esac; done; unset IFS; set +f; GIT_CONFIG_COUNT=$n; "
            "export GIT_CONFIG_COUNT; ";
  return script;
}

// git in `folder` with its `options` and `args`; a read (git_reads_only: the page's and the
// editor's own) runs with the overrides of the local reads: their options after the subcommand,
// their configuration entries in the environment.
std::string git_line(const std::string& folder, const std::vector<std::string>& options,
                     const std::vector<std::string>& args) {
  bool read = git_reads_only(args);
  // The options come first because git takes global ones such as -c only before the subcommand.
  std::vector<std::string> words = options;
  auto rest = read ? git_read_arguments(args) : args;
  words.insert(words.end(), rest.begin(), rest.end());
  std::string git = "git " + quoted_command_line(words);
  if (!read) return cd_line(folder) + " && " + git;
  // The braces tie the whole group to the cd. Without them the semicolons in the settings script
  // would end the && list, and git would run in the wrong folder when the cd fails.
  return cd_line(folder) + " && { " + read_settings_script() + git + "; }";
}

}  // namespace

// The C locale also keeps git's messages untranslated, which git_unsafe_owner relies on. With
// optional locks off, a status does not take the index lock just to refresh it.
std::string git_remote_prefix(std::string_view command) {
  return sh_c_command("LC_ALL=C; export LC_ALL; GIT_OPTIONAL_LOCKS=0; export GIT_OPTIONAL_LOCKS; " +
                    std::string(command));
}

// Nobody can answer a prompt or use an editor on this channel. The editor ":" succeeds at once and
// leaves the prepared message as it is, and core.quotepath=false prints non-ASCII paths unescaped.
std::string remote_git_run_line(const std::string& top, const std::vector<std::string>& args) {
  return "GIT_TERMINAL_PROMPT=0; export GIT_TERMINAL_PROMPT; GIT_EDITOR=:; export GIT_EDITOR; "
         "GIT_PAGER=cat; export GIT_PAGER; " +
         git_line(top, {"-c", "core.quotepath=false"}, args);
}

// grep compares whole lines as fixed text, so the folder is added only when that exact entry is
// missing, and running the line twice adds it once.
std::string remote_git_trust_line(const std::string& top) {
  return "git config --global --get-all safe.directory | grep -qxF -e " + shell_quote(top) +
         " || git config --global --add -- safe.directory " + shell_quote(top);
}

// "/srv/app/a.txt" becomes a cd to /srv/app and `HEAD:./a.txt`. The "./" makes git resolve the
// name from that folder, so the repository's top need not be known.
std::string remote_git_head_line(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return git_line(folder, {}, {"show", "HEAD:./" + name});
}

std::string remote_git_status_line(const std::string& top, bool bare) {
  // A bare repository has no work tree for `git status` to examine, so only its branch name is
  // asked for.
  if (bare) return git_line(top, {}, {"symbolic-ref", "--short", "HEAD"});
  return git_line(top, {}, {"status", "--porcelain=v1", "-z", "-b", "--untracked-files=all", "--ignored=matching"});
}

RemoteGitError git_unsafe_owner(std::string_view stderr_bytes) {
  std::string text = utf8_lossy(stderr_bytes);
  if (text.find("dubious ownership") != std::string::npos) return RemoteGitUnsafe{};
  return RemoteGitRefused{trimmed(text)};
}

CommandError remote_git_error(const RemoteGitError& error, const std::string& about) {
  if (const auto* ssh = std::get_if<SshError>(&error)) return ssh_error_key(*ssh);
  if (std::holds_alternative<RemoteGitUnsafe>(error))
    return command_error("ssh.gitUnsafe", "git refuses " + about + ": owned by another user", about);
  const auto& refused = std::get<RemoteGitRefused>(error);
  return command_error("ssh.git", refused.output, refused.output);
}

void to_json(nlohmann::ordered_json& out, const RemoteRepositories& r) {
  out = nlohmann::ordered_json{{"git", r.git}, {"repos", r.repos}, {"bare", r.bare}};
}

// Exits with 3 when the folder cannot be entered, otherwise with 0, even if the search fails or
// runs out of time. It first climbs through the parents for a .git and prints "up:" with the
// number of steps, 0 being the folder itself. Then it searches downwards, printing "./a/.git" for
// a work tree and "bare:./b.git" for a folder that holds HEAD, objects and refs. -mindepth 1 keeps
// the starting ".", which matches '.*', from being pruned.
std::string remote_repositories_script(const std::string& dir) {
  std::string prune;
  for (const char* name : kPruned) prune += std::string(" -o -name ") + name;
  return cd_line(dir) +
         " 2>/dev/null || exit 3; command -v git >/dev/null 2>&1 && echo git:yes; test -f HEAD && test -d "
         "objects && test -d refs && echo self-bare; n=0; d=.; while test $n -lt 64; do if test -e \"$d/.git\"; "
         "then echo up:$n; break; fi; test \"$(cd \"$d\" && pwd)\" = / && break; d=\"$d/..\"; n=$((n+1)); done; "
         "limit=; command -v timeout >/dev/null 2>&1 && limit=\"timeout " +
         std::to_string(kFindSeconds) + "\"; $limit find . -mindepth 1 -maxdepth " + std::to_string(kFindDepth) +
         " \\( -name .git -o -type d -name '*.git' \\) -print -prune -o -type d \\( -name '.*'" + prune +
         " \\) -prune 2>/dev/null | while read -r p; do case \"$p\" in */.git) echo \"$p\";; *) test -f "
         "\"$p/HEAD\" && test -d \"$p/objects\" && test -d \"$p/refs\" && echo \"bare:$p\";; esac; done; exit 0";
}

RemoteRepositories parse_remote_repositories(const std::string& dir, std::string_view output) {
  RemoteRepositories out;
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Avoids a double slash when the folder is "/": there "a" becomes "/a".
  auto join = [&](std::string_view rel) {
    return base.ends_with('/') ? base + std::string(rel) : base + "/" + std::string(rel);
  };
  std::vector<std::string> components;
  for (size_t at = 0; at <= base.size();) {
    size_t slash = base.find('/', at);
    if (slash == std::string::npos) slash = base.size();
    // Empty pieces are skipped, so a doubled slash does not count as a level.
    if (slash > at) components.push_back(base.substr(at, slash - at));
    at = slash + 1;
  }
  std::string text = utf8_lossy(output);
  for_each_line(text, [&](std::string_view line) {
    if (line == "git:yes") {
      out.git = true;
    } else if (line == "self-bare") {
      add_once(out.repos, base);
      add_once(out.bare, base);
    } else if (line.starts_with("bare:./")) {
      std::string_view rel = line.substr(7);
      while (rel.ends_with('/')) rel.remove_suffix(1);
      add_once(out.repos, join(rel));
      add_once(out.bare, join(rel));
    } else if (line.starts_with("up:")) {
      auto n = read_decimal(trimmed(line.substr(3)));
      // For /srv/app/src, "up:1" drops one of three components and gives /srv/app, and "up:3"
      // gives "/". A count above the folder's depth is ignored.
      if (!n || *n > components.size()) return;
      std::string top;
      for (size_t i = 0; i + *n < components.size(); ++i) top += "/" + components[i];
      add_once(out.repos, top.empty() ? "/" : top);
    } else if (line == "./.git") {
      // The same repository may already have come as "up:0"; add_once keeps it to one entry.
      add_once(out.repos, base);
    } else if (line.starts_with("./") && line.ends_with("/.git") && line.size() > 7) {
      // Cuts the leading "./" and the trailing "/.git": "./a/.git" has 8 characters, so one is
      // kept, "a".
      add_once(out.repos, join(line.substr(2, line.size() - 7)));
    }
  });
  return out;
}

}  // namespace uvo
