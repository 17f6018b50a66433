#include "core/diff/engine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

namespace uvo::diff {
namespace {

using Index = std::ptrdiff_t;

// Occurrence counts by token for the patience anchors: open addressing with linear probing,
// much cheaper than a node-based map for the hundreds of thousands of lines of a big file.
class CountTable {
 public:
  struct Slot {
    uint64_t key;
    uint32_t old_n;  // 0: empty, so that fresh zero pages are an empty table
    uint32_t new_n;
    Index new_pos;
  };
  explicit CountTable(size_t expected) {
    size_t size = 16;
    while (size < expected + expected / 2) size <<= 1;
    // calloc hands big tables over as untouched zero pages, not as memory cleared here.
    slots_.reset(static_cast<Slot*>(std::calloc(size, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
    mask_ = size - 1;
  }
  void count_old(uint64_t key) {
    for (size_t k = mix(key) & mask_;; k = (k + 1) & mask_) {
      Slot& slot = slots_[k];
      if (slot.old_n == 0) {
        slot.key = key;
        slot.old_n = 1;
        return;
      }
      if (slot.key == key) {
        ++slot.old_n;
        return;
      }
    }
  }
  Slot* find(uint64_t key) {
    for (size_t k = mix(key) & mask_;; k = (k + 1) & mask_) {
      Slot& slot = slots_[k];
      if (slot.old_n == 0) return nullptr;
      if (slot.key == key) return &slot;
    }
  }

 private:
  static size_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return static_cast<size_t>(x ^ (x >> 31));
  }
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  std::unique_ptr<Slot[], Free> slots_;
  size_t mask_ = 0;
};

class Engine {
 public:
  Engine(std::span<const uint64_t> a, std::span<const uint64_t> b, Deadline deadline)
      : a_(a),
        b_(b),
        deadline_(deadline),
        old_marks_(a.size() + 2, 0),
        new_marks_(b.size() + 2, 0) {}

  void run(Algorithm algorithm) {
    Index n = static_cast<Index>(a_.size()), m = static_cast<Index>(b_.size());
    if (algorithm == Algorithm::Patience) {
      patience(0, n, 0, m);
    } else {
      myers(0, n, 0, m);
    }
    // Sentinels at -1 and n keep the slides below inside the arrays.
    compact(old_marks_.data() + 1, new_marks_.data() + 1, a_, n);
    compact(new_marks_.data() + 1, old_marks_.data() + 1, b_, m);
  }

  std::vector<Op> ops() const;
  bool timed_out() const { return timed_out_; }

 private:
  bool expired() {
    if (!timed_out_ && Clock::now() >= deadline_) timed_out_ = true;
    return timed_out_;
  }
  void mark_old(Index from, Index to) {
    for (Index i = from; i < to; ++i) old_marks_[i + 1] = 1;
  }
  void mark_new(Index from, Index to) {
    for (Index j = from; j < to; ++j) new_marks_[j + 1] = 1;
  }
  // Strips the common prefix and suffix; true when something is left on both sides.
  bool trim(Index& xoff, Index& xlim, Index& yoff, Index& ylim) {
    while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      mark_new(yoff, ylim);
      return false;
    }
    if (yoff == ylim) {
      mark_old(xoff, xlim);
      return false;
    }
    return true;
  }

  void myers(Index xoff, Index xlim, Index yoff, Index ylim);
  void patience(Index xoff, Index xlim, Index yoff, Index ylim);
  bool middle_snake(Index xoff, Index xlim, Index yoff, Index ylim, Index& xmid, Index& ymid);
  static void compact(char* changed, const char* other, std::span<const uint64_t> tokens, Index n);

  std::span<const uint64_t> a_, b_;
  Deadline deadline_;
  bool timed_out_ = false;
  std::vector<char> old_marks_, new_marks_;      // 1 at [k + 1]: token k is changed
  std::unique_ptr<Index[]> forward_, backward_;  // furthest reaches by diagonal
};

void Engine::myers(Index xoff, Index xlim, Index yoff, Index ylim) {
  if (!trim(xoff, xlim, yoff, ylim)) return;
  Index xmid = 0, ymid = 0;
  if (expired() || !middle_snake(xoff, xlim, yoff, ylim, xmid, ymid) ||
      (xmid == xoff && ymid == yoff) || (xmid == xlim && ymid == ylim)) {
    // Unresolved: the whole region is one change.
    mark_old(xoff, xlim);
    mark_new(yoff, ylim);
    return;
  }
  myers(xoff, xmid, yoff, ymid);
  myers(xmid, xlim, ymid, ylim);
}

// Myers' bidirectional search for the middle of a shortest edit script of the region; false
// when the deadline passed first.
bool Engine::middle_snake(Index xoff, Index xlim, Index yoff, Index ylim, Index& xmid,
                          Index& ymid) {
  if (!forward_) {
    // Left uninitialised: the search writes every diagonal before reading it, so only the pages
    // of the diagonals it reaches are ever touched.
    forward_.reset(new Index[a_.size() + b_.size() + 3]);
    backward_.reset(new Index[a_.size() + b_.size() + 3]);
  }
  const Index offset = static_cast<Index>(b_.size()) + 1;
  Index* fd = forward_.get() + offset;
  Index* bd = backward_.get() + offset;
  const Index dmin = xoff - ylim, dmax = xlim - yoff;
  const Index fmid = xoff - yoff, bmid = xlim - ylim;
  Index fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
  const bool odd = ((fmid - bmid) & 1) != 0;
  fd[fmid] = xoff;
  bd[bmid] = xlim;
  for (;;) {
    if (expired()) return false;
    if (fmin > dmin) {
      fd[--fmin - 1] = -1;
    } else {
      ++fmin;
    }
    if (fmax < dmax) {
      fd[++fmax + 1] = -1;
    } else {
      --fmax;
    }
    for (Index d = fmax; d >= fmin; d -= 2) {
      Index lo = fd[d - 1], hi = fd[d + 1];
      Index x = lo >= hi ? lo + 1 : hi;
      Index y = x - d;
      while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
      fd[d] = x;
      if (odd && bmin <= d && d <= bmax && bd[d] <= x) {
        xmid = x;
        ymid = y;
        return true;
      }
    }
    if (bmin > dmin) {
      bd[--bmin - 1] = std::numeric_limits<Index>::max();
    } else {
      ++bmin;
    }
    if (bmax < dmax) {
      bd[++bmax + 1] = std::numeric_limits<Index>::max();
    } else {
      --bmax;
    }
    for (Index d = bmax; d >= bmin; d -= 2) {
      Index lo = bd[d - 1], hi = bd[d + 1];
      Index x = lo < hi ? lo : hi - 1;
      Index y = x - d;
      while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) --x, --y;
      bd[d] = x;
      if (!odd && fmin <= d && d <= fmax && x <= fd[d]) {
        xmid = x;
        ymid = y;
        return true;
      }
    }
  }
}

// Tokens that occur exactly once on each side anchor the match (the longest run of anchors in
// increasing order on both sides); the stretches between anchors go to Myers.
void Engine::patience(Index xoff, Index xlim, Index yoff, Index ylim) {
  if (!trim(xoff, xlim, yoff, ylim)) return;
  if (expired()) {
    mark_old(xoff, xlim);
    mark_new(yoff, ylim);
    return;
  }
  struct Anchor {
    Index old_pos, new_pos;
  };
  std::vector<Anchor> anchors;
  uint64_t greatest = 0;
  for (Index i = xoff; i < xlim; ++i) greatest = std::max(greatest, a_[i]);
  for (Index j = yoff; j < ylim; ++j) greatest = std::max(greatest, b_[j]);
  const auto region = static_cast<uint64_t>((xlim - xoff) + (ylim - yoff));
  if (greatest <= 2 * region + 1024) {
    // Tokens numbered densely (interned lines): counts by number, in tables a fraction of the
    // size of the hashed ones, which the three passes below then mostly find in the caches.
    struct Counts {
      uint32_t old_n, new_n;
    };
    std::vector<Counts> counts(static_cast<size_t>(greatest) + 1, Counts{0, 0});
    std::vector<Index> new_pos(static_cast<size_t>(greatest) + 1);
    for (Index i = xoff; i < xlim; ++i) ++counts[a_[i]].old_n;
    for (Index j = yoff; j < ylim; ++j) {
      Counts& c = counts[b_[j]];
      if (c.old_n == 0) continue;
      ++c.new_n;
      new_pos[b_[j]] = j;
    }
    for (Index i = xoff; i < xlim; ++i) {
      const Counts& c = counts[a_[i]];
      if (c.old_n == 1 && c.new_n == 1) anchors.push_back({i, new_pos[a_[i]]});
    }
  } else {
    CountTable counts(static_cast<size_t>(xlim - xoff));
    for (Index i = xoff; i < xlim; ++i) counts.count_old(a_[i]);
    for (Index j = yoff; j < ylim; ++j) {
      if (CountTable::Slot* slot = counts.find(b_[j])) {
        ++slot->new_n;
        slot->new_pos = j;
      }
    }
    for (Index i = xoff; i < xlim; ++i) {
      const CountTable::Slot* c = counts.find(a_[i]);
      if (c->old_n == 1 && c->new_n == 1) anchors.push_back({i, c->new_pos});
    }
  }
  if (anchors.empty()) {
    myers(xoff, xlim, yoff, ylim);
    return;
  }
  // Longest increasing subsequence of the new positions (patience sorting).
  std::vector<size_t> tops;  // anchor index at the top of each pile
  std::vector<size_t> previous(anchors.size(), SIZE_MAX);
  for (size_t k = 0; k < anchors.size(); ++k) {
    // Most anchors of two similar texts come in order: each then starts a pile of its own,
    // without a search.
    auto pile = !tops.empty() && anchors[tops.back()].new_pos < anchors[k].new_pos
                    ? tops.end()
                    : std::lower_bound(tops.begin(), tops.end(), anchors[k].new_pos,
                                       [&](size_t top, Index pos) { return anchors[top].new_pos < pos; });
    if (pile != tops.begin()) previous[k] = *(pile - 1);
    if (pile == tops.end()) {
      tops.push_back(k);
    } else {
      *pile = k;
    }
  }
  std::vector<Anchor> chain;
  for (size_t k = tops.back(); k != SIZE_MAX; k = previous[k]) chain.push_back(anchors[k]);
  std::reverse(chain.begin(), chain.end());
  anchors = {};
  Index x = xoff, y = yoff;
  for (const Anchor& anchor : chain) {
    myers(x, anchor.old_pos, y, anchor.new_pos);
    x = anchor.old_pos + 1;
    y = anchor.new_pos + 1;
  }
  myers(x, xlim, y, ylim);
}

// Slides each run of changes along equal neighbours: back while the token before the run equals
// its last token, forward while its first equals the token after it, so that runs join; where
// the run can stand in several places, it ends up next to a change of the other side if one is
// in reach, else as far forward as it goes.
void Engine::compact(char* changed, const char* other, std::span<const uint64_t> tokens, Index n) {
  Index i = 0, j = 0;
  for (;;) {
    while (i < n && !changed[i]) {
      while (other[j++]) {
      }
      ++i;
    }
    if (i == n) break;
    Index start = i;
    while (changed[++i]) {
    }
    while (other[j]) ++j;
    Index run, corresponding;
    do {
      run = i - start;
      while (start > 0 && tokens[start - 1] == tokens[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1]) --start;
        while (other[--j]) {
        }
      }
      corresponding = other[j - 1] ? i : n;
      while (i != n && tokens[start] == tokens[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i]) ++i;
        while (other[++j]) corresponding = i;
      }
    } while (run != i - start);
    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other[--j]) {
      }
    }
  }
}

