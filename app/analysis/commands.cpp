#include "app/analysis/commands.hpp"

#include <exception>

#include "app/analysis/remote.hpp"
#include "core/analysis/bridge.hpp"
#include "core/analysis/detect_project.hpp"
#include "core/analysis/loader.hpp"
#include "core/analysis/php_discovery.hpp"
#include "core/analysis/project_files.hpp"
#include "core/json/parse.hpp"
#include "core/packages/ids.hpp"
#include "core/packages/installed.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kProbeKeep = 16u << 20;
constexpr uint64_t kBridgeScriptBytes = 16u << 20;
// The detection dump of all candidate folders together.
constexpr uint64_t kDetectDumpKeep = 64u << 20;
constexpr const char* kPhpProjectFiles[] = {"composer.json", "vendor/composer/platform_check.php",
                                            ".php-version"};

Result<Rules> analyzer(const std::string& package) {
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  return load_analyzer(*dir, package);
}

// Whether the profile names `action` as one of its actions carried out through the bridge.
bool is_profile_action(const Rules& rules, const std::string& action) {
  if (!rules.actions.is_array()) return false;
  for (const auto& a : rules.actions) {
    if (!a.is_object()) continue;
    auto bridge = a.find("bridge");
    if (bridge != a.end() && bridge->is_string() && bridge->get_ref<const std::string&>() == action) return true;
  }
  return false;
}

Json snapshot_json(const Rules& rules, const GatheredProject& project) {
  ProfileResult result = evaluate_profile(rules, project.files);
  Json out = Json::object();
  out["analyzer"] = rules.id;
  out["name"] = rules.name;
  out["version"] = result.version ? Json(*result.version) : Json(nullptr);
  Json facts = Json::array();
  for (const auto& f : result.facts) facts.push_back(fact_json(f));
  out["facts"] = std::move(facts);
  Json warnings = Json::array();
  for (const auto& w : result.warnings) warnings.push_back(warning_json(w));
  out["warnings"] = std::move(warnings);
  Json sections = Json::array();
  for (const auto& s : result.sections) sections.push_back(section_json(s));
  out["sections"] = std::move(sections);
  size_t read = 0;
  for (const auto& [path, content] : project.files) read += content.has_value();
  out["files"] = project.files.size();
  out["read"] = read;
  out["truncated"] = project.truncated;
  out["runtime"] = result.runtime;
  out["actions"] = result.actions;
  return out;
}

Result<Json> analysis_run(Ssh& ssh, std::optional<std::string> connection, std::string root,
                          std::string package) {
  auto rules = analyzer(package);
  if (!rules) return std::unexpected(rules.error());
  auto plan = plan_gathering(*rules);
  if (!plan) return std::unexpected(plan.error());
  auto location = analysis_session(ssh, connection, std::move(root));
  if (!location) return std::unexpected(location.error());
  if (location->remote()) {
    auto project = gather_remote_files(location->session, location->root, *plan);
    if (!project) return std::unexpected(project.error());
    return snapshot_json(*rules, *project);
  }
  try {
    return snapshot_json(*rules, gather_local_files(location->root, *plan));
  } catch (const std::exception& e) {
    return fail("analysis.failed", e.what(), e.what());
  }
}

Json matches_json(const std::vector<DetectMatch>& matches) {
  Json out = Json::array();
  for (const auto& m : matches) out.push_back(Json{{"root", m.root}, {"package", m.package}});
  return out;
}

// The remote walk in two commands whatever the number of folders and packages: one lists the
// path's subfolders (the shell's "*/"), one dumps the needed files of every candidate. It stops
// at the nearest ancestor where a package matched.
Result<std::vector<DetectMatch>> detect_remote(const std::shared_ptr<SshSession>& session, const std::string& path,
                                               const std::vector<LoadedAnalyzer>& packages) {
  auto candidates = ancestor_folders(path);
  size_t ancestors = candidates.size();
  auto listing = run_remote_script(
      session,
      "cd " + shell_quote(path) +
          " 2>/dev/null && for d in */; do [ -d \"$d\" ] && printf '%s\\n' \"${d%/}\"; done",
      kProbeKeep);
  if (!listing) return std::unexpected(listing.error());
  std::string base = path;
  while (base.ends_with('/')) base.pop_back();
  bool ignored = false;
  for (const auto& line : parse_listing(listing->stdout_bytes, ignored)) candidates.push_back(base + "/" + line);
  auto script = scan::remote_read_files_script(candidates, detect_scan_request(packages));
  auto dumped = run_remote_script(session, script, kDetectDumpKeep);
  if (!dumped) return std::unexpected(dumped.error());
  // A script that could not look would report no package where one is.
  auto finished = scan::finished_dump(dumped->stdout_bytes);
  if (!finished) return fail("analysis.failed", finished.error(), finished.error());
  auto dump = scan::parse_file_dump(*finished);
  std::vector<std::string> generic;
  for (const auto& p : packages)
    if (p.rules.generic) generic.push_back(p.id);
  std::vector<DetectMatch> matches;
  for (size_t i = 0; i < candidates.size(); ++i) {
    detect_at(candidates[i], folder_files_from_dump(dump, candidates[i]), packages, matches);
    if (i < ancestors && !matches.empty()) break;
  }
  return prefer_specific_matches(generic, std::move(matches));
}

