/*
 * Writes synced records to the local files and the secret store, one kind after another.
 * apply_synced_records splits the records by kind and hands each group to a helper; most helpers
 * note changed groups and problems in one shared ApplyOutcome. Keys must go first, because
 * apply_keys enters new paths in key_paths and apply_connections reads them there. Connections,
 * settings and key bindings go through a fingerprint check and can be held back for another cycle,
 * while a key, theme or batch file that fails is skipped alone.
 */
#include "app/sync/apply.hpp"

#include <system_error>

#include "app/secrets.hpp"
#include "app/ssh/connect.hpp"
#include "app/sync/files.hpp"
#include "app/sync/material.hpp"
#include "app/sync/settings_edit.hpp"
#include "core/json/parse.hpp"
#include "core/jsonc/jsonc.hpp"
#include "core/sshkeys/key.hpp"
#include "large/safe_write.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

// Also serves as a signal: written_or_held_back compares the returned reason with this text to
// sort a race from another failed write, so both places must keep using the constant.
constexpr const char* kChangedMeanwhile = "changed on disk meanwhile";

// A tombstone, data that is no object, a missing member and a member that is no string all give an
// empty string, so a caller cannot tell them from an empty value.
std::string text_member(const Record& r, const char* name) {
  if (r.deleted || !r.data.is_object()) return {};
  auto at = r.data.find(name);
  return at != r.data.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// The error code overload keeps a missing file or a refused removal from throwing.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Compares whole path components after lexical normalization, not text: for the folder /k/keys,
// /k/keys/a is inside, while /k/keys2/a, /k/keys/../a and /k/keys itself are not. Symbolic links
// are not resolved.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // the trailing separator of a folder path
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// A record that could not be written is left out of this call instead of ending it, so that one
// bad record from another computer does not hold back all the others on every cycle.
void skip_record(const Record& r, const CommandError& why, ApplyOutcome& out) {
  out.skipped.push_back(record_key(r.kind, r.id));
  out.problems.push_back(r.kind + " \"" + r.id + "\" was not written: " + why.message);
}

// A group that waits for another cycle: the next one reads the file again.
void hold_back(ApplyOutcome& out, const char* what, const fs::path& file, const std::string& why, bool raced = false) {
  out.retry = true;
  (raced ? out.raced : out.unwritten).push_back(std::string(what) + " were not written: \u201c" + path_to_utf8_lossy(file.filename()) + "\u201d " + why +
                          "; it was left as it is");
}

// The group is named in the outcome only once the write went through; a refusal sets retry and
// adds a line to raced or unwritten.
void written_or_held_back(ApplyOutcome& out, const CheckedText& file, std::string_view bytes, const char* group,
                          const char* what) {
  if (auto why = write_if_unchanged(file, bytes)) hold_back(out, what, file.path, *why, *why == kChangedMeanwhile);
  else out.groups.insert(group);
}

// Turns a key name from a record into a single path component: "my key/1" becomes "my_key_1". An
// empty name stays empty, so the caller puts in its default first.
std::string safe_key_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" for each character outside ASCII, however many bytes it takes.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The lead byte alone decides the length: é starts with 0xC3, so i moves by 2. A sequence cut
    // off at the end moves i past the size, which the loop's condition handles.
    out += '_';
    i += len;
  }
  // Dots pass the filter above, so the two names that mean folders need a check of their own.
  if (out == "." || out == "..") return "id_uvo";
  return out;
}

