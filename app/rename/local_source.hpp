#pragma once
// The rename source of a project on this computer: its PHP files listed once by the project
// walk and searched on worker threads for whole words.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/rename/source.hpp"

namespace uvo::rename {

// At most this many bytes of project files stay in memory between the scans of one request.
inline constexpr uint64_t kScanKeptBytes = 256ull << 20;

// A project on this computer. Paths are compared exactly: on Linux case is part of a path and
// "\" an ordinary character.
class LocalSource final : public RenameSource {
 public:
  LocalSource(std::vector<std::string> roots, PathFilter filter, std::vector<std::string> include,
              bool show_hidden, bool use_gitignore);
  std::string path_key(std::string_view path) const override { return std::string(path); }
  const std::vector<std::string>& roots() const override { return roots_; }
  void set_roots(std::vector<std::string> roots) override;
  std::vector<std::string> candidate_files(const std::vector<std::string>& words) override;
  std::optional<std::string> read_text(const std::string& path) override;
  std::optional<std::string> find_upward(const std::string& folder,
                                         const std::string& name) override;
  std::string join(const std::string& base, const std::string& relative) const override;
  std::optional<std::string> parent(const std::string& path) const override;
  std::optional<std::string> failure() const override { return std::nullopt; }
  // Files whose read failed and folders the walk could not list; files left out for their size
  // or as binary are not among them.
  std::vector<std::string> unreadable() const override;

  // How many times the roots were walked (a second scan reuses the first walk).
  size_t walks() const { return walks_; }

 private:
  std::vector<std::string> roots_;
  PathFilter filter_;
  std::vector<std::string> include_;
  bool show_hidden_;
  bool use_gitignore_;
  std::optional<std::vector<std::string>> file_list_;
  std::unordered_map<std::string, size_t> positions_;  // of the paths in file_list_
  // The bytes of listed files as the first scan read them, by position, within kScanKeptBytes in
  // all: the planner scans for several words and parses many of the files it found.
  std::vector<std::optional<std::string>> kept_;
  uint64_t kept_total_ = 0;
  std::unordered_set<std::string> unreadable_;
  size_t walks_ = 0;
};

}  // namespace uvo::rename
