/*
 * Builds a package in a staging folder beside the installed one and swaps it in by renaming. The
 * signed catalogue is verified first; its entry gives the file list, and each file is fetched,
 * compared with its listed length and hash, and written to staging. The entry itself is stored
 * last as the manifest, which read_installed_package() later needs to recognise the folder. Until
 * the first rename the installed version stays untouched.
 */
#include "core/packages/install.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include "core/packages/ids.hpp"
#include "core/packages/installed.hpp"
#include "core/text/percent.hpp"
#include "platform/atomic_write.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Two digits per byte, high half first: 0x3f gives "3f". The result is in lower case, so the
// catalogue's hash goes through lower() before the two are compared.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Programs a package carries (a script with "#!", an ELF executable) must stay runnable, and
// so must a file the user made executable in the version being replaced.
bool should_be_executable(std::string_view bytes, const fs::path& previous) {
  if (bytes.starts_with("#!") || bytes.starts_with("\x7f" "ELF")) return true;
  struct stat st{};
  return ::stat(previous.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::unexpected<CommandError> io(const std::error_code& ec) { return fail(IoError::from_errno(ec.value())); }

// Both accepted shapes only set three pointers into `value`, so the type checks below serve them
// alike. An array is read by position: path, size, hash.
Result<CatalogFile> read_one_file(const Json& value) {
  auto invalid = [](const std::string& what) { return fail("packages.invalid", what); };
  CatalogFile file;
  const Json *path = nullptr, *size = nullptr, *sha = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return invalid("invalid length " + std::to_string(value.size()) + ", expected 3 elements");
    path = &value[0];
    size = &value[1];
    sha = &value[2];
  } else if (value.is_object()) {
    for (const char* key : {"path", "size", "sha256"})
      if (!value.contains(key)) return invalid(std::string("missing field `") + key + "`");
    path = &value["path"];
    size = &value["size"];
    sha = &value["sha256"];
  } else {
    return invalid("invalid type: " + std::string(value.type_name()) + ", expected struct CatalogFile");
  }
  if (!path->is_string()) return invalid("invalid type for `path`, expected a string");
  // A size of 12 passes; -1 and 12.0 are refused, as neither is held as an unsigned integer.
  if (!size->is_number_unsigned()) return invalid("invalid type for `size`, expected u64");
  if (!sha->is_string()) return invalid("invalid type for `sha256`, expected a string");
  file.path = path->get<std::string>();
  file.size = size->get<uint64_t>();
  file.sha256 = sha->get<std::string>();
  return file;
}

}  // namespace

std::string sorted_pretty_json(const Json& value) {
  // The sorted form of the same value: its own text read back into a key-ordered tree.
  return nlohmann::json::parse(value.dump()).dump(2);
}

