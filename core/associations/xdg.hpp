#pragma once
// The file associations of this user on a freedesktop system, the counterpart of per-user
// registry entries: a desktop entry that lists the MIME types of the chosen extensions (which
// puts the application in "Open with" once the desktop database is rebuilt) and a
// shared-mime-info package declaring the extensions the system has no type for. mimeapps.list is
// left alone: an entry under "Added Associations" would make desktops pick the application as
// the default, and that is the user's choice, made through `make_default_handler`.
// There is no file-manager context menu to write: the choice of one is accepted and ignored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/associations/associations.hpp"
#include "platform/io_error.hpp"

namespace uvo {

struct AssociationApp {
  std::string registration_name;    // the product name's ASCII letters and digits
  std::string name;                 // Name of the desktop entry
  std::string description;          // Comment of the desktop entry
  std::string verb_label;           // "Abrir com Uvo Rudi"
  std::string type_label_template;  // "Arquivo {ext}": the comment of a declared type
  std::string exe;                  // what the desktop entry starts
  std::string desktop_id;           // the desktop entry's file name, "<identifier>.desktop"
  // The application's icon as RGBA pixels (top row first), installed in the user's hicolor
  // icon theme and named by the entry's Icon key; none when empty.
  uint32_t icon_width = 0, icon_height = 0;
  std::string icon_rgba;
};

// The desktop entry's Comment in the language the interface takes from the same locale
// (LC_ALL, LC_MESSAGES, LANG): English for "en..." and the C locale, Brazilian Portuguese else.
std::string app_description_for_locale(std::string_view locale);

// Where the files go: $XDG_DATA_HOME and $XDG_CONFIG_HOME (defaults ~/.local/share, ~/.config).
struct XdgPlaces {
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};
std::expected<XdgPlaces, IoError> xdg_places();

// The MIME type the system gives to a file name ending in `ext`; empty when it knows none.
using MimeLookup = std::function<std::string(const std::string& ext)>;
MimeLookup system_mime_lookup();

// "Arquivo {ext}" with {ext} the extension without its dots, in upper case.
std::string file_type_label(const std::string& templ, const std::string& ext);

// The type declared for an extension the system does not know: "text/x-<id>-<ext>".
std::string own_mime_type(const AssociationApp& app, const std::string& ext);

// The extension and its MIME type, as the registration recorded them in the desktop entry.
struct RegisteredType {
  std::string extension;
  std::string mime;
};

// Removes what an earlier registration wrote, then writes the entry and the package for the
// extensions of `association_extensions`; other programs' entries and the defaults the user
// made in mimeapps.list stay.
std::expected<void, IoError> register_associations(const AssociationApp& app, const AssociationChoices& choices,
                                                   const XdgPlaces& places, const MimeLookup& lookup);
// Takes away everything a registration wrote and takes the application out of mimeapps.list
// (defaults and "open with" entries of other programs stay).
std::expected<void, IoError> unregister_associations(const AssociationApp& app, const XdgPlaces& places);

std::expected<std::vector<RegisteredType>, IoError> registered_types(const AssociationApp& app,
                                                                     const XdgPlaces& places);
std::expected<std::vector<std::string>, IoError> registered_extensions(const AssociationApp& app,
                                                                       const XdgPlaces& places);

// Whether the user's mimeapps.list names the application first as the default for the type.
bool is_default_handler(const AssociationApp& app, const std::string& mime, const XdgPlaces& places);

// Makes the application the default for those of `extensions` that are registered; answers
// how many it made default.
std::expected<size_t, IoError> make_default_handler(const AssociationApp& app,
                                                    const std::vector<std::string>& extensions,
                                                    const XdgPlaces& places);

// The desktop entry's Exec value for `exe`: quoted as the desktop entry rules ask.
std::string desktop_exec_value(const std::string& exe);

}  // namespace uvo
