/*
 * Turns path patterns into a bounded plan of literal paths, scan roots and read globs, then uses
 * the plan to walk a local folder or to write shell scripts for a remote one and parse what they
 * print. Both plan builders end in finish_plan, so both get the same filtering, ordering and read
 * set. The local walk collects entries with their sizes first and reads contents afterwards in
 * path order. The remote route goes in steps: listing script, parse_listing, remote_read_scripts,
 * parse_file_dump. The caller runs each script and passes its output to the next step.
 */
#include "core/analysis/gather.hpp"

#include <algorithm>
#include <system_error>

#include "core/analysis/project_files.hpp"
#include "core/text/shell_quote.hpp"
#include "core/tree/path_filter.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace fs = std::filesystem;

namespace {

// Lists under construction: literals are looked up by name, list_patterns become scan roots, and
// read_patterns choose which found files have their contents read. One pattern may stand in
// several lists.
struct PlanLists {
  std::vector<std::string> literals, list_patterns, read_patterns;
  void add(const std::string& pattern, bool read) {
    route_path_pattern(pattern, read, literals, list_patterns, read_patterns);
  }
};

// The file is routed with reading off, but if it ends up among the literals it is read all the
// same, because finish_plan adds every literal to the read patterns. A condition without a file
// adds nothing.
void add_conditions(PlanLists& lists, const std::vector<Condition>& when) {
  for (const Condition& c : when)
    if (c.file) lists.add(*c.file, false);
}

// Empty components are kept: "a//b" gives "a", "" and "b", and an empty pattern gives one empty
// part, so the result always has at least one element.
std::vector<std::string> split_components(std::string_view pattern) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = pattern.find('/', start);
    parts.emplace_back(pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Scan roots from the list patterns; a pattern without glob components becomes a literal path.
void derive_roots(const std::vector<std::string>& patterns, std::vector<std::string>& literals,
                  std::vector<ScanRoot>& roots) {
  for (const std::string& pattern : patterns) {
    auto parts = split_components(pattern);
    size_t first = 0;
    while (first < parts.size() && !is_glob_pattern(parts[first])) ++first;
    if (first == parts.size()) {
      literals.push_back(pattern);
      continue;
    }
    std::string base;
    for (size_t k = 0; k < first; ++k) base += (k ? "/" : "") + parts[k];
    if (base.empty()) base = ".";
    unsigned depth = unsigned(parts.size() - first);
    // "**" spans a varying number of levels, so counting components cannot bound it; one anywhere
    // after the base sets the fixed recursive depth.
    for (size_t k = first; k < parts.size(); ++k)
      if (parts[k] == "**") depth = kRecursiveDepth;
    auto same = std::find_if(roots.begin(), roots.end(),
                             [&](const ScanRoot& r) { return r.base == base; });
    if (same != roots.end())
      same->depth = std::max(same->depth, depth);
    else
      roots.push_back({base, depth});
  }
  // A root below a recursive one is listed by it already.
  std::vector<ScanRoot> kept;
  for (const ScanRoot& root : roots) {
    // The slash keeps "src2" from counting as below "src". A recursive "." absorbs no other root,
    // so the same file may be found twice; gather_local_files drops such repeats.
    bool covered = std::any_of(roots.begin(), roots.end(), [&](const ScanRoot& other) {
      return other.depth == kRecursiveDepth && other.base != "." &&
             root.base.starts_with(other.base + "/");
    });
    if (!covered) kept.push_back(root);
  }
  roots = std::move(kept);
}

Result<GatherPlan> finish_plan(PlanLists lists) {
  // A profile path that is absolute or steps up with ".." names nothing of the project: the
  // local walk refuses it, and no remote script may be built from it.
  auto outside = [](const std::string& path) { return !scan::stays_below(path); };
  std::erase_if(lists.literals, outside);
  std::erase_if(lists.list_patterns, outside);
  GatherPlan plan;
  // Must run after the filters and before the sort: it appends patterns without globs to the
  // literals, and those have to be filtered, sorted and made unique like the others.
  derive_roots(lists.list_patterns, lists.literals, plan.roots);
  // GatherPlan::is_literal does a binary search, so this order is an invariant of every finished
  // plan.
  std::sort(lists.literals.begin(), lists.literals.end());
  lists.literals.erase(std::unique(lists.literals.begin(), lists.literals.end()),
                       lists.literals.end());
  plan.literals = std::move(lists.literals);
  plan.read_patterns = std::move(lists.read_patterns);
  // With the literals among the patterns, read_set alone answers whether a path is to be read.
  plan.read_patterns.insert(plan.read_patterns.end(), plan.literals.begin(), plan.literals.end());
  auto set = rule_glob_set(plan.read_patterns);
  if (!set) return fail("analysis.rules", set.error(), set.error());
  plan.read_set = std::move(*set);
  return plan;
}

// A found path and the size that is held against the read limits; 0 stands for a size that could
// not be taken.
struct Entry {
  std::string path;
  uint64_t size = 0;
};

// Files at most `depth` levels below `folder`; links and pruned folders are skipped. Once the
// list is full, meeting any further entry marks the walk truncated.
void walk_folder(const fs::path& folder, const std::string& prefix, unsigned depth,
                 std::vector<Entry>& entries, bool& truncated) {
  if (depth == 0) return;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing: it adds nothing, and the rest of
  // the walk goes on.
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // The count spans the literals and all roots walked so far, repeats included, since those are
    // removed only after the last walk.
    if (entries.size() >= kGatherFileLimit) {
      truncated = true;
      return;
    }
    std::string name = utf8_lossy(it->path().filename().native());
    std::error_code type_ec;
    // symlink_status looks at the link itself, so a link to a folder is skipped below and cannot
    // lead the walk into a cycle.
    auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (scan::is_pruned_folder(name)) continue;
      walk_folder(it->path(), prefix + name + "/", depth - 1, entries, truncated);
      continue;
    }
    std::error_code size_ec;
    // Entries that are neither folders, links nor regular files, such as sockets, are still
    // listed, with size 0.
    uint64_t size = fs::is_regular_file(status) ? it->file_size(size_ec) : 0;
    entries.push_back({prefix + name, size_ec ? 0 : size});
  }
}

}  // namespace