Result<std::vector<CatalogFile>> read_catalog_files(const Json& entry) {
  std::vector<CatalogFile> files;
  if (!entry.contains("files")) return files;
  const Json& list = entry["files"];
  if (!list.is_array())
    return fail("packages.invalid", "invalid type: " + std::string(list.type_name()) + ", expected a sequence");
  for (const auto& value : list) {
    auto file = read_one_file(value);
    // One bad element fails the whole list, so no package is installed with a file left out.
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

std::string package_file_address(std::string_view source, const std::string& id,
                                 const std::string& version, const std::string& path) {
  while (!source.empty() && source.back() == '/') source.remove_suffix(1);
  bool web = source.starts_with("https://") || source.starts_with("http://");
  if (!web) return id + "/" + version + "/" + path;
  // The version is one segment: a "/" in it is data, not a separator.
  std::string segment = percent_encode_path(version);
  // The replacement holds no "/", so the loop ends: "1/2" becomes "1%2F2".
  for (size_t at; (at = segment.find('/')) != std::string::npos;) segment.replace(at, 1, "%2F");
  return percent_encode_path(id) + "/" + segment + "/" + percent_encode_path(path);
}

Result<Json> install_package(const fs::path& packages, std::string_view source, const std::string& given_id,
                             const std::optional<std::string>& proxy, std::string_view public_key,
                             const SourceOptions& options) {
  // Checked before anything else because the id becomes part of folder names below.
  auto id = validate_package_id(given_id);
  if (!id) return std::unexpected(id.error());
  auto catalog = verify_catalog(source, proxy, public_key, options);
  if (!catalog) return std::unexpected(catalog.error());

  const Json* found = nullptr;
  if (catalog->is_object() && catalog->contains("packages") && (*catalog)["packages"].is_array())
    for (const auto& candidate : (*catalog)["packages"])
      if (candidate.is_object() && candidate.contains("id") && candidate["id"].is_string() &&
          candidate["id"].get_ref<const std::string&>() == *id) {
        // With duplicate ids the first entry wins.
        found = &candidate;
        break;
      }
  if (!found) return fail("packages.missing", *id + " is not in the catalog");
  Json entry = *found;
  // The "0" stands in only for the address; the manifest is written from the entry as it came.
  std::string version =
      entry.contains("version") && entry["version"].is_string() ? entry["version"].get<std::string>() : "0";
  auto files = read_catalog_files(entry);
  if (!files) return std::unexpected(files.error());

  fs::path target = packages / *id;
  // A valid id cannot begin with ".", so these two names never collide with a package, and
  // list_installed_packages() skips them. Being siblings of the target lets the swap be plain
  // renames.
  fs::path staging = packages / (".tmp-" + *id);
  fs::path old = packages / (".old-" + *id);
  std::error_code ec;
  // Clears what an earlier failed install left, so that its files do not end up in this version.
  fs::remove_all(staging, ec);
  if (auto made = create_folders_durably(staging); !made) return fail(made.error());

  for (const auto& file : *files) {
    auto path = validate_package_path(file.path);
    if (!path) return std::unexpected(path.error());
    SourceOptions limited = options;
    // Stop a reply as soon as it is longer than the catalogue says; the length check fails it.
    limited.max_bytes = file.size;
    limited.cut_at_limit = true;
    auto bytes = fetch_package_source(source, proxy, package_file_address(source, *id, version, *path), limited);
    if (!bytes) return std::unexpected(bytes.error());
    // The length is compared first, so a reply of 9 bytes for a listed 10 fails without being
    // hashed.
    if (bytes->size() != file.size || sha256_hex(*bytes) != lower(file.sha256)) {
      fs::remove_all(staging, ec);
      return fail("packages.signature", file.path + " does not match the catalog");
    }
    fs::path place = staging / *path;
    if (auto made = create_folders_durably(place.parent_path()); !made) return fail(made.error());
    fs::path temp = place;
    temp += ".uvo-tmp";
    if (auto written = write_file_atomically(place, *bytes, temp); !written) return fail(written.error());
    // Looks at the copy in `target`, the version still installed, so this has to happen before the
    // swap.
    if (should_be_executable(*bytes, target / *path)) ::chmod(place.c_str(), 0700);
  }
  fs::path manifest = staging / ".uvo-package.json";
  fs::path manifest_temp = staging / ".uvo-package.json.tmp";
  if (auto written = write_file_atomically(manifest, sorted_pretty_json(entry), manifest_temp); !written)
    return fail(written.error());

  // A leftover backup has to go first, since a folder cannot be renamed onto one that is not
  // empty.
  fs::remove_all(old, ec);
  ec.clear();
  if (fs::exists(target, ec)) {
    fs::rename(target, old, ec);
    if (ec) return io(ec);
  }
  fs::rename(staging, target, ec);
  if (ec) {
    // Puts the previous version back; a separate error code keeps the cause of the failure in `ec`
    // for the report. On a first install there is normally no backup, and this rename just fails.
    std::error_code back;
    fs::rename(old, target, back);
    return io(ec);
  }
  (void)sync_folder(packages);
  fs::remove_all(old, ec);
  auto record = read_installed_package(packages, *id);
  if (!record) return fail("packages.invalid", "installed package unreadable");
  return std::move(*record);
}

}  // namespace uvo
