/*
 * Turns a package id into a Rules record, reading the disk again on each call.
 * read_analysis_package checks the id and parses the manifest; load_analyzer then takes the path
 * under "analyzer" from it, confines that path to the package folder and hands the file's text to
 * read_profile. The first failure ends the load, and its error code tells bad ids and paths, bad
 * manifests and bad profiles apart.
 */
#include "core/analysis/loader.hpp"

#include "core/analysis/profile_reader.hpp"
#include "core/analysis/project_files.hpp"
#include "core/json/parse.hpp"
#include "core/packages/ids.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace fs = std::filesystem;

namespace {

// Manifests and profiles are small; anything larger is not one.
constexpr uint64_t kMaxPackageFile = 16u << 20;

// The id becomes one folder name below packages_dir, so separators are refused, and the ban on a
// leading dot rules out ".." as well as hidden folders.
bool valid_package_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<AnalysisPackage> read_analysis_package(const fs::path& packages_dir, std::string_view id) {
  if (!valid_package_id(id))
    return fail("packages.invalid", "invalid package id: " + std::string(id));
  fs::path folder = packages_dir / std::string(id);
  auto text = read_regular_file(folder / "package.json", kMaxPackageFile);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  auto manifest = parse_json(*text);
  if (!manifest) {
    std::string message = manifest.error().message();
    return fail("analysis.package", message, message);
  }
  return AnalysisPackage{std::move(*manifest), std::move(folder)};
}

CommandError analysis_rules_error(std::string_view id, std::string_view message) {
  std::string text = std::string(id) + ": " + std::string(message);
  return command_error("analysis.rules", text, text);
}

Result<Rules> load_analyzer(const fs::path& packages_dir, std::string_view id) {
  auto package = read_analysis_package(packages_dir, id);
  if (!package) return std::unexpected(package.error());
  const auto& manifest = package->manifest;
  // The lookup runs on objects only: a manifest such as ["analyzer"] gets end() and so the same
  // "has no analyzer" error as a missing key or a number.
  auto entry = manifest.is_object() ? manifest.find("analyzer") : manifest.end();
  if (!manifest.is_object() || entry == manifest.end() || !entry->is_string()) {
    std::string text = std::string(id) + " has no analyzer";
    return fail("analysis.package", text, text);
  }
  std::string analyzer = entry->get<std::string>();
  auto relative = validate_package_path(analyzer);
  if (!relative) return std::unexpected(relative.error());
  // A link inside the package may not lead the reader out of it.
  auto file = path_inside(package->folder, *relative);
  if (!file) return fail("packages.invalid", "bad path in package: " + analyzer);
  auto text = read_regular_file(*file, kMaxPackageFile);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  auto rules = read_profile(*text);
  if (!rules) return std::unexpected(analysis_rules_error(id, rules.error()));
  // *rules is an lvalue, so without the move the whole record would be copied.
  return std::move(*rules);
}

}  // namespace uvo
