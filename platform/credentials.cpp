/*
 * Stores, reads and deletes secrets through libsecret, with a mutex-guarded map in this process as
 * the fallback. A write tries the keyring first and puts the secret in the map only when that
 * fails; a read asks the keyring first and looks in the map when nothing came back. A delete
 * clears both places. Names are checked before either store is touched, and keyring errors end in
 * one shared reporter that prints only the first. Separately, a small helper expands a leading
 * "~/" in paths.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// libsecret matches the schema name as well as the attributes, so changing the name or an
// attribute would leave items already stored unfound. The null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"Uvo Rudi",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::atomic<bool> g_warned{false};

// Said once per process: secrets are kept in memory only. The store's own message names no
// value.
void report_unavailable(GError* error) {
  // Takes ownership of the error and frees it; null means nothing failed, so callers may pass
  // their error pointer unchecked.
  if (!error) return;
  // The atomic exchange lets just one thread see false, even when several fail at once.
  if (!g_warned.exchange(true))
    std::fprintf(stderr,
                 "uvo-rudi: the Secret Service is unavailable, secrets are kept until the program ends: %s\n",
                 error->message);
  g_error_free(error);
}

// The secrets that no Secret Service took, by (service, entry); wiped when replaced or removed.
struct SessionSecrets {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> values;

  static void wipe(std::string& value) { std::fill(value.begin(), value.end(), '\0'); }
  void put(std::string service, std::string entry, std::string_view secret) {
    std::lock_guard lock(mutex);
    auto& slot = values[{std::move(service), std::move(entry)}];
    // Zeroed before the assignment, because a longer secret may reallocate and free the old
    // buffer. A new slot is empty, so this does nothing there.
    wipe(slot);
    slot.assign(secret);
  }
  std::optional<std::string> get(const std::string& service, const std::string& entry) {
    std::lock_guard lock(mutex);
    auto at = values.find({service, entry});
    if (at == values.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later put or erase cannot change what the caller
    // holds.
    return at->second;
  }
  void erase(const std::string& service, const std::string& entry) {
    std::lock_guard lock(mutex);
    auto at = values.find({service, entry});
    if (at == values.end()) return;
    wipe(at->second);
    values.erase(at);
  }
};

SessionSecrets& session_secrets() {
  static SessionSecrets secrets;
  return secrets;
}

// Counts lead bytes, so the input must already be valid UTF-8: "é" (C3 A9) gives 1, F0 9F 98 80
// gives 2.
size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
  }
  return units;
}

bool entry_ok(std::string_view entry) {
  return !entry.empty() && entry.size() <= kMaxSecretEntryBytes && is_valid_utf8(entry);
}

}  // namespace

SecretKept secret_set(std::string_view service, std::string_view entry, std::string_view secret) {
  // The order matters: validity is tested before the units are counted. A refusal leaves any
  // earlier value in place.
  if (!entry_ok(entry) || !is_valid_utf8(secret) || utf16_units(secret) > kMaxSecretUnits)
    return SecretKept::Not;
  std::string service_s(service), entry_s(entry), secret_s(secret);
  std::string label = entry_s + "." + service_s;
  GError* error = nullptr;
  bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_s.c_str(),
                                           nullptr, &error, "service", service_s.c_str(), "entry",
                                           entry_s.c_str(), nullptr);
  // The copy of the secret is wiped before it is released.
  std::fill(secret_s.begin(), secret_s.end(), '\0');
  if (stored && !error) {
    // Drops an older fallback copy, which would otherwise reappear once the keyring item is gone.
    session_secrets().erase(service_s, entry_s);
    return SecretKept::Keyring;
  }
  report_unavailable(error);
  // Passes the caller's view, since secret_s holds only zeros by now.
  session_secrets().put(std::move(service_s), std::move(entry_s), secret);
  return SecretKept::Session;
}

std::optional<std::string> secret_get(std::string_view service, std::string_view entry) {
  if (!entry_ok(entry)) return std::nullopt;
  std::string service_s(service), entry_s(entry);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                             service_s.c_str(), "entry", entry_s.c_str(), nullptr);
  if (error) report_unavailable(error);
  // Reached both after an error and when the keyring simply has no such item.
  if (!found) return session_secrets().get(service_s, entry_s);
  std::string value(found);
  secret_password_free(found);  // wipes the buffer
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

void secret_delete(std::string_view service, std::string_view entry) {
  if (!entry_ok(entry)) return;
  std::string service_s(service), entry_s(entry);
  session_secrets().erase(service_s, entry_s);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_s.c_str(), "entry",
                             entry_s.c_str(), nullptr);
  // Clearing a missing item sets no error, so null arrives here and nothing is printed.
  report_unavailable(error);
}

bool secret_keyring_running() {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", "Uvo Rudi", "entry",
                                             "keyring-probe", nullptr);
  if (found) secret_password_free(found);
  // Finding no item still counts as an answer; only an error means the service is unavailable.
  if (!error) return true;
  report_unavailable(error);
  return false;
}

std::string expand_home(std::string_view path) {
  if (path.size() < 2 || path[0] != '~' || path[1] != '/') return std::string(path);
  std::string rest(path.substr(2));
  auto home = home_dir();
  if (!home) return rest;
  // Joining an empty rest would add a trailing slash: "~/" gives "/home/ana", not "/home/ana/".
  if (rest.empty()) return home->string();
  // An absolute rest replaces the home folder in the join, so "~//etc/x" gives "/etc/x".
  return (*home / rest).string();
}

}  // namespace uvo
