#pragma once
// Reads find in files' binary batch record (core/search/search_batch.hpp) into the records
// the page makes of it: {"kind":"batch","matches":[{path, line, text, ranges, offset}...]}, and
// "limited" when the batch names such files. Throws std::runtime_error on a malformed record.
// read_search_batch also gives the byte length of each file entry's texts, in order.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/read.hpp"

namespace uvo::testing_support {

inline Json read_search_batch(std::string_view bytes, std::vector<size_t>* entry_text_bytes) {
  size_t at = 0;
  auto u32 = [&]() {
    if (bytes.size() - at < 4) throw std::runtime_error("search batch: cut short");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return v;
  };
  uint32_t header_bytes = u32();
  if (bytes.size() - at < header_bytes) throw std::runtime_error("search batch: header cut short");
  auto header = parse_json(bytes.substr(at, header_bytes));
  if (!header) throw std::runtime_error("search batch: header is not JSON");
  at += header_bytes;
  size_t words = u32();
  size_t words_end = at + words * 4;
  if (words_end > bytes.size()) throw std::runtime_error("search batch: words cut short");
  size_t text_at = words_end;
  Json::array_t matches;
  for (const Json& path : (*header)["paths"]) {
    uint32_t lines = u32();
    // Each line takes five words at least: a count past the record's bytes reserves no more.
    matches.reserve(matches.size() + std::min<size_t>(lines, (bytes.size() - at) / 20));
    uint32_t text_bytes = u32();
    if (entry_text_bytes) entry_text_bytes->push_back(text_bytes);
    if (bytes.size() - text_at < text_bytes) throw std::runtime_error("search batch: texts cut short");
    std::string_view texts = bytes.substr(text_at, text_bytes);
    text_at += text_bytes;
    size_t used = 0;
    for (uint32_t l = 0; l < lines; ++l) {
      uint64_t number = u32();
      number |= uint64_t{u32()} << 32;
      uint32_t offset = u32(), units = u32(), range_count = u32();
      Json ranges = Json::array();
      for (uint32_t r = 0; r < range_count; ++r) {
        Json range = Json::array();
        range.push_back(u32());
        range.push_back(u32());
        ranges.push_back(std::move(range));
      }
      // The text's UTF-16 units back to its UTF-8 bytes.
      size_t end = used;
      for (uint32_t counted = 0; counted < units;) {
        if (end >= texts.size()) throw std::runtime_error("search batch: a text runs past its file's");
        auto lead = static_cast<unsigned char>(texts[end]);
        size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        counted += length == 4 ? 2 : 1;
        end += length;
      }
      // Built member by member, in place: an initializer list copies every value it holds, and
      // a batch can hold a hundred thousand matches.
      Json::object_t match;
      match.reserve(5);
      match.emplace_back("path", path);
      match.emplace_back("line", number);
      match.emplace_back("text", std::string(texts.substr(used, end - used)));
      match.emplace_back("ranges", std::move(ranges));
      match.emplace_back("offset", offset);
      matches.emplace_back(std::move(match));
      used = end;
    }
    if (used != texts.size()) throw std::runtime_error("search batch: texts left over");
  }
  if (at != words_end || text_at != bytes.size()) throw std::runtime_error("search batch: bytes left over");
  Json out = Json::object();
  out["kind"] = "batch";
  out["matches"] = Json(std::move(matches));
  if (header->contains("limited")) out["limited"] = (*header)["limited"];
  return out;
}

inline Json search_batch_json(std::string_view bytes) { return read_search_batch(bytes, nullptr); }

}  // namespace uvo::testing_support