bool GatherPlan::is_literal(std::string_view path) const {
  return std::binary_search(literals.begin(), literals.end(), path);
}

Result<GatherPlan> plan_gathering(const Rules& rules) {
  PlanLists lists;
  lists.literals.push_back(".env");
  for (const std::string& path : literal_path_patterns(rules.detect)) lists.literals.push_back(path);

  auto value_rule = [&](const ValueRule& rule) {
    if (rule.json) lists.add(rule.json->file, true);
    if (rule.lock) lists.add(rule.lock->file, true);
    if (rule.regex) lists.add(rule.regex->file, true);
    if (rule.exists) lists.add(*rule.exists, false);
    add_conditions(lists, rule.when);
  };
  for (const ValueRule& rule : rules.version) value_rule(rule);
  for (const FactRule& fact : rules.facts)
    for (const ValueRule& rule : fact.from) value_rule(rule);
  for (const WarningRule& warning : rules.warnings) add_conditions(lists, warning.when);
  for (const SectionRule& section : rules.sections) add_conditions(lists, section.when);

  for (const SectionRule& section : rules.sections) {
    // `read` matters only for patterns with a glob. An include without one becomes a literal in
    // derive_roots and is therefore read even when `read` is off.
    if (const auto* files = std::get_if<FilesSource>(&section.source)) {
      for (const auto& p : files->include) {
        lists.list_patterns.push_back(p);
        if (files->read) lists.read_patterns.push_back(p);
      }
    } else if (const auto* matches = std::get_if<MatchesSource>(&section.source)) {
      for (const auto& p : matches->include) {
        lists.list_patterns.push_back(p);
        lists.read_patterns.push_back(p);
      }
    } else if (const auto* env = std::get_if<EnvSource>(&section.source)) {
      lists.literals.push_back(env->file);
      for (const auto& e : env->example) lists.literals.push_back(e);
    } else if (const auto* json = std::get_if<JsonSource>(&section.source)) {
      for (const auto& f : json->file) lists.literals.push_back(f);
      if (json->installed) lists.literals.push_back(json->installed->file);
    }
  }
  for (const PathPattern& glob : glob_path_patterns(rules.detect)) {
    lists.list_patterns.push_back(glob.pattern);
    if (glob.needs_content) lists.read_patterns.push_back(glob.pattern);
  }
  return finish_plan(std::move(lists));
}

// Adds no path of its own: unlike in plan_gathering, ".env" is looked up only if the caller names
// it.
Result<GatherPlan> plan_from_patterns(std::vector<std::string> literals,
                                      const std::vector<std::pair<std::string, bool>>& globs) {
  PlanLists lists;
  lists.literals = std::move(literals);
  for (const auto& [pattern, read] : globs) {
    lists.list_patterns.push_back(pattern);
    if (read) lists.read_patterns.push_back(pattern);
  }
  return finish_plan(std::move(lists));
}

