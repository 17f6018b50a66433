#include "app/sync/gather.hpp"

#include <algorithm>
#include <set>

#include "app/secrets.hpp"
#include "app/ssh/connect.hpp"
#include "app/sync/material.hpp"
#include "core/sshkeys/key.hpp"
#include "platform/credentials.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

// A file that is there (or cannot even be looked at) while its reading gave nothing usable: its
// items are unknown, which a missing file's are not.
bool exists_unreadable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

std::string first_line(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// The text after the last dot, when that dot is not the first character.
bool has_extension(const std::string& name, std::string_view ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == ext;
}

bool wants(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The connection's key, when it can be read whole without a passphrase; the copy then names it by
// fingerprint instead of by path.
void gather_key(nlohmann::json& copy, Gathered& out) {
  auto at = copy.find("keyPath");
  if (at == copy.end() || !at->is_string()) return;
  std::string path_text = trim_unicode_space(at->get<std::string>());
  if (path_text.empty()) return;
  fs::path path = expand_home(path_text);
  std::string line;
  if (auto pub = read_utf8_file(public_key_path(path))) {
    line = trim_unicode_space(first_line(*pub));
  } else if (auto derived = read_public_key(path, std::nullopt)) {
    line = trim_unicode_space(first_line(*derived));
  }
  if (line.empty()) return;
  auto private_text = read_utf8_file(path);
  if (!private_text) return;
  auto fingerprint = public_key_fingerprint(line);
  if (!fingerprint) return;
  copy.erase("keyPath");
  copy["keyRef"] = *fingerprint;
  if (out.key_paths.contains(*fingerprint)) return;
  std::string name = path.has_filename() ? path_to_utf8_lossy(path.filename()) : "id_uvo";
  out.items.push_back({"key", *fingerprint, {{"name", name}, {"private", *private_text}, {"public", line}}});
  out.key_paths.emplace(*fingerprint, path);
}

void gather_connections(const App& app, const fs::path& roaming, const std::vector<std::string>& kinds, Gathered& out) {
  auto file = read_jsonc_file(roaming / "connections.json");
  if (!file || !file->is_object()) {
    if (exists_unreadable(roaming / "connections.json"))
      for (const char* kind : {"connection", "key", "secret"})
        if (wants(kinds, kind)) out.unreadable.insert(kind);
    return;
  }
  auto list = file->find("connections");
  if (list == file->end() || !list->is_array()) return;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    std::string conn = id->get<std::string>();
    nlohmann::json copy = entry;
    copy.erase("last");
    if (wants(kinds, "key")) gather_key(copy, out);
    if (wants(kinds, "connection")) out.items.push_back({"connection", conn, copy});
    if (wants(kinds, "secret")) {
      for (const char* word : {"password", "passphrase"}) {
        if (auto value = secret_get(app, "ssh/" + conn + "/" + word))
          out.items.push_back({"secret", conn + "/" + word, {{"value", *value}}});
      }
    }
  }
}

Result<void> gather_hosts(Gathered& out) {
  auto path = app_known_hosts_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_utf8_file(*path);
  if (!text) return {};
  std::set<std::string> lines;
  LineSource source{*text};
  while (auto line = source.next()) {
    std::string trimmed = trim_unicode_space(*line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    lines.insert(std::move(trimmed));
  }
  for (const auto& line : lines) out.items.push_back({"host", record_hash(nlohmann::json(line)), nlohmann::json(line)});
  return {};
}

Result<void> gather_key_places(Gathered& out) {
  auto path = key_places_path();
  if (!path) return std::unexpected(path.error());
  auto places = read_jsonc_file(*path);
  if (!places || !places->is_object()) {
    if (exists_unreadable(*path)) out.unreadable.insert("keyplace");
    return {};
  }
  for (auto it = places->begin(); it != places->end(); ++it) out.items.push_back({"keyplace", it.key(), it.value()});
  return {};
}

void gather_text_items(const char* kind, const fs::path& file, const std::string& id, Gathered& out) {
  if (auto text = read_utf8_file(file)) out.items.push_back({kind, id, {{"text", *text}}});
}

}  // namespace

Result<fs::path> batch_scripts_folder() {
  auto local = local_data_dir();
  if (!local) return fail(local.error());
  return *local / "Batches" / "scripts";
}

Result<Gathered> gather_local_records(const App& app, const std::vector<std::string>& kinds) {
  auto roaming = app_data_dir();
  if (!roaming) return fail("io", roaming.error().text());
  auto local = local_data_dir();
  if (!local) return fail("io", local.error().text());
  Gathered out;
  gather_connections(app, *roaming, kinds, out);
  if (wants(kinds, "host"))
    if (auto done = gather_hosts(out); !done) return std::unexpected(done.error());
  if (wants(kinds, "keyplace"))
    if (auto done = gather_key_places(out); !done) return std::unexpected(done.error());

  auto settings = read_jsonc_file(*roaming / "settings.json");
  if (wants(kinds, "setting") && settings && settings->is_object()) {
    for (auto it = settings->begin(); it != settings->end(); ++it)
      if (!is_device_setting(it.key())) out.items.push_back({"setting", it.key(), it.value()});
  } else if (wants(kinds, "setting") && exists_unreadable(*roaming / "settings.json")) {
    out.unreadable.insert("setting");
  }
  if (wants(kinds, "keybindings")) gather_text_items("keybindings", *roaming / "keybindings.json", "keybindings.json", out);

  if (wants(kinds, "theme")) {
    std::error_code ec;
    fs::directory_iterator it(*roaming / "themes", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (has_extension(name, "json")) gather_text_items("theme", it->path(), utf8_lossy(name), out);
    }
  }

  bool own_batch_folder = false;
  if (settings && settings->is_object()) {
    auto folder = settings->find("batch_folder");
    own_batch_folder = folder != settings->end() && folder->is_string() && !trim_unicode_space(folder->get<std::string>()).empty();
  }
  if (wants(kinds, "batch") && !own_batch_folder) {
    fs::path scripts = *local / "Batches" / "scripts";
    out.batch_scripts = scripts;
    for (const fs::path& file : list_files_recursive(scripts)) {
      if (!has_extension(file.filename().string(), "sh")) continue;
      std::string id = path_to_utf8_lossy(file.lexically_relative(scripts));
      gather_text_items("batch", file, id, out);
    }
  }
  return out;
}

}  // namespace uvo::sync