Result<Json> analysis_detect(Ssh& ssh, std::optional<std::string> connection, std::string path,
                             std::vector<std::string> packages) {
  std::vector<LoadedAnalyzer> loaded;
  for (const auto& id : packages)
    if (auto rules = analyzer(id)) loaded.push_back({id, std::move(*rules)});
  if (loaded.empty()) return Json::array();
  auto location = analysis_session(ssh, connection, std::move(path));
  if (!location) return std::unexpected(location.error());
  if (location->remote()) {
    auto matches = detect_remote(location->session, location->root, loaded);
    if (!matches) return std::unexpected(matches.error());
    return matches_json(*matches);
  }
  try {
    return matches_json(detect_local(location->root, loaded));
  } catch (const std::exception& e) {
    return fail("analysis.failed", e.what(), e.what());
  }
}

Result<Json> analysis_php(Analysis& analysis, Ssh& ssh, std::optional<std::string> connection,
                          std::string root, std::optional<bool> refresh) {
  auto location = analysis_session(ssh, connection, std::move(root));
  if (!location) return std::unexpected(location.error());
  if (location->remote()) {
    auto probe = run_remote_script(location->session, server_probe_script(location->root), kProbeKeep);
    if (!probe) return std::unexpected(probe.error());
    if (probe->exit == 3u) return std::unexpected(no_folder(location->root));
    ServerPhpReport report = read_server_probe(probe->stdout_bytes);
    PhpHints hints = composer_php_version(report.files);
    hints.pools = report.pools;
    hints.fcgid = report.fcgid;
    hints.handler = report.handler;
    PhpChoice choice = php_server_hints(report.interpreters, hints);
    return php_environment_json(report.interpreters, hints, choice, report.user, report.owner);
  }
  std::optional<std::vector<PhpBinary>> binaries;
  if (!refresh.value_or(false)) {
    std::lock_guard lock(analysis.php_mutex);
    binaries = analysis.php_cache;
  }
  if (!binaries) {
    try {
      binaries = discover_php_binaries();
    } catch (const std::exception& e) {
      return fail("analysis.failed", e.what(), e.what());
    }
    std::lock_guard lock(analysis.php_mutex);
    analysis.php_cache = binaries;
  }
  std::map<std::string, std::string> files;
  for (const char* name : kPhpProjectFiles) {
    auto read = read_project_file(location->root, name, kProbeKeep);
    if (read && read->content) files.emplace(name, std::move(*read->content));
  }
  PhpHints hints = composer_php_version(files);
  PhpChoice choice = php_server_hints(*binaries, hints);
  return php_environment_json(*binaries, hints, choice, std::nullopt, std::nullopt);
}

Result<Json> analysis_exec(Analysis& analysis, Ssh& ssh, std::optional<std::string> job,
                           std::optional<std::string> connection, std::string root, RunSpec spec,
                           std::vector<std::string> args) {
  // The console's words and a profile's console actions are code of any effect.
  auto location = analysis_session(ssh, connection, std::move(root), true);
  if (!location) return std::unexpected(location.error());
  AnalysisJobGuard guard(analysis, job);
  auto out = run_php(*location, spec, args, guard.job());
  if (!out) return std::unexpected(out.error());
  return run_output_json(*out);
}

// The text of the manifest's "bridge" file.
Result<std::string> bridge_script(const std::string& package) {
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  auto read = read_analysis_package(*dir, package);
  if (!read) return std::unexpected(read.error());
  const Json& manifest = read->manifest;
  auto entry = manifest.is_object() ? manifest.find("bridge") : manifest.end();
  if (!manifest.is_object() || entry == manifest.end() || !entry->is_string()) {
    std::string text = package + " has no bridge";
    return fail("analysis.noBridge", text, text);
  }
  std::string relative = entry->get<std::string>();
  auto checked = validate_package_path(relative);
  if (!checked) return std::unexpected(checked.error());
  auto file = path_inside(read->folder, *checked);
  if (!file) return fail("packages.invalid", "bad path in package: " + relative);
  auto text = read_regular_file(*file, kBridgeScriptBytes);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  return std::move(*text);
}

