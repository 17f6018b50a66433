// Settings carried by hand: an export file is the header of a one-off vault whose key is wrapped
// with the file's own password, and one device file sealed with that key. Opening one keeps its
// records in the opened slot until an import takes them.

#include <algorithm>
#include <limits>

#include "app/sync/apply.hpp"
#include "app/sync/commands.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/files.hpp"
#include "app/sync/gather.hpp"
#include "app/sync/material.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/strict_json.hpp"
#include "core/sync/vault.hpp"
#include "platform/file_io.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMostExportBytes = 256u << 20;
constexpr size_t kExportDepth = 64;
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

struct ExportFile {
  Header header;
  DeviceFile device;
};

std::string export_file_text(const Header& header, const DeviceFile& device) {
  Json file;
  file["uvo_rudi_sync"] = 1;
  file["header"] = Json::parse(header_text(header));
  Json info;
  info["id"] = device.device.id;
  info["name"] = device.device.name;
  info["os"] = device.device.os;
  info["app"] = device.device.app;
  info["seen"] = device.device.seen;
  file["device"] = Json{{"format", device.format}, {"key_id", device.key_id}, {"device", std::move(info)}, {"data", device.data}};
  return file.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<ExportFile> read_export_file(std::string_view text) {
  auto corrupt = [](const std::string& why) { return fail("sync.corrupt", why, why); };
  auto doc = read_strict_json(text, kExportDepth);
  if (!doc) return corrupt(doc.error().text());
  const JsonNode* header_node = nullptr;
  const JsonNode* device_node = nullptr;
  if (doc->kind == JsonNode::Kind::Object) {
    auto tag = json_unsigned(*doc, "uvo_rudi_sync", kU32);
    if (!tag) return corrupt(tag.error());
    auto header = json_object(*doc, "header");
    if (!header) return corrupt(header.error());
    auto device = json_object(*doc, "device");
    if (!device) return corrupt(device.error());
    header_node = *header;
    device_node = *device;
  } else if (doc->kind == JsonNode::Kind::Array && doc->items.size() == 3) {
    const auto& items = doc->items;
    if (items[0].kind != JsonNode::Kind::Unsigned || items[0].unsigned_value > kU32)
      return corrupt("invalid type for `uvo_rudi_sync`, expected an unsigned 32-bit integer");
    header_node = &items[1];
    device_node = &items[2];
  } else {
    return corrupt("invalid type for the sync file, expected an object");
  }
  auto header = read_header_node(*header_node);
  if (!header) return corrupt(header.error());
  auto device = read_device_file_node(*device_node);
  if (!device) return corrupt("invalid `device` in the sync file");
  return ExportFile{std::move(*header), std::move(*device)};
}

// The records of `records` whose kind is among `kinds`, in their order.
std::vector<Record> of_kinds(std::vector<Record> records, const std::vector<std::string>& kinds) {
  std::erase_if(records, [&](const Record& r) { return std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end(); });
  return records;
}

Json sorted_groups(const std::set<std::string>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(g);
  return out;
}

// An import that wrote the others but not these: the user learns which and why.
std::unexpected<CommandError> not_all_written(const std::vector<std::string>& problems) {
  std::string text = joined_problems(problems);
  return fail("io", text, text);
}

}  // namespace

