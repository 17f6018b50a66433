#include "core/rename/ssh_source.hpp"

#include <algorithm>
#include <charconv>

#include "core/scan/scripts.hpp"
#include "core/text/shell_quote.hpp"
#include "core/text/text_codec.hpp"
#include "platform/utf8.hpp"

namespace uvo::rename {

// A line that begins with 0x02 names a file the search could not read and passes as it is; a file
// the loop cannot read, or cannot tell from a missing one (a folder on its way cannot be
// entered), is named so too. A path that is not there, or not a regular file, is left out.
// One compound command, so that it can stand after a pipe.
const std::string kShellDumpLoop =
    "{ " + std::string(scan::kHiddenCheck) +
    R"sh(; while IFS= read -r f; do case "$f" in "$(printf '\002')"*) printf '%s\n' "$f"; continue;; esac; )sh"
    R"sh([ -f "$f" ] || { if [ ! -e "$f" ] && [ ! -L "$f" ] && uvo_hidden "$f"; then printf '\002%s\n' "$f"; fi; continue; }; )sh"
    R"sh([ -r "$f" ] || { printf '\002%s\n' "$f"; continue; }; )sh" +
    scan::dump_record_command("f", std::nullopt) + "; done; }";

// The file is read first and its record announces what was read, so a file that changes
// meanwhile cannot shift the records after it; names are opened as they stand (three-argument
// open), never taken for options or modes. As in the loop, only a path that is not there (or not
// a regular file) is left out: a stat refused, an open or a read that failed name the file.
const std::string kPerlDump =
    "perl -e " + shell_quote(R"(binmode STDOUT; while (defined(my $f = <STDIN>)) { chomp $f; )"
                             R"(if ($f =~ /^\x02/) { print $f, "\n"; next; } next if $f eq ""; )"
                             R"(if (!stat $f) { print "\002", $f, "\n" unless $!{ENOENT} || $!{ENOTDIR} || $!{ELOOP}; next; } )"
                             R"(next unless -f _; open(my $h, "<:raw", $f) or do { print "\002", $f, "\n"; next; }; )"
                             R"(my $c = do { local $/; <$h> }; close $h; )"
                             R"(if (!defined $c) { print "\002", $f, "\n"; next; } )"
                             R"(print "\001", length($c), " ", $f, "\n", $c; })");

const std::string kDumpLoop =
    "if command -v perl >/dev/null 2>&1; then " + kPerlDump + "; else " + kShellDumpLoop + "; fi";

SshSource::SshSource(std::vector<std::string> roots, std::vector<std::string> pruned,
                     std::vector<std::string> excluded, std::vector<std::string> included,
                     CommandRunner runner)
    : roots_(std::move(roots)),
      pruned_(std::move(pruned)),
      excluded_(std::move(excluded)),
      included_(std::move(included)),
      runner_(std::move(runner)) {}

std::vector<std::string> pruned_folder_names(const std::vector<std::string>& folder_excludes) {
  std::vector<std::string> out{"vendor", "node_modules", "storage", ".git"};
  for (std::string e : folder_excludes) {
    size_t a = e.find_first_not_of("/\\");
    if (a == std::string::npos) continue;
    size_t b = e.find_last_not_of("/\\");
    e = e.substr(a, b - a + 1);
    if (e.find('/') != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> excluded_file_names(const std::vector<std::string>& file_excludes) {
  std::vector<std::string> out;
  for (const auto& e : file_excludes)
    if (!e.empty() && e.find('/') == std::string::npos) out.push_back(e);
  return out;
}

std::string escape_ere(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// The line a command writes before the end mark when a step of it could not look.
const std::string kFailedLine = "\n" + std::string(scan::kScriptFailedMark);

// The command runs only where the tools it needs are there (with `dump`, those of the dump
// reader too), and ends with a mark after its last output: an answer without the mark is a
// search that could not look, never "nothing".
std::string proven(const std::string& command, const std::string& tools, bool dump) {
  std::string check = tools.empty() ? "m=; " : "m=; " + scan::missing_tools_check(tools);
  if (dump) check += "command -v perl >/dev/null 2>&1 || " + scan::missing_tools_check("wc head tr");
  return check + R"(if [ -n "$m" ]; then printf '\003missing%s\n' "$m"; else )" + command +
         R"(; printf '\003end\n'; fi)";
}

}  // namespace

std::optional<std::string> SshSource::run_proven(const std::string& command, const std::string& tools,
                                                 bool dump) {
  if (first_failure_) return std::nullopt;
  RunnerResult r = runner_(proven(command, tools, dump));
  if (auto* e = std::get_if<RunnerError>(&r)) {
    first_failure_ = e->text;
    return std::nullopt;
  }
  auto& out = std::get<std::string>(r);
  if (out.ends_with(scan::kScriptEndMark)) {
    out.resize(out.size() - scan::kScriptEndMark.size());
    // The failure's line comes after the last record, whose bytes need not end a line: it starts
    // with a line feed of its own.
    const size_t last = out.rfind(kFailedLine);
    if (last != std::string::npos && out.find('\n', last + 1) == out.size() - 1) {
      std::string what = utf8_lossy(std::string_view(out).substr(last + kFailedLine.size(), 200));
      while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
      first_failure_ = "ssh: the server's file search could not look everywhere (" + what + ")";
      return std::nullopt;
    }
    return std::move(out);
  }
  if (out.starts_with(scan::kScriptMissingMark)) {
    first_failure_ = "ssh: the server lacks" + scan::missing_tool_names(out) + ", so the rename cannot look into its files";
  } else {
    first_failure_ = "ssh: the server's file search ended before it was done";
  }
  return std::nullopt;
}

std::string SshSource::grep_command(const std::vector<std::string>& words) const {
  std::string pattern;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!pattern.empty()) pattern += '|';
    pattern += escape_ere(w);
  }
  std::string prune = scan::find_name_alternatives(pruned_), include, exclude;
  if (!included_.empty()) include = "\\( " + scan::find_name_alternatives(included_) + " \\) ";
  for (const auto& e : excluded_) exclude += "! -name " + shell_quote(e) + " ";
  // A path holding a line feed would read as two paths in the list the dump loop takes.
  exclude += "! -path " + shell_quote("*\n*") + " ";
  const std::string start = "find " + quoted_command_line(roots_) + " \\( -type d \\( " + prune + " \\) -prune \\) -o ";
  const std::string files = "\\( -type f " + include + exclude + "-size -8193k ";
  // grep answers 1 for "no line matched" and 2 or more when it could not read; find passes on
  // any status but 0 as its own, so only grep's errors go on to find's.
  const std::string grep = "-exec sh -c " + shell_quote(R"(p=$1; shift; grep -l -i -w -E -e "$p" "$@"; [ $? -le 1 ])") +
                           " sh " + shell_quote(pattern) + " {} + ";
  // A folder or file that grep could not look into may hold the words: a find that can tell
  // (GNU's) names it on a line of its own beginning with 0x02, so it is never taken for "not there".
  const std::string unreadable = "-printf " + shell_quote("\\002%p\\n");
  const std::string search = "if find / -maxdepth 0 -readable -printf '' >/dev/null 2>&1; then " + start +
                             "\\( -type d ! -readable " + unreadable + " -prune \\) -o " + files +
                             "\\( -readable " + grep + "-o " + unreadable + " \\) \\) 2>/dev/null; else " +
                             start + files + grep + "\\) 2>/dev/null; fi";
  // A pipeline's status is its last command's: find's comes out on descriptor 3 into uvo_find,
  // while the dump goes to the script's output through descriptor 4. A find that failed (a folder
  // it could not enter, a root gone) may have missed files that hold the words.
  return "{ uvo_find=$( { { " + search + "; printf '%s' \"$?\" >&3; } | { " + kDumpLoop +
         "; } >&4; } 3>&1 ); } 4>&1; [ \"$uvo_find\" = 0 ] || printf '\\n\\003failed find ended with status %s\\n' "
         "\"$uvo_find\"";
}

std::vector<std::string> SshSource::candidate_files(const std::vector<std::string>& words) {
  if (roots_.empty()) return {};
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return w.empty(); }))
    return {};
  auto out = run_proven(grep_command(words), "find grep sh", true);
  if (!out) return {};
  auto paths = cache_dumped_files(*out);
  if (first_failure_) return {};
  // Only files below the roots can be candidates, whatever the server sent.
  std::erase_if(paths, [&](const std::string& p) { return !below_roots(p); });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

