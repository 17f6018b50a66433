#include "core/git/git.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/git/process.hpp"
#include "core/json/read.hpp"

namespace uvo {
namespace {

constexpr std::array<std::string_view, 19> kAllowedSubcommands = {
    "rm",       "add",      "log",       "show",         "diff",        "reset",  "merge",
    "stash",    "commit",   "branch",    "switch",       "status",      "remote", "restore",
    "rev-list", "ls-files", "rev-parse", "for-each-ref", "symbolic-ref"};

// Options that would make an allowed subcommand run another program or write a file of the
// caller's choosing. "-c" and "-C" are only git's own options before the subcommand, where the
// subcommand check already refuses them; after it they are harmless ("switch -c", "log -c").
bool refused_option(std::string_view arg) {
  constexpr std::array<std::string_view, 6> prefixes = {
      "--output",       // log/show/diff --output=<file>
      "--exec",         // --exec-path[=<dir>], --exec=<program>
      "--upload-pack",  // remote helpers run as programs
      "--receive-pack",
      "--open-files-in-pager",
      "-O",  // --open-files-in-pager's short form; diff's order file
  };
  for (auto p : prefixes)
    if (arg.starts_with(p)) return true;
  // Programs of the repository's configuration: its diff drivers' conversions, its gpg.program.
  return arg == "--ext-diff" || arg == "--textconv" || arg == "--show-signature";
}

// "remote" may list, add, rename and remove remotes, never reach one: "remote update" fetches,
// and so does "remote add" with "-f" / "--fetch" (alone or among other short options).
bool refused_remote_use(const std::vector<std::string>& args) {
  size_t k = 1;
  while (k < args.size() && args[k].starts_with("-")) ++k;  // "-v", "--verbose"
  if (k >= args.size()) return false;
  const std::string& sub = args[k];
  if (sub == "update") return true;
  if (sub != "add") return false;
  for (size_t i = k + 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == "--fetch" || arg == "--fetc" || arg == "--fet" || arg == "--fe" || arg == "--f")
      return true;
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
      // Short options may be bundled ("-fm main"); "-t" and "-m" take the rest as their value.
      for (size_t c = 1; c < arg.size(); ++c) {
        if (arg[c] == 'f') return true;
        if (arg[c] == 't' || arg[c] == 'm') break;
      }
    }
  }
  return false;
}

// git, the overrides of a read when the subcommand is one, the folder, then the arguments.
void reading_argv(ProcessRun& run, const std::string& folder, const std::vector<std::string>& args,
                  bool force_read) {
  bool read = force_read || git_reads_only(args);
  if (read) {
    auto overrides = automatic_read_overrides(folder);
    run.argv.insert(run.argv.end(), overrides.args.begin(), overrides.args.end());
    for (auto& setting : overrides.env) run.env.push_back(std::move(setting));
  }
  run.argv.insert(run.argv.end(), {"-C", folder});
  auto rest = read ? git_read_arguments(args) : args;
  run.argv.insert(run.argv.end(), rest.begin(), rest.end());
}

std::string lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 8, '\0');
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

bool git_reads_only(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 11> reads = {
      "log",       "show",         "diff",         "blame",  "cat-file", "rev-list",
      "ls-files",  "rev-parse",    "for-each-ref", "status", "symbolic-ref"};
  return !args.empty() && std::find(reads.begin(), reads.end(), args[0]) != reads.end();
}

std::vector<std::string> git_read_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string& sub = args[0];
  std::vector<std::string> out{sub};
  if (sub == "log" || sub == "show") out.insert(out.end(), {"--no-ext-diff", "--no-textconv", "--no-show-signature"});
  if (sub == "diff") out.insert(out.end(), {"--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"});
  if (sub == "status") out.emplace_back("--ignore-submodules=dirty");
  if (sub == "blame") out.emplace_back("--no-textconv");
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> read_settings() {
  // git hands these settings to the git processes it starts itself, in submodules too; what could
  // still start one there (a status or diff looking into a submodule's work tree, a diff shown
  // inside a submodule) is turned off, so a submodule's own configuration is never used.
  // A diff or status that refreshes the index would start the repository's post-index-change
  // hook: hooks are looked for in a path that can hold none, on any Unix machine.
  return {{"core.fsmonitor", "false"},          {"core.hooksPath", "/dev/null"},
          {"log.showSignature", "false"},
          {"diff.submodule", "short"},          {"status.submoduleSummary", "false"},
          {"diff.ignoreSubmodules", "dirty"},   {"submodule.recurse", "false"}};
}

