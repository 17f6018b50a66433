#include "core/search/search_batch.hpp"

#include <utility>

#include "core/json/dump.hpp"

namespace uvo {
namespace {

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

void put_u32_at(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void FileMatches::add(uint64_t line, const LineExcerpt& e) {
  put_u32(words, static_cast<uint32_t>(line));
  put_u32(words, static_cast<uint32_t>(line >> 32));
  put_u32(words, e.offset);
  put_u32(words, utf16_units(e.text));
  put_u32(words, static_cast<uint32_t>(e.ranges.size()));
  for (auto [start, end] : e.ranges) {
    put_u32(words, start);
    put_u32(words, end);
  }
  texts += e.text;
  ++lines;
}

void SearchBatch::add(std::string_view path, const FileMatches& file) {
  if (files_++) paths_ += ',';
  append_json_string(paths_, path);
  put_u32(words_, file.lines);
  put_u32(words_, static_cast<uint32_t>(file.texts.size()));
  words_ += file.words;
  texts_ += file.texts;
}

void SearchBatch::add_limited(std::string_view path) {
  if (!limited_.empty()) limited_ += ',';
  append_json_string(limited_, path);
}

std::string SearchBatch::take() {
  std::string out;
  out.reserve(16 + paths_.size() + limited_.size() + words_.size() + texts_.size() + 32);
  put_u32(out, 0);
  out += "{\"paths\":[";
  out += paths_;
  out += ']';
  if (!limited_.empty()) {
    out += ",\"limited\":[";
    out += limited_;
    out += ']';
  }
  out += '}';
  put_u32_at(out, 0, static_cast<uint32_t>(out.size() - 4));
  put_u32(out, static_cast<uint32_t>(words_.size() / 4));
  out += words_;
  out += texts_;
  *this = SearchBatch{};
  return out;
}

}  // namespace uvo
