/*
 * Builds the label in one pass over the bytes, returning the fallback for unsuitable text,
 * including text over 200 bytes.
 */
#include "shell/desktop/dialog_labels.hpp"

namespace uvo {

std::string mnemonic_label(std::string_view text, std::string_view fallback) {
  if (text.empty() || text.size() > 200) return std::string(fallback);
  std::string out = "_";
  for (char c : text) {
    // Without the cast, a signed char would make UTF-8 bytes such as those of "…" negative and so
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::string(fallback);
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

}  // namespace uvo
