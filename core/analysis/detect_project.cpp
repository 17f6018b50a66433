#include "core/analysis/detect_project.hpp"

#include <algorithm>
#include <system_error>

#include "core/analysis/engine.hpp"
#include "core/tree/path_filter.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace fs = std::filesystem;

std::vector<std::string> ancestor_folders(std::string_view path) {
  // Only "/" separates: a backslash or a colon is part of a name on Linux and on servers.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out{std::string(path)};
  std::string current(path);
  while (out.size() < 7) {
    size_t at = current.find_last_of('/');
    if (at == std::string::npos) break;
    if (at == 0) {
      if (current != "/") out.push_back("/");
      break;
    }
    current.resize(at);
    out.push_back(current);
  }
  return out;
}

scan::ScanRequest detect_scan_request(const std::vector<LoadedAnalyzer>& packages) {
  scan::ScanRequest request;
  for (const LoadedAnalyzer& package : packages) {
    for (auto& literal : literal_path_patterns(package.rules.detect)) request.files.push_back(literal);
    for (const PathPattern& glob : glob_path_patterns(package.rules.detect)) {
      auto same = std::find_if(request.globs.begin(), request.globs.end(),
                               [&](const scan::ScanGlob& g) { return g.pattern == glob.pattern; });
      if (same != request.globs.end())
        same->read = same->read || glob.needs_content;
      else
        request.globs.push_back({glob.pattern, glob.needs_content});
    }
  }
  std::sort(request.files.begin(), request.files.end());
  request.files.erase(std::unique(request.files.begin(), request.files.end()), request.files.end());
  return request;
}

Result<GatherPlan> detect_plan(const std::vector<LoadedAnalyzer>& packages) {
  scan::ScanRequest request = detect_scan_request(packages);
  std::vector<std::pair<std::string, bool>> globs;
  for (auto& g : request.globs) {
    // A read glob that does not compile matches nothing, so the rule entry naming it does not
    // hold; it must not fail the plan, which would find nothing for every other package.
    bool read = g.read && rule_glob_set({g.pattern}).has_value();
    globs.emplace_back(std::move(g.pattern), read);
  }
  auto plan = plan_from_patterns(std::move(request.files), globs);
  if (plan) plan->record_folders = true;
  return plan;
}

ProjectFiles folder_files_from_dump(const std::map<std::string, std::optional<std::string>>& dump,
                                    std::string_view folder) {
  while (folder.ends_with('/')) folder.remove_suffix(1);
  std::string prefix = std::string(folder) + "/";
  ProjectFiles out;
  for (auto it = dump.lower_bound(prefix); it != dump.end() && it->first.starts_with(prefix); ++it)
    out.emplace(it->first.substr(prefix.size()), it->second);
  return out;
}

void detect_at(const std::string& root, const ProjectFiles& files,
               const std::vector<LoadedAnalyzer>& packages, std::vector<DetectMatch>& matches) {
  for (const LoadedAnalyzer& package : packages)
    if (detect_is_set(package.rules.detect) && eval_detect(package.rules.detect, files))
      matches.push_back({root, package.id});
}

std::vector<DetectMatch> prefer_specific_matches(const std::vector<std::string>& generic,
                                                 std::vector<DetectMatch> matches) {
  if (generic.empty()) return matches;
  auto is_generic = [&](const std::string& id) {
    return std::find(generic.begin(), generic.end(), id) != generic.end();
  };
  std::vector<std::string> specific_roots;
  for (const DetectMatch& m : matches)
    if (!is_generic(m.package)) specific_roots.push_back(m.root);
  std::erase_if(matches, [&](const DetectMatch& m) {
    return is_generic(m.package) &&
           std::find(specific_roots.begin(), specific_roots.end(), m.root) != specific_roots.end();
  });
  return matches;
}

std::vector<DetectMatch> detect_local(const std::string& path,
                                      const std::vector<LoadedAnalyzer>& packages) {
  std::vector<DetectMatch> matches;
  auto plan = detect_plan(packages);
  std::vector<std::string> generic;
  for (const auto& p : packages)
    if (p.rules.generic) generic.push_back(p.id);
  auto candidates = ancestor_folders(path);
  size_t ancestors = candidates.size();
  std::vector<std::string> subfolders;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (!type_ec && fs::is_directory(status)) subfolders.push_back(utf8_lossy(it->path().native()));
    }
  std::sort(subfolders.begin(), subfolders.end());
  candidates.insert(candidates.end(), subfolders.begin(), subfolders.end());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!plan) break;
    auto gathered = gather_local_files(candidates[i], *plan);
    detect_at(candidates[i], gathered.files, packages, matches);
    if (i < ancestors && !matches.empty()) break;
  }
  return prefer_specific_matches(generic, std::move(matches));
}

}  // namespace uvo