GatheredProject gather_local_files(const fs::path& root, const GatherPlan& plan) {
  GatheredProject out;
  std::vector<Entry> entries;
  // Literals come before the walks because only walk_folder checks the file limit; a crowded
  // folder thus cannot push them out.
  for (const std::string& literal : plan.literals) {
    auto file = path_inside(root, literal);
    if (!file) continue;
    std::error_code ec;
    auto status = fs::status(*file, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      // Present, never read: no limit admits that size.
      if (plan.record_folders) entries.push_back({literal, kGatherTotalLimit + 1});
      continue;
    }
    uint64_t size = fs::is_regular_file(status) ? fs::file_size(*file, ec) : 0;
    entries.push_back({literal, ec ? 0 : size});
  }
  for (const ScanRoot& scan : plan.roots) {
    if (scan.base == ".") {
      walk_folder(root, "", scan.depth, entries, out.truncated);
    } else {
      // The base comes from a profile: it too may not lead out of the root.
      auto folder = path_inside(root, scan.base);
      if (folder) walk_folder(*folder, scan.base + "/", scan.depth, entries, out.truncated);
    }
  }
  // std::unique keeps the first of equal paths, and the stable sort leaves a literal's entry ahead
  // of the one a walk found.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.path == b.path; }),
                entries.end());
  uint64_t total = 0;
  for (const Entry& entry : entries) {
    std::optional<std::string> content;
    uint64_t limit = plan.is_literal(entry.path) ? kGatherLiteralReadLimit : kGatherReadLimit;
    // A file that would exceed the total is passed over, not the end of reading: with 95.5 MiB
    // used, a 1 MiB file stays without content while a later one of 0.25 MiB is still read. The
    // size counts even if the read then fails.
    if (plan.read_set.matches(entry.path) && entry.size <= limit &&
        total + entry.size <= kGatherTotalLimit) {
      total += entry.size;
      if (auto read = read_project_file(root, entry.path, limit)) content = std::move(read->content);
    }
    // Every entry is recorded; an empty optional means the file is present but was not read.
    out.files.emplace(entry.path, std::move(content));
  }
  return out;
}

namespace {

// A relative base as find and test see it: "./" in front, so a name starting with "-" is
// never taken for an option.
std::string safe_base(const std::string& base) {
  return base == "." ? std::string(".") : "./" + base;
}

}  // namespace

std::string remote_listing_script(std::string_view root, const GatherPlan& plan) {
  std::string prune = scan::find_pruned_names();
  // cd stands outside the braces because an exit inside a pipeline would end only a subshell. The
  // ":" keeps the group valid shell when the plan has neither literals nor roots.
  std::string script = "cd " + shell_quote(root) + " || exit 3\n{\n:\n";
  if (!plan.literals.empty()) {
    script += "for f in";
    for (const auto& literal : plan.literals) script += " " + shell_quote(literal);
    script += "; do [ -f \"$f\" ] && printf '%s\\n' \"$f\"; done\n";
  }
  // The listing is one path a line: a name with a line break in it (or under a folder with one)
  // is left out, so it can neither split into made-up paths nor pass the file limit unseen.
  for (const ScanRoot& scan : plan.roots) {
    std::string base = shell_quote(safe_base(scan.base));
    // -mindepth 1 exempts the base itself from pruning, so a root that bears a pruned name is
    // still listed. -type f leaves out links, as the local walk does.
    script += "[ -d " + base + " ] && find " + base + " -maxdepth " + std::to_string(scan.depth) +
              " -mindepth 1 -type d \\( " + prune + " \\) -prune -o -type f ! -path '*\n*' -print" +
              " 2>/dev/null\n";
  }
  // One line beyond the limit lets parse_listing tell a full listing from an overflowing one.
  script += "} | head -n " + std::to_string(kGatherFileLimit + 1) + "\n";
  return script;
}

std::vector<std::string> parse_listing(std::string_view output, bool& truncated) {
  std::string text = utf8_lossy(output);
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("./")) line.remove_prefix(2);
    // A listed path leading out of the root is not the project's, whatever printed it.
    if (scan::stays_below(line)) paths.emplace_back(line);
  }
  // Counted after filtering: 20,001 accepted paths give 20,000 and `truncated` true. The flag is
  // set either way, so an earlier true does not linger. Repeats are kept, and a file that is both
  // a literal and below a root can come twice.
  truncated = paths.size() > kGatherFileLimit;
  if (paths.size() > kGatherFileLimit) paths.resize(kGatherFileLimit);
  return paths;
}

std::vector<std::string> remote_read_scripts(std::string_view root, const GatherPlan& plan,
                                             const std::vector<std::string>& listed) {
  std::vector<std::string> literal_group, other_group;
  // Listed paths outside the read set get no script and so remain without content.
  for (const auto& path : listed)
    if (plan.read_set.matches(path)) (plan.is_literal(path) ? literal_group : other_group).push_back(path);
  return scan::read_batch_scripts(root, literal_group, other_group);
}

// Adds to `files` without clearing it, so the dumps of several scripts can share one map; a later
// record for the same path replaces the earlier one. `short_record` is written only when a record
// is cut, and the last such path wins, so pass it in empty.
void parse_file_dump(std::string_view dump, ProjectFiles& files,
                     std::optional<std::string>* short_record) {
  for (auto& record : scan::parse_dump_records(dump)) {
    // A file named as unreadable stays as the listing gave it: there, without text.
    if (record.unreadable) continue;
    if (record.cut && short_record) *short_record = record.path;
    files[record.path] = utf8_lossy(record.content);
  }
}

}  // namespace uvo
