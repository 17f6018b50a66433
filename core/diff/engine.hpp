#pragma once
// The text diff engine: shortest edit scripts over sequences of comparable tokens (token ids:
// interned lines, words, or 64-bit line hashes), by Myers' algorithm in linear space or by
// patience anchoring with Myers between the anchors. Both take a deadline: once it has passed
// the search stops refining, and each region still unresolved is reported as one change covering
// all of its tokens, so the result is always a complete (if coarser) edit script. Results are
// compacted: runs of changes that can slide along equal neighbours are moved so that adjacent
// changes join.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace uvo::diff {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class OpKind { Equal, Delete, Insert, Replace };

// One operation: old tokens [old_index, old_index + old_count) become new tokens
// [new_index, new_index + new_count). Equal has equal counts; Delete has new_count 0; Insert
// has old_count 0; Replace has both counts non-zero.
struct Op {
  OpKind kind;
  size_t old_index, old_count;
  size_t new_index, new_count;
  bool operator==(const Op&) const = default;
};

enum class Algorithm { Myers, Patience };

struct Diff {
  std::vector<Op> ops;     // in order, covering both sequences completely
  bool timed_out = false;  // the deadline cut the search short somewhere
};

Diff diff_tokens(std::span<const uint64_t> old_tokens, std::span<const uint64_t> new_tokens,
                 Algorithm algorithm, Deadline deadline);

// A changed block [old start, old count, new start, new count], 0-based.
struct ChangeBlock {
  size_t old_start, old_count, new_start, new_count;
  bool operator==(const ChangeBlock&) const = default;
};

// The changes of a script as blocks; a change that starts where the previous block ends on
// both sides extends that block.
std::vector<ChangeBlock> ops_to_change_blocks(std::span<const Op> ops);

// Maps equal texts to equal ids (dense from 0, shared by both sequences). The texts must
// outlive the interner.
class Interner {
 public:
  Interner() = default;
  // Room for about this many texts, a share of them repeated, before the table first grows.
  explicit Interner(size_t expected);
  ~Interner();
  Interner(const Interner&) = delete;
  Interner& operator=(const Interner&) = delete;
  uint64_t id(std::string_view text);
  // The same, for a text whose hash_of is known; prefetch readies the table for such a text
  // (a hint only, so that a long run of lookups does not wait on each slot in turn).
  uint64_t id(std::string_view text, uint64_t hash);
  static uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>()(text); }
  void prefetch(uint64_t hash) const {
    if (slots_) __builtin_prefetch(&slots_[hash & (size_ - 1)]);
  }

 private:
  // Eight bytes, so that the table of a big text touches few pages: the high half of the hash
  // tells most texts apart without reading them (the low bits chose the slot).
  struct Slot {
    uint32_t hash_high;
    uint32_t id_plus_one;  // 0: empty, so that fresh zero pages are an empty table
  };
  void allocate(size_t size);
  void grow();
  Slot* slots_ = nullptr;
  size_t size_ = 0;
  std::vector<std::string_view> texts_;  // by id
};

}  // namespace uvo::diff