void apply_keys(const std::vector<Record>& records, Gathered& g, const fs::path& keys, ApplyOutcome& out) {
  for (const Record& r : records) {
    auto known = g.key_paths.find(r.id);
    if (r.deleted) {
      // Only a key below the synced folder is removed; a tombstone for a key the user keeps
      // elsewhere, such as in ~/.ssh, leaves that file alone.
      if (known != g.key_paths.end() && inside(known->second, keys)) {
        remove_quietly(known->second);
        remove_quietly(public_key_path(known->second));
      }
      continue;
    }
    // A key this computer already has is not written again, wherever it lies; its known path
    // serves the connections.
    if (known != g.key_paths.end()) continue;
    std::string private_text = text_member(r, "private");
    std::string name = text_member(r, "name");
    name = safe_key_name(name.empty() ? "id_uvo" : name);
    fs::path chosen;
    // Tries name, name-2, name-3 and so on. With the first two taken by other keys, the third
    // round picks name-3. A file that already holds this private text is chosen too, so applying
    // the same key twice makes no second copy.
    for (size_t n = 1;; ++n) {
      fs::path candidate = keys / (n == 1 ? name : name + "-" + std::to_string(n));
      auto there = read_utf8_file(candidate);
      if (!there || *there == private_text) {
        chosen = candidate;
        break;
      }
    }
    if (auto w = write_atomic(chosen, private_text); !w) {
      skip_record(r, w.error(), out);
      continue;
    }
    // If only this write fails, the private file stays but the key is not entered in key_paths. A
    // later call finds that file by its text and tries the public part again.
    if (auto w = write_atomic(public_key_path(chosen), text_member(r, "public") + "\n"); !w) {
      skip_record(r, w.error(), out);
      continue;
    }
    g.key_paths[r.id] = chosen;
    out.groups.insert("keys");
  }
}

// Merges the records into the "connections" array and writes the whole root back, so its other
// members survive but comments do not. The checks for a damaged file come before the first record
// is looked at, so the group is held back as a whole.
void apply_connections(const std::vector<Record>& records, const Gathered& g, const fs::path& roaming, ApplyOutcome& out) {
  if (records.empty()) return;
  CheckedText file = read_with_fingerprint(roaming / "connections.json");
  nlohmann::json root = nlohmann::json::object();
  if (file.text) {
    // Depth-limited: the pretty writer that saves it again walks it recursively.
    auto parsed = parse_json_unordered(jsonc_to_json(*file.text));
    if (!parsed) return hold_back(out, "the connections", file.path, "is damaged (" + parsed.error().message() + ")");
    root = std::move(*parsed);
  } else if (file.fingerprint) {
    // A fingerprint without text means the file is there but unreadable. With neither, there is no
    // file and the empty object above is the starting point.
    return hold_back(out, "the connections", file.path, "could not be read as UTF-8 text");
  }
  if (!root.is_object()) return hold_back(out, "the connections", file.path, "is damaged (it holds no JSON object)");
  nlohmann::json list = nlohmann::json::array();
  if (auto at = root.find("connections"); at != root.end() && at->is_array()) list = *at;
  for (const Record& r : records) {
    // The first entry with this id is the one replaced or erased; a later duplicate stays. Entries
    // that are no objects or have no string id are passed over and kept.
    auto found = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!it->is_object()) continue;
      auto id = it->find("id");
      if (id != it->end() && id->is_string() && id->get<std::string>() == r.id) {
        found = it;
        break;
      }
    }
    if (r.deleted) {
      if (found != list.end()) list.erase(found);
      continue;
    }
    nlohmann::json entry = r.data;
    if (entry.is_object()) {
      // A keyRef names a key by its record id, since its path differs between computers. It
      // becomes the local keyPath; for an unknown key the entry ends up without either.
      if (auto ref = entry.find("keyRef"); ref != entry.end()) {
        // Copied before the erase, which ends the value that ref points to.
        nlohmann::json name = *ref;
        entry.erase(ref);
        if (name.is_string())
          if (auto key = g.key_paths.find(name.get<std::string>()); key != g.key_paths.end())
            entry["keyPath"] = path_to_utf8_lossy(key->second);
      }
    }
    if (found != list.end()) {
      // This computer's own "last" wins: with 7 in the file and 1 in the record, 7 stays.
      if (found->contains("last") && entry.is_object()) entry["last"] = (*found)["last"];
      *found = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  }
  root["connections"] = std::move(list);
  written_or_held_back(out, file, pretty_json_text(root), "servers", "the connections");
}

