#pragma once
// Saving a large document. The unchanged pieces of a document are read from the very file a
// save overwrites, so a save streams the document into a "tmp" sibling and then puts that in
// the file's place: by a rename that keeps the old file object reachable under a "bak" sibling,
// or, for hard-linked files and volumes that cannot take a replacement (9P, FAT, exFAT, network
// shares), by rewriting the file in place after the document's reads moved to a "copy" sibling.
// The new file's line index is built while it is written; the document then reopens over it and
// takes over the edits made during the save.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "large/errors.hpp"
#include "large/large_errors.hpp"
#include "large/safe_write.hpp"
#include "large/search.hpp"
#include "large/session.hpp"
#include "large/utf16.hpp"

namespace uvo::large {

inline constexpr uint64_t kSaveBufferBytes = 8388608;
inline constexpr uint64_t kSpaceMargin = 67108864;

// One running save of one document: its progress, its cancel flag and whether edits may go on.
struct SaveRecord {
  std::atomic<uint64_t> written{0};  // document bytes consumed
  std::atomic<uint64_t> total{0};    // the document's length, once the first chunk is out
  std::atomic<bool> cancel{false};
  std::atomic<bool> allow_edits{false};
};

// The running saves by document id; at most one per document.
class SaveTable {
 public:
  // False when the id already has a record (the new one is not stored).
  bool try_register(uint64_t id, std::shared_ptr<SaveRecord> record);
  void remove(uint64_t id);
  std::shared_ptr<SaveRecord> find(uint64_t id) const;
  // A record is registered and it holds edits back.
  bool holds_edits(uint64_t id) const;
  bool registered(uint64_t id) const { return find(id) != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<SaveRecord>> records_;
};

// Bytes a save of length bytes needs free: the length plus a fiftieth, at least 64 MiB more.
uint64_t space_needed(uint64_t length);
// Bytes free to this user on the volume of folder; absent when the system cannot tell.
std::optional<uint64_t> free_space(const std::filesystem::path& folder);
// The folder a save's space is checked in: the path's parent, or ".".
std::filesystem::path folder_of(const std::filesystem::path& path);
// True on volumes whose files are rewritten in place: network shares, FAT, exFAT.
bool volume_kind(const std::filesystem::path& path);

// Overwrites to's bytes with from's (to must exist; neither created nor replaced), sets its
// length to the bytes copied and flushes it.
Io<void> copy_contents(const std::filesystem::path& from, const std::filesystem::path& to);

// Rewrites target in place from the finished temp file behind a "copy" sibling that source
// reads from afterwards (and deletes when it is dropped). False: source cannot move its reads,
// nothing was changed and the caller replaces instead.
std::expected<bool, SaveError> write_via_copy(const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              ByteSource& source);

// A stage between the document's bytes and the file (replace-all): appends its output.
using ChunkFilter = std::function<Io<void>(std::string_view in, bool last, std::string& out)>;

struct StreamTarget {
  const FileHandle* file = nullptr;
  LineIndex* index = nullptr;  // fed with the bytes as written
  SaveRecord* record = nullptr;
  ChunkFilter filter;                   // optional
  std::optional<Encoding> decode_from;  // single-byte encodings become UTF-8
  // The complete index of the original: long unchanged pieces are then copied by the kernel
  // and their lines taken from it instead of being read (plain writes only).
  const LineIndex* original = nullptr;
};
// Writes doc's bytes in order through the target's stages. "cancelled" when the record's flag
// is raised before a read (cancelled is then set).
Io<uint64_t> stream_document(const Document& doc, StreamTarget& target, bool& cancelled);

// Why a save did not end with a reopened document.
using SaveFault = std::variant<SaveError, EditError, IoError>;

// Writes the document to its file. Null: nothing to write (unedited, no conversion). utf8
// converts a single-byte document to UTF-8. Edits made meanwhile are carried over to the
// reopened session, which becomes the old one's successor.
std::expected<std::shared_ptr<LargeSession>, SaveFault> save_document(LargeSession& session,
                                                                      SaveRecord& record,
                                                                      bool utf8);

struct ReplaceOutcome {
  std::shared_ptr<LargeSession> session;
  uint64_t count = 0;
};
// Replaces every match of query while the document is written to its file, then reopens it.
std::expected<ReplaceOutcome, SaveFault> replace_all_document(LargeSession& session,
                                                              SaveRecord& record,
                                                              const QueryDto& query,
                                                              std::string replacement);

// Puts the finished, flushed file owned by guard in target's place: a replacement that keeps
// target's mode when target exists, a rename otherwise; then flushes the folder.
std::expected<void, SaveError> put_in_place(const std::filesystem::path& target, TempGuard& guard);

// Converts the UTF-8 file `from` to UTF-16 (the given byte order, the mark first when asked)
// into a fresh "tmp" sibling of target, then puts it in target's place; a target that is a
// symbolic link is written through. Any failure leaves target as it was.
std::expected<void, SaveError> write_utf16_over(const std::filesystem::path& from,
                                                const std::filesystem::path& target,
                                                Utf16Kind kind);

// Where a range goes: the file, and for a document read through a UTF-8 working copy the
// UTF-16 form to write and the UTF-16 original (refused as a target like the document's file).
struct RangeTarget {
  RangeTarget(std::filesystem::path file) : path(std::move(file)) {}  // NOLINT: a plain file
  std::filesystem::path path;
  std::optional<Utf16Kind> utf16;
  std::optional<std::filesystem::path> original;
};

// Writes bytes [start, min(end, length)) of the document into the target through a "tmp"
// sibling, converted to UTF-16 first when the target asks for it.
std::expected<void, SaveError> save_range(LargeSession& session, SaveRecord& record, uint64_t start,
                                          uint64_t end, const RangeTarget& target);

}  // namespace uvo::large
