#pragma once
// The fuzzy matcher behind "go to file": a query of space-separated atoms (fuzzy, 'substring,
// ^prefix, postfix$, ^exact$, !negated) with smart case and smart accent folding, matched in
// file-path mode ("/" and "\" delimit words). Scores are on a scale where a matched character
// is worth 16; a match after a delimiter earns 9 more, after white space 8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

struct FileHit {
  std::string path;
  uint32_t score = 0;
  std::vector<uint32_t>
      indices;  // matched characters: bytes of an ASCII path, else grapheme clusters
};

// The best `limit` paths for the query, highest score first; among equal scores the shorter
// file name, then the shorter path, then the order of `paths`. A query without atoms gives the first paths with score 0.
std::vector<FileHit> fuzzy_query(const std::vector<std::string>& paths, std::string_view query,
                                 size_t limit);

}  // namespace uvo
