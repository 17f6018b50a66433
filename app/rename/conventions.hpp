#pragma once
// The framework conventions of a rename: the convention sets of the enabled analysis packages
// (a package's own "rename" file, or one of the two built-in sets) and, for each, the nearest
// folder above the file where the package's detection rule holds.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/rules.hpp"
#include "core/php/rename.hpp"
#include "core/scan/scripts.hpp"

namespace uvo::rename {

struct ConventionPackage {
  php::Conventions conventions;
  Rules rules;
};

// The usable packages among the ids, in their order; the others are left out silently.
std::vector<ConventionPackage> gather_convention_packages(const std::filesystem::path& packages_dir,
                                                          const std::vector<std::string>& ids);

// The files every package's detection rule needs, as one scan request.
scan::ScanRequest detect_scan_request(const std::vector<ConventionPackage>& packages);

// The folder and each folder above it, nearest first.
std::vector<std::string> ancestor_folders(std::string folder, char separator);
std::string parent_folder(std::string path);

// Nearest folder first: each package applies at the first folder whose files satisfy its rule.
// `files_of` gives a folder's gathered files.
std::vector<php::FolderConventions> detect_folder_conventions(
    const std::vector<ConventionPackage>& packages, const std::vector<std::string>& folders,
    const std::function<std::map<std::string, std::optional<std::string>>(const std::string&)>& files_of);

// The folder conventions of a local file.
std::vector<php::FolderConventions> local_folder_conventions(
    const std::vector<ConventionPackage>& packages, const std::string& path);

// The entries of a dump below the folder, keyed by the rest of their path.
std::map<std::string, std::optional<std::string>> files_under_folder(
    const std::map<std::string, std::optional<std::string>>& dump, std::string folder);

}  // namespace uvo::rename
