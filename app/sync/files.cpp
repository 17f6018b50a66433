/*
 * Reads and writes what sync keeps on disk: one sealed file per computer in the vault's devices
 * folder, and this computer's own configuration, id and merge state. The loaders of the small
 * local files go through read_small_file and give nothing or a default when a file cannot be used,
 * while writes go through write_atomic. Listing devices and reading their records both walk the
 * vault with for_each_device_file, which decides what counts as a device file. No state stays in
 * memory between calls, so each call sees the disk as it is then.
 */
#include "app/sync/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "app/context.hpp"
#include "app/secrets.hpp"
#include "core/sync/strict_json.hpp"
#include "platform/atomic_write.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileDepth = 64;
// Differs from the device extension, so for_each_device_file passes over a half-written file. Its
// length also counts in usable_device_id: a longer one shortens the longest id.
constexpr std::string_view kTempExtension = "uvo-tmp";
// A device file holds one computer's sealed records: generous, but not without end.
constexpr uintmax_t kMostFileBytes = 256u << 20;

// Quotes and escapes one string, which is what lets the writers below join their JSON by hand.
std::string json_string(std::string_view s) { return canonical_json(nlohmann::json(std::string(s))); }

// Gives nullopt alike for a path that is missing, not a regular file, over the limit or
// unreadable; callers cannot tell these apart.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMostFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Inserting an empty buffer sets failbit on `text`, not on `in`, so an empty file comes back as
  // an empty string and not as nullopt.
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  return std::move(text).str();
}

// The text after the last dot, when that dot is not the name's first character.
std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Cuts at the last dot only, so an id that holds dots survives: "pc.1.ucsync" gives "pc.1".
std::string stem_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// All five members are required; one that is missing or of the wrong type voids the whole device
// file, since read_device_file_node then refuses it.
std::optional<DeviceInfo> read_device_info(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Object) return std::nullopt;
  auto id = json_text(node, "id");
  auto name = json_text(node, "name");
  auto os = json_text(node, "os");
  auto app = json_text(node, "app");
  auto seen = json_unsigned(node, "seen", std::numeric_limits<uint64_t>::max());
  if (!id || !name || !os || !app || !seen) return std::nullopt;
  return DeviceInfo{std::move(*id), std::move(*name), std::move(*os), std::move(*app), *seen};
}

Result<fs::path> local_sync_file(const char* name) {
  auto local = local_data_dir();
  if (!local) return fail("io", local.error().text());
  return *local / "sync" / name;
}

}  // namespace

// Wall-clock time, so it can step back between calls. A clock set before 1970 gives 0, where a
// plain cast would wrap to a huge number and make `seen` look newest.
uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The temporary sits in the target's own folder: "state.json" is written as "state.uvo-tmp". Two
// targets in one folder that differ only in extension share one temporary name.
fs::path atomic_temp_path(const fs::path& target) {
  fs::path temp = target;
  // A name without an extension (or only a leading dot) gets ".uvo-tmp" appended.
  if (extension_of(target.filename().string()).empty()) return temp += "." + std::string(kTempExtension);
  return temp.replace_extension(kTempExtension);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
  auto written = write_file_atomically(target, bytes, atomic_temp_path(target));
  if (!written) return fail(written.error());
  return {};
}

fs::path vault_folder(const std::string& shared_folder) { return fs::path(shared_folder) / kVaultFolderName; }

// Writes every member that read_device_file_node requires; dropping or renaming one here makes
// other computers report the file as unreadable.
std::string device_file_text(const DeviceFile& f) {
  const DeviceInfo& d = f.device;
  return "{\"format\":" + std::to_string(f.format) + ",\"key_id\":" + json_string(f.key_id) + ",\"device\":{\"id\":" +
         json_string(d.id) + ",\"name\":" + json_string(d.name) + ",\"os\":" + json_string(d.os) + ",\"app\":" +
         json_string(d.app) + ",\"seen\":" + std::to_string(d.seen) + "},\"data\":" + json_string(f.data) + "}";
}

