/*
 * Answers questions about installed packages from the disk alone. A folder counts as a package
 * when its ".uvo-package.json" parses; read_installed_package() turns it into a record, and
 * list_installed_packages() gathers those records. remove_package() and read_package_file() take
 * names from the caller and so validate them before joining them to a path.
 */
#include "core/packages/installed.hpp"

#include <algorithm>
#include <vector>

#include "core/json/parse.hpp"
#include "core/packages/ids.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A package's own files are small; a larger one is not read as JSON.
constexpr uint64_t kMaxManifest = 16u << 20;
// A theme, a grammar or a snippet file read for the page; a larger one fails with "file too large".
constexpr uint64_t kMaxPackageFile = 32u << 20;

// A missing, oversized or malformed file all give nothing, so callers cannot tell these apart.
std::optional<Json> read_json_file(const fs::path& file) {
  auto bytes = read_regular_file(file, kMaxManifest);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

IoError error_of(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

}  // namespace

Result<fs::path> packages_dir() {
  auto local = local_data_dir();
  if (!local) return fail("io", local.error().text());
  return *local / "Packages";
}

std::optional<Json> read_installed_package(const fs::path& dir, const std::string& name) {
  fs::path folder = dir / name;
  auto entry = read_json_file(folder / ".uvo-package.json");
  if (!entry) return std::nullopt;
  // Optional, unlike the entry above: without a readable package.json the record is still built,
  // with a null manifest.
  auto manifest = read_json_file(folder / "package.json");
  // Json keeps insertion order, so the order of these assignments is the order of the keys in the
  // output.
  Json record = Json::object();
  record["dir"] = path_to_utf8_lossy(folder);
  record["entry"] = *entry;
  record["id"] = name;
  record["manifest"] = manifest ? std::move(*manifest) : Json(nullptr);
  record["runtime"] = path_to_utf8_lossy(dir / "runtime" / name);
  record["storage"] = path_to_utf8_lossy(dir / "storage" / name);
  record["version"] = entry->is_object() && entry->contains("version") ? (*entry)["version"] : Json(nullptr);
  return record;
}

Json list_installed_packages(const fs::path& dir) {
  std::vector<Json> records;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist or cannot be opened counts as no packages, not as an error.
  if (ec) return Json::array();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The dot rule also hides the ".tmp-" and ".old-" folders of an install under way.
    if (name.starts_with(".") || name == "runtime" || name == "storage") continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    if (auto record = read_installed_package(dir, name)) records.push_back(std::move(*record));
  }
  // Directory order is unspecified, hence the sort; get_ref cannot fail because each record's id
  // was set from a string.
  std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (auto& record : records) list.push_back(std::move(record));
  return list;
}

Result<void> remove_package(const fs::path& dir, const std::string& given) {
  auto id = validate_package_id(given);
  if (!id) return std::unexpected(id.error());
  for (const fs::path& target : {dir / *id, dir / "runtime" / *id, dir / "storage" / *id}) {
    std::error_code ec;
    auto status = fs::status(target, ec);
    if (ec || !fs::exists(status)) continue;
    auto own = fs::symlink_status(target, ec);
    // The status here is that of the entry itself: a plain file is refused with ENOTDIR, while a
    // link to a file is removed.
    if (!ec && fs::is_regular_file(own)) return fail(IoError::from_errno(ENOTDIR));
    // remove_all removes links themselves and never descends through them.
    fs::remove_all(target, ec);
    if (ec) return fail(error_of(ec));
  }
  return {};
}

Result<std::string> read_package_file(const fs::path& dir, const std::string& given_id,
                                      const std::string& given_path) {
  auto id = validate_package_id(given_id);
  if (!id) return std::unexpected(id.error());
  auto path = validate_package_path(given_path);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_regular_file(dir / *id / *path, kMaxPackageFile);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace uvo
