#pragma once
// Quoting for a POSIX shell: the one way any text reaches a remote command line.

#include <string>
#include <string_view>

namespace uvo {

// "'" + text with every "'" written as "'\''" + "'"; always quoted, "" gives ''.
inline std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace uvo
