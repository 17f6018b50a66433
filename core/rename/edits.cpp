#include "core/rename/edits.hpp"

#include <algorithm>

#include "core/php/model.hpp"

namespace uvo::rename {

std::expected<Edit, std::string> Edit::read(const Json& value) {
  Edit e;
  if (value.is_array()) {
    if (value.size() != 5)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct Edit with 5 elements");
    auto line = read_json<uint32_t>(value[0]);
    auto from = read_json<uint32_t>(value[1]);
    auto to = read_json<uint32_t>(value[2]);
    auto old = read_json<std::string>(value[3]);
    auto repl = read_json<std::string>(value[4]);
    for (const std::string* err : {line ? nullptr : &line.error(), from ? nullptr : &from.error(),
                                   to ? nullptr : &to.error(), old ? nullptr : &old.error(),
                                   repl ? nullptr : &repl.error()})
      if (err) return std::unexpected(*err);
    return Edit{*line, *from, *to, std::move(*old), std::move(*repl)};
  }
  JsonFields f(value, "struct Edit");
  f.required("line", e.line).required("from", e.from).required("to", e.to).required("old", e.old).required("new", e.replacement);
  return f.finish(std::move(e));
}

std::optional<uint64_t> line_col_offset(const std::vector<uint64_t>& starts, std::string_view text,
                                        uint32_t line, uint32_t col) {
  if (line == 0 || line > starts.size()) return std::nullopt;
  uint64_t begin = starts[line - 1];
  uint64_t end = line < starts.size() ? starts[line] : text.size();
  if (begin > text.size()) return std::nullopt;
  end = std::min<uint64_t>(end, text.size());
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string_view content = text.substr(begin, end - begin);
  uint64_t units = 0;
  size_t i = 0;
  while (i < content.size()) {
    if (units >= col) return begin + i;
    auto c = static_cast<unsigned char>(content[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    units += c >= 0xF0 ? 2 : 1;
    i = std::min(content.size(), i + len);
  }
  if (units >= col) return begin + content.size();
  return std::nullopt;
}

std::expected<std::string, std::string> apply_text_edits(std::string_view text,
                                                         const std::vector<Edit>& edits) {
  struct Resolved {
    uint64_t start, end;
    const std::string* replacement;
  };
  auto starts = php::line_starts(text);
  std::vector<Resolved> resolved;
  resolved.reserve(edits.size());
  for (const Edit& e : edits) {
    auto a = line_col_offset(starts, text, e.line, e.from);
    auto b = line_col_offset(starts, text, e.line, e.to);
    if (!a || !b) return std::unexpected("line " + std::to_string(e.line) + " is gone");
    if (*b < *a || *b - *a != e.old.size() || text.substr(*a, *b - *a) != e.old)
      return std::unexpected("line " + std::to_string(e.line) + " changed");
    resolved.push_back({*a, *b, &e.replacement});
  }
  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const Resolved& x, const Resolved& y) { return x.start < y.start; });
  std::string out;
  out.reserve(text.size() + 64);
  uint64_t cursor = 0;
  for (size_t i = 0; i < resolved.size(); ++i) {
    // Two edits at one position are one edit: the first in list order wins.
    if (i > 0 && resolved[i].start == resolved[i - 1].start) continue;
    if (resolved[i].start < cursor) return std::unexpected("overlapping changes");
    out.append(text.substr(cursor, resolved[i].start - cursor));
    out.append(*resolved[i].replacement);
    cursor = resolved[i].end;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace uvo::rename
