#pragma once
// Quoting for a POSIX shell: the one way any text reaches a remote command line.

#include <string>
#include <string_view>
#include <vector>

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

// Each text quoted, joined with single spaces: a list of words for a command line.
inline std::string quoted_command_line(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += shell_quote(t);
  }
  return out;
}

// "sh -c " and the quoted script: what a server runs whatever the account's login shell is.
inline std::string sh_c_command(std::string_view script) { return "sh -c " + shell_quote(script); }

}  // namespace uvo

namespace uvo {

// A path as one quoted operand that no command reads as an option: a path beginning with "-"
// gets "./" in front (the same file), then it is quoted.
inline std::string shell_operand(std::string_view path) {
  if (path.starts_with('-')) return shell_quote("./" + std::string(path));
  return shell_quote(path);
}

}  // namespace uvo
