#pragma once
// The crash-recovery journal "journal.uvo": a checksummed header naming the original file, then
// small checksummed records (edit, undo, redo, copy) whose added bytes lie in added.bin. Offsets
// of a record are those of the document after every earlier record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "large/byte_source.hpp"
#include "large/edit_state.hpp"

namespace uvo::large {

inline constexpr uint32_t kMaxHeaderPayload = 1048576;
inline constexpr uint32_t kMaxRecordPayload = 1024;

uint32_t crc32_of(std::string_view bytes, uint32_t crc = 0);

struct JournalHeader {
  uint64_t size = 0;
  std::optional<u128> modified_ns;
  std::optional<std::pair<uint64_t, uint64_t>> identity;
  std::string path;
};

struct EditRecord {
  uint64_t start = 0;
  uint64_t end = 0;
  bool continues = false;
  uint64_t added_offset = 0;
  uint64_t added_length = 0;
  uint32_t added_crc = 0;
};
struct UndoRecord {};
struct RedoRecord {};
struct CopyRecord {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t to = 0;
  bool continues = false;
};
using JournalRecord = std::variant<EditRecord, UndoRecord, RedoRecord, CopyRecord>;

std::string encode_journal_header(const SourceFingerprint& fingerprint, std::string_view path);
// The header and its length, or "too short", "not a Uvo Rudi journal", "damaged header".
std::expected<std::pair<JournalHeader, uint64_t>, std::string> parse_journal_header(
    std::string_view bytes);
std::string encode_journal_record(const JournalRecord& record);

struct JournalContents {
  JournalHeader header;
  uint64_t header_len = 0;
  std::vector<JournalRecord> records;
  uint64_t valid_length = 0;  // where the valid records end
};
// Reads a journal file: its header and the valid records before any torn tail.
std::expected<JournalContents, std::string> read_journal(const std::filesystem::path& file);

// Applies the records to a fresh state over the original, as crash recovery does.
Io<void> replay_journal(EditState& state, const std::vector<JournalRecord>& records);

// The CRC-32 of added bytes [offset, offset + length), clamped to the store.
Io<uint32_t> added_crc32(const EditState& state, uint64_t offset, uint64_t length);

// Rewrites the journal from the history when it has grown large and is mostly dead.
Io<void> maybe_compact_journal(EditState& state);
// The compaction itself, without the size and interval checks.
Io<void> compact_journal(EditState& state);

}  // namespace uvo::large
