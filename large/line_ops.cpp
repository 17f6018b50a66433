/*
 * Deletes, duplicates or moves the lines that selections touch, as one batch of edits, and works
 * out where those selections land. line_op turns each selection into a block of whole lines with
 * line_block, sorts the blocks and joins them into groups. It then builds the edits from the last
 * group to the first while one snapshot is held, and records a Shift per group. After the snapshot
 * is released the batch is applied, and a pass from first group to last turns the shifts into new
 * selections.
 */
#include "large/line_ops.hpp"

#include <algorithm>

#include "large/carets.hpp"
#include "large/columns.hpp"

namespace uvo::large {

std::optional<LineOp> line_op_from_name(std::string_view name) {
  for (const auto& entry : kLineOpNames)
    if (entry.name == name) return entry.op;
  return std::nullopt;
}

// Expects lo <= hi and returns a half-open range from the first touched line's start to just past
// the last one's line feed. An error is a failed lookup; an empty result means some line could not
// be located, and callers must not treat it as an empty block.
Lookup<LineBlock> line_block(const LargeSession& session, const Snapshot& snapshot, uint64_t lo,
                             uint64_t hi) {
  auto line = snapshot.line_of_offset(lo);
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  auto s = snapshot.line_start(**line);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::nullopt;
  uint64_t start = **s;
  // Keeps a UTF-8 byte-order mark out of the first line's block, so deleting or moving that line
  // leaves the mark in front.
  if (session.encoding() == Encoding::Utf8) start = std::max(start, session.bom_len);

  // A selection that ends at the very start of a line does not take that line.
  if (lo < hi) {
    auto hl = snapshot.line_of_offset(hi);
    if (!hl) return std::unexpected(hl.error());
    if (*hl) {
      auto hs = snapshot.line_start(**hl);
      if (!hs) return std::unexpected(hs.error());
      if (*hs && **hs == hi) hi -= 1;
    }
  }
  auto last = snapshot.line_of_offset(hi);
  if (!last) return std::unexpected(last.error());
  if (!*last) return std::nullopt;
  auto t = snapshot.line_start(**last);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::nullopt;
  auto extent = line_extent(snapshot, **last, **t);
  if (!extent) return std::unexpected(extent.error());

  LineBlock block;
  block.start = start;
  if (extent->has_break) {
    block.end = extent->end + 1;
    // Counts the whole break, not only the feed: for "ab\r\n" at offset 0 the content ends at 2
    // and the feed is at 3, giving end 4 and length 2.
    block.break_len = extent->end + 1 - extent->content_end;
    block.has_break = true;
  } else {
    block.end = snapshot.reader().len();
  }
  return block;
}

namespace {

struct Group {
  LineBlock block;
  // Indexes into the caller's selections, so sorting the blocks does not change the order of the
  // results.
  std::vector<size_t> members;
};

// How a group moves its member selections and everything after it. The amounts are sums and
// differences of 64-bit offsets, so they are held in 128 bits.
struct Shift {
  // When set, both ends of the selection go to pos and member is not used.
  bool collapse = false;
  i128 pos = 0;
  i128 member = 0;
  // Change in text length this group causes, added to the positions of all later groups.
  i128 after = 0;
};

ReplaceEdit remove(uint64_t start, uint64_t end) {
  return ReplaceEdit{std::string(), start, end};
}

}  // namespace

std::expected<std::optional<LineOpResult>, EditError> line_op(
    LargeSession& session, LineOp op, const std::vector<Selection>& selections) {
  auto io = [](const IoError& error) { return std::unexpected(EditError::from_io(error)); };
  auto ending = line_ending_of(session);
  if (!ending) return io(ending.error());
  // Used for breaks the edits insert. Breaks already in the text may have another length, which is
  // why the moves below weigh L against break_len.
  const std::string le = *ending == LineEnding::Crlf ? "\r\n" : "\n";
  const uint64_t L = le.size();

  std::vector<EditOp> batch;
  std::vector<Group> groups;
  std::vector<Shift> shifts;
  {
    Snapshot snapshot = read_snapshot(session);
    const uint64_t length = snapshot.reader().len();
    const TextView view = text_view(session, snapshot);

    struct Entry {
      LineBlock block;
      uint64_t lo;
      size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(selections.size());
    for (size_t i = 0; i < selections.size(); ++i) {
      const auto [a, b] = selections[i];
      const uint64_t lo = std::min(a, b), hi = std::max(a, b);
      auto block = line_block(session, snapshot, lo, hi);
      if (!block) return io(block.error());
      // One selection without a block abandons the whole operation before anything is edited.
      if (!*block) return std::nullopt;
      entries.push_back({**block, lo, i});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      if (x.block.start != y.block.start) return x.block.start < y.block.start;
      return x.lo < y.lo;
    });
    for (const Entry& entry : entries) {
      // An end equals the next line's start, so touching blocks join too: [0, 3) and [3, 6) become
      // [0, 6) and move as one instead of swapping with each other. Duplicate keeps a group per
      // selection, so two carets on one line add two copies.
      if (!groups.empty() && op != LineOp::Duplicate &&
          entry.block.start <= groups.back().block.end) {
        Group& g = groups.back();
        g.members.push_back(entry.index);
        if (entry.block.end > g.block.end) {
          g.block.end = entry.block.end;
          g.block.break_len = entry.block.break_len;
          g.block.has_break = entry.block.has_break;
        }
        continue;
      }
      groups.push_back({entry.block, {entry.index}});
    }

    shifts.resize(groups.size());
    // Going backwards keeps the snapshot offsets of earlier groups valid. Within a group, each
    // edit's offsets count in the text as the edits before it leave it.
    for (size_t k = groups.size(); k-- > 0;) {
      const Group& g = groups[k];
      Shift& shift = shifts[k];
      const uint64_t S = g.block.start, E = g.block.end, T = g.block.break_len;
      const bool H = g.block.has_break;
      const uint64_t n = E - S;
      switch (op) {
        case LineOp::Delete: {
          if (S > 0 && !H) {
            // The last line without a line feed takes the line break before it along; the
            // start never moves into a byte-order mark.
            auto before = step_left(view, S);
            if (!before) return io(before.error());
            // In "ab\ncd", deleting the second line removes [2, 5) rather than [3, 5), leaving
            // "ab" with no empty line after it.
            const uint64_t s2 = std::max(*before, min_caret_offset(session));
            batch.push_back(remove(s2, E));
            shift = {true, static_cast<i128>(s2), 0, -static_cast<i128>(E - s2)};
          } else {
            batch.push_back(remove(S, E));
            shift = {true, static_cast<i128>(S), 0, -static_cast<i128>(n)};
          }
          break;
        }
        case LineOp::Duplicate: {
          const auto [a, b] = selections[g.members.front()];
          const uint64_t lo = std::min(a, b), hi = std::max(a, b);
          // A range is copied right behind itself and stays selected in place; a caret instead
          // moves into the copy of its line.
          if (lo < hi) {
            batch.push_back(CopyEdit{lo, hi, hi});
            shift = {false, 0, 0, static_cast<i128>(hi - lo)};
          } else if (H) {
            batch.push_back(CopyEdit{S, E, E});
            shift = {false, 0, static_cast<i128>(n), static_cast<i128>(n)};
          } else {
            batch.push_back(ReplaceEdit{le, E, E});
            batch.push_back(CopyEdit{S, E, E + L});
            shift = {false, 0, static_cast<i128>(n + L), static_cast<i128>(n + L)};
          }
          break;
        }
        case LineOp::MoveUp: {
          if (S == 0) break;
          auto above = line_block(session, snapshot, S - 1, S - 1);
          if (!above) return io(above.error());
          if (!*above) break;
          const LineBlock& P = **above;
          if (H) {
            batch.push_back(CopyEdit{S, E, P.start});
            // The copy put in above pushed the old block n bytes down.
            batch.push_back(remove(S + n, E + n));
            shift = {false, 0, -static_cast<i128>(S - P.start), 0};
          } else {
            // The block lacks a break, so it borrows one and the line above gives up its own.
            // "ab\ncd" becomes "ab\ncd\n", "cd\nab\ncd\n", "cd\nab\n" and finally "cd\nab", still
            // without a final feed.
            batch.push_back(ReplaceEdit{le, E, E});
            batch.push_back(CopyEdit{S, E + L, P.start});
            batch.push_back(remove(S + n + L, E + n + 2 * L));
            batch.push_back(remove(P.end + n + L - P.break_len, P.end + n + L));
            shift = {false, 0, -static_cast<i128>(S - P.start),
                     static_cast<i128>(L) - static_cast<i128>(P.break_len)};
          }
          break;
        }
        case LineOp::MoveDown: {
          if (!H || E > length) break;
          auto below = line_block(session, snapshot, E, E);
          if (!below) return io(below.error());
          if (!*below) break;
          const LineBlock& N = **below;
          const uint64_t m = N.end - N.start;
          if (N.has_break) {
            batch.push_back(CopyEdit{S, E, N.end});
            batch.push_back(remove(S, E));
            shift = {false, 0, static_cast<i128>(m), 0};
          } else {
            batch.push_back(ReplaceEdit{le, N.end, N.end});
            batch.push_back(CopyEdit{S, E, N.end + L});
            batch.push_back(remove(S, E));
            // X is the end of the text once the old block is gone. For "ab\ncd" with the first
            // line moving, X = 0 + 3 + 1 + 2 = 6, and cutting T = 1 byte from "cd\nab\n" leaves
            // "cd\nab".
            const uint64_t X = S + n + L + m;
            batch.push_back(remove(X - T, X));
            shift = {false, 0, static_cast<i128>(m + L),
                     static_cast<i128>(L) - static_cast<i128>(T)};
          }
          break;
        }
      }
    }
  }  // the snapshot (and a Plain snapshot's index lock) goes before apply_edits takes it again

  auto state = apply_edits(session, std::move(batch), false);
  if (!state) return std::unexpected(state.error());

  const i128 new_len = static_cast<i128>(state->length);
  // Needed when a selection ends at the start of the next line: [0, 3) in "ab\ncd" moved down maps
  // to [3, 6), but the text has 5 bytes, so the end becomes 5.
  auto clamp = [&](i128 v) -> uint64_t {
    return static_cast<uint64_t>(std::clamp<i128>(v, 0, new_len));
  };
  LineOpResult result{*state, selections};
  // Sum of the length changes of earlier groups. Deleting lines [0, 2) and [4, 6) puts the second
  // caret at 4 - 2 = 2.
  i128 acc = 0;
  for (size_t k = 0; k < groups.size(); ++k) {
    const Shift& shift = shifts[k];
    for (size_t i : groups[k].members) {
      auto& [a, b] = result.selections[i];
      if (shift.collapse) {
        a = b = clamp(shift.pos + acc);
      } else {
        a = clamp(static_cast<i128>(a) + shift.member + acc);
        b = clamp(static_cast<i128>(b) + shift.member + acc);
      }
    }
    acc += shift.after;
  }
  return result;
}

}  // namespace uvo::large
