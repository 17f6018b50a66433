/*
 * Turns edit history into checksummed bytes and back. Reading parses the header, then takes
 * records until one fails its framing, checksum or decoding; replay applies them in order to an
 * edit state and compares the added bytes an edit names with their CRC first. Compaction derives
 * edits that rebuild the oldest kept tree, copies the undo and redo steps after them, and swaps
 * the new file in by rename. A record's offsets depend on the records before it, so their order
 * must hold. The ranges in the edit state are byte positions in the journal file and must change
 * together with it.
 */
#include "large/journal.hpp"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "large/safe_write.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

// The width written is that of T, so where T is deduced from a field, changing the field's type
// changes the file format. Shifting gives little-endian bytes whatever the host: 0xAABBCCDD
// becomes DD CC BB AA.
template <class T>
void put_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof(T));
}

// Does no bounds check: the caller must have made sure that sizeof(T) bytes lie at that position.
template <class T>
T get(std::string_view bytes, size_t at) {
  T value = 0;
  // The byte goes through unsigned char so that 0x80 and above are not sign-extended, and is
  // widened to T before the shift, since shifting an int by 32 or more is undefined.
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

constexpr std::string_view kMagic = "UVOJRNL1";

// Length, payload, CRC-32 of the payload: 8 bytes around it, which is the 8 that the readers add
// to a length. An undo thus takes 9 bytes and an edit 46.
std::string frame(const std::string& payload) {
  std::string out;
  put_le<uint32_t>(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  put_le<uint32_t>(out, crc32_of(payload));
  return out;
}

// The record of a payload, or nothing when its kind or length is not one of the four.
std::optional<JournalRecord> decode_payload(std::string_view p) {
  if (p.empty()) return std::nullopt;
  switch (p[0]) {
    case 1:
      // The length counts the kind byte: 1 + 8 + 8 + 1 + 8 + 8 + 4 = 38. This exact match is what
      // allows the fixed offsets below to be read without further bounds checks.
      if (p.size() != 38) return std::nullopt;
      return EditRecord{get<uint64_t>(p, 1),  get<uint64_t>(p, 9),  p[17] == 1,
                        get<uint64_t>(p, 18), get<uint64_t>(p, 26), get<uint32_t>(p, 34)};
    case 2:
      if (p.size() != 1) return std::nullopt;
      return UndoRecord{};
    case 3:
      if (p.size() != 1) return std::nullopt;
      return RedoRecord{};
    case 4:
      // Kind, three 64-bit offsets and a flag: 1 + 24 + 1 = 26. As in an edit, a flag byte other
      // than 1 reads as false.
      if (p.size() != 26) return std::nullopt;
      return CopyRecord{get<uint64_t>(p, 1), get<uint64_t>(p, 9), get<uint64_t>(p, 17), p[25] == 1};
    default:
      return std::nullopt;
  }
}

// Must mirror decode_payload in kind numbers, field order and widths. A new kind in the variant
// would fall into the last branch, where std::get throws for anything but a copy.
std::string payload_of(const JournalRecord& record) {
  std::string p;
  if (auto* edit = std::get_if<EditRecord>(&record)) {
    p.push_back(1);
    put_le(p, edit->start);
    put_le(p, edit->end);
    p.push_back(edit->continues ? 1 : 0);
    put_le(p, edit->added_offset);
    put_le(p, edit->added_length);
    put_le(p, edit->added_crc);
  } else if (std::holds_alternative<UndoRecord>(record)) {
    p.push_back(2);
  } else if (std::holds_alternative<RedoRecord>(record)) {
    p.push_back(3);
  } else {
    const auto& copy = std::get<CopyRecord>(record);
    p.push_back(4);
    put_le(p, copy.start);
    put_le(p, copy.end);
    put_le(p, copy.to);
    p.push_back(copy.continues ? 1 : 0);
  }
  return p;
}

}  // namespace

// Passing an earlier result as crc continues it, so the CRC of a long run can be built window by
// window. An empty view returns crc unchanged.
uint32_t crc32_of(std::string_view bytes, uint32_t crc) {
  uLong value = crc;
  while (!bytes.empty()) {
    // zlib takes the length as a uInt, so a view longer than 1 GiB is fed in parts instead of
    // having its length cut by the cast.
    const uInt n = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
    value = ::crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(value);
}

// An absent time or identity leaves just its zero flag. With a time, no identity and the path
// "/a/b" the payload is 8 + 13 + 1 + 8 = 30 bytes, and the whole header 46.
std::string encode_journal_header(const SourceFingerprint& fingerprint, std::string_view path) {
  std::string payload;
  put_le(payload, fingerprint.size);
  if (fingerprint.modified_ns) {
    payload.push_back(1);
    // The nanosecond count is split into whole seconds and a remainder below 1,000,000,000, which
    // fits in 32 bits: 1,700,000,000,000,000,042 becomes 1,700,000,000 and 42.
    put_le<uint64_t>(payload, static_cast<uint64_t>(*fingerprint.modified_ns / 1000000000));
    put_le<uint32_t>(payload, static_cast<uint32_t>(*fingerprint.modified_ns % 1000000000));
  } else {
    payload.push_back(0);
  }
  if (fingerprint.identity) {
    payload.push_back(1);
    put_le(payload, fingerprint.identity->first);
    put_le(payload, fingerprint.identity->second);
  } else {
    payload.push_back(0);
  }
  // The parser refuses a path that is not valid UTF-8, so the path is made valid here; the stored
  // text may then differ from the real path.
  const std::string text = utf8_lossy(path);
  put_le<uint32_t>(payload, static_cast<uint32_t>(text.size()));
  payload += text;
  std::string out(kMagic);
  put_le<uint32_t>(out, static_cast<uint32_t>(payload.size()));
  put_le<uint32_t>(out, crc32_of(payload));
  return out + payload;
}

std::expected<std::pair<JournalHeader, uint64_t>, std::string> parse_journal_header(
    std::string_view bytes) {
  const auto damaged = std::unexpected(std::string("damaged header"));
  if (bytes.size() < 16) return std::unexpected(std::string("too short"));
  if (bytes.substr(0, 8) != kMagic) return std::unexpected(std::string("not a Uvo Rudi journal"));
  const uint32_t length = get<uint32_t>(bytes, 8);
  // Subtracting 16 cannot wrap, as shorter input has been turned away above. Both limits come
  // before the payload is cut out, because substr would silently shorten it.
  if (length > kMaxHeaderPayload || bytes.size() - 16 < length) return damaged;
  const std::string_view p = bytes.substr(16, length);
  if (crc32_of(p) != get<uint32_t>(bytes, 12)) return damaged;
  JournalHeader header;
  size_t at = 0;
  if (p.size() < 9) return damaged;
  header.size = get<uint64_t>(p, 0);
  at = 9;
  // A flag other than 1 means no time, and the next part then starts at byte 9 instead of 21.
  if (p[8] == 1) {
    if (p.size() < 21) return damaged;
    // Held in 128 bits because a large 64-bit count of seconds times 1,000,000,000 would overflow
    // 64 bits.
    u128 seconds = get<uint64_t>(p, 9);
    const uint32_t nanos = get<uint32_t>(p, 17);
    header.modified_ns = seconds * 1000000000 + nanos;  // nanos ≥ 1e9 carry into the seconds
    at = 21;
  }
  if (p.size() < at + 1) return damaged;
  const bool has_identity = p[at] == 1;
  at += 1;
  if (has_identity) {
    if (p.size() < at + 16) return damaged;
    header.identity = std::pair{get<uint64_t>(p, at), get<uint64_t>(p, at + 8)};
    at += 16;
  }
  if (p.size() < at + 4) return damaged;
  const uint32_t path_length = get<uint32_t>(p, at);
  at += 4;
  if (p.size() - at < path_length) return damaged;
  header.path = std::string(p.substr(at, path_length));
  if (!is_valid_utf8(header.path)) return damaged;
  return std::pair{std::move(header), uint64_t{16} + length};
}

std::string encode_journal_record(const JournalRecord& record) {
  return frame(payload_of(record));
}

// Errors come only from reading the file or its header. Anything wrong among the records just ends
// the list.
std::expected<JournalContents, std::string> read_journal(const std::filesystem::path& file) {
  auto bytes = read_regular_file(file);
  if (!bytes) return std::unexpected(bytes.error().text());
  auto header = parse_journal_header(*bytes);
  if (!header) return std::unexpected(header.error());
  JournalContents contents{std::move(header->first), header->second, {}, header->second};
  std::string_view rest = std::string_view(*bytes).substr(contents.header_len);
  while (rest.size() >= 4) {
    const uint32_t length = get<uint32_t>(rest, 0);
    // Zeros would pass the checksum, since the CRC-32 of no bytes is 0, so a zero length ends the
    // loop here. The other conditions stop at an oversized length and at a record whose end is
    // missing.
    if (length == 0 || length > kMaxRecordPayload || rest.size() < uint64_t{length} + 8) break;
    const std::string_view payload = rest.substr(4, length);
    if (crc32_of(payload) != get<uint32_t>(rest, 4 + length)) break;
    auto record = decode_payload(payload);
    // A record that cannot be decoded must not be skipped: the offsets of later ones count on its
    // effect.
    if (!record) break;
    contents.records.push_back(*record);
    contents.valid_length += length + 8;
    rest.remove_prefix(length + 8);
  }
  return contents;
}

// Offsets are clamped to the document as it stands, so start ≤ end ≤ n holds for the tree calls.
// With n = 10, an edit of [8, 15) becomes [8, 10), and one of [12, 5) the empty range at 10. On an
// error the records before it stay applied.
Io<void> replay_journal(EditState& state, const std::vector<JournalRecord>& records) {
  for (const JournalRecord& record : records) {
    const uint64_t n = state.document.length();
    if (auto* edit = std::get_if<EditRecord>(&record)) {
      const uint64_t start = std::min(edit->start, n);
      const uint64_t end = std::min(std::max(edit->end, start), n);
      std::optional<Piece> piece;
      if (edit->added_length > 0) {
        auto crc = added_crc32(state, edit->added_offset, edit->added_length);
        if (!crc) return std::unexpected(crc.error());
        // added_crc32 stops at the end of the store, so a store that is too short is caught by its
        // length as well as by the checksum.
        if (*crc != edit->added_crc ||
            edit->added_offset + edit->added_length > state.document.added->total_length())
          return io_fail("added.bin does not hold the bytes of an edit");
        // The record does not hold the number of line breaks that a piece needs, so they are
        // counted again from the bytes.
        auto breaks =
            state.document.added->count_line_breaks(edit->added_offset, edit->added_length);
        if (!breaks) return std::unexpected(breaks.error());
        piece = Piece{edit->added_offset, edit->added_length, *breaks, PieceSource::Added};
      }
      if (start == end && !piece) continue;
      if (auto done = tree_replace(state, start, end, piece, edit->continues); !done) return done;
    } else if (auto* copy = std::get_if<CopyRecord>(&record)) {
      const uint64_t start = std::min(copy->start, n);
      const uint64_t end = std::min(std::max(copy->end, start), n);
      if (start == end) continue;
      if (auto done = tree_copy_range(state, start, end, std::min(copy->to, n), copy->continues);
          !done)
        return done;
    } else if (std::holds_alternative<UndoRecord>(record)) {
      undo_step(state);
    } else {
      redo_step(state);
    }
  }
  return {};
}

// Reads through a window of at most 1 MiB, so a long run is not held in memory at once. An empty
// run, or one that starts past the end, gives 0.
Io<uint32_t> added_crc32(const EditState& state, uint64_t offset, uint64_t length) {
  const AddedStore& store = *state.document.added;
  const uint64_t end = std::min(store.total_length(), saturating_add(offset, length));
  uint32_t crc = 0;
  std::vector<char> window(
      static_cast<size_t>(std::min<uint64_t>(end > offset ? end - offset : 0, 1048576)));
  for (uint64_t at = offset; at < end;) {
    auto got = store.read(at, window.data(), std::min<uint64_t>(end - at, window.size()));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    crc = crc32_of(std::string_view(window.data(), *got), crc);
    at += *got;
  }
  return crc;
}

namespace {

Io<void> rewrite_step(const FileHandle& file, const std::vector<ByteRange>& ranges,
                      std::string& out) {
  bool first = true;
  for (const ByteRange& range : ranges) {
    std::string bytes(range.end - range.start, '\0');
    auto got = read_full_at(file, range.start, bytes.data(), bytes.size());
    if (!got) return std::unexpected(got.error());
    if (*got < bytes.size()) return io_fail("journal cut short");
    std::string_view rest = bytes;
    while (rest.size() >= 8) {
      const uint32_t length = get<uint32_t>(rest, 0);
      if (rest.size() < uint64_t{length} + 8) return io_fail("damaged journal record");
      // A record with continues set joins the step before it. The first one must open a step of
      // its own, or it would merge with what was written ahead of it, so it is decoded, cleared
      // and encoded with a new checksum; the others are copied as they are.
      if (first) {
        auto record = decode_payload(rest.substr(4, length));
        if (!record) return io_fail("damaged journal record");
        if (auto* edit = std::get_if<EditRecord>(&*record)) edit->continues = false;
        if (auto* copy = std::get_if<CopyRecord>(&*record)) copy->continues = false;
        out += encode_journal_record(*record);
        first = false;
      } else {
        out.append(rest.substr(0, length + 8));
      }
      rest.remove_prefix(length + 8);
    }
  }
  return {};
}

// Records that rebuild tree from the original: one undo step on replay.
Io<std::string> base_records(EditState& state, const Tree& tree) {
  std::string out;
  // During the walk, the replayed document consists of the finished part up to doc_offset,
  // followed by the original from expected on. Each record is written against that picture.
  uint64_t doc_offset = 0;
  uint64_t expected = 0;
  bool continues = false;
  auto emit = [&](const EditRecord& record) {
    out += encode_journal_record(record);
    continues = true;
  };
  for (const Piece& piece : pieces(tree)) {
    if (piece.source == PieceSource::Added) {
      auto crc = added_crc32(state, piece.offset, piece.length);
      if (!crc) return std::unexpected(crc.error());
      emit({doc_offset, doc_offset, continues, piece.offset, piece.length, *crc});
      doc_offset += piece.length;
    } else if (piece.offset >= expected) {
      // The original bytes between expected and this piece are gone, so they are deleted. With
      // pieces [0, 2) and [4, 6) of a six-byte original, expected and doc_offset are both 2 at the
      // second piece, and [2, 4) is removed.
      if (piece.offset > expected)
        emit({doc_offset, doc_offset + (piece.offset - expected), continues, 0, 0, 0});
      expected = piece.offset + piece.length;
      doc_offset += piece.length;
    } else {
      // Original bytes out of their order: move them into the added bytes.
      std::optional<uint64_t> first_offset;
      uint32_t crc = 0;
      std::string chunk;
      // Parts of at most 8 MiB bound the memory used. One record covers them all, so they have to
      // lie back to back in the added bytes from first_offset on, and crc carries over from part
      // to part.
      for (uint64_t done = 0; done < piece.length;) {
        const uint64_t n = std::min<uint64_t>(piece.length - done, 8388608);
        chunk.resize(n);
        auto got = read_fully(*state.document.source, piece.offset + done, chunk.data(), n);
        if (!got) return std::unexpected(got.error());
        if (*got < n) return io_fail("the original is shorter");
        auto at = state.document.added->append(chunk);
        if (!at) return std::unexpected(at.error());
        if (!first_offset) first_offset = *at;
        crc = crc32_of(chunk, crc);
        done += n;
      }
      emit({doc_offset, doc_offset, continues, *first_offset, piece.length, crc});
      doc_offset += piece.length;
    }
  }
  // What the original still holds behind the last kept piece is cut off; for an empty tree that is
  // the whole original.
  const uint64_t original = state.document.source->len();
  if (expected < original)
    emit({doc_offset, doc_offset + (original - expected), continues, 0, 0, 0});
  return out;
}

}  // namespace

Io<void> maybe_compact_journal(EditState& state) {
  if (!state.journal) return {};
  // Lets one call in check_interval through. The counter starts again even when no compaction
  // follows.
  if (++state.records_since_check < state.check_interval) return {};
  state.records_since_check = 0;
  const uint64_t used = state.journal->write_position - state.header_len;
  if (used < state.compact_min_bytes) return {};
  // Live bytes are those of records that undo and redo steps still point to. The journal is
  // rewritten only if they make up at most half of it: 50 of 100 goes on, 51 of 100 returns.
  uint64_t live = 0;
  for (const auto* side : {&state.undo_ranges})
    for (const auto& step : *side)
      for (const ByteRange& r : step) live = saturating_add(live, r.end - r.start);
  for (const auto& step : state.redo_ranges)
    for (const ByteRange& r : step) live = saturating_add(live, r.end - r.start);
  if (saturating_add(live, live) > used) return {};
  return compact_journal(state);
}

// Replaying the result ends in the present document with the same history. For undo steps U0, U1
// and redo steps R0, R1 the order is base, U0, U1, R1, R0, undo, undo.
Io<void> compact_journal(EditState& state) {
  if (!state.journal) return {};
  // A step without ranges has no records to copy, so the journal stays as it is and the call
  // counts as a success.
  for (const auto& step : state.undo_ranges)
    if (step.empty()) return {};
  for (const auto& step : state.redo_ranges)
    if (step.empty()) return {};
  EditJournal& journal = *state.journal;
  const Tree base = state.undo_roots.empty() ? state.document.root : state.undo_roots.front();
  auto buffer = base_records(state, base);
  if (!buffer) return std::unexpected(buffer.error());
  std::string records = std::move(*buffer);
  std::deque<std::vector<ByteRange>> new_undo;
  std::vector<std::vector<ByteRange>> new_redo(state.redo_ranges.size());
  for (const auto& step : state.undo_ranges) {
    const uint64_t from = state.header_len + records.size();
    if (auto copied = rewrite_step(journal.file, step, records); !copied) return copied;
    new_undo.push_back({{from, state.header_len + records.size()}});
  }
  // Goes from the back because the last entry is the next to be redone and so has to be replayed
  // first.
  for (size_t i = state.redo_ranges.size(); i-- > 0;) {
    const uint64_t from = state.header_len + records.size();
    if (auto copied = rewrite_step(journal.file, state.redo_ranges[i], records); !copied)
      return copied;
    new_redo[i] = {{from, state.header_len + records.size()}};
  }
  // One undo for each redo step takes the replay back to the present document and fills the redo
  // side again.
  for (size_t i = 0; i < state.redo_ranges.size(); ++i)
    records += encode_journal_record(UndoRecord{});

  // Copied byte for byte, so it keeps the length header_len on which the new ranges are based.
  std::string header(state.header_len, '\0');
  auto got = read_full_at(journal.file, 0, header.data(), header.size());
  if (!got) return std::unexpected(got.error());
  if (*got < header.size()) return io_fail("journal cut short");

  // The base records may name bytes that were just appended: they reach the disk before the
  // new journal can replace the old one.
  if (auto flushed = state.document.added->flush(); !flushed) return flushed;

  const auto fresh = journal.folder / "journal.uvo.new";
  const auto target = journal.folder / "journal.uvo";
  {
    // Written in full and flushed under another name first, so that the rename never puts a partly
    // written journal under the real name.
    auto out = create_truncated(fresh);
    if (!out) return std::unexpected(out.error());
    if (auto w = write_all_at(*out, header + records, 0); !w) return w;
    if (auto f = flush_to_disk(*out); !f) return f;
  }
  auto read_only = open_read_only(fresh);
  if (!read_only) return std::unexpected(read_only.error());
  // Until the reopening below, appends through this handle fail. Through the old handle they would
  // go to a file that the rename has taken out of the folder, where recovery could not find them.
  journal.file = std::move(*read_only);
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    // Taken before the calls below, which may overwrite errno.
    IoError error = IoError::last();
    if (auto back = open_read_write(target)) journal.file = std::move(*back);
    ::unlink(fresh.c_str());
    return std::unexpected(error);
  }
  // Until the folder is flushed a crash may bring the old journal back, without every record
  // appended to the compacted one from now on.
  if (auto synced = sync_parent_folder(target); !synced) return std::unexpected(synced.error());
  auto reopened = open_read_write(target);
  if (!reopened) return std::unexpected(reopened.error());
  journal.file = std::move(*reopened);
  journal.write_position = state.header_len + records.size();
  // Replaced only once the new file is in use: if a step before the rename fails, the old ranges
  // still describe the old journal.
  state.undo_ranges = std::move(new_undo);
  state.redo_ranges = std::move(new_redo);
  return {};
}

}  // namespace uvo::large
