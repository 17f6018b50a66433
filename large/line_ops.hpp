#pragma once
// Whole-line operations under many selections at once: delete, duplicate, move up and move down.
// One request becomes one batch of Replace and Copy edits (one undo step); lines are duplicated
// and moved with Copy edits, so no line is ever read whole.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "large/session.hpp"

namespace uvo::large {

enum class LineOp { Delete = 0, Duplicate = 1, MoveUp = 2, MoveDown = 3 };

inline constexpr struct {
  LineOp op;
  std::string_view name;
} kLineOpNames[] = {
    {LineOp::Delete, "delete"},
    {LineOp::Duplicate, "duplicate"},
    {LineOp::MoveUp, "moveUp"},
    {LineOp::MoveDown, "moveDown"},
};
std::optional<LineOp> line_op_from_name(std::string_view name);

// Two byte offsets in either order; a caret has a == b.
using Selection = std::pair<uint64_t, uint64_t>;

// The whole lines one selection touches.
struct LineBlock {
  uint64_t start = 0;
  uint64_t end = 0;        // just after the last line's line feed, or the document's end
  uint64_t break_len = 0;  // 2 for CR LF, 1 for LF, 0 without a line feed
  bool has_break = false;
  bool operator==(const LineBlock&) const = default;
};

// Absent when an offset lies past the document's end or past what the index has seen.
Lookup<LineBlock> line_block(const LargeSession& session, const Snapshot& snapshot, uint64_t lo,
                             uint64_t hi);

struct LineOpResult {
  EditStateRecord state;
  std::vector<Selection> selections;  // one per requested selection, in the request's order
};

// Absent when a selection cannot be located: then nothing changed.
std::expected<std::optional<LineOpResult>, EditError> line_op(
    LargeSession& session, LineOp op, const std::vector<Selection>& selections);

}  // namespace uvo::large
