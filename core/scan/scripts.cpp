#include "core/scan/scripts.hpp"

#include <charconv>
#include <unordered_set>

#include "platform/utf8.hpp"

namespace uvo::scan {
namespace {

constexpr std::string_view kPruned[] = {"vendor", "node_modules", ".git", ".svn", ".hg", ".idea"};

constexpr std::string_view kReadBody =
    R"(s=$(wc -c < "$p" | tr -d ' '); if [ "$s" -le 1048576 ]; then printf '\001%s %s\n' "$s" "$p"; head -c "$s" "$p"; else printf '\001%s %s\n' 0 "$p"; fi)";
constexpr std::string_view kListBody = R"(printf '\001%s %s\n' 0 "$p")";

bool has_wildcard(std::string_view piece) {
  return piece.find_first_of("*?[{") != std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == s.npos ? s.npos : j - i));
    if (j == s.npos) break;
    i = j + 1;
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string quoted_command_line(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += shell_quote(t);
  }
  return out;
}

GlobRoot glob_root(std::string_view pattern) {
  auto pieces = split(pattern, '/');
  size_t first = pieces.size() - 1;  // the base never takes the last piece
  for (size_t i = 0; i + 1 < pieces.size(); ++i)
    if (has_wildcard(pieces[i])) {
      first = i;
      break;
    }
  GlobRoot root;
  std::string base;
  for (size_t i = 0; i < first; ++i) {
    if (!base.empty()) base += '/';
    base += pieces[i];
  }
  root.base = base.empty() ? "." : base;
  uint32_t depth = 0;
  bool any_deep = false;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (pieces[i] == "**") any_deep = true;
    else ++depth;
  }
  if (any_deep) depth += 4;
  root.depth = depth == 0 ? 1 : depth;
  return root;
}

std::string find_path_pattern(std::string_view pattern, std::string_view base) {
  std::string p(pattern);
  replace_all(p, "/**/", "/*");
  if (p.starts_with("**/")) p.replace(0, 3, "*");
  replace_all(p, "**", "*");
  std::string out;
  int depth = 0;
  for (char c : p) {
    if (c == '{') {
      if (depth++ == 0) out += '*';
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  if (base == ".") out = "./" + out;
  return out;
}

std::string remote_read_files_script(const std::vector<std::string>& folders,
                                     const ScanRequest& request) {
  std::string s = "for d in " + quoted_command_line(folders) + "; do :\n";
  if (!request.files.empty())
    s += "for f in " + quoted_command_line(request.files) +
         R"(; do p="${d%/}/$f"; [ -f "$p" ] || continue; )" + std::string(kReadBody) + "; done\n";
  std::string prune;
  for (auto name : kPruned) {
    if (!prune.empty()) prune += " -o ";
    prune += "-name " + shell_quote(name);
  }
  for (const auto& g : request.globs) {
    GlobRoot root = glob_root(g.pattern);
    s += R"((cd "$d" 2>/dev/null && find )" + shell_quote(root.base) + " -mindepth 1 -maxdepth " +
         std::to_string(root.depth) + R"( -type d \( )" + prune + R"( \) -prune -o -type f -path )" +
         shell_quote(find_path_pattern(g.pattern, root.base)) +
         " -print 2>/dev/null | head -n 100" +
         R"() | while IFS= read -r q; do p="${d%/}/${q#./}"; )" +
         std::string(g.read ? kReadBody : kListBody) + "; done\n";
  }
  s += "done";
  return s;
}

std::string read_batch_command(std::string_view folder, std::string_view quoted_names,
                               uint64_t limit) {
  return "cd " + shell_quote(folder) + " || exit 3\nfor f in " + std::string(quoted_names) +
         R"(; do [ -f "$f" ] || continue; s=$(wc -c < "$f" | tr -d ' '); [ "$s" -le )" +
         std::to_string(limit) +
         R"( ] || continue; printf '\001%s %s\n' "$s" "$f"; head -c "$s" "$f"; done)" + "\n";
}

std::vector<std::string> remote_read_batches(std::string_view folder,
                                             const std::vector<std::string>& named,
                                             const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> named_set(named.begin(), named.end());
  std::vector<std::string> first, rest;
  for (const auto& n : names) (named_set.contains(n) ? first : rest).push_back(n);
  std::vector<std::string> out;
  for (auto [group, limit] : {std::pair{&first, uint64_t{8'388'608}}, std::pair{&rest, uint64_t{1'048'576}}}) {
    std::string batch;
    size_t length = 0;
    for (const auto& n : *group) {
      if (length > 60'000) {
        out.push_back(read_batch_command(folder, batch, limit));
        batch.clear();
        length = 0;
      }
      std::string q = shell_quote(n);
      if (!batch.empty()) batch += ' ';
      batch += q;
      length += q.size() + 1;
    }
    if (!batch.empty()) out.push_back(read_batch_command(folder, batch, limit));
  }
  return out;
}

std::vector<DumpRecord> parse_dump_records(std::string_view dump) {
  std::vector<DumpRecord> out;
  size_t pos = 0;
  while (pos < dump.size() && dump[pos] == '\x01') {
    size_t nl = dump.find('\n', pos + 1);
    if (nl == std::string_view::npos) break;
    std::string header = utf8_lossy(dump.substr(pos + 1, nl - pos - 1));
    size_t blank = header.find(' ');
    if (blank == std::string::npos) break;
    std::string_view digits(header.data(), blank);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) break;
    uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) break;
    std::string path = header.substr(blank + 1);
    if (path.starts_with("./")) path.erase(0, 2);
    size_t start = nl + 1;
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, dump.size() - start));
    out.push_back({std::move(path), std::string(dump.substr(start, take))});
    pos = start + take;
  }
  return out;
}

std::map<std::string, std::string> parse_file_dump(std::string_view dump) {
  std::map<std::string, std::string> out;
  // A path met again (a later glob that only lists it) keeps its first record, as the local
  // scan keeps its earlier entry.
  for (auto& r : parse_dump_records(dump)) out.emplace(std::move(r.path), utf8_lossy(r.content));
  return out;
}

}  // namespace uvo::scan
