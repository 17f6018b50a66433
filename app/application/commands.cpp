/*
 * Binds plain functions to the command names the interface calls, turning their results into JSON,
 * binary data or an error. The three address commands differ in how the address is obtained and
 * share one last step, which hands it to the system. The rest answer from this process or from
 * disk and keep no state between calls.
 */
#include "app/application/commands.hpp"

#include "core/env/path.hpp"
#include "core/fs/app_files.hpp"
#include "core/links/addresses.hpp"
#include "platform/open_address.hpp"
#include "platform/system.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

constexpr const char* kCoreVersion = "0.8.3";

std::string core_version() { return kCoreVersion; }

Json process_memory_mb() {
  auto bytes = resident_memory_bytes();
  if (!bytes) return nullptr;
  // Divides by 1024 * 1024, so 52428800 bytes answer 50.0; an unknown size answers JSON null, not
  // 0.
  return static_cast<double>(*bytes) / 1048576.0;
}

// Expects an address its caller has already checked or built, since nothing is checked here.
Result<void> open_address(const std::string& address) {
  auto opened = open_in_system(address, tool_path_env());
  if (!opened) return fail("io", "could not open the address (" + std::to_string(opened.error().code) + ")");
  return {};
}

Result<void> open_url(std::string url) {
  auto checked = checked_web_address(url);
  if (!checked) return std::unexpected(checked.error());
  // Opens what the check returned, not the text that came in.
  return open_address(*checked);
}

Result<void> open_site(std::string path) {
  auto address = site_address(path);
  if (!address) return std::unexpected(address.error());
  return open_address(*address);
}

Result<void> open_contact(std::string version) { return open_address(contact_address(version)); }

Result<Binary> image_read(std::string path) {
  auto bytes = read_image_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return Binary{std::move(*bytes)};
}

Result<Json> nearest_folder_command(std::string path) {
  auto found = nearest_folder(path);
  if (!found) return std::unexpected(found.error());
  return Json{{"folder", found->folder}, {"parentExists", found->parent_exists}};
}

}  // namespace

void bind_application_commands(CommandTable& table) {
  table.bind("core_version", command(&core_version));
  table.bind("process_memory_mb", command(&process_memory_mb));
  table.bind("open_url", command(&open_url, "url"));
  table.bind("open_site", command(&open_site, "path"));
  table.bind("open_contact", command(&open_contact, "version"));
  table.bind("image_read", command(&image_read, "path"));
  table.bind("nearest_folder", command(&nearest_folder_command, "path"));
}

}  // namespace uvo
