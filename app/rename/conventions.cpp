/*
 * Turns package ids into pairs of conventions and rules, then decides at which folder above a file
 * each pair applies. The packages' rules are merged into one scan request, and detection walks the
 * folders in the order given, testing the rules still open against each folder's files. Local
 * folders are scanned one by one as the walk reaches them, while a dump covering several folders
 * is cut down per folder by files_under_folder.
 */
#include "app/rename/conventions.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/analysis/engine.hpp"
#include "core/analysis/loader.hpp"
#include "core/jsonc/jsonc.hpp"
#include "core/packages/ids.hpp"
#include "core/scan/local_scan.hpp"
#include "core/tree/path_filter.hpp"

namespace uvo::rename {
namespace fs = std::filesystem;

std::vector<ConventionPackage> gather_convention_packages(const fs::path& packages_dir,
                                                          const std::vector<std::string>& ids) {
  std::vector<ConventionPackage> out;
  for (const auto& id : ids) {
    auto pkg = read_analysis_package(packages_dir, id);
    if (!pkg) continue;
    std::optional<std::string> text;
    const auto& m = pkg->manifest;
    // A package that names its own file gets no fallback: if the path is refused or the file
    // cannot be opened, the package is dropped, even when a built-in set has its id.
    if (m.is_object() && m.contains("rename") && m["rename"].is_string()) {
      auto rel = validate_package_path(m["rename"].get<std::string>());
      if (!rel) continue;
      std::ifstream in(pkg->folder / *rel, std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      text = s.str();
    } else {
      for (const auto& b : php::builtin_convention_sets())
        if (b.id == id) text = std::string(b.text);
      if (!text) continue;
    }
    auto profile = php::read_profile(jsonc_to_json(*text));
    if (!profile) continue;
    auto prepared = php::prepare_conventions(std::move(profile->conventions));
    if (!prepared || profile->language != "php") continue;
    auto rules = load_analyzer(packages_dir, id);
    if (!rules) continue;
    out.push_back({std::move(*prepared), std::move(*rules)});
  }
  return out;
}

scan::ScanRequest detect_scan_request(const std::vector<ConventionPackage>& packages) {
  scan::ScanRequest req;
  for (const auto& p : packages) {
    for (auto& l : literal_path_patterns(p.rules.detect)) req.files.push_back(std::move(l));
    for (auto& g : glob_path_patterns(p.rules.detect)) {
      // A pattern wanted by several packages is requested once, and its content is read if one of
      // them needs it: "*.json" by name only plus "*.json" with content gives one entry with
      // reading on.
      auto it = std::find_if(req.globs.begin(), req.globs.end(),
                             [&](const scan::ScanGlob& x) { return x.pattern == g.pattern; });
      if (it == req.globs.end()) req.globs.push_back({g.pattern, g.needs_content});
      else it->read = it->read || g.needs_content;
    }
  }
  // Sorting comes first because std::unique removes only neighbouring duplicates.
  std::sort(req.files.begin(), req.files.end());
  req.files.erase(std::unique(req.files.begin(), req.files.end()), req.files.end());
  return req;
}

// "/srv/app/User.php" gives "/srv/app". A file directly under the root, such as "/User.php", has
// its separator at index 0 and gives an empty string, so ancestor_folders then has no folder to
// offer.
std::string parent_folder(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  size_t i = path.find_last_of("/\\");
  if (i == std::string::npos || i == 0) return std::string();
  return path.substr(0, i);
}

// "/srv/app" gives "/srv/app", "/srv" and "/"; the relative "a/b" gives "a/b" and "a".
std::vector<std::string> ancestor_folders(std::string folder, char separator) {
  std::vector<std::string> out;
  while (folder.size() > 1 && folder.back() == separator) folder.pop_back();
  while (!folder.empty()) {
    out.push_back(folder);
    size_t i = folder.rfind(separator);
    if (i == std::string::npos) break;
    if (i == 0) {
      if (folder != std::string(1, separator)) out.push_back(std::string(1, separator));
      break;
    }
    folder.resize(i);
  }
  return out;
}

std::vector<php::FolderConventions> detect_folder_conventions(
    const std::vector<ConventionPackage>& packages, const std::vector<std::string>& folders,
    const std::function<std::map<std::string, std::optional<std::string>>(const std::string&)>& files_of) {
  std::vector<const ConventionPackage*> candidates;
  for (const auto& p : packages) candidates.push_back(&p);
  std::map<std::string, php::Conventions> found;
  for (const auto& folder : folders) {
    if (candidates.empty()) break;
    auto files = files_of(folder);
    // A package leaves the candidates at its first match, so a folder farther up cannot apply it
    // again. Once none are left, no more folders are read.
    std::erase_if(candidates, [&](const ConventionPackage* c) {
      const Detect& d = c->rules.detect;
      // A rule with none of these conditions never applies, and by staying a candidate it keeps
      // the walk going to the last folder.
      if (d.files.empty() && d.json.empty() && d.any.empty()) return false;
      if (!eval_detect(d, files)) return false;
      php::merge_conventions(found[folder], c->conventions);
      return true;
    });
  }
  std::vector<php::FolderConventions> out;
  // The result follows the map's order, by folder text, and not the order of the walk.
  for (auto& [folder, conv] : found)
    out.push_back({folder, std::make_shared<const php::Conventions>(std::move(conv))});
  return out;
}

std::vector<php::FolderConventions> local_folder_conventions(
    const std::vector<ConventionPackage>& packages, const std::string& path) {
  if (packages.empty()) return {};
  auto request = detect_scan_request(packages);
  return detect_folder_conventions(packages, ancestor_folders(parent_folder(path), '/'),
                                   [&](const std::string& folder) {
                                     return scan::scan_project_files(folder, request).files;
                                   });
}

std::map<std::string, std::optional<std::string>> files_under_folder(
    const std::map<std::string, std::optional<std::string>>& dump, std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  // The slash keeps siblings apart: for "/srv/app", the key "/srv/app/composer.json" becomes
  // "composer.json" while "/srv/app2/composer.json" is left out. The root "/" is trimmed to
  // nothing above, so its prefix is "/" again.
  std::string prefix = folder + "/";
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [path, text] : dump)
    if (path.starts_with(prefix)) out[path.substr(prefix.size())] = text;
  return out;
}

}  // namespace uvo::rename
