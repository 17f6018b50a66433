/*
 * Describes this application to the desktop and registers the file types it opens, either from the
 * interface's commands or from a start-up switch that ends with an exit code. Both ways build the
 * same description from the product name and look up the XDG folders anew on each call, so no
 * state is kept here. The commands take the user's choices as an argument, while the switch reads
 * them from the settings file.
 */
#include "app/associations/associations.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "app/command_table.hpp"
#include "core/json/read.hpp"
#include "core/json/record.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "shell/app.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/assets/embedded.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

// The size the settings editor itself reads up to.
constexpr uint64_t kMaxSettingsBytes = 64ull << 20;

// The argument of associations_apply. The four keys are all required, so leaving one out is an
// error and the default of contextMenu never stands in for it.
struct ChoicesDto {
  std::vector<std::string> groups, extra, exclude;
  bool contextMenu = true;

  static std::expected<ChoicesDto, std::string> read(const Json& v) {
    ChoicesDto d;
    JsonRecord r(v, "struct ChoicesDto", {4, 4});
    r.required("groups", d.groups).required("extra", d.extra).required("exclude", d.exclude)
        .required("contextMenu", d.contextMenu);
    return r.finish(std::move(d));
  }
};

// Uses the same fallback name as the start-up switch. The two must agree, because the registration
// name is derived from it and an entry written by one way has to be found by the other.
AssociationApp app_of(const App& app) {
  const std::string& name = app.config().product_name;
  return association_app_info(name.empty() ? "Uvo Rudi" : name);
}

Result<XdgPlaces> places() {
  auto p = xdg_places();
  if (!p) return fail(p.error());
  return *p;
}

// Answers the state as it is on disk at the time of the call, beside the fixed lists the dialog
// offers. A failure to find the folders or to read the registered types fails the whole reply.
Result<Json> associations_info(App& app) {
  AssociationApp described = app_of(app);
  auto where = places();
  if (!where) return std::unexpected(where.error());
  auto types = registered_types(described, *where);
  if (!types) return fail(types.error());
  Json reply = Json::object();
  // Answered as what it is: the dialog then leaves out what only Windows has.
  reply["platform"] = "linux";
  Json groups = Json::array();
  for (const auto& group : association_groups()) {
    Json extensions = Json::array();
    for (auto ext : group.extensions) extensions.push_back(std::string(ext));
    groups.push_back(Json{{"id", std::string(group.id)}, {"extensions", extensions}});
  }
  reply["groups"] = groups;
  Json registered = Json::array(), defaults = Json::array();
  for (const auto& t : *types) {
    registered.push_back(t.extension);
    // Only registered types are tested, so defaults is always a subset of registered.
    if (is_default_handler(described, t.mime, *where)) defaults.push_back(t.extension);
  }
  reply["registered"] = registered;
  reply["defaults"] = defaults;
  Json first = Json::array();
  for (auto ext : first_run_defaults()) first.push_back(std::string(ext));
  reply["firstRunDefaults"] = first;
  // The integration command is for an AppImage, which puts its own path in APPIMAGE.
  const char* image = std::getenv("APPIMAGE");
  // An empty APPIMAGE counts as none, the same test that chooses the executable in
  // association_app_info.
  reply["appImage"] = image != nullptr && *image != '\0';
  return reply;
}

// No file manager reads a context-menu registration here, so `contextMenu` is read and unused.
Result<std::vector<std::string>> associations_apply(App& app, ChoicesDto choices) {
  AssociationChoices c{choices.groups, choices.extra, choices.exclude, choices.contextMenu};
  AssociationApp described = app_of(app);
  auto where = places();
  if (!where) return std::unexpected(where.error());
  if (auto r = register_associations(described, c, *where, system_mime_lookup()); !r) return fail(r.error());
  // The list is asked for again after registering, so the reply tells what is now registered
  // instead of repeating the request.
  auto list = registered_extensions(described, *where);
  if (!list) return fail(list.error());
  return *list;
}

// The desktop has no settings page to send the user to: the defaults are written in
// mimeapps.list directly, and the answer true tells the interface so.
Result<bool> associations_make_default(App& app, std::vector<std::string> extensions) {
  AssociationApp described = app_of(app);
  auto where = places();
  if (!where) return std::unexpected(where.error());
  auto made = make_default_handler(described, extensions, *where);
  if (!made) return fail(made.error());
  return true;
}

}  // namespace

AssociationApp association_app_info(const std::string& product_name) {
  AssociationApp app;
  // Keeps ASCII letters and digits only, so "Uvo Rudi" gives "UvoRudi". The explicit ranges do not
  // depend on the locale, as isalnum would.
  for (char c : product_name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) app.registration_name += c;
  app.name = product_name;
  // The language the interface would choose from the same locale.
  app.description = app_description_for_locale(system_message_language());
  // Without an icon the three icon fields keep their initial values and the description is still
  // returned.
  if (auto icon = default_window_icon(embedded_ui_assets())) {
    app.icon_width = icon->width;
    app.icon_height = icon->height;
    app.icon_rgba = std::move(icon->rgba);
  }
  app.verb_label = "Abrir com " + product_name;
  app.type_label_template = "Arquivo {ext}";
  // Inside an AppImage, /proc/self/exe points into a mount that goes away when the program ends,
  // so the path of the image itself must come first.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    app.exe = image;
  } else {
    std::error_code ec;
    // The error code overload does not throw; a failed or empty link falls back to the bare
    // program name.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    app.exe = ec || self.empty() ? "uvo-code" : path_to_utf8_lossy(self);
  }
  app.desktop_id = std::string(kAppIdentifier) + ".desktop";
  return app;
}

AssociationChoices read_association_settings() {
  auto dir = app_data_dir();
  if (!dir) return default_association_choices();
  // A FIFO, a device or an oversized file there reads as no settings, never as a wait.
  auto text = read_regular_file(*dir / "settings.json", kMaxSettingsBytes);
  if (!text) return default_association_choices();
  return association_choices_from_settings(*text);
}

bool is_association_switch_line(const std::vector<std::string>& args) {
  // args[0] is the program, and only the argument right after it counts: "--browser
  // --register-associations" is no switch line.
  return args.size() > 1 && (args[1] == "--register-associations" || args[1] == "--unregister-associations");
}

// Call only when is_association_switch_line has answered true: args[1] is read without a size
// check, and whatever is not the register switch unregisters.
int run_association_switch(const std::vector<std::string>& args, const std::string& product_name) {
  AssociationApp app = association_app_info(product_name.empty() ? "Uvo Rudi" : product_name);
  auto where = xdg_places();
  if (!where) return 1;
  if (args[1] == "--register-associations")
    return register_associations(app, read_association_settings(), *where, system_mime_lookup()) ? 0 : 1;
  return unregister_associations(app, *where) ? 0 : 1;
}

void bind_associations_commands(CommandTable& table) {
  table.bind("associations_info", command(&associations_info));
  table.bind("associations_apply", command(&associations_apply, "choices"));
  table.bind("associations_make_default", command(&associations_make_default, "extensions"));
}

}  // namespace uvo
