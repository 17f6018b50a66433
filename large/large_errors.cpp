/*
 * Turns a refused edit or a failed search into a text and a message key, both chosen by its kind:
 * text() switches on the kind, while key() uses its number as a table index.
 */
#include "large/large_errors.hpp"

#include <array>

namespace uvo::large {

namespace {
// In the order of EditError::Kind: reordering either one alone makes key() return another kind's
// key.
constexpr std::array<const char*, 4> kEditKeys = {"edit.notIndexed", "edit.saving",
                                                  "edit.unencodable", "io"};
// In the order of SearchError::Kind, whose last kind, Read, shares "io" with EditError's Io.
constexpr std::array<const char*, 5> kSearchKeys = {"search.emptyPattern", "search.invalidRegex",
                                                    "search.matchesEmpty", "search.spawn", "io"};

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC gives 0xE2 here, then 0x82 and 0xAC: four bits, then six in each following byte.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}
}  // namespace

std::string EditError::text() const {
  switch (kind) {
    case Kind::NotIndexed:
      return "the file can be edited once indexing finishes";
    case Kind::Saving:
      return "undo and redo wait for the save";
    case Kind::Unencodable:
      // Just the character, with no sentence around it, unlike the fixed texts above.
      return utf8_of(character);
    case Kind::Io:
      return io.text();
  }
  return {};
}

const char* EditError::key() const {
  return kEditKeys[static_cast<size_t>(kind)];
}

std::string SearchError::text() const {
  switch (kind) {
    case Kind::EmptyPattern:
      return "empty search pattern";
    case Kind::InvalidRegex:
      return "invalid regular expression: " + payload;
    case Kind::MatchesEmpty:
      return "the expression matches empty text";
    case Kind::Spawn:
      return "could not start the search: " + payload;
    case Kind::Read:
      return "read error: " + payload;
  }
  // Reached only when kind holds none of the enumerators.
  return {};
}

const char* SearchError::key() const {
  return kSearchKeys[static_cast<size_t>(kind)];
}

}  // namespace uvo::large
