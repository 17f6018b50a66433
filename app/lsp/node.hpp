#pragma once
// Finding the Node.js program the editor uses for language servers and npm: the configured
// path alone when one is set, else the first "node" along the effective PATH or in the folder
// that NVM_SYMLINK names, whichever answers "--version".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace uvo {

struct NodeInfo {
  std::string path;
  std::string version;  // without its leading "v"s
};

// The candidates in probing order, each existing file once.
std::vector<std::filesystem::path> node_candidates(const std::vector<std::string>& path_folders,
                                                   const std::optional<std::string>& nvm_symlink);

// Runs `program --version`; the version it printed, or nothing when it could not start, did
// not end with 0 within the limit, or printed nothing but "v"s.
std::optional<std::string> probe_node_version(
    const std::string& program, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::optional<NodeInfo> find_node(const std::optional<std::string>& configured);

}  // namespace uvo
