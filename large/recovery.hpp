#pragma once
// Crash recovery: session folders left under the session root by a session that ended without
// saving or discarding its changes, and turning one back into a live session that journals on
// into the same folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "large/journal.hpp"
#include "large/session.hpp"

namespace uvo::large {

struct RecoverableSession {
  std::filesystem::path folder;
  JournalHeader header;
};

// Folders directly under root whose "journal.uvo" is a file with a sound header, in listing
// order. Reads only the headers; an unreadable root gives an empty list.
std::vector<RecoverableSession> list_recoverable(const std::filesystem::path& root);

// Deletes the session folders under root that can never be recovered: a journal that is empty
// or whose header is damaged (once it is a minute old, so a session starting its journal is
// left alone), or one whose original file no longer exists. Folders in in_use, folders without
// a journal and entries that are not plain folders are left as they are; failures are ignored.
void remove_unusable_folders(const std::filesystem::path& root,
                             const std::vector<std::filesystem::path>& in_use);

// Whether folder is one of the folders open sessions journal into (compared as paths, and by
// what they resolve to): those are neither offered, recovered nor discarded.
bool folder_in_use(const std::filesystem::path& folder,
                   const std::vector<std::filesystem::path>& in_use);

// The folder to offer when file is opened: of the recoverable folders whose journal names file
// (compared exactly: paths are case-sensitive) and that no open session writes, the one modified last.
std::optional<std::filesystem::path> find_recoverable_folder(
    const std::filesystem::path& root, const std::string& file,
    const std::vector<std::filesystem::path>& in_use);

struct RecoverError {
  enum class Kind { OriginalChanged, Invalid, Io };
  Kind kind = Kind::Io;
  std::string text;  // Invalid: the header's refusal; Io: the error's text
};

// Reopens original, replays the folder's journal up to its last sound record, cuts the journal
// there and lets the new session journal on into folder. Without force, an original whose size,
// time or identity differ from the journal's header is refused.
std::expected<std::shared_ptr<LargeSession>, RecoverError> read_recovery_journal(
    const std::filesystem::path& original, const std::filesystem::path& folder,
    std::optional<std::filesystem::path> root, bool force);

// Deletes "journal.uvo" and "added.bin" of a session folder and the folder once empty. Only a
// real folder directly inside root is touched (no symbolic link, nothing outside the root):
// anything else is Invalid "not a session folder".
std::expected<void, RecoverError> discard_session_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder);

// The same path compared component by component ("a//b/" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace uvo::large
