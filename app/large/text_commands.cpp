/*
 * Serves the text side of a large document: turning offsets into positions, words and lines,
 * reading text, line operations, and copying to the clipboard. Commands find the session by id and
 * pass engine failures on as error replies; several use null for "no answer". Line operations are
 * the edits made here, and they are refused while a save blocks edits. Copying gathers all ranges
 * from one snapshot, decodes them, and only then takes the clipboard mutex, which guards both
 * reading and writing.
 */
#include <algorithm>

#include "app/large/commands.hpp"
#include "app/large/replies.hpp"
#include "app/state/clipboard.hpp"
#include "core/text/excerpt.hpp"
#include "large/carets.hpp"
#include "large/columns.hpp"
#include "large/line_ops.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using large::LargeSession;

// The most bytes one `large_text` call reads, 1 MiB.
constexpr uint64_t kTextLimit = 1048576;
// The most bytes one copy may select, 256 MiB, not counting the line endings put between ranges.
constexpr uint64_t kCopyLimit = 268435456;
constexpr size_t kMostSelections = 10000;

Json range_json(uint64_t start, uint64_t end) {
  return Json::array({start, end});
}

// ---- navigation and text ----

Result<Json> large_position_of_offset(Sessions& sessions, uint64_t id, uint64_t offset,
                                      std::optional<uint32_t> tab) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // A missing tab width means 4, and others are forced into 1 to 16: 0 becomes 1 and 40 becomes
  // 16.
  const uint64_t width = std::clamp<uint32_t>(tab.value_or(4), 1, 16);
  auto position = large::position_of_offset(**session, offset, width);
  if (!position) return fail(position.error());
  if (!*position) return Json(nullptr);
  return Json{{"line", (*position)->line}, {"col", (*position)->col}};
}

Result<Json> large_line_start(Sessions& sessions, uint64_t id, uint64_t line) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto start = large::read_snapshot(**session).line_start(line);
  if (!start) return fail(start.error());
  // Null tells the caller that the snapshot has no start to give for this line, as opposed to a
  // failed read.
  return *start ? Json(**start) : Json(nullptr);
}

bool is_line_break(char32_t c) {
  return large::char_class(c) == large::CharClass::LineBreak;
}

// Picks the character beside the caret, then widens the range both ways over neighbours of the
// same class. It looks only at the characters read on each side, so a longer run is cut at the
// edge of what was read.
Result<Json> large_word_at(Sessions& sessions, uint64_t id, uint64_t offset) {
  auto found = sessions.find_session(id);
  if (!found) return std::unexpected(found.error());
  LargeSession& session = **found;
  const large::Snapshot snapshot = large::read_snapshot(session);
  const large::TextView view = large::text_view(session, snapshot);
  // The caret is normalized first, and the reads on both sides start from that same offset, so the
  // two halves meet.
  auto normal = large::normalize_caret(view, session, offset);
  if (!normal) return fail(normal.error());
  const uint64_t o = *normal;
  auto after = large::chars_after(view, o);
  if (!after) return fail(after.error());
  auto before = large::chars_before(view, o);
  if (!before) return fail(before.error());
  const auto& next = after->first;
  const auto& prev = *before;

  char32_t target;
  // The character after the caret wins over the one before. In "foo bar", with letters and spaces
  // in different classes, a caret at 3 selects the space, [3, 4], while a caret at 7 has nothing
  // after it and selects "bar", [4, 7]. With only line breaks or text edges on both sides, the
  // range is empty.
  if (!next.empty() && !is_line_break(next.front().second))
    target = next.front().second;
  else if (!prev.empty() && !is_line_break(prev.back().second))
    target = prev.back().second;
  else
    return range_json(o, o);
  // The target is not a line break, so the run can't cross one in either direction.
  const large::CharClass c = large::char_class(target);

  uint64_t start = o;
  // If the character before the caret has another class, the word begins at the caret. Otherwise k
  // walks back to the first character of the run, and prev[k] is valid because at least one step
  // is taken.
  if (!prev.empty() && large::char_class(prev.back().second) == c) {
    size_t k = prev.size();
    while (k > 0 && large::char_class(prev[k - 1].second) == c) --k;
    start = large::clamp_to_text_start(session, prev[k].first);
  }
  // This end holds when all the characters read belong to the run; the first one of another class
  // replaces it with its own offset.
  uint64_t end = after->second;
  for (const auto& [at, ch] : next) {
    if (large::char_class(ch) != c) {
      end = at;
      break;
    }
  }
  return range_json(start, end);
}

