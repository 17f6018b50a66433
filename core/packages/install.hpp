#pragma once
// Installing one package of the signed catalogue: every file the entry lists is downloaded and
// checked by length and SHA-256 against the catalogue, the package is assembled in ".tmp-<id>"
// and only then swapped in for the installed version (kept as ".old-<id>" during the swap).

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"
#include "core/packages/source.hpp"

namespace uvo {

struct CatalogFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

// The entry's "files": absent is an empty list; objects {path, size, sha256} or arrays of those
// three. Fails with "packages.invalid".
Result<std::vector<CatalogFile>> read_catalog_files(const nlohmann::ordered_json& entry);

// Where a package file is read from the source: id, version and path, each percent-encoded for
// a web source (a folder source takes them as written).
std::string package_file_address(std::string_view source, const std::string& id,
                                 const std::string& version, const std::string& path);

// The record of the installed package (as read_installed_package builds it).
Result<nlohmann::ordered_json> install_package(const std::filesystem::path& packages_folder,
                                               std::string_view source, const std::string& id,
                                               const std::optional<std::string>& proxy,
                                               std::string_view public_key,
                                               const SourceOptions& options = {});

// JSON written as the installed manifest and the npm project: two-space indentation, keys in
// byte order at every level, characters outside ASCII as they are, no final newline.
std::string sorted_pretty_json(const nlohmann::ordered_json& value);

}  // namespace uvo