void apply_secrets(const App& app, const std::vector<Record>& records, ApplyOutcome& out) {
  for (const Record& r : records) {
    // Splits at the last slash: "c1" and "c1/password" give "ssh/c1/password", and "c1/passphrase"
    // gives "ssh/c1/passphrase". Any other ending counts as a password.
    size_t slash = r.id.rfind('/');
    std::string entry = slash == std::string::npos ? "ssh/" + r.id + "/password"
                        : r.id.substr(slash + 1) == "passphrase" ? "ssh/" + r.id.substr(0, slash) + "/passphrase"
                                                                  : "ssh/" + r.id.substr(0, slash) + "/password";
    // A live record without a string "value" is treated like a tombstone, and its entry is
    // deleted.
    auto value = r.deleted || !r.data.is_object() ? r.data.end() : r.data.find("value");
    if (!r.deleted && r.data.is_object() && value != r.data.end() && value->is_string())
      secret_set(app, entry, value->get<std::string>());
    else
      secret_delete(app, entry);
    out.groups.insert("secrets");
  }
}

// Rewrites the known hosts file from its remaining lines plus the new ones. Tombstones name a line
// by its hash and live records carry the line itself. A returned error ends the whole apply call.
Result<void> apply_hosts(const std::vector<Record>& records, ApplyOutcome& out) {
  if (records.empty()) return {};
  auto path = app_known_hosts_path();
  if (!path) return std::unexpected(path.error());
  std::string text = read_utf8_file(*path).value_or("");
  std::set<std::string> gone;
  for (const Record& r : records)
    if (r.deleted) gone.insert(r.id);
  std::vector<std::string> lines;
  LineSource source{text};
  while (auto line = next_unlisted_line(source, gone)) lines.push_back(std::move(*line));
  for (const Record& r : records) {
    if (r.deleted || !r.data.is_string()) continue;
    const std::string& wanted = r.data.get_ref<const std::string&>();
    // Compared without surrounding space, so an indented line counts as present and keeps its
    // spacing. Added lines join the list at once, so a line that comes twice is added once.
    bool present = false;
    for (const auto& line : lines)
      if (trim_unicode_space(line) == wanted) present = true;
    if (!present) lines.push_back(wanted);
  }
  std::string written;
  // Newlines go between lines and one follows the last: a and b give "a\nb\n", and an empty list
  // gives a single newline.
  for (size_t i = 0; i < lines.size(); ++i) written += (i ? "\n" : "") + lines[i];
  written += "\n";
  if (auto w = write_atomic(*path, written); !w) return w;
  out.groups.insert("servers");
  return {};
}

// Merges by id into one JSON object: a tombstone erases its member, a live record replaces the
// whole value, and other ids keep theirs. No changed group is reported for this file.
Result<void> apply_key_places(const std::vector<Record>& records) {
  if (records.empty()) return {};
  auto path = key_places_path();
  if (!path) return std::unexpected(path.error());
  nlohmann::json map = nlohmann::json::object();
  if (auto file = read_jsonc_file(*path); file && file->is_object()) map = std::move(*file);
  for (const Record& r : records) {
    if (r.deleted) map.erase(r.id);
    else map[r.id] = r.data;
  }
  return write_atomic(*path, pretty_json_text(map));
}

void apply_settings(const std::vector<Record>& all, const fs::path& roaming, ApplyOutcome& out) {
  std::vector<Record> records;
  // Settings that belong to one device are dropped first; if nothing else came, the file is not
  // even read.
  for (const Record& r : all)
    if (!is_device_setting(r.id)) records.push_back(r);
  if (records.empty()) return;
  CheckedText file = read_with_fingerprint(roaming / "settings.json");
  if (file.fingerprint && !file.text) return hold_back(out, "the settings", file.path, "could not be read as UTF-8 text");
  // A missing file starts from the empty settings text, so the first synced setting creates it.
  auto edited = edit_settings_text(file.text.value_or(empty_settings_text()), records);
  if (!edited) return hold_back(out, "the settings", file.path, "is damaged (it holds no JSON object)");
  written_or_held_back(out, file, *edited, "settings", "the settings");
}

void apply_keybindings(const std::vector<Record>& records, const fs::path& roaming, ApplyOutcome& out) {
  for (const Record& r : records) {
    // Read anew for each record, because a write by the previous one changes the fingerprint.
    CheckedText file = read_with_fingerprint(roaming / "keybindings.json");
    bool has_text = !r.deleted && r.data.is_object() && r.data.contains("text") && r.data["text"].is_string();
    // The text is replaced whole. A tombstone, or a record without text, leaves an empty list in
    // the file instead of removing it.
    std::string content = has_text ? r.data["text"].get<std::string>() : "[]\n";
    written_or_held_back(out, file, content, "settings", "the key bindings");
  }
}