std::optional<DeviceFile> read_device_file_text(std::string_view text) {
  auto doc = read_strict_json(text, kFileDepth);
  if (!doc) return std::nullopt;
  return read_device_file_node(*doc);
}

// Takes a parsed node because the same object stands alone in the vault and nested under "device"
// in an export file.
std::optional<DeviceFile> read_device_file_node(const JsonNode& node) {
  const JsonNode* doc = &node;
  if (doc->kind != JsonNode::Kind::Object) return std::nullopt;
  // The 32-bit bound keeps the cast below lossless; 4294967296 would otherwise become format 0.
  auto format = json_unsigned(*doc, "format", std::numeric_limits<uint32_t>::max());
  auto key_id = json_text(*doc, "key_id");
  auto device = json_member(*doc, "device");
  auto data = json_text(*doc, "data");
  if (!format || !key_id || !device || !data) return std::nullopt;
  auto info = read_device_info(**device);
  if (!info) return std::nullopt;
  return DeviceFile{static_cast<uint32_t>(*format), std::move(*key_id), std::move(*info), std::move(*data)};
}

// Calls `visit` for each file that parses, in whatever order the directory gives. Parsing does not
// open the sealed data. The file is passed by mutable reference and discarded afterwards, so a
// visitor may move from it. `unreadable` may be an empty function.
void for_each_device_file(const fs::path& vault, const std::function<void(const fs::path&, DeviceFile&)>& visit,
                          const std::function<void(const fs::path&)>& unreadable) {
  std::error_code ec;
  fs::directory_iterator it(vault / "devices", ec);
  // A vault without a devices folder counts as one with no devices.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure midway ends the walk without a report; files already visited stand.
    if (ec) break;
    const fs::path& path = it->path();
    if (extension_of(path.filename().string()) != kDeviceExtension) continue;
    auto text = read_small_file(path);
    auto file = text ? read_device_file_text(*text) : std::nullopt;
    if (file) {
      visit(path, *file);
    } else if (unreadable) {
      unreadable(path);
    }
  }
}

// Needs no vault key, because the device details lie outside the sealed data. A file under another
// key id is still listed, marked stale.
std::vector<DeviceStatus> list_sync_devices(const fs::path& vault, std::string_view key_id, std::string_view me) {
  std::map<std::string, DeviceStatus> by_id;
  for_each_device_file(vault, [&](const fs::path&, DeviceFile& file) {
    const DeviceInfo& d = file.device;
    DeviceStatus status{d.id, d.name, d.os, d.app, d.seen, d.id == me, file.key_id != key_id};
    // Copies of one device's file share its id, and the latest `seen` wins: of 100 and 250 the
    // entry with 250 stays. On a tie the first one found stays.
    auto at = by_id.find(d.id);
    if (at == by_id.end()) by_id.emplace(d.id, std::move(status));
    else if (at->second.seen < d.seen) at->second = std::move(status);
  });
  std::vector<DeviceStatus> out;
  for (auto& [id, status] : by_id) out.push_back(std::move(status));
  // This computer comes first, then the most recently seen. Entries with equal `seen` keep the
  // map's id order, thanks to the stable sort.
  std::stable_sort(out.begin(), out.end(), [](const DeviceStatus& a, const DeviceStatus& b) {
    if (a.me != b.me) return a.me;
    return a.seen > b.seen;
  });
  return out;
}

void device_list_json(nlohmann::ordered_json& object, const std::vector<DeviceStatus>& devices) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& d : devices)
    list.push_back({{"id", d.id}, {"name", d.name}, {"os", d.os}, {"app", d.app}, {"seen", d.seen}, {"me", d.me}, {"stale", d.stale}});
  object["devices"] = std::move(list);
}