namespace {

// The records of a dump up to the first damage, and the paths of the 0x02 lines among them;
// `end` is where the reading stopped (the dump's size when all of it was whole).
std::vector<scan::DumpRecord> split_dump(std::string_view dump, std::vector<std::string>& unreadable,
                                         size_t& end) {
  std::vector<scan::DumpRecord> out;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos + 1);
    if (nl == std::string_view::npos) break;
    if (dump[pos] == '\x02') {
      unreadable.emplace_back(dump.substr(pos + 1, nl - pos - 1));
      pos = nl + 1;
      continue;
    }
    if (dump[pos] != '\x01') break;
    // One record as the shared reader reads it: the header, then the bytes it announces.
    auto one = scan::parse_dump_records(dump.substr(pos, nl + 1 - pos));
    if (one.empty()) break;
    std::string_view header = dump.substr(pos + 1, nl - pos - 1);
    uint64_t size = 0;
    std::string_view digits = header.substr(0, header.find(' '));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), size);
    size_t take = static_cast<size_t>(std::min<uint64_t>(size, dump.size() - (nl + 1)));
    one[0].content = std::string(dump.substr(nl + 1, take));
    one[0].cut = take < size;
    out.push_back(std::move(one[0]));
    pos = nl + 1 + take;
  }
  end = pos;
  return out;
}

}  // namespace