void to_json(nlohmann::ordered_json& out, const GitOutput& output) {
  out = Json::object();
  out["status"] = output.status ? Json(*output.status) : Json(nullptr);
  out["stdout"] = output.stdout_text;
  out["stderr"] = output.stderr_text;
}

std::expected<GitOutput, IoError> run_git(const std::string& folder,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& input) {
  ProcessRun run;
  run.argv = {"git", "-c", "core.quotepath=false"};
  reading_argv(run, folder, args, false);
  for (auto setting : std::initializer_list<std::pair<const char*, const char*>>{
           {"LC_ALL", "C"},
           {"GIT_TERMINAL_PROMPT", "0"},
           {"GIT_EDITOR", ":"},
           {"GIT_PAGER", "cat"},
           {"GIT_OPTIONAL_LOCKS", "0"}})
    run.env.emplace_back(setting.first, setting.second);
  run.input = input;
  auto result = run_process(run);
  if (!result) return std::unexpected(result.error());
  if (result->input_error) return std::unexpected(*result->input_error);
  // Bytes as git wrote them: a name that is not UTF-8 reaches the page byte for byte.
  return GitOutput{result->status, std::move(result->out), std::move(result->err)};
}

GitOverrides automatic_read_overrides(const std::string& folder) {
  // A repository's own configuration must not make the editor's reads run its programs: the
  // file-system monitor hook, and the filter drivers that a status runs on files it re-reads.
  // Drivers from the user's own (global, system) configuration keep working. The settings go
  // through the environment, where key and value are separate entries: a "-c key=value"
  // argument splits at the first "=", so a driver named "x=y" would keep its program.
  GitOverrides out;
  out.args = {"--no-optional-locks"};
  std::vector<std::pair<std::string, std::string>> settings = read_settings();
  ProcessRun run;
  run.argv = {"git",          "-C",          folder, "config", "--show-scope", "--name-only",
              "--get-regexp", std::string(kFilterDriverEntries)};
  run.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  run.capture_stderr = false;
  auto listed = run_process(run);
  std::string_view rest = listed && listed->status == 0 ? std::string_view(listed->out) : "";
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view scope = line.substr(0, tab), key = line.substr(tab + 1);
    if (scope != "local" && scope != "worktree") continue;
    size_t last = key.rfind('.');
    // "filter." name ".clean": an empty command is no filter; a required one would then fail.
    settings.emplace_back(std::string(key), "");
    settings.emplace_back(std::string(key.substr(0, last)) + ".required", "false");
  }
  // Settings the user passed to this process the same way stay, before ours.
  size_t first = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    std::string_view text(count);
    if (!text.empty() && text.size() <= 6 &&
        text.find_first_not_of("0123456789") == std::string_view::npos)
      first = std::stoul(std::string(text));
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    const std::string n = std::to_string(first + i);
    out.env.emplace_back("GIT_CONFIG_KEY_" + n, std::move(settings[i].first));
    out.env.emplace_back("GIT_CONFIG_VALUE_" + n, std::move(settings[i].second));
  }
  out.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  return out;
}

std::optional<std::string> git_command(const std::string& folder,
                                       const std::vector<std::string>& args) {
  ProcessRun run;
  run.argv = {"git"};
  reading_argv(run, folder, args, true);
  run.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  run.capture_stderr = false;
  auto result = run_process(run);
  if (!result || result->status != 0) return std::nullopt;
  return std::move(result->out);
}

bool git_args_allowed(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  bool known = false;
  for (auto name : kAllowedSubcommands) known = known || args[0] == name;
  if (!known) return false;
  for (const auto& arg : args)
    if (refused_option(arg)) return false;
  if (args[0] == "remote" && refused_remote_use(args)) return false;
  // Compares any two files of the disk, inside the repository or not.
  if (args[0] == "diff")
    for (const auto& arg : args)
      if (arg == "--no-index") return false;
  return true;
}

bool git_changes_nothing(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& sub = args[0];
  if (sub == "symbolic-ref") {
    // "symbolic-ref HEAD refs/heads/x" sets a reference and "-d" deletes one.
    size_t named = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-d" || args[i] == "--delete" || args[i] == "-m") return false;
      if (!args[i].starts_with('-')) ++named;
    }
    return named <= 1;
  }
  if (sub == "remote") {
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i] != "-v" && args[i] != "--verbose") return false;
    return true;
  }
  return git_reads_only(args);
}

bool asks_for_password(std::string_view text) {
  std::string l = lower(text);
  return l.find("password") != std::string::npos || l.find("senha") != std::string::npos;
}

}  // namespace uvo
