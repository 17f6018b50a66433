#pragma once
// Applying: records taken over from other computers are written where the editor keeps that
// material. Files that the user and other commands edit too are written only when unchanged since
// they were read (a refused write asks for another cycle); the application's own files are
// replaced whole. Keys from other computers go into the application's own keys folder.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/sync/gather.hpp"
#include "core/error/command_error.hpp"
#include "core/sync/records.hpp"
#include "large/fingerprint.hpp"
#include "shell/app.hpp"

namespace uvo::sync {

struct ApplyOutcome {
  std::set<std::string> groups;
  bool retry = false;
  // Key, theme and batch records whose file could not be written: their record keys, and one
  // line for the status naming each of them.
  std::vector<std::string> skipped;
  std::vector<std::string> problems;
  // Files that kept a whole group from being written (each also sets `retry`): one line each
  // naming the group, the file and why; the file is left as it is. `raced` holds those that
  // another writer changed meanwhile, which the next cycle takes up again by itself.
  std::vector<std::string> unwritten;
  std::vector<std::string> raced;
};

struct CheckedText {
  std::filesystem::path path;
  std::optional<Fingerprint> fingerprint;
  std::optional<std::string> text;
};

// "<local data>/ssh/keys".
Result<std::filesystem::path> synced_keys_folder();

std::vector<Record> records_of_kind(const std::vector<Record>& records, std::string_view kind);
CheckedText read_with_fingerprint(const std::filesystem::path& path);
// Why the file was not written (it changed since it was read, or the write failed), if so.
std::optional<std::string> write_if_unchanged(const CheckedText& file, std::string_view bytes);

// `gathered.key_paths` grows by the keys written.
Result<ApplyOutcome> apply_synced_records(const App& app, Gathered& gathered, const std::vector<Record>& records);

}  // namespace uvo::sync