Result<Json> large_split_lines(Sessions& sessions, uint64_t id, uint64_t start, uint64_t end) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto ranges = large::split_range_lines(**session, start, end);
  if (!ranges) return fail(ranges.error());
  if (!*ranges) return Json(nullptr);
  Json out = Json::array();
  for (const auto& r : **ranges) out.push_back(range_json(r.start, r.end));
  return out;
}

Result<std::string> large_text(Sessions& sessions, uint64_t id, uint64_t start, uint64_t end) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // A longer range is cut without an error: start 0 and end 5000000 reads up to 1048576. The
  // saturating addition keeps a start near the top of the range from wrapping to a small bound.
  const uint64_t bound = std::min(end, large::saturating_add(start, kTextLimit));
  auto bytes = large::text_of_range(**session, start, bound);
  if (!bytes) return fail(bytes.error());
  return large::decode_range(**session, *bytes);
}

Result<void> large_set_encoding(Sessions& sessions, uint64_t id, std::string name) {
  auto encoding = large::encoding_from_label(name);
  // The label is resolved before the session is looked up, so an unknown name changes nothing.
  if (!encoding) return fail("io", "unknown encoding " + name);
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  (*session)->set_encoding(*encoding);
  return {};
}

// ---- line operations ----

struct LineOpArg {
  large::LineOp op;
  static std::expected<LineOpArg, std::string> read(const Json& v) {
    // The type is checked first because both reads below need a string.
    if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
    if (auto op = large::line_op_from_name(v.get<std::string>())) return LineOpArg{*op};
    return std::unexpected("unknown variant `" + excerpt(v.get_ref<const std::string&>()) +
                           "`, expected one of `delete`, `duplicate`, `moveUp`, `moveDown`");
  }
};

// Applies the operation to the lines of the selections and returns the new edit state with the
// moved selections, or null when the engine reports no result.
Result<Json> large_line_op(Sessions& sessions, uint64_t id, LineOpArg op,
                           std::vector<OffsetPair> pairs) {
  // This comes before any other work, so a blocked document is not touched.
  if (sessions.edits_blocked(id)) return refuse_while_saving();
  // Selections past the first 10000 are dropped without an error.
  if (pairs.size() > kMostSelections) pairs.resize(kMostSelections);
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  std::vector<large::Selection> selections;
  selections.reserve(pairs.size());
  for (const auto& p : pairs) selections.emplace_back(p.a, p.b);
  auto done = large::line_op(**session, op.op, selections);
  if (!done) return std::unexpected(edit_error_reply(done.error()));
  if (!*done) return Json(nullptr);
  Json moved = Json::array();
  for (const auto& [a, b] : (*done)->selections) moved.push_back(range_json(a, b));
  Json out = Json::object();
  // The save state is asked for again after the edit, so a save that has begun meanwhile masks
  // undo and redo in this reply.
  out["state"] = edit_reply((*done)->state, sessions.save_running(id));
  out["selections"] = std::move(moved);
  return out;
}

// ---- copying and the clipboard ----