std::vector<std::string> SshSource::unreadable() const {
  std::vector<std::string> out(unreadable_.begin(), unreadable_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SshSource::cache_dumped_files(std::string_view output) {
  return cache_dumped_files(output, nullptr);
}

std::vector<std::string> SshSource::cache_dumped_files(std::string_view output,
                                                       std::unordered_map<std::string, bool>* named) {
  std::vector<std::string> texts;
  std::vector<std::string> unread;
  size_t end = 0;
  auto records = split_dump(output, unread, end);
  // A record cut short or a dump that breaks off would pass a part for the whole file, or
  // files the dump never reached for files that are not there.
  auto cut = std::find_if(records.begin(), records.end(), [](const scan::DumpRecord& r) { return r.cut; });
  if (cut != records.end() || end != output.size()) {
    if (!first_failure_)
      first_failure_ = cut != records.end()
                           ? "ssh: the server's copy of " + utf8_lossy(cut->path) + " ended early"
                           : std::string("ssh: the server's file dump is damaged");
    return {};
  }
  if (named) {
    for (const auto& p : unread) named->emplace(p, false);
    for (const auto& rec : records) named->emplace(rec.path, true);
  }
  for (auto& p : unread) {
    // Only paths below the roots are the project's, whatever the server sent.
    if (!below_roots(p)) continue;
    text_cache_[p] = std::nullopt;
    unreadable_.insert(std::move(p));
  }
  for (auto& rec : records) {
    // The rename reader keeps "./" as sent: its paths are absolute.
    std::optional<std::string> text;
    const std::string& c = rec.content;
    if (c.size() <= kSourceMaxBytes && !looks_binary(c) && longest_line(c) <= kSourceMaxLine) {
      DecodedText d = decode_file_text(c);
      text = std::move(d.text);
    }
    if (text) texts.push_back(rec.path);
    text_cache_[rec.path] = std::move(text);
  }
  return texts;
}

bool SshSource::below_roots(std::string_view p) const {
  return std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) {
    std::string base = r;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base == "/" ? p.starts_with("/") : p.starts_with(base + "/");
  });
}

void SshSource::look_ahead_for(std::string name) {
  if (!name.empty() && name.find('/') == std::string::npos && name.find('\n') == std::string::npos)
    ahead_.push_back(std::move(name));
}

std::vector<std::string> SshSource::upward_steps(const std::string& folder) const {
  // The folders find_upward's script looks in: at most 12, up to "/".
  std::vector<std::string> out;
  std::optional<std::string> d = folder;
  for (int n = 0; n < 12 && d; ++n) {
    out.push_back(*d);
    if (*d == "/") break;
    d = parent(*d);
  }
  return out;
}

