/*
 * Answers the package commands of the bridge by calling the functions of core/packages and handing
 * their errors back. Commands that work on installed packages ask packages_dir for the folder on
 * each call, so no state is kept here between calls. Catalogue and installation share the key from
 * catalog_key and the options from source_options.
 */
#include "app/packages/packages.hpp"

#include <chrono>
#include <cstdlib>

#include "core/packages/ids.hpp"
#include "core/packages/install.hpp"
#include "core/packages/installed.hpp"
#include "core/packages/npm.hpp"
#include "core/packages/source.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// The browser tests serve a catalogue of their own: its signing key and its certificate come
// from these two variables, which only tests set; no setting of the user's replaces the key.
std::string test_value(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string cannot be built from null; unset
  // and empty therefore read the same.
  return value ? value : "";
}

SourceOptions source_options(const App& app) {
  SourceOptions options;
  options.user_agent = app.config().product_name + "/" + app.config().version;
  options.extra_ca_file = test_value("UVO_TEST_PACKAGES_CA");
  return options;
}

std::string catalog_key(const App& app) {
  std::string key = test_value("UVO_TEST_PACKAGES_KEY");
  return key.empty() ? app.config().update_public_key : key;
}

Result<Json> packages_catalog(App& app, std::string source, std::optional<std::string> proxy) {
  // The catalogue and its signature together: a source that sends slowly ends the call here.
  SourceOptions options = source_options(app);
  // One fixed point in time, not a limit per request, so both downloads share the 60 s. The text
  // states the same bound and must change with it.
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  options.deadline_text = "60 s";
  auto catalog = verify_catalog(source, proxy, catalog_key(app), options);
  if (!catalog) return std::unexpected(catalog.error());
  // Written out again with the keys of every object in byte order.
  return Json::parse(sorted_pretty_json(*catalog));
}

Result<Json> packages_install(App& app, std::string source, std::string id,
                              std::optional<std::string> proxy) {
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  return install_package(*dir, source, id, proxy, catalog_key(app), source_options(app));
}

Result<Json> packages_installed() {
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  return list_installed_packages(*dir);
}

Result<void> packages_remove(std::string id) {
  // The id is checked before the folder is looked up, so a refused one never reaches
  // remove_package. Removing a valid id that is not installed is no error.
  if (auto valid = validate_package_id(id); !valid) return std::unexpected(valid.error());
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  return remove_package(*dir, id);
}

Result<std::string> packages_read(std::string id, std::string path) {
  if (auto valid = validate_package_id(id); !valid) return std::unexpected(valid.error());
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  return read_package_file(*dir, id, path);
}

Result<bool> packages_npm_install(App& app, std::string id, std::string node, Json dependencies) {
  if (auto valid = validate_package_id(id); !valid) return std::unexpected(valid.error());
  auto dir = packages_dir();
  if (!dir) return std::unexpected(dir.error());
  // The event goes to all targets, so the payload carries the id for listeners to tell
  // installations apart. The callback holds id by reference and must not be kept beyond this call.
  return install_npm_dependencies(*dir, id, node, dependencies, [&app, &id](const std::string& line) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["line"] = line;
    app.events().emit(EventTarget::all(), "packages-npm", dump_json(payload));
  });
}

}  // namespace

// The strings after each function are the argument keys callers use, in the order of its
// parameters after App.
void bind_packages_commands(CommandTable& table) {
  table.bind("packages_catalog", command(&packages_catalog, "source", "proxy"));
  table.bind("packages_install", command(&packages_install, "source", "id", "proxy"));
  table.bind("packages_installed", command(&packages_installed));
  table.bind("packages_remove", command(&packages_remove, "id"));
  table.bind("packages_read", command(&packages_read, "id", "path"));
  table.bind("packages_npm_install", command(&packages_npm_install, "id", "node", "dependencies"));
}

}  // namespace uvo
