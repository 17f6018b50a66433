#pragma once
// The PHP environment of a project: interpreters and their versions, what the project and the
// server say about the version it needs, the version-constraint language of composer.json and
// the choice of an interpreter. Pure functions; the probes and discovery live beside them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvo {

struct PhpBinary {
  std::string path;
  std::string version;
  bool is_default = false;
  bool operator==(const PhpBinary&) const = default;
};

struct PhpHints {
  std::optional<std::string> php_version_file;
  std::vector<std::string> pools, fcgid;
  std::optional<std::string> handler, constraint, minimum;
};

struct PhpChoice {
  std::optional<std::string> path;
  std::string reason;  // "phpVersionFile", "pool", "fcgid", "handler", "constraint", "default", "none"
};

struct PhpVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const PhpVersion&) const = default;
};

// "8.3.6", "v8.2", "=V8.1.2", "8.3.6 (cli)" ...; none for "PHP 8", "+8", "".
std::optional<PhpVersion> parse_php_version(std::string_view text);
// Composer's constraint language: "||"/"|" alternatives of space/comma-separated terms.
bool php_constraint_matches(const PhpVersion& version, std::string_view constraint);
// "PHP_VERSION_ID >= 80100" in a platform check gives "8.1.0".
std::optional<std::string> platform_check_minimum(std::string_view text);
// The major.minor that a pool path, fcgid wrapper or handler names ("php8.2-fpm" gives 8.2).
std::optional<std::string> php_version_from_path(std::string_view text);

// The project's own statements: keys "composer.json", "vendor/composer/platform_check.php",
// ".php-version".
PhpHints composer_php_version(const std::map<std::string, std::string>& files);
std::optional<std::string> single_distinct_value(const std::vector<std::string>& values);
PhpChoice php_server_hints(const std::vector<PhpBinary>& binaries, const PhpHints& hints);

// What the server probe reported.
struct ServerPhpReport {
  std::vector<PhpBinary> interpreters;
  std::map<std::string, std::string> files;
  std::vector<std::string> pools, fcgid;
  std::optional<std::string> handler, user, owner;
};
// The probe's script ("cd <root>" and its body; exit status 3 when the folder cannot be entered).
std::string server_probe_script(std::string_view root, unsigned probe_secs = 8);
ServerPhpReport read_server_probe(std::string_view output);

nlohmann::ordered_json php_environment_json(const std::vector<PhpBinary>& binaries,
                                            const PhpHints& hints, const PhpChoice& choice,
                                            const std::optional<std::string>& user,
                                            const std::optional<std::string>& owner);

}  // namespace uvo