// The text of the ranges in order, the document's line ending between two ranges.
Result<std::string> collect_ranges_text(Sessions& sessions, uint64_t id,
                                        const std::vector<OffsetPair>& ranges) {
  uint64_t total = 0;
  // Reversed and empty ranges add nothing: [0, 5], [9, 4] and [10, 13] total 5 + 0 + 3 = 8. The
  // sum saturates, so huge offsets can't wrap round and slip under the limit, which is tested
  // before anything is allocated or read.
  for (const auto& r : ranges) total = large::saturating_add(total, r.b > r.a ? r.b - r.a : 0);
  if (total > kCopyLimit)
    return fail("copy.tooLarge", "the selection is too large to copy", "256 MB");
  auto found = sessions.find_session(id);
  if (!found) return std::unexpected(found.error());
  LargeSession& session = **found;
  auto ending = large::line_ending_of(session);
  if (!ending) return fail(ending.error());
  const std::string_view separator = *ending == large::LineEnding::Crlf ? "\r\n" : "\n";

  // One snapshot serves all ranges, so an edit made during the copy can't mix two states of the
  // text. It must outlive `reader`, which refers into it.
  const large::Snapshot snapshot = large::read_snapshot(session);
  const large::ByteSource& reader = snapshot.reader();
  const uint64_t length = reader.len();
  std::string bytes;
  // This reserves slightly too much, one separator per range where one fewer is written, so
  // appending doesn't need to reallocate.
  bytes.reserve(total + separator.size() * ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The separator goes in before the empty-range test. Ranges [0, 3], [5, 5] and [8, 10]
    // therefore give three lines, the middle one empty.
    if (i > 0) bytes.append(separator);
    const uint64_t start = std::min(ranges[i].a, length);
    const uint64_t end = std::min(ranges[i].b, length);
    // Skipping here also protects the unsigned subtraction below, which would wrap for a reversed
    // range.
    if (end <= start) continue;
    const size_t at = bytes.size();
    bytes.resize(at + (end - start));
    auto got = large::read_fully(reader, start, bytes.data() + at, end - start);
    if (!got) return fail(got.error());
    // A read may return fewer bytes than asked for, so the unfilled tail is cut off.
    bytes.resize(at + *got);
  }
  const large::Encoding encoding = session.encoding();
  // Valid UTF-8 is returned without conversion; invalid UTF-8 and the other encodings go through
  // the decoder.
  if (encoding == large::Encoding::Utf8 && is_valid_utf8(bytes)) return bytes;
  return large::decode_text(encoding, bytes);
}

// The shell's clipboard, or the in-process holder; the caller holds clipboard.mutex.
TextClipboard& system_clipboard(App& app, Clipboard& clipboard) {
  if (TextClipboard* shell = app.clipboard()) return *shell;
  // Made on first use and then kept, so text written by one command can be read by a later one.
  // The caller's lock also keeps two threads from both creating it.
  if (!clipboard.holder) clipboard.holder = std::make_unique<MemoryClipboard>();
  return *clipboard.holder;
}

Result<void> write_clipboard(App& app, Clipboard& clipboard, const std::string& text) {
  std::optional<std::string> failed;
  {
    std::lock_guard lock(clipboard.mutex);
    // Only the write is under the mutex; the error reply is built after it is released.
    failed = system_clipboard(app, clipboard).write_text(text);
  }
  if (failed) return fail("copy.failed", *failed, *failed);
  return {};
}

Result<void> clipboard_set_text(App& app, Clipboard& clipboard, std::string text) {
  return write_clipboard(app, clipboard, text);
}

std::string clipboard_text(App& app, Clipboard& clipboard) {
  std::lock_guard lock(clipboard.mutex);
  return system_clipboard(app, clipboard).read_text();
}

Result<std::string> large_copy_text(Sessions& sessions, uint64_t id,
                                    std::vector<OffsetPair> ranges) {
  return collect_ranges_text(sessions, id, ranges);
}

// The text is gathered before the clipboard is taken, so a long read holds up no one.
Result<void> large_copy(App& app, Sessions& sessions, Clipboard& clipboard, uint64_t id,
                        std::vector<OffsetPair> ranges) {
  auto text = collect_ranges_text(sessions, id, ranges);
  // If gathering fails, the clipboard keeps what it had.
  if (!text) return std::unexpected(text.error());
  return write_clipboard(app, clipboard, *text);
}

}  // namespace

// Names are matched to parameters by position, not by spelling: `tab` is sent as "tabWidth" and
// `name` as "encoding". The `App`, `Sessions` and `Clipboard` parameters take no name.
void bind_large_text_commands(CommandTable& table) {
  table.bind("large_position_of_offset",
             command(&large_position_of_offset, "id", "offset", "tabWidth"));
  table.bind("large_line_start", command(&large_line_start, "id", "line"));
  table.bind("large_word_at", command(&large_word_at, "id", "offset"));
  table.bind("large_split_lines", command(&large_split_lines, "id", "start", "end"));
  table.bind("large_text", command(&large_text, "id", "start", "end"));
  table.bind("large_set_encoding", command(&large_set_encoding, "id", "encoding"));
  table.bind("large_line_op", command(&large_line_op, "id", "op", "selections"));
  table.bind("clipboard_set_text", command(&clipboard_set_text, "text"));
  table.bind("clipboard_text", command(&clipboard_text));
  table.bind("large_copy_text", command(&large_copy_text, "id", "ranges"));
  table.bind("large_copy", command(&large_copy, "id", "ranges"));
}

}  // namespace uvo