// Joins the records of every file that opens, this computer's own included, without removing
// duplicates; settling them is left to the merge.
std::vector<Record> read_device_records(const fs::path& vault, std::string_view key_id, const VaultKey& key,
                                        std::vector<std::string>* unreadable) {
  std::vector<Record> out;
  std::vector<fs::path> copies;
  auto name_unreadable = [&](std::string name) {
    if (unreadable) unreadable->push_back(std::move(name));
  };
  for_each_device_file(vault, [&](const fs::path& path, DeviceFile& file) {
    auto records = open_sealed_records(key, key_id, file);
    if (!records) {
      // A file under an older key belongs to a computer that has not taken the new one up yet
      // (listed as stale); one under this key that does not open is damaged.
      if (records.error().kind != VaultError::Kind::OtherKey)
        name_unreadable(file.device.name.empty() ? file.device.id : file.device.name);
      // Leaving here also keeps a file that did not open out of `copies`, so it is never deleted.
      return;
    }
    for (auto& r : *records) out.push_back(std::move(r));
    // A copy under another name than its device's (a cloud drive's "A (1)") is read once, then goes.
    if (utf8_lossy(stem_of(path.filename().string())) != file.device.id) copies.push_back(path);
  }, [&](const fs::path& path) { name_unreadable(utf8_lossy(path.filename().string())); });
  // Removed after the listing, which would otherwise be changed under itself.
  for (const auto& path : copies) {
    // A copy that cannot be removed is simply read again next time.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return out;
}

// Stamps `seen` with the current time, which is what list_sync_devices later compares and sorts
// by.
DeviceInfo this_device_info(std::string id, std::string name) {
  return DeviceInfo{std::move(id), std::move(name), "linux", kVersion, now_ms()};
}

// Replaces the device's whole file, so `records` must be the full set and not just the changes.
Result<void> write_device_file(const fs::path& vault, std::string_view key_id, const VaultKey& key, std::string name,
                               const std::string& device_id, const std::vector<Record>& records) {
  // The id becomes part of a path, so it is checked before anything is sealed or written.
  if (!usable_device_id(device_id)) return fail("sync.corrupt", "device id cannot name a file");
  DeviceFile file = seal_records(key, std::string(key_id), this_device_info(device_id, std::move(name)), records);
  return write_atomic(vault / "devices" / (device_id + "." + kDeviceExtension), device_file_text(file));
}

std::string default_device_name() {
  auto trimmed = [](std::string s) {
    const char* blank = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(blank);
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(blank) - a + 1);
  };
  // Invalid UTF-8 gives nullopt and the search moves on. A blank value gives an empty string,
  // which still counts as found: it ends the search and leads to the fixed fallback name.
  auto pick = [&](std::optional<std::string> value) -> std::optional<std::string> {
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return trimmed(*value);
  };
  std::optional<std::string> name;
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (name) break;
    if (const char* v = std::getenv(variable)) name = pick(v);
  }
  if (!name) name = pick(read_small_file("/etc/hostname"));
  if (!name) {
    // What the hostname program prints: the kernel's host name.
    char buf[256] = {};
    // The size passed leaves the last zero byte untouched, so `buf` stays terminated even if a
    // long host name is cut.
    if (gethostname(buf, sizeof buf - 1) == 0) name = trimmed(utf8_lossy(buf));
  }
  return name && !name->empty() ? *name : "Computador";
}

std::string sync_config_text(const SyncConfig& c) {
  std::string groups = "[";
  // One group per line, with the comma written before each item but the first; an empty list
  // becomes "[]".
  for (size_t i = 0; i < c.groups.size(); ++i) groups += (i ? ",\n    " : "\n    ") + json_string(c.groups[i]);
  groups += c.groups.empty() ? "]" : "\n  ]";
  return "{\n  \"folder\": " + json_string(c.folder) + ",\n  \"groups\": " + groups + ",\n  \"deviceName\": " +
         json_string(c.device_name) + ",\n  \"keyId\": " + json_string(c.key_id) + "\n}";
}

