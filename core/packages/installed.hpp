#pragma once
// The packages folder: one folder per installed package (holding its ".uvo-package.json"), and
// beside them "runtime" and "storage" with one folder per package id. Nothing is kept in
// memory; every call looks at the disk afresh.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"

namespace uvo {

// "Packages" in the application's local data folder (not created here).
Result<std::filesystem::path> packages_dir();

// {dir, entry, id, manifest, runtime, storage, version} of the folder of that name, or nothing
// when it has no readable installed manifest.
std::optional<nlohmann::ordered_json> read_installed_package(const std::filesystem::path& dir,
                                                             const std::string& name);

// Every installed package, sorted by id (byte order).
nlohmann::ordered_json list_installed_packages(const std::filesystem::path& dir);

// Removes the package folder, then its runtime and storage folders; links are removed, never
// followed.
Result<void> remove_package(const std::filesystem::path& dir, const std::string& id);

// One file of a package as UTF-8 text, at most 32 MiB.
Result<std::string> read_package_file(const std::filesystem::path& dir, const std::string& id,
                                      const std::string& path);

}  // namespace uvo
