#pragma once
// The signed-update client: the release document of a channel, the installer fetched whole
// into memory and checked against its minisign signature, and its installation for the way
// this copy was installed (an AppImage replaced in place, or a package handed to the package
// tool). Every failure is a CommandError with code "update" whose message and detail are the
// same English text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/json/read.hpp"

namespace uvo {

// -1, 0 or 1: versions split at "." and "-", each part the number it begins with (0 without).
int compare_versions(std::string_view a, std::string_view b);

// How this copy came onto the machine, which decides what an update installs.
enum class InstallKind { AppImage, Deb, None };
const char* install_kind_name(InstallKind kind);

// The release name of a processor as uname reports it: "linux-x86_64", "linux-aarch64" (the
// names other systems give these two read the same); any other is named as reported.
std::string update_target_for(std::string_view machine);
// That of the machine this runs on.
std::string machine_update_target();

struct UpdaterOptions {
  std::string base;               // "https://host": the update server
  std::string public_key;         // Base64 of the minisign public key file
  std::string current_version;
  std::string user_agent;
  std::optional<std::string> proxy;
  long timeout_seconds = 30;      // the release document
  long stall_seconds = 30;        // the installer: no byte for this long fails it
  std::string extra_ca_file;      // tests
  InstallKind kind = InstallKind::None;
  std::string target = machine_update_target();
};

// The release found by a check: what the interface is told, and where its installer is.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  Json document;                  // the release document as served
  std::string url;                // the installer of this installation's kind
  std::string signature;          // Base64 of its minisign signature file
  UpdaterOptions options;
};

CommandError update_error(std::string_view text);

// Another update server for this user's copy, read from a file in the program's own private
// configuration (the tests' local server uses it): {"base", "publicKey", "caFile"}. Honoured only
// from a regular file of at most 64 KiB that belongs to this user and nobody else can write, with
// an https base and a key; anything else is ignored and the built-in server is used. Unlike an
// environment variable, which any launcher can set and every child inherits, it can be placed
// only by someone who can already change this user's settings.
struct UpdateServer {
  std::string base;
  std::string public_key;
  std::string ca_file;  // empty: the system's CAs only
};
std::optional<UpdateServer> read_update_server(const std::filesystem::path& file);

// The proxy setting trimmed; blank is none; a value without a scheme is refused as a URL.
Result<std::optional<std::string>> update_proxy(const std::optional<std::string>& setting);

// The two addresses of a channel: the per-target document, then "latest". Unknown channel fails.
Result<std::vector<std::string>> update_addresses(const std::string& base, const std::string& channel,
                                                  const std::string& target);

// Asks each address in turn; nothing when no newer release exists.
Result<std::optional<Update>> check_for_update(const UpdaterOptions& options, const std::vector<std::string>& addresses);

// The release document's installer for a kind of installation: {"url", "signature"} at the top
// for the AppImage, under "deb" for the package.
Result<std::pair<std::string, std::string>> installer_of(const Json& document, InstallKind kind);

// The installer, whole and verified; a cut or forged download fails before anything is kept.
Result<std::string> download_update(const Update& update);

// Checks the bytes against the update's signature.
Result<void> verify_update(const Update& update, std::string_view bytes);

}  // namespace uvo
