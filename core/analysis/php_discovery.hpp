#pragma once
// Finding the PHP interpreters of this computer: the one the PATH gives, the versioned names in
// /usr/bin and /usr/local/bin, and the per-version folders of the usual installers; each asked
// for its version at the same time, none waited for longer than 8 seconds after the last
// answer, and every probe still running then killed.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/analysis/php_env.hpp"

namespace uvo {

// The candidates in search order (duplicates kept): PATH's "php", then the folders' files.
std::vector<std::filesystem::path> php_candidates(const std::filesystem::path& home);
// "php", "php8", "php82", "php8.2", "php8.10", "php810".
bool is_php_program_name(std::string_view name);
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& folder);

// The interpreters that answered, in candidate order, each file once.
// `silence`: how long the discovery waits for the next answer.
std::vector<PhpBinary> discover_php_binaries(const std::vector<std::filesystem::path>& candidates,
                                             std::chrono::milliseconds silence = std::chrono::seconds(8));
std::vector<PhpBinary> discover_php_binaries();

}  // namespace uvo
