#pragma once
// The npm dependencies of a package: a small npm project of the package's own in
// "runtime/<id>", installed by the user's npm beside the node program. A marker holds the
// project text of the last successful run, so the same dependencies are installed once.

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"

namespace uvo {

// {"dependencies", "name": "uvo-runtime-<id>", "private": true}, sorted and indented.
std::string npm_project_text(const std::string& id, const nlohmann::ordered_json& dependencies);

// The program and the leading arguments that run npm beside that node program: node with
// npm's script when one lies beside it, else "npm" itself.
struct NpmProgram {
  std::string program;
  std::vector<std::string> leading;
};
NpmProgram npm_program_for(const std::string& node);

// One output line (without its line end), from either stream.
using NpmLine = std::function<void(const std::string& line)>;

// Runs `npm install` in the folder; fails with "packages.npm" (the last 12 lines as detail
// when npm ends with a failure).
Result<void> run_npm_install(const std::string& node, const std::filesystem::path& folder,
                             const NpmLine& on_line);

// True when npm ran and succeeded, false when the marker showed these dependencies installed.
Result<bool> install_npm_dependencies(const std::filesystem::path& packages_folder,
                                      const std::string& id, const std::string& node,
                                      const nlohmann::ordered_json& dependencies,
                                      const NpmLine& on_line);

}  // namespace uvo
