/*
 * Vets or builds addresses as text and opens nothing itself. A web address passes a length and a
 * scheme check, then is walked by code point so that multi-byte white space is caught too, and
 * comes back byte for byte. A site path is refused on the first foreign character, while the
 * version in the mail subject merely loses such characters.
 */
#include "core/links/addresses.hpp"

#include <cstdint>

namespace uvo {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 one code point at a time; bytes that do not decode come out as themselves,
// which puts stray 0x80..0x9F bytes in the C1 range and refuses them too.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. 0 marks a byte that
  // cannot lead, such as a lone 0x85.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// `prefix` must be lower case, since only `s` is folded.
bool ascii_starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> checked_web_address(std::string_view url) {
  if (url.size() > 4096) return fail("io", "bad url");
  if (!ascii_starts_with_nocase(url, "https://") && !ascii_starts_with_nocase(url, "http://"))
    return fail("io", "bad url");
  for (size_t i = 0; i < url.size();) {
    char32_t c = next_code_point(url, i);
    if (is_white_space(c) || c < 32 || c == 127 || (c >= 128 && c <= 159) || c == '"')
      return fail("io", "bad url");
  }
  return std::string(url);
}

Result<std::string> site_address(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // An empty path passes and gives the site's root; "?", "%" and ":" are refused, so no query or
  // escape gets in.
  for (char c : path)
    if (!ascii_alnum(c) && c != '/' && c != '-' && c != '_' && c != '.' && c != '#')
      return fail("io", "bad site path");
  return std::string(kMakerSite) + std::string(path);
}

std::string contact_address(std::string_view version) {
  std::string kept;
  for (char c : version)
    if (ascii_alnum(c) || c == '-' || c == '.') kept.push_back(c);
  return "mailto:" + std::string(kMakerMail) + "?subject=Uvo%20Rudi%20" + kept;
}

}  // namespace uvo