std::vector<Op> Engine::ops() const {
  std::vector<Op> out;
  const size_t n = a_.size(), m = b_.size();
  auto old_changed = [&](size_t i) { return old_marks_[i + 1] != 0; };
  auto new_changed = [&](size_t j) { return new_marks_[j + 1] != 0; };
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && !old_changed(i) && !new_changed(j)) {
      size_t i0 = i, j0 = j;
      while (i < n && j < m && !old_changed(i) && !new_changed(j)) ++i, ++j;
      out.push_back({OpKind::Equal, i0, i - i0, j0, j - j0});
      continue;
    }
    size_t i0 = i, j0 = j;
    while (i < n && old_changed(i)) ++i;
    while (j < m && new_changed(j)) ++j;
    if (i == i0 && j == j0) {
      // Only one side left unchanged tokens: cannot happen for a consistent script, but the
      // rest is reported as a change rather than looping.
      i = n;
      j = m;
    }
    OpKind kind = i == i0 ? OpKind::Insert : j == j0 ? OpKind::Delete : OpKind::Replace;
    out.push_back({kind, i0, i - i0, j0, j - j0});
  }
  return out;
}

}  // namespace

Diff diff_tokens(std::span<const uint64_t> old_tokens, std::span<const uint64_t> new_tokens,
                 Algorithm algorithm, Deadline deadline) {
  Engine engine(old_tokens, new_tokens, deadline);
  engine.run(algorithm);
  return Diff{engine.ops(), engine.timed_out()};
}

