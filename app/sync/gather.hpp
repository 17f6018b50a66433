#pragma once
// Gathering: what this computer has now of the synced material, as local items (kind, id, data).
// It only reads; a file, entry or key that cannot be read is simply not gathered, and deletions
// show only by absence (the merge makes them from the state).

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/sync/merge.hpp"
#include "shell/app.hpp"

namespace uvo::sync {

struct Gathered {
  std::vector<LocalItem> items;
  // Present when batches were asked for and the default batch folder is in use.
  std::optional<std::filesystem::path> batch_scripts;
  // Fingerprint text -> private key file, for every key gathered (and, when applying, written).
  std::map<std::string, std::filesystem::path> key_paths;
  // Kinds asked for whose file is there but damaged: their items are unknown, not deleted.
  std::set<std::string> unreadable;
};

// The default batch scripts folder: "<local data>/Batches/scripts".
Result<std::filesystem::path> batch_scripts_folder();

Result<Gathered> gather_local_records(const App& app, const std::vector<std::string>& kinds);

}  // namespace uvo::sync
