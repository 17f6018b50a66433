#pragma once
// Finds the keys of a large object given more than once, after the object is read: each key's
// hash with its place, sorted by radix (a few passes over one array, where a hash table would
// miss the cache at every key), then the keys of one hash compared. Keys crafted to share a hash
// cost a sort of those keys, never a comparison of every pair.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace uvo {

// The low 32 bits of the standard library's string hash.
struct KeyHash32 {
  uint32_t operator()(std::string_view key) const {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
  }
};

template <class Hash = KeyHash32>
class RepeatFinder {
 public:
  void add(std::string_view key, size_t place) { entries_.push_back((uint64_t{Hash{}(key)} << 32) | place); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  // Calls repeat(first, later) for each place whose key was given at an earlier place `first`
  // (the earliest), the later places of one key in ascending order; `key_of` reads a place's
  // key, and `repeat` may change the key of `later` (never of `first`).
  template <class KeyOf, class Repeat>
  void each_repeat(KeyOf&& key_of, Repeat&& repeat) {
    sort_by_hash();
    for (size_t i = 0; i < entries_.size();) {
      size_t j = i + 1;
      while (j < entries_.size() && entries_[j] >> 32 == entries_[i] >> 32) ++j;
      if (j - i <= kPairwiseRun)
        repeats_pairwise(i, j, key_of, repeat);
      else
        repeats_sorted(i, j, key_of, repeat);
      i = j;
    }
  }

 private:
  // A run of one hash is almost always one key, and a short one is compared pairwise.
  static constexpr size_t kPairwiseRun = 8;

  static size_t place_of(uint64_t entry) { return static_cast<uint32_t>(entry); }

  // Places ascend within a run (the sort is stable and the entries added in place order), so
  // each later place is set against the first places before it.
  template <class KeyOf, class Repeat>
  void repeats_pairwise(size_t i, size_t j, KeyOf& key_of, Repeat& repeat) {
    uint32_t later_ones = 0;  // bit k: entry i + k repeats an earlier one
    for (size_t later = i + 1; later < j; ++later) {
      size_t at = place_of(entries_[later]);
      for (size_t first = i; first < later; ++first) {
        if (later_ones >> (first - i) & 1) continue;
        size_t earlier = place_of(entries_[first]);
        if (key_of(earlier) == key_of(at)) {
          repeat(earlier, at);
          later_ones |= uint32_t{1} << (later - i);
          break;
        }
      }
    }
  }

  // A long run: sorted by key, then by place, so each key's places lie side by side with its
  // first place leading.
  template <class KeyOf, class Repeat>
  void repeats_sorted(size_t i, size_t j, KeyOf& key_of, Repeat& repeat) {
    auto begin = entries_.begin() + static_cast<ptrdiff_t>(i), end = entries_.begin() + static_cast<ptrdiff_t>(j);
    std::sort(begin, end, [&](uint64_t a, uint64_t b) {
      int order = std::string_view(key_of(place_of(a))).compare(key_of(place_of(b)));
      return order < 0 || (order == 0 && place_of(a) < place_of(b));
    });
    size_t first = place_of(entries_[i]);
    for (size_t k = i + 1; k < j; ++k) {
      size_t at = place_of(entries_[k]);
      if (key_of(first) == key_of(at))
        repeat(first, at);
      else
        first = at;
    }
  }

  // Stable least-significant-digit radix sort on the hash, a byte at a time.
  void sort_by_hash() {
    scratch_.resize(entries_.size());
    for (int shift = 32; shift < 64; shift += 8) {
      size_t counts[257] = {};
      for (uint64_t e : entries_) ++counts[((e >> shift) & 0xFF) + 1];
      for (size_t b = 0; b < 256; ++b) counts[b + 1] += counts[b];
      for (uint64_t e : entries_) scratch_[counts[(e >> shift) & 0xFF]++] = e;
      entries_.swap(scratch_);
    }
  }

  std::vector<uint64_t> entries_, scratch_;
};

}  // namespace uvo
