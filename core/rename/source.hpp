#pragma once
// How the rename planner reads a project without knowing where it lies: comparing paths, the
// roots, the files that may name a word, a file's text, the folder holding a file above a
// folder, joining and splitting paths, and the failure that stopped remote work. One source
// serves one request and is used from one thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/path_filter.hpp"

namespace uvo::rename {

// Limits of a file the planner reads.
inline constexpr uint64_t kSourceMaxBytes = 8'388'608;
inline constexpr uint64_t kSourceMaxLine = 1'048'576;

class RenameSource {
 public:
  virtual ~RenameSource() = default;
  virtual std::string path_key(std::string_view path) const = 0;
  virtual const std::vector<std::string>& roots() const = 0;
  virtual void set_roots(std::vector<std::string> roots) = 0;
  // The files under the roots that hold one of the words as a whole word, without regard to case.
  virtual std::vector<std::string> candidate_files(const std::vector<std::string>& words) = 0;
  virtual std::optional<std::string> read_text(const std::string& path) = 0;
  virtual std::optional<std::string> find_upward(const std::string& folder,
                                                 const std::string& name) = 0;
  virtual std::string join(const std::string& base, const std::string& relative) const = 0;
  virtual std::optional<std::string> parent(const std::string& path) const = 0;
  virtual std::optional<std::string> failure() const = 0;
  // The project's files and folders that the source found but could not read, sorted: they may
  // name the symbol, so a plan says so instead of passing them over.
  virtual std::vector<std::string> unreadable() const { return {}; }
};

// "\b(?:w1|w2)\b" with every word escaped; empty words are left out.
std::string whole_word_pattern(const std::vector<std::string>& words);

// Paths ordered component by component, a component that begins another first.
bool path_order_less(std::string_view a, std::string_view b);

// Unicode lower-case mapping of UTF-8 text.
std::string unicode_lower(std::string_view text);

// "UserProfile" -> "user-profile": a "-" before every later upper-case letter, all lower case.
std::string to_kebab_case(std::string_view text);

}  // namespace uvo::rename
