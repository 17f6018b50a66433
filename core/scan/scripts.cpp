#include "core/scan/scripts.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo::scan {
namespace {

// A name holding a line break would end its record's header early and let the rest of the name
// pose as records of files that are not there: such names are left out of every dump.
constexpr std::string_view kListBody = R"(case "$p" in *'
'*) continue;; esac; printf '\001%s %s\n' 0 "$p")";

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

bool stays_below(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (std::string_view part : split(relative, '/'))
    if (part == "..") return false;
  return true;
}

bool is_pruned_folder(std::string_view name) {
  return std::find(std::begin(kPrunedFolders), std::end(kPrunedFolders), name) != std::end(kPrunedFolders);
}

std::string find_name_alternatives(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += " -o ";
    out += "-name " + shell_quote(name);
  }
  return out;
}

std::string find_pruned_names() {
  return find_name_alternatives(std::vector<std::string>(std::begin(kPrunedFolders), std::end(kPrunedFolders)));
}

std::string dump_record_command(std::string_view var, std::optional<uint64_t> limit, bool list_larger) {
  std::string f = "\"$" + std::string(var) + "\"";
  std::string guard = "case " + f + " in *'\n'*) continue;; esac; ";
  // Reads go through "<" so that no name is taken for an option. A size that is not a number
  // leaves out a file that went away, and names one still there as unreadable.
  std::string out = guard + "s=$(wc -c < " + f + " 2>/dev/null | tr -d ' '); case \"$s\" in ''|*[!0-9]*) [ -e " + f +
                    " ] && printf '\\002%s\\n' " + f + "; continue;; esac; ";
  std::string record = "printf '\\001%s %s\\n' \"$s\" " + f + "; { head -c \"$s\" 2>/dev/null < " + f +
                       "; head -c \"$s\" < /dev/zero; } | head -c \"$s\"";
  if (!limit) return out + record;
  std::string under = "[ \"$s\" -le " + std::to_string(*limit) + " ]";
  if (list_larger) return out + "if " + under + "; then " + record + "; else printf '\\001%s %s\\n' 0 " + f + "; fi";
  return out + under + " || continue; " + record;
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

std::string find_path_pattern(std::string_view pattern) {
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
  return "./" + out;
}

std::string missing_tools_check(std::string_view tools) {
  return "for t in " + std::string(tools) + R"(; do command -v "$t" >/dev/null 2>&1 || m="$m $t"; done; )";
}

std::string missing_tool_names(std::string_view output) {
  std::string names = utf8_lossy(output.substr(kScriptMissingMark.size(), 200));
  while (!names.empty() && (names.back() == '\n' || names.back() == ' ')) names.pop_back();
  return names;
}

std::string remote_read_files_script(const std::vector<std::string>& folders,
                                     const ScanRequest& request) {
  const std::string read_body = dump_record_command("p", kReadLimit, true);
  // Without find, wc, head or tr every read and glob would come back empty, as if nothing were
  // there: the script names what it lacks instead and writes no end mark.
  std::string s = "m=; " + missing_tools_check("find wc head tr") +
                  R"(if [ -n "$m" ]; then printf '\003missing%s\n' "$m"; exit 0; fi)"
                  "\n" + std::string(kHiddenCheck) + "\ne=$(printf '\\003')\n"
                  "for d in " + quoted_command_line(folders) + "; do\n"
                  // A folder that is not there holds nothing; one that cannot be entered may.
                  R"(if ! (cd "$d") 2>/dev/null; then if [ -d "$d" ] || uvo_hidden "$d"; then )"
                  R"(printf '\003failed cannot enter %s\n' "$d"; fi; continue; fi)" "\n";
  std::vector<std::string> files;
  std::copy_if(request.files.begin(), request.files.end(), std::back_inserter(files),
               [](const std::string& f) { return stays_below(f); });
  if (!files.empty())
    s += "for f in " + quoted_command_line(files) +
         R"(; do p="${d%/}/$f"; [ -f "$p" ] || { if [ ! -e "$p" ] && [ ! -L "$p" ] && uvo_hidden "$p"; then )"
         R"(printf '\003failed cannot enter the folder of %s\n' "$p"; fi; continue; }; )" + read_body + "; done\n";
  std::string prune = find_pruned_names();
  for (const auto& g : request.globs) {
    if (!stays_below(g.pattern)) continue;
    GlobRoot root = glob_root(g.pattern);
    // "./" in front: a base such as "-fprint" is a folder name, never an action of find.
    const std::string base = shell_quote(root.base == "." ? "." : "./" + root.base);
    // find's status follows its paths as a line of its own (no path it prints begins with 0x03),
    // so a folder it could not enter fails the scan. After 100 paths the loop stops, as the local
    // scan stops at as many matches: find then ends on the closed pipe, and so does its status.
    s += R"((cd "$d" || exit 0; if [ ! -d )" + base + R"( ]; then uvo_hidden )" + base +
         R"( && printf '\003failed cannot enter the folder of %s\n' "${d%/}/")" + shell_quote(root.base) + R"(; exit 0; fi; find )" + base +
         " -mindepth 1 -maxdepth " + std::to_string(root.depth) + R"( -type d \( )" + prune +
         R"( \) -prune -o -type f ! -path )" + shell_quote("*\n*") + " -path " +
         shell_quote(find_path_pattern(g.pattern)) +
         R"( -print 2>/dev/null; r=$?; [ "$r" = 0 ] || printf '\003failed find ended with status %s\n' "$r") | )"
         R"({ n=0; while IFS= read -r q; do case "$q" in "$e"*) printf '%s\n' "$q"; continue;; esac; )"
         R"(n=$((n+1)); [ "$n" -le 100 ] || break; p="${d%/}/${q#./}"; )" +
         (g.read ? read_body : std::string(kListBody)) + "; done; }\n";
  }
  s += "done\nprintf '\\003end\\n'";
  return s;
}

std::expected<std::string_view, std::string> finished_dump(std::string_view output) {
  if (output.ends_with(kScriptEndMark)) {
    std::string_view dump = output.substr(0, output.size() - kScriptEndMark.size());
    size_t end = 0;
    parse_dump_records(dump, end);
    if (end == dump.size()) return dump;
    std::string_view rest = dump.substr(end);
    if (!rest.starts_with(kScriptFailedMark))
      return std::unexpected(std::string("ssh: the server's dump of the project files is damaged"));
    std::string what = utf8_lossy(rest.substr(kScriptFailedMark.size(), std::min<size_t>(rest.find('\n'), 400) - kScriptFailedMark.size()));
    return std::unexpected("ssh: the server's scan of the project files could not look everywhere (" + what + ")");
  }
  if (output.starts_with(kScriptMissingMark))
    return std::unexpected("ssh: the server lacks" + missing_tool_names(output) + ", so its project files cannot be read");
  return std::unexpected(std::string("ssh: the server's script that reads the project files ended before it was done"));
}

namespace {

// The records the shell loop of dump_record_command writes, from one process for the whole batch
// instead of five for each file: a regular file's size is taken from what was read, at most
// `limit` bytes (a larger one is left out), a name with a line break is left out, and a file that
// cannot be opened or read is named as unreadable. Names come as arguments, opened as they stand.
std::string perl_batch_dump(uint64_t limit) {
  const std::string lim = std::to_string(limit);
  return "perl -e " +
         shell_quote(R"(binmode STDOUT; for my $f (@ARGV) { next if $f =~ /\n/; next unless -f $f; )"
                     R"(open(my $h, "<:raw", $f) or do { print "\002", $f, "\n"; next; }; )"
                     R"(my $c = ""; my $n; while ($n = read($h, $c, )" + lim + R"( + 1 - length($c), length($c))) { )"
                     R"(last if length($c) > )" + lim + R"(; } close $h; )"
                     R"(if (!defined $n) { print "\002", $f, "\n"; next; } )"
                     R"(next if length($c) > )" + lim + R"(; )"
                     R"(print "\001", length($c), " ", $f, "\n", $c; })") +
         " --";
}

}  // namespace

std::vector<std::string> read_batch_scripts(std::string_view folder, const std::vector<std::string>& named,
                                            const std::vector<std::string>& others) {
  std::vector<std::string> scripts;
  for (auto [group, limit] : {std::pair{&named, kNamedReadLimit}, std::pair{&others, kReadLimit}}) {
    const std::string body = dump_record_command("f", limit);
    const std::string perl = perl_batch_dump(limit);
    size_t k = 0;
    while (k < group->size()) {
      std::string names;
      size_t total = 0;
      while (k < group->size() && total <= kReadBatchBytes) {
        const std::string& name = (*group)[k++];
        if (!stays_below(name)) continue;
        std::string quoted = shell_quote(name);
        total += quoted.size() + 1;
        names += (names.empty() ? "" : " ") + quoted;
      }
      if (names.empty()) continue;
      // Where the server has perl, one process reads the batch; the shell loop is the fallback.
      scripts.push_back("cd " + shell_quote(folder) + " || exit 3\nset -- " + names +
                        "\nif command -v perl >/dev/null 2>&1; then " + perl +
                        " \"$@\"; else for f in \"$@\"; do [ -f \"$f\" ] || continue; " + body + "; done; fi\n");
    }
  }
  return scripts;
}

std::vector<DumpRecord> parse_dump_records(std::string_view dump, size_t& end) {
  std::vector<DumpRecord> out;
  size_t pos = 0;
  while (pos < dump.size() && (dump[pos] == '\x01' || dump[pos] == '\x02')) {
    size_t nl = dump.find('\n', pos + 1);
    if (nl == std::string_view::npos) break;
    if (dump[pos] == '\x02') {
      std::string path(dump.substr(pos + 1, nl - pos - 1));
      if (path.starts_with("./")) path.erase(0, 2);
      out.push_back({std::move(path), std::string(), false, true});
      pos = nl + 1;
      continue;
    }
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
    out.push_back({std::move(path), std::string(dump.substr(start, take)), take < size});
    pos = start + take;
  }
  end = pos;
  return out;
}

std::vector<DumpRecord> parse_dump_records(std::string_view dump) {
  size_t end = 0;
  return parse_dump_records(dump, end);
}

std::map<std::string, std::optional<std::string>> parse_file_dump(std::string_view dump) {
  std::map<std::string, std::optional<std::string>> out;
  // A path met again (a later glob that only lists it) keeps its first record, as the local
  // scan keeps its earlier entry.
  for (auto& r : parse_dump_records(dump))
    out.emplace(std::move(r.path), r.unreadable ? std::nullopt : std::optional(utf8_lossy(r.content)));
  return out;
}

}  // namespace uvo::scan
