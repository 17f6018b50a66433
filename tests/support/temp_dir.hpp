#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace uvo::testing_support {

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `bytes` to `path`, making its folders first.
void write_file(const std::filesystem::path& path, const std::string& bytes);

class TempDir {
 public:
  TempDir();
  // A folder inside `parent` (e.g. another file system).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::filesystem::path& relative, const std::string& bytes) const;
  std::string read(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace uvo::testing_support
