#pragma once
// The rows of a results panel for the hits of a session's background search: the line of each
// hit and a one-line preview around it, built from the document as it is now.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "large/search.hpp"
#include "large/search_job.hpp"
#include "large/session.hpp"

namespace uvo::large {

struct HitRow {
  uint64_t offset = 0;
  uint32_t len = 0;
  std::optional<uint64_t> line;  // absent while the index has not reached the hit
  std::string preview;
  uint32_t chars_before = 0;  // characters of preview before the match
  uint32_t match_chars = 0;   // characters of the match
};

// At most 60 bytes of the hit's line before the match and 120 after it, never crossing a line
// break outside the match.
Io<HitRow> hit_row(const SearchHit& hit, const Snapshot& snapshot, Encoding encoding);

// Hits from..from+max-1 of the current search (an empty page without one); the first failed
// row fails the page.
Io<std::vector<HitRow>> search_hits_page(LargeSession& session, uint64_t from, uint64_t max);

// The number of stored hits whose offset is below offset.
uint64_t hit_number_at(const SearchJob& job, uint64_t offset);

}  // namespace uvo::large