bool SshSource::fetch(const std::vector<std::string>& asked) {
  auto out = run_proven("printf '%s\\n' " + quoted_command_line(asked) + " | " + kDumpLoop, "", true);
  if (first_failure_) return false;
  std::unordered_map<std::string, bool> named;
  if (out) cache_dumped_files(*out, &named);
  if (first_failure_) return false;
  // The loop names every regular file it was given, as a record or as unreadable; one that may
  // be there but could not be read is taken for a file, and the plan names it, as a local read
  // names a file it could not read, wherever it lies.
  for (const auto& p : asked) {
    auto it = named.find(p);
    regular_[p] = it != named.end();
    if (it != named.end() && !it->second) unreadable_.insert(p);
    text_cache_.try_emplace(p, std::nullopt);
  }
  return true;
}

void SshSource::add_unknown_steps(const std::string& folder, const std::string& name,
                                  std::vector<std::string>& asked) const {
  for (const auto& d : upward_steps(folder)) {
    std::string p = join(d, name);
    if (!text_cache_.contains(p) && !regular_.contains(p) && p.find('\n') == std::string::npos &&
        std::find(asked.begin(), asked.end(), p) == asked.end())
      asked.push_back(std::move(p));
  }
}

std::optional<std::optional<std::string>> SshSource::known_upward(const std::string& folder,
                                                                  const std::string& name) const {
  for (const auto& d : upward_steps(folder)) {
    auto it = regular_.find(join(d, name));
    if (it == regular_.end()) return std::nullopt;
    if (it->second) return d;
  }
  return std::optional<std::string>();
}

std::optional<std::string> SshSource::read_text(const std::string& path) {
  if (auto it = text_cache_.find(path); it != text_cache_.end()) return it->second;
  // One path a line: a line feed in it would name other files.
  if (path.find('\n') != std::string::npos) return std::nullopt;
  // The files looked ahead for in the folders above come in the same dump.
  std::vector<std::string> asked{path};
  if (auto folder = parent(path))
    for (const auto& name : ahead_) add_unknown_steps(*folder, name, asked);
  if (!fetch(asked)) return std::nullopt;
  return text_cache_[path];
}

std::optional<std::string> SshSource::find_upward(const std::string& folder,
                                                  const std::string& name) {
  // A name looked ahead for is answered from the dumps: the steps no dump looked at yet are
  // dumped now, so the file found is read with the search.
  if (std::find(ahead_.begin(), ahead_.end(), name) != ahead_.end() &&
      folder.find('\n') == std::string::npos) {
    if (auto known = known_upward(folder, name)) return *known;
    std::vector<std::string> asked;
    add_unknown_steps(folder, name, asked);
    if (!fetch(asked)) return std::nullopt;
    if (auto known = known_upward(folder, name)) return *known;
  }
  // The folder found, or nothing when the steps hold none; only an answer that ran to its end
  // says so.
  // A step whose file may be there behind a folder that cannot be entered is taken for the
  // answer: reading the file then names it as unreadable, as the dump does.
  const std::string file = R"("$d"/)" + shell_quote(name);
  auto out = run_proven(std::string(scan::kHiddenCheck) + "; d=" + shell_quote(folder) +
                            "; n=0; while [ $n -lt 12 ]; do if [ -f " + file + " ] || { [ ! -e " + file + " ] && [ ! -L " +
                            file + " ] && uvo_hidden " + file +
                            R"(; }; then printf '%s\n' "$d"; break; fi; [ "$d" = / ] && break; d=$(dirname "$d"); n=$((n+1)); done)",
                        "dirname", false);
  if (!out || out->empty()) return std::nullopt;
  if (out->ends_with('\n')) out->pop_back();
  return utf8_lossy(*out);
}

std::string SshSource::join(const std::string& base, const std::string& relative) const {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  size_t r = relative.find_first_not_of('/');
  return b + "/" + (r == std::string::npos ? std::string() : relative.substr(r));
}

std::optional<std::string> SshSource::parent(const std::string& path) const {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  size_t i = p.rfind('/');
  if (i == std::string::npos) return std::nullopt;
  if (i == 0) return "/";
  return p.substr(0, i);
}

}  // namespace uvo::rename
