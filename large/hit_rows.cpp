/*
 * Turns stored search hits into display rows. A page first takes hold of the current job, copies
 * the requested hits under the job's lock, and only then reads the document, so slow reads do not
 * hold up the search. Each row reads a small window around its hit, cuts it to the line and
 * decodes it.
 */
#include "large/hit_rows.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace uvo::large {

namespace {

uint32_t char_count(std::string_view utf8) {
  uint32_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" counts once.
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

Io<HitRow> hit_row(const SearchHit& hit, const Snapshot& snapshot, Encoding encoding) {
  HitRow row{hit.offset, hit.len, std::nullopt, {}, 0, 0};
  const ByteSource& reader = snapshot.reader();
  const uint64_t length = reader.len();
  const uint64_t ws = hit.offset < 60 ? 0 : hit.offset - 60;
  const uint64_t we = std::min(length, saturating_add(hit.offset, uint64_t{hit.len} + 120));
  // A hit far past the end puts ws beyond we; the window is then empty and nothing is read.
  std::string window(we > ws ? we - ws : 0, '\0');
  size_t n = 0;
  if (!window.empty()) {
    auto got = read_fully(reader, ws, window.data(), window.size());
    if (!got) return std::unexpected(got.error());
    n = *got;
  }
  // Positions inside the window, held to the bytes really read. A hit at 500 has ws 440, so m is
  // 60.
  const size_t m = static_cast<size_t>(std::min<uint64_t>(n, hit.offset - ws));
  const size_t me = std::min<size_t>(n, m + hit.len);
  size_t ls = m;
  while (ls > 0 && window[ls - 1] != '\n') --ls;
  // The window may begin inside a character; its leftover continuation bytes are skipped so that
  // they do not decode to replacement characters.
  if (encoding == Encoding::Utf8)
    while (ls < m && (static_cast<unsigned char>(window[ls]) & 0xC0) == 0x80) ++ls;
  // The search starts behind the match, so line breaks within the match stay in the preview.
  size_t le = me;
  while (le < n && window[le] != '\n' && window[le] != '\r') ++le;

  const std::string_view bytes(window.data(), n);
  // Decoded in three pieces because the counts are in characters of the decoded text, not in
  // bytes.
  const std::string before = decode_text(encoding, bytes.substr(ls, m - ls));
  const std::string match = decode_text(encoding, bytes.substr(m, me - m));
  const std::string after = decode_text(encoding, bytes.substr(me, le - me));
  row.preview = before + match + after;
  row.chars_before = char_count(before);
  row.match_chars = char_count(match);

  auto line = snapshot.line_of_offset(hit.offset);
  if (!line) return std::unexpected(line.error());
  row.line = *line;
  return row;
}

Io<std::vector<HitRow>> search_hits_page(LargeSession& session, uint64_t from, uint64_t max) {
  std::shared_ptr<SearchJob> job;
  {
    std::lock_guard lock(session.search_mutex);
    // The shared pointer keeps the job alive after the lock is released, even if another search
    // replaces it.
    if (session.current_search) job = session.current_search->job;
  }
  std::vector<HitRow> rows;
  if (!job) return rows;
  const Snapshot snapshot = read_snapshot(session);
  const Encoding encoding = session.encoding();
  std::vector<SearchHit> hits;
  {
    std::shared_lock lock(job->hits_lock);
    const uint64_t stored = job->hits.size();
    if (max > 0 && from < stored) {
      // from < stored keeps the subtraction from wrapping: with 100 stored, from 90 and max 50
      // give 10 hits.
      const uint64_t count = std::min(max, stored - from);
      hits.assign(job->hits.begin() + static_cast<ptrdiff_t>(from),
                  job->hits.begin() + static_cast<ptrdiff_t>(from + count));
    }
  }
  rows.reserve(hits.size());
  for (const SearchHit& hit : hits) {
    auto row = hit_row(hit, snapshot, encoding);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

uint64_t hit_number_at(const SearchJob& job, uint64_t offset) {
  std::shared_lock lock(job.hits_lock);
  // Needs the hits sorted by offset. For offsets 3, 8, 8 and the value 8 the answer is 1.
  auto it = std::lower_bound(job.hits.begin(), job.hits.end(), offset,
                             [](const SearchHit& hit, uint64_t v) { return hit.offset < v; });
  return static_cast<uint64_t>(it - job.hits.begin());
}

}  // namespace uvo::large