// One group that is not a string voids the whole configuration, rather than syncing with a
// shortened list.
std::optional<SyncConfig> read_sync_config_text(std::string_view text) {
  auto doc = read_strict_json(text, kFileDepth);
  if (!doc || doc->kind != JsonNode::Kind::Object) return std::nullopt;
  auto folder = json_text(*doc, "folder");
  auto groups = json_member(*doc, "groups");
  auto device_name = json_text(*doc, "deviceName");
  auto key_id = json_text(*doc, "keyId");
  if (!folder || !groups || !device_name || !key_id || (*groups)->kind != JsonNode::Kind::Array) return std::nullopt;
  SyncConfig c{std::move(*folder), {}, std::move(*device_name), std::move(*key_id)};
  for (const auto& g : (*groups)->items) {
    if (g.kind != JsonNode::Kind::String) return std::nullopt;
    c.groups.push_back(g.string);
  }
  return c;
}

Result<fs::path> sync_config_path() {
  auto roaming = app_data_dir();
  if (!roaming) return fail("io", roaming.error().text());
  return *roaming / "sync.json";
}

// Import and export take nullopt to mean that sync is not set up, and that covers a damaged file
// as well as a missing one.
std::optional<SyncConfig> load_sync_config() {
  auto path = sync_config_path();
  if (!path) return std::nullopt;
  auto text = read_small_file(*path);
  if (!text) return std::nullopt;
  return read_sync_config_text(*text);
}

bool usable_device_id(std::string_view id) {
  // The id names "<id>.ucsync" and, while it is written, "<id>.uvo-tmp": both must fit the
  // 255-byte limit of one file name.
  constexpr size_t kLongestSuffix = 1 + std::max(kTempExtension.size(), std::string_view(kDeviceExtension).size());
  // The longest suffix is ".uvo-tmp" with 8 bytes, so an id may have up to 247. A slash would
  // point into another folder, and a zero byte would cut the name short.
  return !id.empty() && id != "." && id != ".." && id.size() <= 255 - kLongestSuffix &&
         id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Returns the stored id, or makes and saves one on first use. A replaced id makes this computer
// appear as a new device in the vault.
Result<std::string> load_device_id() {
  auto path = local_sync_file("device.json");
  if (!path) return std::unexpected(path.error());
  if (auto text = read_small_file(*path)) {
    auto doc = read_strict_json(*text, kFileDepth);
    if (doc && doc->kind == JsonNode::Kind::Object) {
      // When "id" appears more than once, the last one counts.
      auto ids = doc->all("id");
      // An id that could not name this computer's file in the vault is replaced like a damaged file.
      if (!ids.empty() && ids.back()->kind == JsonNode::Kind::String && usable_device_id(ids.back()->string))
        return ids.back()->string;
    }
  }
  // Counts steps of 100 ns: one second after 1970 is 10000000 steps, and the constant moves the
  // start to 1601, giving 116444736010000000.
  auto since_1601 = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 100 +
                    116444736000000000LL;
  std::string id = record_hash(std::to_string(since_1601) + std::to_string(getpid()) + default_device_name());
  // If the id cannot be saved the call fails, since an unsaved id would differ on the next call.
  if (auto written = write_atomic(*path, "{\"id\":" + json_string(id) + "}"); !written) return std::unexpected(written.error());
  return id;
}

std::optional<VaultKey> load_vault_key(const App& app) {
  auto stored = secret_get(app, kVaultKeyEntry);
  if (!stored) return std::nullopt;
  auto bytes = base64_decode_strict(*stored);
  // std::copy does not check the room in `key`, so the length is tested first.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  VaultKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<fs::path> sync_state_path() { return local_sync_file("state.json"); }

// A missing file gives an empty State, the same as after write_sync_state was called with nullopt.
State read_sync_state() {
  auto path = sync_state_path();
  if (!path) return {};
  auto text = read_small_file(*path);
  return text ? read_state_text(*text) : State{};
}

// Passing nullopt forgets the state by deleting the file, and reports success whether or not there
// was one.
Result<void> write_sync_state(const std::optional<State>& state) {
  auto path = sync_state_path();
  if (!path) return std::unexpected(path.error());
  if (!state) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return {};
  }
  return write_atomic(*path, state_text(*state));
}

}  // namespace uvo::sync
