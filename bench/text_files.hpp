#pragma once
// The text the large-file benchmarks read: numbered log lines of mixed lengths with a long line
// now and then, drawn from a seeded generator, so that no block repeats and the page cache,
// the index and the search see text as it comes, not one block over and over.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace uvo::bench {

inline void write_varied_lines(const std::filesystem::path& path, uint64_t bytes) {
  static const char* const kWords[] = {
      "user",    "id",      "status", "ok",       "timeout", "GET",    "POST",   "/api/v1",
      "cache",   "miss",    "hit",    "latency",  "ms",      "bytes",  "region", "eu-west",
      "retry",   "backend", "db",     "query",    "SELECT",  "FROM",   "orders", "WHERE",
      "é",       "naïve",   "日本",   "token",    "session", "closed", "opened", "worker",
      "{\"k\":", "1}",      "[42,",   "7]",       "<td>",    "</td>",  "path",   "=",
      "#",       "TODO",    "—",      "x86_64",   "lorem",   "ipsum",  "dolor",  "sit"};
  constexpr uint64_t kWordCount = sizeof kWords / sizeof kWords[0];
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  FILE* out = std::fopen(path.c_str(), "wb");
  std::string chunk;
  uint64_t done = 0;
  for (uint64_t i = 0; done < bytes; ++i) {
    chunk += "2026-12-15 18:00:00 INFO request " + std::to_string(i) + " served ";
    // Mostly short lines, some of a few hundred bytes, and every 4096th a long one.
    const uint64_t roll = next();
    uint64_t words = roll % 12;
    if (roll % 16 == 0) words = 40 + roll % 80;
    if (i % 4096 == 4095) words = 4000 + roll % 20000;
    for (uint64_t w = 0; w < words; ++w) {
      chunk += kWords[next() % kWordCount];
      chunk += ' ';
    }
    chunk += '\n';
    if (chunk.size() >= (4u << 20)) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
      std::fwrite(chunk.data(), 1, n, out);
      done += n;
      chunk.clear();
    }
  }
  std::fclose(out);
}

}  // namespace uvo::bench