// A theme is one file directly in its folder, so both slashes are refused; the leading dot rule
// covers ".." and hidden files.
bool usable_theme_id(std::string_view id) {
  return !id.empty() && id.front() != '.' && id.find_first_of("/\\:") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Subfolders are allowed, so each part between slashes of either kind is checked: "sub/run.sh"
// passes, "a/../b.sh" fails at "..", and "/x" and an empty id fail at an empty part.
bool usable_batch_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = id.find_first_of("/\\", start);
    std::string_view part = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void apply_files(const std::vector<Record>& records, const fs::path& folder, bool (*usable)(std::string_view),
                 const char* group, ApplyOutcome& out) {
  for (const Record& r : records) {
    // This check must precede the join below, because joining an absolute path would discard the
    // folder.
    if (!usable(r.id)) continue;
    fs::path path = folder / fs::path(r.id);
    if (r.deleted) {
      remove_quietly(path);
    } else if (auto w = write_atomic(path, text_member(r, "text")); !w) {
      skip_record(r, w.error(), out);
      continue;
    }
    out.groups.insert(group);
  }
}

}  // namespace

Result<fs::path> synced_keys_folder() {
  auto local = local_data_dir();
  if (!local) return fail("io", local.error().text());
  return *local / "ssh" / "keys";
}

std::vector<Record> records_of_kind(const std::vector<Record>& records, std::string_view kind) {
  std::vector<Record> out;
  for (const Record& r : records)
    if (r.kind == kind) out.push_back(r);
  return out;
}

CheckedText read_with_fingerprint(const fs::path& path) {
  CheckedText out{path, std::nullopt, std::nullopt};
  // The fingerprint is taken before the text. If the file changes between the two reads, the
  // fingerprint is the older one and the later write is refused instead of overwriting that
  // change.
  if (auto fp = file_fingerprint(path)) out.fingerprint = *fp;
  out.text = read_utf8_file(path);
  return out;
}

std::optional<std::string> write_if_unchanged(const CheckedText& file, std::string_view bytes) {
  // A failure here is ignored because the write below then fails and gives the reason.
  std::error_code ignored;
  fs::create_directories(file.path.parent_path(), ignored);
  auto written = write_file_safely(file.path, bytes, file.fingerprint);
  if (written) return std::nullopt;
  if (written.error().kind == SaveError::Kind::ChangedOnDisk || written.error().kind == SaveError::Kind::Deleted)
    return kChangedMeanwhile;
  return "could not be written (" + save_error_text(written.error()) + ")";
}

Result<ApplyOutcome> apply_synced_records(const App& app, Gathered& gathered, const std::vector<Record>& records) {
  auto roaming = app_data_dir();
  if (!roaming) return fail("io", roaming.error().text());
  auto keys = synced_keys_folder();
  if (!keys) return std::unexpected(keys.error());
  ApplyOutcome out;
  apply_keys(records_of_kind(records, "key"), gathered, *keys, out);
  apply_connections(records_of_kind(records, "connection"), gathered, *roaming, out);
  apply_secrets(app, records_of_kind(records, "secret"), out);
  // An error from here or the next step ends the call without an outcome, though the groups before
  // it are already applied.
  if (auto done = apply_hosts(records_of_kind(records, "host"), out); !done) return std::unexpected(done.error());
  if (auto done = apply_key_places(records_of_kind(records, "keyplace")); !done) return std::unexpected(done.error());
  apply_settings(records_of_kind(records, "setting"), *roaming, out);
  apply_keybindings(records_of_kind(records, "keybindings"), *roaming, out);
  apply_files(records_of_kind(records, "theme"), *roaming / "themes", usable_theme_id, "themes", out);
  // Without a scripts folder from gathering, batch records are passed over.
  if (gathered.batch_scripts)
    apply_files(records_of_kind(records, "batch"), *gathered.batch_scripts, usable_batch_id, "batches", out);
  return out;
}

}  // namespace uvo::sync