std::vector<ChangeBlock> ops_to_change_blocks(std::span<const Op> ops) {
  std::vector<ChangeBlock> blocks;
  for (const Op& op : ops) {
    if (op.kind == OpKind::Equal) continue;
    if (!blocks.empty()) {
      ChangeBlock& last = blocks.back();
      if (op.old_index == last.old_start + last.old_count &&
          op.new_index == last.new_start + last.new_count) {
        last.old_count += op.old_count;
        last.new_count += op.new_count;
        continue;
      }
    }
    blocks.push_back({op.old_index, op.old_count, op.new_index, op.new_count});
  }
  return blocks;
}

Interner::Interner(size_t expected) {
  // Room for all of them distinct at three quarters full; the table doubles when it fills.
  size_t size = 64;
  while (size / 4 * 3 < expected) size <<= 1;
  allocate(size);
  texts_.reserve(expected);
}

Interner::~Interner() {
  std::free(slots_);
}

void Interner::allocate(size_t size) {
  // calloc hands big tables over as untouched zero pages, not as memory cleared here.
  auto* fresh = static_cast<Slot*>(std::calloc(size, sizeof(Slot)));
  if (!fresh) throw std::bad_alloc();
  slots_ = fresh;
  size_ = size;
}

uint64_t Interner::id(std::string_view text) { return id(text, hash_of(text)); }