Result<void> sync_export(App& app, std::string path, std::string password, std::vector<std::string> groups) {
  if (auto ok = password_rule(password); !ok) return ok;
  auto me = load_device_id();
  if (!me) return std::unexpected(me.error());
  std::vector<std::string> kinds = group_kinds(groups);
  auto gathered = gather_local_records(app, kinds);
  if (!gathered) return std::unexpected(gathered.error());
  State state = read_sync_state();
  // What the other computers wrote counts too; without a vault the file holds this computer's items.
  std::vector<Record> others;
  if (auto config = load_sync_config()) {
    fs::path vault = vault_folder(config->folder);
    auto header = read_vault_header(vault);
    auto key = load_vault_key(app);
    if (header && key) others = read_device_records(vault, header->key_id, *key);
  }
  uint64_t now = now_ms();
  MergeResult merged = merge_records(gathered->items, kinds, state, std::move(others), *me, now, false, gathered->unreadable);
  std::vector<Record> records = of_kinds(std::move(merged.records), kinds);

  std::string name = default_device_name();
  auto made = create_vault(password, name, now);
  if (!made) return std::unexpected(vault_error_to_command_error(made.error()));
  DeviceFile device = seal_records(made->key, made->header.key_id, this_device_info(*me, name), records);
  std::error_code ec;
  if (fs::path folder = fs::path(path).parent_path(); !folder.empty()) fs::create_directories(folder, ec);
  return write_atomic(path, export_file_text(made->header, device));
}

Result<Json> sync_import_preview(App& app, Sync& state, std::string path, std::string password) {
  auto text = read_regular_file(path, kMostExportBytes);
  if (!text) return fail(text.error());
  auto file = read_export_file(*text);
  if (!file) return std::unexpected(file.error());
  auto key = unlock_with_password(file->header, password);
  if (!key) return std::unexpected(vault_error_to_command_error(key.error()));
  auto records = open_sealed_records(*key, file->header.key_id, file->device);
  if (!records) {
    // The password opened the file's key: what fails after that is the file, not the password.
    VaultError error = records.error();
    if (error.kind == VaultError::Kind::WrongSecret) error = VaultError::corrupt("the sealed records do not open");
    return std::unexpected(vault_error_to_command_error(error));
  }
  auto preview = compute_sync_preview(app, *records);
  if (!preview) return std::unexpected(preview.error());
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending_vault.reset();
    state.pending_import = PendingImport{std::move(*records)};
  }
  return *preview;
}

Result<Json> sync_import(App& app, Sync& state, std::vector<std::string> groups) {
  std::optional<PendingImport> opened;
  {
    std::lock_guard lock(state.pending_mutex);
    opened = std::move(state.pending_import);
    state.pending_import.reset();
    state.pending_vault.reset();
  }
  if (!opened) return fail("sync.notUnlocked", "open the file first");
  std::vector<std::string> kinds = group_kinds(groups);

  if (auto config = load_sync_config()) {
    // The cycle takes the file's records like another computer's; groups this computer does not
    // sync are left out, since the cycle would otherwise carry them into the vault.
    std::vector<std::string> synced = group_kinds(config->groups);
    std::erase_if(kinds, [&](const std::string& k) { return std::find(synced.begin(), synced.end(), k) == synced.end(); });
    std::vector<std::string> held_back;
    auto written = run_sync_cycle(app, false, of_kinds(std::move(opened->records), kinds), &held_back);
    if (!written) return std::unexpected(written.error());
    // As without sync: the others are written, and the user learns which were not and why.
    if (!held_back.empty()) return not_all_written(held_back);
    return sorted_groups(*written);
  }

  auto me = load_device_id();
  if (!me) return std::unexpected(me.error());
  auto gathered = gather_local_records(app, kinds);
  if (!gathered) return std::unexpected(gathered.error());
  MergeResult merged =
      merge_records(gathered->items, kinds, State{}, of_kinds(std::move(opened->records), kinds), *me, now_ms(), true);
  auto applied = apply_synced_records(app, *gathered, merged.to_apply);
  if (!applied) return std::unexpected(applied.error());
  emit_sync_applied(app, applied->groups);
  // The others are written; the user still learns which records, or whole groups, were not.
  std::vector<std::string> problems = std::move(applied->unwritten);
  problems.insert(problems.end(), applied->raced.begin(), applied->raced.end());
  problems.insert(problems.end(), applied->problems.begin(), applied->problems.end());
  if (!problems.empty()) return not_all_written(problems);
  return sorted_groups(applied->groups);
}

}  // namespace uvo::sync
