/*
 * Binds four commands that find, fetch and install a new release of the program and fetch its
 * changelog page. The three update commands share the app's Pending state, guarded by its mutex:
 * the check stores the update found, the download adds its bytes, and the install uses both, so
 * they must run in that order. A check that completes clears bytes downloaded earlier, while one
 * that fails leaves the state as it was. The changelog page uses the same choice of server but
 * does not touch Pending.
 */
#include "app/update/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/command_table.hpp"
#include "app/state/pending.hpp"
#include "core/ai/http.hpp"
#include "core/ai/text.hpp"
#include "core/net/reason.hpp"
#include "core/update/install.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUpdateHost = "https://uvorudi.quenlow.com";
constexpr size_t kMaxChangelog = 4 * 1024 * 1024;

// Another server only from the program's own private configuration, never from the
// environment (see read_update_server).
std::optional<UpdateServer> other_server() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return read_update_server(*dir / "update-server.json");
}

std::string server_base(const std::optional<UpdateServer>& other) { return other ? other->base : kUpdateHost; }

std::string appimage_path() {
  // getenv gives null when the variable is unset, and a std::string must not be built from null,
  // so unset becomes the empty string.
  const char* value = std::getenv("APPIMAGE");
  return value ? value : "";
}

fs::path own_exe() {
  std::error_code ec;
  // With the error code overload a failed read does not throw; it gives an empty path.
  return fs::read_symlink("/proc/self/exe", ec);
}

// The arguments of the running process, without the program itself: a restart gets them again.
std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  // The arguments are separated by NUL bytes, so spaces and newlines inside one survive: "uvo",
  // "", "a b" is read as three strings and returned as "" and "a b". An unreadable file gives an
  // empty list, hence the test before the erase.
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

UpdaterOptions updater_options(const App& app) {
  UpdaterOptions o;
  auto other = other_server();
  o.base = server_base(other);
  // The key goes with the server: a configured server brings its own key and CA file, and the
  // built-in key is then not used.
  o.public_key = other ? other->public_key : app.config().update_public_key;
  o.current_version = app.config().version;
  o.user_agent = app.config().product_name + "/" + app.config().version;
  if (other) o.extra_ca_file = other->ca_file;
  o.kind = detect_install_kind(appimage_path(), own_exe());
  return o;
}

Result<Json> update_check(App& app, std::string channel, std::optional<std::string> proxy) {
  UpdaterOptions options = updater_options(app);
  auto addresses = update_addresses(options.base, channel, options.target);
  if (!addresses) return std::unexpected(addresses.error());
  auto chosen = update_proxy(proxy);
  if (!chosen) return std::unexpected(chosen.error());
  options.proxy = *chosen;
  auto found = check_for_update(options, *addresses);
  if (!found) return std::unexpected(found.error());
  Pending& pending = app.state<Pending>();
  if (!*found) {
    std::lock_guard lock(pending.mutex);
    pending.update.reset();
    pending.bytes.reset();
    return Json(nullptr);
  }
  Update& update = **found;
  Json info = Json::object();
  info["version"] = update.version;
  info["currentVersion"] = update.current_version;
  info["notes"] = update.notes ? Json(*update.notes) : Json(nullptr);
  auto min = update.document.find("min_version");
  // A min_version that is absent or not a string is reported as null instead of failing the check.
  info["minVersion"] = min != update.document.end() && min->is_string() ? *min : Json(nullptr);
  // Where this copy's installer is, known now so the download needs nothing more; a release
  // without one for this installation is still reported, and its download says why it cannot.
  if (auto installer = installer_of(update.document, options.kind)) {
    update.url = installer->first;
    update.signature = installer->second;
  }
  std::lock_guard lock(pending.mutex);
  pending.update = std::move(update);
  pending.bytes.reset();
  return info;
}

Result<Json> update_download(App& app) {
  Pending& pending = app.state<Pending>();
  std::optional<Update> update;
  {
    // The update is copied so that the lock is not held during the download; it is taken again to
    // store the bytes.
    std::lock_guard lock(pending.mutex);
    if (!pending.update) return std::unexpected(update_error("no update"));
    update = pending.update;
  }
  // An empty url means the check found no installer for this kind of installation; the lookup is
  // repeated to get its error for the reply.
  if (update->url.empty()) {
    auto installer = installer_of(update->document, update->options.kind);
    if (!installer) return std::unexpected(installer.error());
  }
  auto bytes = download_update(*update);
  if (!bytes) return std::unexpected(bytes.error());
  std::lock_guard lock(pending.mutex);
  if (pending.update) pending.bytes = std::move(*bytes);
  return Json(nullptr);
}

Result<Json> update_install(App& app, std::optional<bool> restart) {
  Pending& pending = app.state<Pending>();
  // Held through the whole install, so that no other command replaces the update or its bytes
  // meanwhile. After a failure both stay in place, and the install can be tried again without a
  // new download.
  std::lock_guard lock(pending.mutex);
  if (!pending.update) return std::unexpected(update_error("no update"));
  if (!pending.bytes) return std::unexpected(update_error("not downloaded"));
  auto installed = install_update(*pending.update, *pending.bytes, appimage_path(), restart.value_or(true), own_args());
  if (!installed) return std::unexpected(installed.error());
  // The installer has what it needs; the process ends here, as after an installer's start.
  std::fflush(nullptr);
  ::_exit(0);
}

Result<std::string> release_notes_page(App& app, std::optional<std::string> proxy) {
  HttpOptions options;
  options.timeout_seconds = 20;
  if (proxy) {
    // A proxy of nothing but spaces counts as none given.
    std::string trimmed(trim_unicode_space(*proxy));
    if (!trimmed.empty()) options.proxy = trimmed;
  }
  auto other = other_server();
  if (other) options.extra_ca_file = other->ca_file;
  auto client = HttpClient::create(options);
  if (!client) return std::unexpected(update_error(client.error().message));
  HttpRequest request;
  request.url = server_base(other) + "/changelog/";
  request.headers = {"User-Agent: " + app.config().product_name + "/" + app.config().version};
  request.max_body = kMaxChangelog + 1;
  std::string body;
  bool too_large = false;
  CancelSignal never;
  auto answer = client->stream(
      request,
      [&](std::string_view piece) {
        // Tested before appending, so body never grows past 4194304 bytes: with 4194300 held, a
        // piece of 4 is taken and one of 5 stops the transfer.
        if (body.size() + piece.size() > kMaxChangelog) {
          too_large = true;
          return false;
        }
        body.append(piece);
        return true;
      },
      never);
  // Looked at before the answer, so that a transfer stopped by the callback is reported as too
  // large whatever stream returned for it.
  if (too_large) return std::unexpected(update_error("changelog: page too large"));
  if (!answer) return std::unexpected(update_error(answer.error().message));
  long status = (*answer)->status;
  if (status < 200 || status > 299) {
    // A 404 reads "changelog: 404 Not Found"; a status without a known phrase ends after the
    // number.
    std::string text = "changelog: " + std::to_string(status);
    if (std::string reason = http_reason_phrase(status); !reason.empty()) text += " " + reason;
    return std::unexpected(update_error(text));
  }
  return utf8_lossy(body);
}

}  // namespace

// The strings name the arguments the caller sends, in the order of the function's parameters; App&
// is not among them.
void bind_update_commands(CommandTable& table) {
  table.bind("update_check", command(&update_check, "channel", "proxy"));
  table.bind("update_download", command(&update_download));
  table.bind("update_install", command(&update_install, "restart"));
  table.bind("release_notes_page", command(&release_notes_page, "proxy"));
}

}  // namespace uvo
