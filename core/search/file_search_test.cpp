#include "core/search/file_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace uvo {
namespace {

TEST(CountLineFeeds, CountsEveryFeedWhateverTheLengthAndStart) {
  // Lengths across the word and lane boundaries (8 bytes, 255 words), starts off alignment,
  // and bytes next to a line feed's value (0x0A ^ 0x80 sets the bit the count reads).
  std::mt19937 rng(3);
  const std::string alphabet = std::string("\n\n\x0B\x09\x8A\xFF\0a", 8);
  for (size_t length : {0, 1, 7, 8, 9, 63, 64, 2039, 2040, 2041, 5000, 70001}) {
    std::string text(length + 3, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    for (size_t start = 0; start < 3; ++start) {
      std::string_view part = std::string_view(text).substr(start, length);
      EXPECT_EQ(count_line_feeds(part), static_cast<size_t>(std::count(part.begin(), part.end(), '\n')))
          << length << " from " << start;
    }
  }
  EXPECT_EQ(count_line_feeds(std::string(100000, '\n')), 100000u);  // every lane full
}

}  // namespace
}  // namespace uvo