Result<fs::path> bridge_folder() {
  auto local = local_data_dir();
  if (!local) return fail(local.error());
  return *local / "Bridge";
}

// Remotely the script travels in the command line, compressed first; a PHP that cannot inflate
// (no zlib) gets the plain form once more. Locally it runs from its private copy.
Result<RunOutput> run_bridge(const AnalysisLocation& location, const RunSpec& spec,
                             const std::string& script, const std::string& action,
                             const std::string& params, AnalysisJob& job) {
  if (!location.remote()) {
    auto folder = bridge_folder();
    if (!folder) return std::unexpected(folder.error());
    auto file = bridge_script_file(*folder, script);
    if (!file) return std::unexpected(file.error());
    return run_php(location, spec, bridge_args(utf8_lossy(file->native()), action, params), job);
  }
  auto remote_args = [&](bool compressed) {
    auto args = bridge_args(bridge_remote_code(script, compressed), action, params);
    args.insert(args.begin() + 2, "-r");
    return args;
  };
  auto run = run_php(location, spec, remote_args(true), job);
  if (run && !run->stopped && run->stderr_text.find("gzinflate") != std::string::npos &&
      run->stdout_text.find(kBridgeMarker) == std::string::npos)
    return run_php(location, spec, remote_args(false), job);
  return run;
}

Result<Json> analysis_bridge(Analysis& analysis, Ssh& ssh, std::optional<std::string> job,
                             std::optional<std::string> connection, std::string root,
                             std::string package, RunSpec spec, std::string action,
                             std::optional<Json> params) {
  auto rules = analyzer(package);
  if (!rules) return std::unexpected(rules.error());
  auto script = bridge_script(package);
  if (!script) return std::unexpected(script.error());
  // The bridge's own views read; the profile's actions through it are there to change things.
  auto location = analysis_session(ssh, connection, std::move(root), is_profile_action(*rules, action));
  if (!location) return std::unexpected(location.error());
  std::string encoded = bridge_params(params.value_or(Json(nullptr)));
  AnalysisJobGuard guard(analysis, job);
  auto run = run_bridge(*location, spec, *script, action, encoded, guard.job());
  if (!run) return std::unexpected(run.error());
  if (run->stopped) return fail("analysis.stopped", "stopped", "stopped");
  if (auto reply = bridge_reply(run->stdout_text)) return std::move(*reply);
  std::string status = run->status ? "Some(" + std::to_string(*run->status) + ")" : "None";
  std::string detail = bridge_tail(run->stderr_text);
  if (detail.empty()) detail = bridge_tail(run->stdout_text);
  return fail("analysis.bridge", "no answer (exit " + status + ")", detail);
}

void analysis_cancel(Analysis& analysis, std::string job) { cancel_analysis_job(analysis, job); }

// A PHP run's settings (`RunSpec`) name each key once. The payload reader keeps a repeated
// key's last value, which could run another PHP, or as another user, than the one the caller
// looked at.
CommandHandler spec_keys_once(CommandHandler inner) {
  return [inner = std::move(inner)](App& app, Invocation& inv) {
    if (inv.payload.kind == Payload::Kind::Json)
      if (auto key = repeated_key_in_member(inv.payload.bytes, "spec")) {
        detail::ArgTaker(app, inv).fail("spec", "duplicate field `" + *key + "`");
        return;
      }
    inner(app, inv);
  };
}

}  // namespace

void bind_analysis_commands(CommandTable& table) {
  table.bind("analysis_detect", command(&analysis_detect, "connection", "path", "packages"));
  table.bind("analysis_run", command(&analysis_run, "connection", "root", "package"));
  table.bind("analysis_php", command(&analysis_php, "connection", "root", "refresh"));
  table.bind("analysis_exec", spec_keys_once(command(&analysis_exec, "job", "connection", "root",
                                                     "spec", "args")));
  table.bind("analysis_bridge",
             spec_keys_once(command(&analysis_bridge, "job", "connection", "root", "package",
                                    "spec", "action", "params")));
  table.bind("analysis_cancel", command(&analysis_cancel, "job"));
}

}  // namespace uvo