uint64_t Interner::id(std::string_view text, uint64_t hash) {
  if (!slots_) allocate(64);
  if (texts_.size() + 1 > size_ / 4 * 3) grow();
  const auto high = static_cast<uint32_t>(hash >> 32);
  size_t mask = size_ - 1;
  for (size_t k = hash & mask;; k = (k + 1) & mask) {
    Slot& slot = slots_[k];
    if (slot.id_plus_one == 0) {
      uint64_t id = texts_.size();
      if (id >= UINT32_MAX) throw std::length_error("too many texts to intern");
      slot = {high, static_cast<uint32_t>(id + 1)};
      texts_.push_back(text);
      return id;
    }
    if (slot.hash_high == high && texts_[slot.id_plus_one - 1] == text) return slot.id_plus_one - 1;
  }
}

// The slots keep half of each hash: the texts give the rest again, read in the order they came
// (mostly the order they stand in their text) rather than the old table's.
void Interner::grow() {
  Slot* old = slots_;
  allocate(size_ * 2);
  std::free(old);
  size_t mask = size_ - 1;
  for (size_t id = 0; id < texts_.size(); ++id) {
    uint64_t hash = hash_of(texts_[id]);
    size_t k = hash & mask;
    while (slots_[k].id_plus_one != 0) k = (k + 1) & mask;
    slots_[k] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(id + 1)};
  }
}

}  // namespace uvo::diff
