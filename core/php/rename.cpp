/*
 * Works out what a rename at a cursor position in a PHP file would change. plan_php_rename finds
 * the references under the cursor, resolves one to a class, member, function or variable, checks a
 * proposed new name, and has the occurrence searches grade uses that build_plan_files merges into
 * line hits. A PlanContext carries the run's state: unsaved editor texts, parsed files, and cached
 * declarations, subtypes and file lists. load_model puts files into the parsed cache; worker
 * threads parse and touch no cache. The source's roots must be set before the first lookup, since
 * class and file searches go through them.
 */
#include "core/php/rename.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/regex/regex.hpp"
#include "core/rename/edits.hpp"
#include "core/search/excerpt.hpp"
#include "platform/system.hpp"

namespace uvo::php {
namespace {

using rename::RenameSource;

// The part after the last backslash: "App\Models\User" gives "User", and a name without a
// backslash comes back whole. The result is a view into the argument, so it must not outlive that
// string.
std::string_view short_name(std::string_view full) {
  auto p = full.rfind('\\');
  return p == std::string_view::npos ? full : full.substr(p + 1);
}

template <typename Names>
bool in_list_no_case(const Names& list, std::string_view name) {
  // PHP compares class names without regard to case, so the class lists in this code are searched
  // this way and not with ==. The scan is linear.
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return equals_no_case(s, name); });
}

// Offsets are byte positions in the file's text with the end exclusive, so start 10 and end 14
// give four bytes. The view is tied to the parsed file and is valid only while that file is held.
std::string_view span_text(const ParsedPhpFile& f, const PhpReference& r) {
  return std::string_view(f.text).substr(r.start, r.end - r.start);
}

std::string_view member_word(MemberKind k) {
  switch (k) {
    case MemberKind::Method: return "method";
    case MemberKind::Property: return "property";
    case MemberKind::Constant: return "constant";
  }
  // Reached by a value that matches none of the cases, so the function still returns a defined
  // word.
  return "method";
}

// PHP ignores case in method names but not in property or constant names: getName and GETNAME are
// one method, while $name and $Name are two properties. Comparisons of member names go through
// this rule so that a rename neither misses a call nor merges two properties.
bool member_name_equal(MemberKind k, std::string_view a, std::string_view b) {
  return k == MemberKind::Method ? equals_no_case(a, b) : a == b;
}

NothingOutcome nothing(std::string reason, std::string name = {}) {
  return NothingOutcome{std::move(reason), std::move(name)};
}

}  // namespace

std::string_view place_word(Place place) {
  // Indexed by the numeric value of Place, so the words must stand in the order of the
  // enumerators, and a new enumerator needs its word at the matching position. The array is static
  // because the returned view points into it.
  static constexpr std::string_view words[] = {"declaration", "import", "rudi",
                                               "type",        "docblock", "string",
                                               "callable",    "route",  "component"};
  auto i = static_cast<size_t>(place);
  // A value past the end of the table takes the third word instead of reading outside the array.
  return i < std::size(words) ? words[i] : "rudi";
}
std::string_view certainty_word(Certainty c) {
  return c == Certainty::Certain ? "certain" : c == Certainty::Probable ? "probable" : "maybe";
}
std::string_view form_word(HitForm f) {
  return f == HitForm::Name ? "name" : f == HitForm::Kebab ? "kebab" : "lower";
}

std::expected<RenameOpenText, std::string> RenameOpenText::read(const Json& value) {
  RenameOpenText t;
  JsonRecord f(value, "struct OpenText", JsonArrayForm{2, 2});
  f.required("path", t.path).required("text", t.text);
  return f.finish(std::move(t));
}

// Builds the JSON tree for an outcome. The branch for a found plan has a twin in plan_json with
// the same keys in the same order: a key added, dropped or moved here has to change there too,
// because outcome_json sends plans through that writer and uses this tree for the other three
// outcomes.
Json outcome_value(const RenameOutcome& outcome) {
  Json j;
  if (auto* n = std::get_if<NothingOutcome>(&outcome)) {
    j = Json{{"outcome", "nothing"}, {"reason", n->reason}, {"name", n->name}};
  } else if (auto* r = std::get_if<RefusedOutcome>(&outcome)) {
    j = Json{{"outcome", "refused"}, {"reason", r->reason}, {"name", r->name}, {"symbol", r->symbol}};
  } else if (auto* c = std::get_if<ChooseOutcome>(&outcome)) {
    j = Json{{"outcome", "choose"}, {"name", c->name}, {"member", c->member}, {"classes", c->classes}};
  } else {
    const auto& p = std::get<RenamePlan>(outcome);
    Json files = Json::array();
    for (const auto& f : p.files) {
      Json hits = Json::array();
      for (const auto& h : f.hits) {
        Json ranges = Json::array();
        // Each range becomes a two-element array, so a hit with the ranges 4 to 8 and 12 to 16
        // gives [[4,8],[12,16]].
        for (auto [a, b] : h.ranges) ranges.push_back(Json::array({a, b}));
        hits.push_back(Json{{"line", h.line},
                            {"from", h.from},
                            {"to", h.to},
                            {"old", h.old},
                            {"form", form_word(h.form)},
                            {"certainty", certainty_word(h.certainty)},
                            {"place", h.place},
                            {"text", h.text},
                            {"ranges", std::move(ranges)},
                            {"offset", h.offset}});
      }
      files.push_back(Json{{"path", f.path}, {"hits", std::move(hits)}});
    }
    // Stays null when there is no file to rename, so the "fileRename" key is present in each found
    // plan and a reader can test its value.
    Json rename = nullptr;
    if (p.file_rename)
      rename = Json{{"from", p.file_rename->from},
                    {"dir", p.file_rename->dir},
                    {"name", p.file_rename->name},
                    {"suffix", p.file_rename->suffix}};
    j = Json{{"outcome", "found"},          {"symbol", p.symbol},
             {"name", p.name},              {"display", p.display},
             {"files", std::move(files)},   {"fileRename", std::move(rename)},
             {"warnings", p.warnings},      {"truncated", p.truncated},
             {"taken", p.taken},            {"unread", p.unread},
             {"parameter", p.parameter}};
  }
  return j;
}

namespace {

// The JSON text of a plan written straight, as dump_json would write its value: a plan of twenty
// thousand hits skips a tree of values for each hit.
class PlanWriter {
 public:
  // The text written so far. plan_json also appends to it directly for null, true, false and the
  // range pairs; that is correct only right after key() or item(), which have already written any
  // comma and cleared first_.
  std::string out;
  // Writes the comma that separates this member from the one before, then the quoted key and the
  // colon. The caller must write exactly one value next, or the text stops being valid JSON.
  void key(std::string_view k) {
    out += first_ ? "" : ",";
    first_ = false;
    append_json_string(out, k);
    out += ':';
  }
  // A container starts with no elements, so the flag is raised and the first key or item inside
  // gets no comma.
  void open(char c) {
    out += c;
    first_ = true;
  }
  // The flag is lowered, not restored: the container just closed is itself an element of the one
  // around it, so whatever follows needs a comma. After {"a":[] the next key is written as ,"b":
  // even though the inner array was empty.
  void close(char c) {
    out += c;
    first_ = false;
  }
  // The array counterpart of key(): called before each element, it writes the comma if one is due.
  // An element that is an object then calls open(), which raises the flag again for its own keys.
  void item() {
    if (!first_) out += ',';
    first_ = false;
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  }
  void number(std::string_view k, uint64_t v) {
    key(k);
    out += std::to_string(v);
  }
  void texts(std::string_view k, const std::vector<std::string>& list) {
    key(k);
    open('[');
    for (const auto& v : list) {
      item();
      append_json_string(out, v);
    }
    close(']');
  }

 private:
  // One flag serves all nesting depths without a stack, because open() sets it for the inner level
  // and close() leaves the value the outer level needs.
  bool first_ = true;
};

// Writes the same members in the same order as the plan branch of outcome_value. Each open() needs
// its matching close() with the right bracket, as the writer does not check the nesting.
std::string plan_json(const RenamePlan& p) {
  PlanWriter w;
  w.open('{');
  w.text("outcome", "found");
  w.text("symbol", p.symbol);
  w.text("name", p.name);
  w.text("display", p.display);
  w.key("files");
  w.open('[');
  for (const auto& f : p.files) {
    w.item();
    w.open('{');
    w.text("path", f.path);
    w.key("hits");
    w.open('[');
    for (const auto& h : f.hits) {
      w.item();
      w.open('{');
      w.number("line", h.line);
      w.number("from", h.from);
      w.number("to", h.to);
      w.text("old", h.old);
      w.text("form", form_word(h.form));
      w.text("certainty", certainty_word(h.certainty));
      w.text("place", h.place);
      w.text("text", h.text);
      w.key("ranges");
      w.open('[');
      for (auto [a, b] : h.ranges) {
        w.item();
        w.out += '[' + std::to_string(a) + ',' + std::to_string(b) + ']';
      }
      w.close(']');
      w.number("offset", h.offset);
      w.close('}');
    }
    w.close(']');
    w.close('}');
  }
  w.close(']');
  w.key("fileRename");
  if (p.file_rename) {
    w.open('{');
    w.text("from", p.file_rename->from);
    w.text("dir", p.file_rename->dir);
    w.text("name", p.file_rename->name);
    w.text("suffix", p.file_rename->suffix);
    w.close('}');
  } else {
    w.out += "null";
  }
  w.texts("warnings", p.warnings);
  w.key("truncated");
  w.out += p.truncated ? "true" : "false";
  w.texts("taken", p.taken);
  w.texts("unread", p.unread);
  w.key("parameter");
  w.out += p.parameter ? "true" : "false";
  w.close('}');
  // The string is a member of a local object, so a plain return would copy it; the move hands over
  // the buffer, which for a large plan is big.
  return std::move(w.out);
}

}  // namespace

std::string outcome_json(const RenameOutcome& outcome) {
  if (auto* p = std::get_if<RenamePlan>(&outcome)) return plan_json(*p);
  return dump_json(outcome_value(outcome));
}

// One shared instance stands in wherever a file has no conventions, so callers can follow the
// pointer without a null test. The static is built once, on first use.
std::shared_ptr<const Conventions> empty_conventions() {
  static const auto empty = std::make_shared<const Conventions>();
  return empty;
}

PlanContext::PlanContext(const RenameInput& input, RenameSource& src)
    : request(input), source(src), conventions(empty_conventions()) {
  // Keyed by the source's normalised path, so a lookup finds the editor's text whichever way the
  // path is spelled. When two entries share a key the later one replaces the earlier. The original
  // path is kept beside the text because it is the one reported in file lists.
  for (const auto& o : input.open) open[source.path_key(o.path)] = {o.path, o.text};
}

// The key must already have been through path_key; the folder is normalised here. Trailing
// separators are removed first, so "/app/" and "/app" behave alike.
bool path_inside_folder(const RenameSource& source, std::string_view key, std::string_view folder) {
  std::string f = source.path_key(folder);
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  // The path must be longer than the folder, which excludes the folder itself and also makes the
  // read of the next character valid.
  if (key.size() <= f.size() || !key.starts_with(f)) return false;
  char next = key[f.size()];
  // A prefix match alone would put "/apple/x.php" inside "/app"; the character after the prefix
  // has to be a separator, and there it is "l".
  return next == '/' || next == '\\';
}

std::shared_ptr<const Conventions> conventions_for_file(const PlanContext& ctx,
                                                        const std::string& path) {
  // Among the configured folders that hold the file, the one with the longest path is the
  // innermost and decides. For "/p/mod/a.php" with the folders "/p" and "/p/mod", the second wins.
  // Between folders of equal length the later entry wins, because the test accepts equality.
  std::string key = ctx.source.path_key(path);
  const FolderConventions* best = nullptr;
  for (const auto& fc : ctx.request.folders) {
    if (!path_inside_folder(ctx.source, key, fc.folder)) continue;
    if (!best || fc.folder.size() >= best->folder.size()) best = &fc;
  }
  // If the innermost folder has no conventions, the result is the empty set and not the set of an
  // outer folder. The result is never null.
  if (best && best->conventions) return best->conventions;
  return empty_conventions();
}

namespace {

// A file the run has not read yet: its text, read on the planner's thread, waiting to be parsed.
struct ParseJob {
  // The normalised path, under which prefetch_models files the parsed result.
  std::string key;
  std::string path;
  std::string text;
  std::shared_ptr<const Conventions> conventions;
  // Null until run_parse_jobs fills it. Parsing moves the text and the conventions out of the job,
  // so a job can be parsed once only.
  std::shared_ptr<const ParsedPhpFile> parsed;
};

// The text of a file the run has not met, waiting to be parsed (an unsaved editor text wins);
// none when the file cannot be read.
std::optional<ParseJob> parse_job(PlanContext& ctx, const std::string& path, std::string key) {
  std::optional<std::string> text;
  // The editor's text is preferred because offsets and hits must refer to what the user sees, not
  // to the last saved state.
  if (auto it = ctx.open.find(key); it != ctx.open.end()) {
    text = it->second.second;
  } else {
    text = ctx.source.read_text(path);
  }
  if (!text) return std::nullopt;
  // The conventions are looked up here, on the planner's thread, because the lookup goes through
  // the source, which the workers must not touch.
  return ParseJob{std::move(key), path, std::move(*text), conventions_for_file(ctx, path), nullptr};
}

// Parses the jobs on up to 16 scoped worker threads: parsing is pure and the conventions are
// shared read-only, while the source and the caches stay with the planner's thread.
void run_parse_jobs(std::vector<ParseJob>& jobs, size_t wanted) {
  auto parse = [](ParseJob& j) { j.parsed = parse_php_file(j.path, std::move(j.text), std::move(j.conventions)); };
  // A wanted count of zero means one thread per usable processor.
  size_t threads = wanted ? wanted : usable_processors();
  // Halving the job count gives each worker at least two files on average. Three jobs allow 1
  // thread and so run in the loop below without starting any; ten jobs allow at most 5.
  threads = std::min<size_t>({threads, 16, jobs.size() / 2});
  if (threads < 2) {
    for (auto& j : jobs) parse(j);
    return;
  }
  // Workers draw job indexes from this counter. fetch_add gives each index to one worker, so no
  // two threads write to the same job and the vector needs no lock.
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  {
    // The inner scope is what waits for the work: destroying the vector joins the threads. Only
    // after that may the failure pointer be read without the lock and the jobs be used by the
    // caller. The counter, mutex and pointer are declared outside because the workers refer to
    // them.
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        // An exception that left a thread's function would end the process, so it is caught here
        // and carried to the calling thread.
        try {
          for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) parse(jobs[i]);
        } catch (...) {
          // Moves the counter to the end so that other workers stop after the file they are on.
          // Their next fetch_add gives an index that fails the loop test.
          next.store(jobs.size());
          std::lock_guard lock(failure_mutex);
          // Several workers may fail at about the same time; the first to take the lock is
          // reported and the others are dropped.
          if (!failure) failure = std::current_exception();
        }
      });
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Gives the parsed file for a path, reading it at most once per run. A file moves from prefetched
// to parsed only when it is asked for here. That matters because find_class_declaration and
// namespace_names walk the parsed map: files parsed ahead stay out of their answers, so these do
// not depend on the batch size.
std::shared_ptr<const ParsedPhpFile> load_model(PlanContext& ctx, const std::string& path) {
  std::string key = ctx.source.path_key(path);
  // A cached entry may be null, which means the file was tried and could not be read. Callers must
  // test the result.
  if (auto it = ctx.parsed.find(key); it != ctx.parsed.end()) return it->second;
  std::shared_ptr<const ParsedPhpFile> parsed;
  if (auto it = ctx.prefetched.find(key); it != ctx.prefetched.end()) {
    parsed = std::move(it->second);
    ctx.prefetched.erase(it);
  } else if (auto job = parse_job(ctx, path, key)) {
    parsed = parse_php_file(job->path, std::move(job->text), std::move(job->conventions));
  }
  // Recorded even when null, so an unreadable file is not read again for each lookup that comes
  // across it.
  ctx.parsed[key] = parsed;
  return parsed;
}

// Reads the texts one after another on this thread, parses them in parallel, and leaves the
// results for load_model. Paths already parsed or already fetched are skipped.
void prefetch_models(PlanContext& ctx, std::span<const std::string> paths) {
  std::vector<ParseJob> jobs;
  for (const auto& p : paths) {
    std::string key = ctx.source.path_key(p);
    if (ctx.parsed.contains(key) || ctx.prefetched.contains(key)) continue;
    // The placeholder also catches duplicates: a second spelling of the same path in the list
    // finds the key and is skipped. It goes in before parse_job because the key is moved away
    // there.
    ctx.prefetched.emplace(key, nullptr);  // stays null for an unreadable file
    if (auto job = parse_job(ctx, p, std::move(key))) jobs.push_back(std::move(*job));
  }
  run_parse_jobs(jobs, ctx.request.parse_threads);
  // By now the workers have been joined, so the map is written from this thread alone.
  for (auto& j : jobs) ctx.prefetched[j.key] = std::move(j.parsed);
}

namespace {

// A walk that may stop at its first find parses ahead a batch at a time: little beyond the find
// is parsed, and what is stays unseen until a later load_model takes it.
constexpr size_t kPrefetchBatch = 32;

// Parses one batch beginning at the given index, which must not lie past the end of the list. With
// 70 paths the callers ask at 0, 32 and 64, and the last batch holds 6.
void prefetch_batch(PlanContext& ctx, const std::vector<std::string>& paths, size_t from) {
  prefetch_models(ctx, std::span(paths).subspan(from, std::min(kPrefetchBatch, paths.size() - from)));
}

}  // namespace

// Lists the files whose text holds one of the words, combining the source's search of files with
// the editor's unsaved texts. Lists are cached per set of words, as the same short name is asked
// for by several lookups.
std::vector<std::string> files_mentioning(PlanContext& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const auto& w : words)
    if (!w.empty()) kept.push_back(w);
  // Empty words are dropped first; with none left there is nothing to search for and the result is
  // empty.
  if (kept.empty()) return {};
  std::string cache_key;
  for (const auto& w : kept) {
    if (!cache_key.empty()) cache_key += '|';
    cache_key += w;
  }
  // The search ignores case, so "User" and "user" give the same files and can share one cache
  // entry. The order of the words remains part of the key.
  cache_key = lowercase_text(cache_key);
  if (auto it = ctx.file_lists.find(cache_key); it != ctx.file_lists.end()) return it->second;
  RegexOptions options;
  options.caseless = true;
  options.invalid_utf = true;
  auto regex = Regex::compile(rename::whole_word_pattern(kept), options);
  if (!regex) return {};
  RegexScratch scratch(*regex);

  std::vector<std::string> list;
  // Open files are left out of the source's answer because the editor's text may have gained or
  // lost the word. The loop over the open texts decides about them.
  for (auto& p : ctx.source.candidate_files(kept))
    if (!ctx.open.contains(ctx.source.path_key(p))) list.push_back(std::move(p));
  std::string request_key = ctx.source.path_key(ctx.request.path);
  for (const auto& [key, entry] : ctx.open) {
    // An open text counts only if it is the request's own file or lies inside a root, so a file
    // from another project that happens to be open does not enter the plan.
    bool considered = key == request_key;
    for (const auto& root : ctx.source.roots())
      considered = considered || path_inside_folder(ctx.source, key, root);
    if (considered && regex->find(entry.second, 0, scratch)) list.push_back(entry.first);
  }
  // The request's file can be absent, for example when it is not open and lies outside the roots.
  // It is compared by key, as the list may spell its path in another way.
  bool has_request = std::any_of(list.begin(), list.end(), [&](const std::string& p) {
    return ctx.source.path_key(p) == request_key;
  });
  if (!has_request) {
    // The file is added only if its text holds a word, which keeps the meaning of the list intact.
    if (auto f = load_model(ctx, ctx.request.path); f && regex->find(f->text, 0, scratch))
      list.push_back(ctx.request.path);
  }
  // Sorting gives walks that stop at their first find the same result from run to run, and puts
  // equal paths next to each other so that unique can remove them.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  ctx.file_lists[cache_key] = list;
  return list;
}

// ---- PSR-4 roots and class declarations

std::vector<Psr4Root> psr4_roots(RenameSource& source, const std::string& root) {
  std::vector<Psr4Root> out;
  auto text = source.read_text(source.join(root, "composer.json"));
  if (!text) return out;
  auto json = parse_json_strict(*text);
  if (!json) return out;
  for (const char* pointer : {"/autoload/psr-4", "/autoload-dev/psr-4"}) {
    const Json* map = nullptr;
    // A composer.json may have another shape at this path; an error while following the pointer
    // counts as having no map there.
    try {
      auto ptr = Json::json_pointer(pointer);
      if (json->contains(ptr)) map = &json->at(ptr);
    } catch (const Json::exception&) {
      map = nullptr;
    }
    if (!map || !map->is_object()) continue;
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = map->begin(); it != map->end(); ++it) members.emplace_back(it.key(), &it.value());
    // Sorted by prefix so that the order of the roots follows from the content alone. "autoload"
    // entries still come before those of "autoload-dev", as each map is sorted by itself.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : members) {
      std::vector<std::string> folders;
      // A prefix may map to one folder or to a list. Values of other types are ignored, and so are
      // list elements that are not strings.
      if (value->is_string()) {
        folders.push_back(value->get<std::string>());
      } else if (value->is_array()) {
        for (const auto& e : *value)
          if (e.is_string()) folders.push_back(e.get<std::string>());
      }
      // Leading backslashes are removed to match class names, which are held without one. The
      // trailing backslash stays, as find_class_declaration cuts the name right after the prefix.
      std::string prefix = key;
      while (!prefix.empty() && prefix.front() == '\\') prefix.erase(0, 1);
      for (std::string f : folders) {
        while (f.starts_with("./")) f.erase(0, 2);
        while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
        // An entry that comes down to nothing or to "." means the root itself. "./src/" becomes
        // "src" and is joined to the root.
        std::string folder = (f.empty() || f == ".") ? root : source.join(root, f);
        out.push_back({prefix, std::move(folder)});
      }
    }
  }
  return out;
}

namespace {

// Gives the index of the first named class that matches. Anonymous classes are passed over, as no
// other code can refer to them by name. An index paired with the file's shared pointer makes a
// ClassDecl, which keeps the file alive while it is used.
std::optional<size_t> class_in_model(const ParsedPhpFile& f, std::string_view name) {
  for (size_t i = 0; i < f.model.classes.size(); ++i) {
    const auto& c = f.model.classes[i];
    if (!c.anonymous && equals_no_case(c.name, name)) return i;
  }
  return std::nullopt;
}

bool begins_no_case(std::string_view text, std::string_view prefix) {
  // The length is tested first; a text shorter than the prefix cannot begin with it.
  return text.size() >= prefix.size() && equals_no_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Finds where a class is declared, trying the cheapest way first: files already parsed, then the
// paths its namespace maps to, then files that mention its short name. The answer is cached under
// the lower-case name, and a class that was not found is cached as well.
std::optional<ClassDecl> find_class_declaration(PlanContext& ctx, std::string_view name) {
  std::string key = lowercase_text(name);
  if (auto it = ctx.class_decls.find(key); it != ctx.class_decls.end()) return it->second;
  // A lambda, so that each early return inside still passes through the line that stores the
  // answer.
  auto answer = [&]() -> std::optional<ClassDecl> {
    for (const auto& [k, f] : ctx.parsed)
      if (f)
        if (auto i = class_in_model(*f, name)) return ClassDecl{f, *i};
    std::vector<std::string> paths;
    for (const auto& root : ctx.source.roots()) {
      for (const auto& r : psr4_roots(ctx.source, root)) {
        // The name must be longer than the prefix, since something has to remain for the file's
        // path; this also makes the read of the next byte valid.
        if (r.prefix.size() >= name.size() || !begins_no_case(name, r.prefix)) continue;
        unsigned char boundary = static_cast<unsigned char>(name[r.prefix.size()]);
        // A byte of the form 10xxxxxx continues a UTF-8 character. A prefix that ends just before
        // one would cut the character in two, so that root is skipped.
        if ((boundary & 0xC0) == 0x80) continue;
        // With the prefix "App\" mapped to "/p/app", the class App\Models\User leaves
        // "Models\User" and gives "/p/app/Models/User.php".
        std::string rel(name.substr(r.prefix.size()));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        paths.push_back(ctx.source.join(r.folder, rel + ".php"));
      }
    }
    // The path is only a guess, so the file has to be parsed and must really declare the class.
    for (const auto& p : paths)
      if (auto f = load_model(ctx, p))
        if (auto i = class_in_model(*f, name)) return ClassDecl{f, *i};
    // Reaches classes that stand outside the mapped folders or share a file with another class.
    // The walk ends at the first match, hence the parsing in batches.
    const auto mentioning = files_mentioning(ctx, {std::string(short_name(name))});
    for (size_t i = 0; i < mentioning.size(); ++i) {
      if (i % kPrefetchBatch == 0) prefetch_batch(ctx, mentioning, i);
      if (auto f = load_model(ctx, mentioning[i]))
        if (auto c = class_in_model(*f, name)) return ClassDecl{f, *c};
    }
    return std::nullopt;
  }();
  ctx.class_decls[key] = answer;
  return answer;
}

// ---- Symbol resolution

std::optional<RenameTarget> resolve_class_target(PlanContext& ctx, std::string_view name) {
  auto decl = find_class_declaration(ctx, name);
  if (!decl) return std::nullopt;
  const auto& c = decl->first->model.classes[decl->second];
  // Takes the spelling of the declaration, not that of the use, so the plan shows the class as it
  // was written.
  return ClassTarget{std::string(c.name), c.kind};
}

// Collects what the class extends, implements and uses, and what those do in turn, without the
// class itself. Direct supertypes come before theirs, which nearest_declaring counts on. A name
// with no declaration in reach is still listed, and is_relation_model needs that to recognise base
// classes from outside the project.
std::vector<std::string> class_ancestors(PlanContext& ctx, std::string_view name) {
  std::vector<std::string> result;
  std::vector<std::string> stack{std::string(name)};
  while (!stack.empty()) {
    std::string top = std::move(stack.back());
    stack.pop_back();
    auto decl = find_class_declaration(ctx, top);
    if (!decl) continue;
    // Copied: later lookups may grow the caches that hold the declaring file.
    const auto& declared = decl->first->model.classes[decl->second].supertypes;
    const std::vector<std::string> supers(declared.begin(), declared.end());
    for (const auto& s : supers) {
      // Skipping names already seen ends a circular hierarchy, and the cap of 64 bounds a very
      // wide one.
      if (equals_no_case(s, name) || in_list_no_case(result, s) || result.size() >= 64) continue;
      result.push_back(s);
      stack.push_back(s);
    }
  }
  return result;
}

// Tests the ancestors' names against the suffixes of the conventions, so a class counts through
// what it inherits from and not through its own name. The ancestor is lowered but the suffix is
// not, so suffixes must be stored in lower case.
bool is_relation_model(PlanContext& ctx, std::string_view name) {
  const auto& rel = ctx.conventions->relations;
  if (!rel || rel->ancestors.empty()) return false;
  for (const auto& a : class_ancestors(ctx, name)) {
    std::string lower = lowercase_text(a);
    for (const auto& suffix : rel->ancestors)
      if (lower.ends_with(suffix)) return true;
  }
  return false;
}

namespace {

// The classes that name the class among their supertypes (extend, implement or use it), cached
// for the run.
const std::vector<std::string>& direct_subtypes(PlanContext& ctx, const std::string& x) {
  // Class names ignore case, so the cache key is the lowered name.
  std::string key = lowercase_text(x);
  auto it = ctx.subtypes.find(key);
  if (it != ctx.subtypes.end()) return it->second;
  std::vector<std::string> subs;
  const auto mentioning = files_mentioning(ctx, {std::string(short_name(x))});
  // The whole list is parsed at once, not in batches, because the loop below has to look at each
  // file.
  prefetch_models(ctx, mentioning);
  for (const auto& p : mentioning) {
    auto f = load_model(ctx, p);
    if (!f) continue;
    for (const auto& c : f->model.classes) {
      if (c.anonymous || c.supertypes.empty()) continue;
      // A file mentioning the short name may mean another class of that name, so the supertypes
      // are compared by full name. The second test keeps a subtype from being listed twice.
      if (in_list_no_case(c.supertypes, x) && !in_list_no_case(subs, c.name)) subs.emplace_back(c.name);
    }
  }
  // The reference points into the cache. Both callers copy the list before they go on, since
  // further lookups add entries to the same cache.
  return ctx.subtypes.emplace(key, std::move(subs)).first->second;
}

// A class with no known declaration counts as not being a trait.
bool is_trait(PlanContext& ctx, std::string_view name) {
  auto d = find_class_declaration(ctx, name);
  return d && d->first->model.classes[d->second].kind == ClassKind::Trait;
}

// Whether the class takes the trait's member: "T::m insteadof U" leaves U's method m out.
bool takes_from_trait(PlanContext& ctx, const std::string& user, const std::string& trait, MemberKind kind,
                      std::string_view name) {
  // PHP's insteadof applies to methods, so other members always come along. A user whose
  // declaration is not found is taken to accept the method as well.
  if (kind != MemberKind::Method) return true;
  auto d = find_class_declaration(ctx, user);
  if (!d) return true;
  const auto& excluded = d->first->model.classes[d->second].excluded;
  return std::none_of(excluded.begin(), excluded.end(), [&](const TraitExclusion& e) {
    return equals_no_case(e.trait, trait) && equals_no_case(e.method, name);
  });
}

// The traits the classes use, directly or through other traits, that give them the member.
std::vector<std::string> used_traits(PlanContext& ctx, const std::vector<std::string>& classes, MemberKind kind,
                                     std::string_view name) {
  std::vector<std::string> out;
  // Filled in reverse so that the first class of the list is the first to be popped.
  std::vector<std::string> stack(classes.rbegin(), classes.rend());
  while (!stack.empty()) {
    std::string x = std::move(stack.back());
    stack.pop_back();
    auto d = find_class_declaration(ctx, x);
    if (!d) continue;
    const auto& declared = d->first->model.classes[d->second].supertypes;
    const std::vector<std::string> supers(declared.begin(), declared.end());  // copied: lookups grow the caches
    for (const auto& s : supers) {
      // Only traits go onto the stack, so parent classes are not followed from here; member_family
      // adds the ancestors to the list it passes in. Whether a method is taken is judged for the
      // class or trait that uses the trait directly.
      if (in_list_no_case(out, s) || !is_trait(ctx, s) || !takes_from_trait(ctx, x, s, kind, name)) continue;
      out.push_back(s);
      stack.push_back(s);
    }
  }
  return out;
}

// Every class that uses the trait: through other traits too, and the subclasses of those classes
// (a trait's $this stands for all of them). With a method, only the classes that take it.
std::vector<std::string> trait_users(PlanContext& ctx, const std::string& trait, const std::string* method = nullptr) {
  std::vector<std::string> out;
  std::vector<std::string> stack{trait};
  // The cap of 500 keeps a widely used trait from pulling in the whole project.
  while (!stack.empty() && out.size() < 500) {
    std::string x = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> subs = direct_subtypes(ctx, x);
    for (const auto& y : subs) {
      if (equals_no_case(y, trait) || in_list_no_case(out, y) || out.size() >= 500) continue;
      // A class that leaves the method out is not followed either, so its subclasses are reached
      // only if another path leads to them.
      if (method && !takes_from_trait(ctx, y, x, MemberKind::Method, *method)) continue;
      out.push_back(y);
      stack.push_back(y);
    }
  }
  return out;
}

}  // namespace

namespace {

bool declares(const PhpClass& c, MemberKind kind, std::string_view name) {
  return find_symbol_by_name(c.members, kind, name) != nullptr;
}

// The nearest class in a trait user's line (the user, then its ancestors) that declares the
// member; traits in the line are passed over when `skip_traits`.
std::optional<std::string> nearest_declaring(PlanContext& ctx, const std::string& user, MemberKind kind,
                                             std::string_view name, bool skip_traits) {
  // The class itself comes first and then its ancestors, so an override is found before the method
  // it overrides.
  std::vector<std::string> line{user};
  for (auto& a : class_ancestors(ctx, user)) line.push_back(std::move(a));
  for (const auto& x : line) {
    auto d = find_class_declaration(ctx, x);
    if (!d) continue;
    const auto& c = d->first->model.classes[d->second];
    // member_family skips traits because it needs the class that answers for a trait's user;
    // without this the trait itself would often be the answer.
    if (skip_traits && c.kind == ClassKind::Trait) continue;
    if (declares(c, kind, name)) return std::string(c.name);
  }
  return std::nullopt;
}

// The method (a step "$name": the property) of the class or of its nearest ancestor declaring
// it: none when none does, else its class (none when it has no single one).
std::optional<std::optional<std::string>> inherited_return(PlanContext& ctx, const std::string& cls,
                                                           const std::string& step) {
  // A step of "$team" is a property read and "team" a method call. The sign is cut off because
  // members are stored without it.
  const bool property = step.starts_with('$');
  const std::string_view name = property ? std::string_view(step).substr(1) : std::string_view(step);
  std::vector<std::string> line{cls};
  for (auto& a : class_ancestors(ctx, cls)) line.push_back(std::move(a));
  for (size_t i = 0; i < line.size(); ++i) {
    auto d = find_class_declaration(ctx, line[i]);
    if (!d) continue;
    const auto& members = d->first->model.classes[d->second].members;
    if (auto* m = find_symbol_by_name(members, property ? MemberKind::Property : MemberKind::Method, name)) {
      // "static" and "$this" give the class called on; "self" the declaring class.
      if (m->late_static && m->type) return std::optional<std::string>{cls};
      if (m->type) return std::optional<std::string>{std::string(*m->type)};
      // The nearest declaration decides even when it states no usable type. An ancestor's type is
      // not consulted, as the override may return something else.
      return std::optional<std::string>{};
    }
  }
  return std::nullopt;
}

// The return class of the method called on an object of the class, cached for the run. A trait's
// $this is every class using it: their methods must agree.
std::optional<std::string> method_return(PlanContext& ctx, const std::string& cls, const std::string& method) {
  // Method names ignore case, so "Find" and "find" share an entry. A step that begins with "$" is
  // a property and keeps its case, so "$Name" and "$name" stay apart.
  std::string key = lowercase_text(cls) + "::" + (method.starts_with('$') ? method : lowercase_text(method));
  if (auto it = ctx.method_returns.find(key); it != ctx.method_returns.end()) return it->second;
  std::optional<std::string> out;
  if (auto own = inherited_return(ctx, cls, method)) {
    out = *own;
  } else if (is_trait(ctx, cls)) {
    // Users without the method are skipped. The first one that has it sets the class, and each
    // later one must give the same class. One with no known class, or with a different one, clears
    // the result and ends the loop, because the trait's code could then be working on either.
    bool first = true;
    for (const auto& user : trait_users(ctx, cls)) {
      auto t = inherited_return(ctx, user, method);
      if (!t) continue;
      if (first) out = *t;
      else if (!*t || !out || !equals_no_case(**t, *out)) out.reset();
      first = false;
      if (!out) break;
    }
  }
  // A type naming no class of the project (a template parameter read as a class, a class
  // outside the project) says nothing about the object.
  if (out && !find_class_declaration(ctx, *out)) out.reset();
  return ctx.method_returns.emplace(std::move(key), std::move(out)).first->second;
}

}  // namespace

// Follows a chain of calls and property reads from a starting class. For a chain that starts at
// User with the steps "team" and "owner", the first lookup gives the class that team returns, and
// the second looks up owner on that class. A step without a known class ends the chain with no
// result.
std::optional<std::string> method_result_class(PlanContext& ctx, const MethodResult& call) {
  std::optional<std::string> cls = call.cls;
  if (call.constant) {
    // An enum's case is an object of the enum; another constant's value is not known.
    auto d = find_class_declaration(ctx, call.cls);
    if (!d) return std::nullopt;
    const auto& c = d->first->model.classes[d->second];
    if (c.kind != ClassKind::Enum || !declares(c, MemberKind::Constant, *call.constant)) return std::nullopt;
    cls = c.name;
  }
  for (const auto& m : call.methods) {
    // The dereference is valid on each pass because the loop stops as soon as the class is
    // unknown.
    cls = method_return(ctx, *cls, m);
    if (!cls) break;
  }
  return cls;
}

std::variant<RenameTarget, RenameOutcome> resolve_member_target(PlanContext& ctx,
                                                                const Receiver& receiver,
                                                                MemberKind kind,
                                                                const std::string& name) {
  // A receiver that is the result of calls is turned into a plain class first, and the function
  // runs again with that. If the chain cannot be followed, the member is looked up below by name
  // alone.
  if (auto* rn = std::get_if<ReceiverNone>(&receiver); rn && rn->result_of)
    if (auto cls = method_result_class(ctx, *rn->result_of))
      return resolve_member_target(ctx, ReceiverClass{*cls}, kind, name);
  std::optional<std::string> known;
  if (auto* rc = std::get_if<ReceiverClass>(&receiver)) {
    known = rc->name;
    // The target names the class that declares the member, not the one it was called on. For a
    // call of save on a User whose parent Model declares it, the target is Model::save, and the
    // family built from there covers User.
    if (auto d = find_class_declaration(ctx, rc->name)) {
      const auto& c = d->first->model.classes[d->second];
      if (declares(c, kind, name)) return RenameTarget{MemberTarget{std::string(c.name), name, kind}};
    }
    for (const auto& a : class_ancestors(ctx, rc->name)) {
      if (auto d = find_class_declaration(ctx, a)) {
        const auto& c = d->first->model.classes[d->second];
        if (declares(c, kind, name)) return RenameTarget{MemberTarget{std::string(c.name), name, kind}};
      }
    }
  }
  std::vector<std::string> candidates;
  if (known && is_trait(ctx, *known)) {
    // $this in a trait is any class using it: the member is the one those classes declare.
    known.reset();
    for (const auto& user : trait_users(ctx, std::string(std::get<ReceiverClass>(receiver).name))) {
      auto owner = nearest_declaring(ctx, user, kind, name, false);
      // Users often inherit the member from one common parent, which would otherwise be listed
      // once for each of them.
      if (owner && !in_list_no_case(candidates, *owner)) candidates.push_back(std::move(*owner));
    }
  }
  // With no class to go by, or none that declares the member, each named class in the project with
  // such a member is a candidate.
  if (candidates.empty()) {
    const auto mentioning = files_mentioning(ctx, {name});
    prefetch_models(ctx, mentioning);
    for (const auto& p : mentioning) {
      auto f = load_model(ctx, p);
      if (!f) continue;
      for (const auto& c : f->model.classes) {
        if (c.anonymous || c.members.empty() || !declares(c, kind, name)) continue;
        if (!in_list_no_case(candidates, c.name)) candidates.emplace_back(c.name);
      }
    }
  }
  // The receiver's class is known and neither it nor an ancestor in reach declares the member, so
  // other classes with the same name are unrelated and the declaration lies outside.
  if (known && !in_list_no_case(candidates, *known)) return RenameOutcome{nothing("external", name)};
  // The class picked from an earlier list of candidates. A choice that matches no candidate is
  // ignored and the usual rules decide.
  if (ctx.request.choice) {
    for (const auto& c : candidates)
      if (equals_no_case(c, *ctx.request.choice)) return RenameTarget{MemberTarget{c, name, kind}};
  }
  if (candidates.empty()) return RenameOutcome{nothing("external", name)};
  if (candidates.size() == 1) return RenameTarget{MemberTarget{candidates[0], name, kind}};
  // Several classes may declare one and the same member, such as an interface and the classes
  // implementing it. If the family of the first candidate holds all of them, there is nothing to
  // ask and any of them can stand for the member.
  auto family = member_family(ctx, candidates[0], kind, name);
  bool all = !family.empty() && std::all_of(candidates.begin(), candidates.end(), [&](const auto& c) {
    return in_list_no_case(family, c);
  });
  if (all) return RenameTarget{MemberTarget{candidates[0], name, kind}};
  // Sorted so that the list offered to the user does not depend on the order of the search.
  std::sort(candidates.begin(), candidates.end());
  return RenameOutcome{ChooseOutcome{name, std::string(member_word(kind)), std::move(candidates)}};
}

// ---- Member family

namespace {

// The class with its ancestors declaring the member and all their subtypes, appended to the
// family unless already there.
void join_hierarchy(PlanContext& ctx, const std::string& cls, MemberKind kind, const std::string& name,
                    std::vector<std::string>& family) {
  // The roots are the class and each ancestor that declares the member. Starting from Circle::area
  // with an interface Shape that declares area, the roots are Circle and Shape, and the subtypes
  // of Shape bring in Square. A private declaration in an ancestor is a separate member and makes
  // no root.
  std::vector<std::string> roots{cls};
  for (const auto& a : class_ancestors(ctx, cls)) {
    auto d = find_class_declaration(ctx, a);
    if (!d) continue;
    const auto& c = d->first->model.classes[d->second];
    auto* m = find_symbol_by_name(c.members, kind, name);
    if (m && !m->is_private) roots.emplace_back(c.name);
  }
  for (const auto& r : roots)
    if (!in_list_no_case(family, r)) family.push_back(r);
  for (const auto& root : roots) {
    std::vector<std::string> seen;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      std::string x = std::move(stack.back());
      stack.pop_back();
      std::vector<std::string> subs = direct_subtypes(ctx, x);
      for (const auto& y : subs) {
        // The walk goes down from one root. Names already seen are skipped, which also ends
        // cycles, and the cap of 500 applies to each root by itself.
        if (equals_no_case(y, root) || in_list_no_case(seen, y) || seen.size() >= 500) continue;
        // A class that takes another trait's version of the method has no part in this one, and
        // nothing below it is reached through it.
        if (kind == MemberKind::Method && is_trait(ctx, x) && !takes_from_trait(ctx, y, x, kind, name)) continue;
        seen.push_back(y);
        stack.push_back(y);
      }
    }
    // Subtypes join whether or not they declare the member, because a use on an object of such a
    // class refers to the inherited one.
    for (const auto& s : seen)
      if (!in_list_no_case(family, s)) family.push_back(s);
  }
}

// Whether the trait's own code declares the member or names it on $this, self or static.
bool trait_names_member(PlanContext& ctx, const std::string& trait, MemberKind kind, const std::string& name) {
  auto d = find_class_declaration(ctx, trait);
  if (!d) return false;
  const auto& c = d->first->model.classes[d->second];
  if (find_symbol_by_name(c.members, kind, name)) return true;
  for (const auto& r : d->first->model.references) {
    auto* m = std::get_if<MemberRef>(&r.target);
    if (!m || m->kind != kind || !member_name_equal(kind, m->name, name)) continue;
    // Within a trait, $this, self and static are recorded with the trait's own name as receiver,
    // so comparing with that name finds them.
    if (auto* rc = std::get_if<ReceiverClass>(&m->receiver); rc && equals_no_case(rc->name, c.name)) return true;
  }
  return false;
}

// A class of the family that implements two interfaces (or extends a class and implements an
// interface) declaring the member makes them one member: PHP wants one method for both, so every
// ancestor of a family class that declares it joins, with its own hierarchy. Traits are left to
// the trait rules, which know insteadof. Whether the family grew.
bool join_declaring_ancestors(PlanContext& ctx, MemberKind kind, const std::string& name,
                              std::vector<std::string>& family) {
  bool grew = false;
  // Walks by index because the family grows inside the loop; classes added on the way are visited
  // later in the same pass.
  for (size_t i = 0; i < family.size(); ++i) {
    const std::string member = family[i];  // a copy: joining grows the family
    for (const auto& a : class_ancestors(ctx, member)) {
      if (in_list_no_case(family, a) || is_trait(ctx, a)) continue;
      auto d = find_class_declaration(ctx, a);
      if (!d) continue;
      auto* m = find_symbol_by_name(d->first->model.classes[d->second].members, kind, name);
      // Undeclared and private members create no tie between the classes.
      if (!m || m->is_private) continue;
      join_hierarchy(ctx, a, kind, name, family);
      grew = true;
    }
  }
  return grew;
}

}  // namespace

// Lists the classes whose member of this name is the same member, so that a rename changes them
// together. It starts with the class hierarchy, then alternates between traits and declaring
// ancestors until a round adds no hierarchy.
std::vector<std::string> member_family(PlanContext& ctx, const std::string& cls, MemberKind kind,
                                       const std::string& name) {
  std::vector<std::string> family;
  bool is_private = false;
  if (auto d = find_class_declaration(ctx, cls)) {
    const auto& c = d->first->model.classes[d->second];
    auto* m = find_symbol_by_name(c.members, kind, name);
    is_private = m && m->is_private;
  }
  // A private member is not inherited, but the class's traits run as its own code.
  if (is_private) family.push_back(cls);
  else join_hierarchy(ctx, cls, kind, name, family);
  if (!is_private) join_declaring_ancestors(ctx, kind, name, family);
  // A trait's $this, self and static stand for every class using it: the traits of the family's
  // classes (and of the class's ancestors) name the same member, and when a trait's code names it,
  // the member each other user of the trait answers with must be renamed along, with its own
  // hierarchy, or that user's calls through the trait would fail.
  std::vector<std::string> checked;
  // Each round may bring in classes that use further traits, which then have to be looked at as
  // well. The loop normally ends through the break; 16 rounds is the upper bound.
  for (int round = 0; round < 16; ++round) {
    // A trait used by a parent class gives its member to the family too, so the ancestors are
    // searched for traits without becoming family members. For a private member they are left out,
    // since it does not reach beyond its class.
    std::vector<std::string> users = family;
    if (!is_private)
      for (const auto& a : class_ancestors(ctx, cls))
        if (!in_list_no_case(users, a)) users.push_back(a);
    bool grew = false;
    for (auto& t : used_traits(ctx, users, kind, name)) {
      if (!in_list_no_case(family, t)) family.push_back(t);
      if (in_list_no_case(checked, t)) continue;
      // Each trait's code and users are examined once, however many rounds run.
      checked.push_back(t);
      if (!trait_names_member(ctx, t, kind, name)) continue;
      // The method name is passed so that classes excluding the trait's method are left out. Other
      // kinds of member have no such exclusion and pass null.
      for (const auto& user : trait_users(ctx, t, kind == MemberKind::Method ? &name : nullptr)) {
        // A copy of the name: joining grows the caches the declarations live in.
        auto owner = nearest_declaring(ctx, user, kind, name, true);
        // The owner is already part of the family in the common case, and only a new one makes
        // another round necessary.
        if (!owner || in_list_no_case(family, *owner)) continue;
        join_hierarchy(ctx, *owner, kind, name, family);
        grew = true;
      }
    }
    if (grew) join_declaring_ancestors(ctx, kind, name, family);
    else break;
  }
  return family;
}

// ---- Hits

std::pair<std::vector<PlanFile>, bool> build_plan_files(const std::vector<Occurrence>& occurrences,
                                                        const ParsedPhpFile& start_file,
                                                        uint64_t hit_limit) {
  // One hit before it is given a line. The place is a view of static text, from place_word or a
  // literal, so it stays valid after the occurrences are gone.
  struct Entry {
    std::string_view place;
    uint64_t start, end;
    Certainty certainty;
    HitForm form;
  };
  // Hits are grouped by the address of the parsed file. That works because load_model gives the
  // same object for a file throughout the run. The pointer is not owning; the occurrences hold the
  // file.
  struct Group {
    const ParsedPhpFile* file;
    std::vector<Entry> entries;
    std::unordered_map<uint64_t, size_t> by_start;  // keeps merging linear in the hit count
  };
  std::vector<Group> groups;
  std::unordered_map<const ParsedPhpFile*, size_t> group_of;
  for (const auto& o : occurrences) {
    // The map stores the index the new group will have. If the file is already known, emplace
    // leaves the stored index alone and reports that nothing was added.
    auto [git, fresh] = group_of.emplace(o.file.get(), groups.size());
    if (fresh) groups.push_back(Group{o.file.get(), {}, {}});
    Group& g = groups[git->second];
    auto [eit, added] = g.by_start.emplace(o.start, g.entries.size());
    if (added) {
      g.entries.push_back({o.place, o.start, o.end, o.certainty, o.form});
    } else {
      Entry& e = g.entries[eit->second];
      // Certainty is ordered with the surest grade first, so a smaller number wins. A function
      // name in a string may be found as a callable graded Certain and again by the text scan as
      // Probable; both start at the same byte, and one Certain hit remains. On equal grades the
      // first stays.
      if (static_cast<uint8_t>(o.certainty) < static_cast<uint8_t>(e.certainty)) {
        e.place = o.place;
        e.end = o.end;
        e.certainty = o.certainty;
        e.form = o.form;
      }
    }
  }
  // The file with the cursor comes first and the rest follow by path. When the limit cuts the
  // list, the hits nearest to the user are therefore the ones kept.
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    bool as = a.file == &start_file, bs = b.file == &start_file;
    if (as != bs) return as;
    return a.file->path < b.file->path;
  });
  std::vector<PlanFile> files;
  bool truncated = false;
  uint64_t count = 0;
  for (auto& g : groups) {
    if (truncated) break;
    std::stable_sort(g.entries.begin(), g.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.start < b.start; });
    PlanFile pf{g.file->path, {}};
    const auto& starts = g.file->line_starts;
    std::string_view text = g.file->text;
    // The line of the hit before and its UTF-16 counts: hits on one long line count on from
    // each other, not each from the line's start.
    size_t units_line = SIZE_MAX;
    std::optional<PrefixUnits> units;
    for (const auto& e : g.entries) {
      // Tested before a hit is added, so the flag means that at least one more exists. With a
      // limit of 2 and exactly 2 hits the plan is complete and not marked as truncated.
      if (count >= hit_limit) {
        truncated = true;
        break;
      }
      // Finds the first line that starts after the hit; the line before that one contains it. With
      // line starts 0, 10 and 25, offset 12 gives the entry 25, so the index is 1 and the reported
      // line is 2.
      auto it = std::upper_bound(starts.begin(), starts.end(), e.start);
      size_t i = it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
      uint64_t ls = starts.empty() ? 0 : starts[i];
      uint64_t le = i + 1 < starts.size() ? starts[i + 1] : text.size();
      std::string_view line = text.substr(ls, le - ls);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      PlanHit h;
      h.line = static_cast<uint32_t>(i + 1);
      // The entries are sorted by position, so hits on one line follow each other and the counter
      // is built once per line.
      if (i != units_line) {
        units.emplace(line);
        units_line = i;
      }
      // Bytes are converted to UTF-16 units here, which editors commonly count in. When "é" and
      // two spaces stand before the hit, it begins at byte 4 but at unit 3; a name of three ASCII
      // letters then ends at unit 6.
      h.from = units->at(e.start - ls);
      h.to = h.from + utf16_units(text.substr(e.start, e.end - e.start));
      h.old = std::string(text.substr(e.start, e.end - e.start));
      auto ex = line_excerpt(line, {RegexSpan{e.start - ls, e.end - ls}}, *units);
      h.text = std::move(ex.text);
      h.ranges = std::move(ex.ranges);
      h.offset = ex.offset;
      h.place = std::string(e.place);
      h.form = e.form;
      h.certainty = e.certainty;
      pf.hits.push_back(std::move(h));
      ++count;
    }
    // A file reached just as the limit was hit has no entries and is left out.
    if (!pf.hits.empty()) files.push_back(std::move(pf));
  }
  return {std::move(files), truncated};
}

// ---- Class file rename offer

std::optional<FileRename> class_file_rename(PlanContext& ctx, const std::string& name) {
  std::string_view s = short_name(name);
  auto decl = find_class_declaration(ctx, name);
  if (!decl) return std::nullopt;
  std::string p = decl->first->path;
  auto d = ctx.source.parent(p);
  if (!d || d->size() > p.size()) return std::nullopt;
  // What remains after cutting off the folder is the file's name, once the separators in front are
  // gone.
  std::string f = p.substr(d->size());
  while (!f.empty() && (f.front() == '/' || f.front() == '\\')) f.erase(0, 1);
  std::string lf = lowercase_text(f);
  // The name must be the class name plus the four characters of ".php", in any case. "User.php"
  // fits the class User; "UserTest.php" fails on length, and Blade views are excluded.
  if (!lf.ends_with(".php") || lf.ends_with(".blade.php") || f.size() != s.size() + 4 ||
      !equals_no_case(std::string_view(f).substr(0, s.size()), s))
    return std::nullopt;
  std::vector<std::string> roots = ctx.source.roots();
  // The nearest composer.json above the file is consulted as well, as a package inside the project
  // may have its own autoload map.
  if (auto up = ctx.source.find_upward(*d, "composer.json")) roots.push_back(*up);
  std::string key = ctx.source.path_key(p);
  bool applied = false;
  for (const auto& root : roots) {
    for (const auto& r : psr4_roots(ctx.source, root)) {
      if (r.prefix.size() >= name.size() || !begins_no_case(name, r.prefix)) continue;
      applied = true;
      std::string rel = name.substr(r.prefix.size());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // The autoload rule leads to this very file, so renaming the class without the file would
      // leave the autoloader looking for a name that does not exist. The paths are compared as
      // keys, so differences in spelling do not matter.
      if (ctx.source.path_key(ctx.source.join(r.folder, rel + ".php")) == key)
        return FileRename{p, *d, f, ".php"};
    }
  }
  // If a prefix covers the namespace but leads to another file, the file's name is not what loads
  // the class, and no offer is made. With no prefix at all, the name alone decides and must match
  // exactly, case included.
  if (applied || std::string_view(f).substr(0, s.size()) != s) return std::nullopt;
  return FileRename{p, *d, f, ".php"};
}

// ---- Occurrence search

namespace {

std::vector<std::shared_ptr<const ParsedPhpFile>> candidate_models(
    PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
    const std::vector<std::string>& words) {
  // The starting file comes first and is included even if the text search does not list it. It is
  // then skipped in the list by key.
  std::vector<std::shared_ptr<const ParsedPhpFile>> out{start};
  std::string start_key = ctx.source.path_key(start->path);
  const auto mentioning = files_mentioning(ctx, words);
  prefetch_models(ctx, mentioning);
  for (const auto& p : mentioning) {
    if (ctx.source.path_key(p) == start_key) continue;
    if (auto f = load_model(ctx, p)) out.push_back(std::move(f));
  }
  return out;
}

bool is_component_class(const Conventions& conv, std::string_view name) {
  std::string lower = lowercase_text(name);
  for (const auto& c : conv.components)
    for (const auto& ns : c.namespaces) {
      // The added backslash makes the prefix end at a namespace boundary, so a class in
      // "App\ViewsOld" is not taken for one in "App\Views".
      std::string prefix = lowercase_text(ns) + "\\";
      if (lower.starts_with(prefix)) return true;
    }
  return false;
}

// Finds the class's short name in comments as plain text, graded Maybe. The search is
// case-sensitive, unlike those over references, because in prose a lower-case "user" is more
// likely the ordinary word.
void comment_scan(const std::shared_ptr<const ParsedPhpFile>& f, std::string_view s,
                  const std::unordered_set<uint64_t>& ref_starts, std::vector<Occurrence>& out) {
  std::string_view text = f->text;
  auto ident = [](unsigned char c) { return is_ident_byte(c); };
  for (const auto& t : f->tokens) {
    if (t.kind != PhpTokenKind::Comment && t.kind != PhpTokenKind::DocComment) continue;
    std::string_view tok = text.substr(t.start, t.end - t.start);
    size_t pos = 0;
    while (!s.empty() && (pos = tok.find(s, pos)) != std::string_view::npos) {
      size_t end = pos + s.size();
      bool ok = true;
      if (pos > 0) {
        unsigned char b = tok[pos - 1];
        // Rejects a name that is part of something longer. For "User" the texts "$User",
        // "app/User" and "SuperUser" are dropped, while a backslash in front is accepted, as in a
        // qualified name.
        if (ident(b) || b == '$' || b == '-' || b == '.' || b == '/') ok = false;
      }
      if (ok && end < tok.size()) {
        unsigned char a = tok[end];
        // After the name, a hyphen or dot counts against it only if an identifier character
        // follows: "User.php" is dropped, but "User." at the end of a sentence is kept.
        if (ident(a)) ok = false;
        else if ((a == '-' || a == '.') && end + 1 < tok.size() &&
                 ident(static_cast<unsigned char>(tok[end + 1])))
          ok = false;
      }
      uint64_t at = t.start + pos;
      // Where the model already has a reference at this position, as in a docblock type, its
      // verdict stands, including the verdict that it means another class.
      if (ok && !ref_starts.contains(at))
        out.push_back({f, at, at + s.size(), Certainty::Maybe, HitForm::Name, "comment"});
      pos = end;
    }
  }
}

void class_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                       const ClassTarget& t, std::vector<Occurrence>& out) {
  std::string s(short_name(t.name));
  std::vector<std::string> words{s};
  std::string kebab = rename::to_kebab_case(s);
  // Component tags write the class in kebab case, so the files with tags would not be found by the
  // class name. The extra word is added only for classes in a component namespace.
  if (is_component_class(*ctx.conventions, t.name)) words.push_back(kebab);
  std::string lower_s = rename::unicode_lower(s);
  for (const auto& f : candidate_models(ctx, start, words)) {
    std::unordered_set<uint64_t> ref_starts;
    for (const auto& r : f->model.references) ref_starts.insert(r.start);
    const Conventions& conv = f->conventions ? *f->conventions : *empty_conventions();
    bool property_calls = std::any_of(conv.class_calls.begin(), conv.class_calls.end(),
                                      [](const ClassCall& c) { return c.property; });
    for (const auto& r : f->model.references) {
      std::string_view span = span_text(*f, r);
      // Records how the name was written so the new one can follow: exactly as declared, all in
      // lower case, or in some other casing, which counts as the plain name.
      HitForm form = span == s ? HitForm::Name : span == lower_s ? HitForm::Lower : HitForm::Name;
      std::optional<Certainty> grade;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ClassDeclaration>) {
              if (equals_no_case(v.name, t.name)) grade = Certainty::Certain;
            } else if constexpr (std::is_same_v<V, ClassRef>) {
              // A reference written under an alias is left alone. After "use App\User as Member",
              // the text "Member" goes on working once the import itself has been changed.
              if (!equals_no_case(span, s)) return;
              // A name that resolves elsewhere but is marked bare is still listed, as uncertain.
              // Other mismatches get no grade and are dropped.
              if (equals_no_case(v.name, t.name)) grade = Certainty::Certain;
              else if (v.bare) grade = Certainty::Maybe;
            } else if constexpr (std::is_same_v<V, ClassInString>) {
              if (!equals_no_case(span, s)) return;
              if (equals_no_case(v.name, t.name))
                grade = v.sure ? Certainty::Certain : Certainty::Probable;
              else
                grade = Certainty::Maybe;
            } else if constexpr (std::is_same_v<V, MemberRef>) {
              // Some conventions name a class through a property of the same name. Unless a
              // convention of the file says so, member references are no evidence for a class.
              if (!property_calls || v.kind != MemberKind::Property || !equals_no_case(v.name, s))
                return;
              bool recv_ok = std::holds_alternative<ReceiverClass>(v.receiver);
              if (auto* n = std::get_if<ReceiverNone>(&v.receiver)) recv_ok = n->hint.has_value();
              // The seven bytes before the name must be "$this->", and the test on the offset
              // keeps the subtraction from passing below zero. The match rests on a convention and
              // not on a type, so it is graded Probable.
              if (recv_ok && r.start >= 7 && f->text.compare(r.start - 7, 7, "$this->") == 0)
                grade = Certainty::Probable;
            } else if constexpr (std::is_same_v<V, ComponentRef>) {
              if (!equals_no_case(span, kebab)) return;
              // A tag may stand for several class names depending on the configured namespaces;
              // one equal to the target is enough. The form is set to Kebab so that the tag is
              // rewritten in its own style.
              for (const auto& n : component_class_names(conv.components, v.name))
                if (equals_no_case(n, t.name)) {
                  grade = Certainty::Certain;
                  form = HitForm::Kebab;
                  return;
                }
            }
          },
          r.target);
      if (grade) out.push_back({f, r.start, r.end, *grade, form, place_word(r.place)});
    }
    comment_scan(f, s, ref_starts, out);
  }
}

// Judges from a receiver's name whether it may hold one of the classes. For User, "user", "users"
// and "currentUser" match; for Category, "categories" matches by replacing the final y. It only
// raises or lowers a grade and never makes a hit certain.
bool hint_matches(std::string_view hint, const std::vector<std::string>& shorts) {
  std::string h = lowercase_text(hint);
  for (const auto& sn : shorts) {
    std::string f = lowercase_text(sn);
    if (h == f || h == f + "s" || (h.size() > f.size() && h.ends_with(f))) return true;
    if (!f.empty() && f.back() == 'y' && h == f.substr(0, f.size() - 1) + "ies") return true;
  }
  return false;
}

// The class a receiver stands for, once the project's return types are known.
std::optional<std::string> receiver_class(PlanContext& ctx, const Receiver& r) {
  if (auto* rc = std::get_if<ReceiverClass>(&r)) return std::string(rc->name);
  if (auto* rn = std::get_if<ReceiverNone>(&r); rn && rn->result_of) return method_result_class(ctx, *rn->result_of);
  // No result means the class is unknown, which callers treat differently from a known class that
  // does not fit.
  return std::nullopt;
}

// Whether the class's constructor promotes a parameter of that name to a property.
bool promotes(PlanContext& ctx, const std::string& cls, const std::string& name) {
  auto d = find_class_declaration(ctx, cls);
  if (!d) return false;
  const auto& members = d->first->model.classes[d->second].members;
  return std::any_of(members.begin(), members.end(), [&](const PhpMember& m) {
    // A promoted parameter is recorded as a property that also carries the scope of its
    // constructor. Ordinary properties have no such scope.
    return m.kind == MemberKind::Property && m.name == name && m.constructor_scope;
  });
}

// The named arguments (f(rate: 2)) that give the parameter of a function or method: renamed with
// the parameter, or PHP finds no parameter of that name.
void argument_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                          const VariableTarget& v, std::vector<Occurrence>& out) {
  if (v.scope >= start->model.scopes.size()) return;
  const VariableScope& scope = start->model.scopes[v.scope];
  // Only parameters of a named function or method can be given by name from outside; local
  // variables and scopes without a name end here.
  if (scope.kind != ScopeKind::Function || scope.function.empty() ||
      std::find(scope.params.begin(), scope.params.end(), v.name) == scope.params.end())
    return;
  std::optional<std::string> cls;
  if (scope.class_index) {
    const auto& c = start->model.classes[*scope.class_index];
    // Calls cannot name an anonymous class as receiver, so there is nothing to search for.
    if (c.anonymous) return;
    cls = c.name;
  }
  for (const auto& f : candidate_models(ctx, start, {v.name}))
    for (const auto& r : f->model.references) {
      auto* ref = std::get_if<ArgumentRef>(&r.target);
      if (!ref || ref->name != v.name) continue;
      const ArgumentCall* a = ref->call.get();
      std::optional<Certainty> grade;
      if (cls) {
        // The parameter belongs to a method, so plain function calls and calls of other methods
        // are passed over.
        if (!a->functions.empty() || !equals_no_case(a->callee, scope.function)) continue;
        if (auto rc = receiver_class(ctx, a->receiver)) {
          // A subclass that overrides the method has parameters of its own, so the call counts
          // only if the nearest declaration is in this class. With a known receiver that leads
          // elsewhere there is no hit.
          auto owner = nearest_declaring(ctx, *rc, MemberKind::Method, scope.function, false);
          if (owner && equals_no_case(*owner, *cls)) grade = Certainty::Certain;
        } else {
          grade = Certainty::Maybe;
        }
      } else if (!a->functions.empty()) {
        // An unqualified call carries two candidates, the name in the current namespace and the
        // global one PHP falls back to. The first is a sure match; the second depends on the first
        // not existing and is graded Probable.
        if (equals_no_case(a->functions[0], scope.function)) grade = Certainty::Certain;
        else if (a->functions.size() == 2 && equals_no_case(a->functions[1], scope.function)) grade = Certainty::Probable;
      }
      if (grade) out.push_back({f, r.start, r.end, *grade, HitForm::Name, place_word(r.place)});
    }
}

void member_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                        const MemberTarget& t, RenamePlan& plan, std::vector<Occurrence>& out) {
  auto family = member_family(ctx, t.cls, t.kind, t.name);
  std::vector<std::string> shorts;
  for (const auto& c : family) shorts.emplace_back(short_name(c));
  auto files = candidate_models(ctx, start, {t.name});
  // Three facts decide the grades below: whether the family declares the member in the files
  // searched, whether an unrelated named class has a member of the same name, and whether the
  // family also has a property of that name.
  bool found = false, competing = false, same_property = false;
  for (const auto& f : files)
    for (const auto& c : f->model.classes) {
      bool in_family = in_list_no_case(family, c.name);
      if (declares(c, t.kind, t.name)) {
        if (in_family) found = true;
        else if (!c.anonymous) competing = true;
      }
      if (in_family)
        for (const auto& m : c.members)
          if (m.kind == MemberKind::Property && m.name == t.name) same_property = true;
    }
  if (!found) plan.warnings.push_back("noDeclaration");
  {
    // Gathers the names the member cannot be given, from the classes name_refusal checks too: the
    // family and the ancestors of the declaring class. Members of the same kind count, as a method
    // and a property may share a name in PHP.
    std::vector<std::string> owners = family;
    for (auto& a : class_ancestors(ctx, t.cls))
      if (!in_list_no_case(owners, a)) owners.push_back(std::move(a));
    for (const auto& o : owners) {
      auto d = find_class_declaration(ctx, o);
      if (!d) continue;
      for (const auto& m : d->first->model.classes[d->second].members) {
        if (m.kind != t.kind || member_name_equal(t.kind, m.name, t.name)) continue;
        bool listed = std::any_of(plan.taken.begin(), plan.taken.end(),
                                  [&](const std::string& n) { return member_name_equal(t.kind, n, m.name); });
        if (!listed) plan.taken.emplace_back(m.name);
      }
    }
    std::sort(plan.taken.begin(), plan.taken.end());
  }
  std::optional<bool> promoted_in_family;
  auto family_promotes = [&](const std::string& name) {
    // Worked out at most once, on first need. The cached answer ignores the argument, which is
    // valid because the caller passes the target's own name each time.
    if (!promoted_in_family)
      promoted_in_family = std::any_of(family.begin(), family.end(), [&](const std::string& c) { return promotes(ctx, c, name); });
    return *promoted_in_family;
  };
  bool relation_mode = false;
  // With relation models a method posts() is also read as a property, $user->posts. If the family
  // has a real property of that name, such a read means the property, and the mode stays off.
  if (t.kind == MemberKind::Method && !same_property)
    for (const auto& c : family)
      if (is_relation_model(ctx, c)) {
        relation_mode = true;
        break;
      }
  // A view's variables come from its controller, which the model does not follow: a use there
  // may be listed as uncertain or not at all, and the plan says so once.
  bool blade_untyped = false;
  for (const auto& f : files) {
    const bool blade = f->path.size() >= 10 && equals_no_case(std::string_view(f->path).substr(f->path.size() - 10), ".blade.php");
    // The constructor scopes in which the property is a promoted parameter. Inside them the plain
    // variable is the same symbol, so renaming the property must change it too.
    std::unordered_set<size_t> promoted;
    if (t.kind == MemberKind::Property)
      for (const auto& c : f->model.classes)
        if (in_list_no_case(family, c.name))
          for (const auto& m : c.members)
            if (m.kind == MemberKind::Property && m.name == t.name && m.constructor_scope)
              promoted.insert(*m.constructor_scope);
    for (const auto& r : f->model.references) {
      std::optional<Certainty> grade;
      if (auto* d = std::get_if<MemberDeclaration>(&r.target)) {
        if (d->kind == t.kind && member_name_equal(t.kind, d->name, t.name) &&
            d->class_index < f->model.classes.size() &&
            in_list_no_case(family, f->model.classes[d->class_index].name))
          grade = Certainty::Certain;
      } else if (auto* m = std::get_if<MemberRef>(&r.target)) {
        bool via_relation = false;
        bool accepted = m->kind == t.kind;
        // The kinds differ, but a property read may stand for the relation method. The flag
        // remembers this so that the grade can be limited afterwards.
        if (!accepted && relation_mode && m->kind == MemberKind::Property) accepted = via_relation = true;
        if (!accepted || !member_name_equal(t.kind, m->name, t.name)) continue;
        if (auto* rc = std::get_if<ReceiverClass>(&m->receiver)) {
          // A typed receiver outside the family gets no grade at all, because the use is known to
          // mean another class.
          if (in_list_no_case(family, rc->name)) grade = Certainty::Certain;
        } else if (auto* rn = std::get_if<ReceiverNone>(&m->receiver)) {
          // A chain through methods of other files grades as one the model typed.
          std::optional<std::string> typed;
          if (rn->result_of) typed = method_result_class(ctx, *rn->result_of);
          if (typed) {
            if (in_list_no_case(family, *typed)) grade = Certainty::Certain;
          } else if (!rn->hint) {
            // Nothing is known about the receiver. If no other class declares such a member the
            // use probably belongs here; with a competitor it could be either.
            grade = competing ? Certainty::Maybe : Certainty::Probable;
          } else if (*rn->hint == "relation" && r.place == Place::Callable) {
            // A relation named in a string is tied to no class, so it is listed as Maybe, and only
            // when the target can be a relation.
            if (relation_mode) grade = Certainty::Maybe;
          } else {
            // A receiver called $user supports a member of User even when other classes compete. A
            // name that does not fit still gives Probable if there is no competitor.
            grade = (hint_matches(*rn->hint, shorts) || !competing) ? Certainty::Probable
                                                                   : Certainty::Maybe;
          }
        } else {
          grade = Certainty::Maybe;
        }
        // Reading a method as a property rests on the conventions, so even a typed receiver does
        // not make it more than Probable.
        if (grade && via_relation && *grade == Certainty::Certain) grade = Certainty::Probable;
        // Set also when the use got no grade, since the warning is about uses that may be absent
        // from the list.
        if (blade && (!grade || *grade != Certainty::Certain)) blade_untyped = true;
      } else if (auto* v = std::get_if<VariableRef>(&r.target)) {
        if (promoted.contains(v->scope) && v->name == t.name) grade = Certainty::Certain;
      } else if (auto* a = std::get_if<ArgumentRef>(&r.target)) {
        // new User(age: 3) names the promoted property's parameter.
        if (t.kind == MemberKind::Property && a->name == t.name && equals_no_case(a->call->callee, "__construct")) {
          if (auto cls = receiver_class(ctx, a->call->receiver)) {
            // The class being created may inherit its constructor. The named argument belongs to
            // the property only if the constructor that runs is in the family and promotes that
            // parameter.
            if (auto owner = nearest_declaring(ctx, *cls, MemberKind::Method, "__construct", false);
                owner && in_list_no_case(family, *owner) && promotes(ctx, *owner, t.name))
              grade = Certainty::Certain;
          } else if (std::holds_alternative<ReceiverNone>(a->call->receiver) && a->call->functions.empty() &&
                     family_promotes(t.name)) {
            // new $class(age: 4): any class may stand there, this one among them.
            grade = Certainty::Maybe;
          }
        }
      }
      if (grade) out.push_back({f, r.start, r.end, *grade, HitForm::Name, place_word(r.place)});
    }
  }
  if (blade_untyped) plan.warnings.push_back("bladeVariables");
}

// Where, within a string literal's token, the short name stands when the literal's value is the
// function's full name; none otherwise. Double quotes whose backslash may start an escape are
// left alone: "App\\name" holds a line break.
std::optional<std::pair<uint64_t, uint64_t>> function_name_string(std::string_view token, std::string_view full) {
  // The shortest literal worth looking at has two equal quotes with one character between them.
  if (token.size() < 3 || (token[0] != '\'' && token[0] != '"') || token.back() != token[0]) return std::nullopt;
  const std::string_view raw = token.substr(1, token.size() - 2);
  // A cheap way out before decoding. Each character of the name takes at most two bytes when
  // escaped, and a leading escaped backslash adds two more: for a name of 5 characters, 12 bytes
  // is the limit.
  if (raw.size() > 2 * full.size() + 2) return std::nullopt;
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    value.push_back(raw[i]);
    if (raw[i] != '\\') continue;
    // A doubled backslash stands for one, so the second is skipped. In single quotes a lone
    // backslash before a letter stands for itself and is kept.
    if (i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
    else if (token[0] == '"' && i + 1 < raw.size() && std::string_view("ntvefr$\"01234567xu").find(raw[i + 1]) != std::string_view::npos)
      return std::nullopt;
  }
  std::string_view v = value;
  if (v.starts_with('\\')) v.remove_prefix(1);
  if (!equals_no_case(v, full)) return std::nullopt;
  const size_t b = raw.rfind('\\');
  // Both offsets count the opening quote. For 'App\run' the last backslash is at 3 in the text
  // between the quotes, so the name covers bytes 5 to 8 of the token, which is "run". Looking for
  // the last backslash works for doubled ones as well.
  return std::pair<uint64_t, uint64_t>{1 + (b == std::string_view::npos ? 0 : b + 1), 1 + raw.size()};
}

void function_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                          const FunctionTarget& t, std::vector<Occurrence>& out) {
  std::string s(short_name(t.name));
  auto files = candidate_models(ctx, start, {s});
  // Full names, in lower case, of the functions declared in the files searched. It has to be
  // complete before the next loop, because whether a call falls back to the global function
  // depends on it.
  std::unordered_set<std::string> declared;
  for (const auto& f : files)
    for (const auto& r : f->model.references)
      if (auto* fr = std::get_if<FunctionRef>(&r.target); fr && fr->declared && !fr->candidates.empty())
        declared.insert(lowercase_text(fr->candidates[0]));
  for (const auto& f : files)
    for (const auto& r : f->model.references) {
      auto* fr = std::get_if<FunctionRef>(&r.target);
      // Calls through an imported alias show another text and stay unchanged.
      if (!fr || fr->candidates.empty() || !equals_no_case(span_text(*f, r), s)) continue;
      std::optional<Certainty> grade;
      if (fr->declared) {
        if (equals_no_case(fr->candidates[0], t.name)) grade = Certainty::Certain;
      } else if (equals_no_case(fr->candidates[0], t.name)) {
        // A string at a built-in's callable argument names the function by its full name.
        grade = Certainty::Certain;
      } else if (fr->candidates.size() == 2 && equals_no_case(fr->candidates[1], t.name)) {
        // Within namespace App a call of format() means App\format if that exists and the global
        // format otherwise. The global target is hit only when no declaration of the namespaced
        // one was seen.
        if (!declared.contains(lowercase_text(fr->candidates[0]))) grade = Certainty::Certain;
      }
      if (grade) out.push_back({f, r.start, r.end, *grade, HitForm::Name, place_word(r.place)});
    }
  // Any other string whose text is the function's full name (a leading "\\" or none, any case):
  // a callable kept in a variable or handed to code the model does not know. Probable, as a text
  // may only look like it; where a rule above placed it, its grade wins when the hits merge.
  for (const auto& f : files)
    for (const auto& tk : f->tokens)
      if (tk.kind == PhpTokenKind::String)
        if (auto span = function_name_string(std::string_view(f->text).substr(tk.start, tk.end - tk.start), t.name))
          out.push_back({f, tk.start + span->first, tk.start + span->second, Certainty::Probable, HitForm::Name,
                         place_word(Place::String)});
}

// Everything before the last backslash, or an empty view for a global name. Two global names
// therefore compare as belonging to the same namespace.
std::string_view namespace_of(std::string_view full) {
  auto p = full.rfind('\\');
  return p == std::string_view::npos ? std::string_view() : full.substr(0, p);
}

// The other classes (or functions) of the target's namespace among the files the run has read:
// a rename to one of their names would redeclare it.
void namespace_names(const PlanContext& ctx, const RenameTarget& target, std::vector<std::string>& out) {
  auto* cls = std::get_if<ClassTarget>(&target);
  const std::string& full = cls ? cls->name : std::get<FunctionTarget>(target).name;
  std::string_view ns = namespace_of(full);
  std::vector<std::pair<std::string, std::string_view>> found;
  // Looks only at files already loaded, so it must run after the occurrence search that loads
  // them.
  for (const auto& [key, f] : ctx.parsed) {
    if (!f) continue;
    auto add = [&](std::string_view name) {
      if (equals_no_case(name, full) || !equals_no_case(namespace_of(name), ns)) return;
      std::string s(short_name(name));
      // The full name is compared for the namespace, but the list shows short names, each once
      // without regard to case.
      if (!std::any_of(found.begin(), found.end(), [&](const auto& e) { return equals_no_case(e.first, s); }))
        found.emplace_back(std::move(s), name);
    };
    if (cls) {
      for (const auto& c : f->model.classes)
        if (!c.anonymous) add(c.name);
    } else {
      for (const auto& r : f->model.references)
        if (auto* fr = std::get_if<FunctionRef>(&r.target); fr && fr->declared && !fr->candidates.empty())
          add(fr->candidates[0]);
    }
  }
  // The parsed files are visited in the order of the cache; sorting makes the resulting list
  // independent of it.
  std::sort(found.begin(), found.end());
  for (auto& e : found) out.push_back(std::move(e.first));
}

// The other variables of the scope: a rename to one of them would merge two variables.
void scope_variables(const ParsedPhpFile& f, const VariableTarget& v, std::vector<std::string>& out) {
  // Starts with the variable's own name, so that it is never reported as an obstacle to itself.
  std::unordered_set<std::string> seen{v.name};
  // Parameters are added from the scope because one that the body never uses may have no reference
  // to find it by.
  if (v.scope < f.model.scopes.size())
    for (const auto& p : f.model.scopes[v.scope].params)
      if (seen.emplace(p).second) out.emplace_back(p);
  for (const auto& r : f.model.references)
    if (auto* vr = std::get_if<VariableRef>(&r.target); vr && vr->scope == v.scope && seen.emplace(vr->name).second)
      out.emplace_back(vr->name);
  std::sort(out.begin(), out.end());
}

// Without a convention set the Blade component tags and the route strings that name the symbol
// are not searched: when such files mention it, the list may miss uses there, and the plan says so.
bool missed_by_conventions(PlanContext& ctx, const RenameTarget& target) {
  const Conventions& c = *ctx.conventions;
  // One configured convention is enough to count as having a set, and then no warning is given.
  if (!c.components.empty() || !c.route_groups.empty() || !c.route_paths.empty()) return false;
  std::vector<std::string> words;
  if (auto* cls = std::get_if<ClassTarget>(&target)) {
    std::string s(short_name(cls->name));
    words = {s, rename::to_kebab_case(s)};
  } else if (auto* m = std::get_if<MemberTarget>(&target); m && m->kind == MemberKind::Method) {
    words = {m->name};
  } else {
    // Component tags name classes and route strings name methods; for functions, variables,
    // properties and constants there is nothing to miss.
    return false;
  }
  for (const auto& path : files_mentioning(ctx, words)) {
    std::string key = ctx.source.path_key(path);
    if (key.ends_with(".blade.php") || key.find("/routes/") != std::string::npos ||
        key.find("\\routes\\") != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

// Fills a plan for a resolved target: its name and display text, then the occurrences by kind of
// target, then the hits and the names already taken. The starting file must be the one the target
// was resolved from, since a variable target holds an index into its scopes.
RenamePlan find_php_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                                const RenameTarget& target) {
  RenamePlan plan;
  std::vector<Occurrence> occ;
  if (auto* c = std::get_if<ClassTarget>(&target)) {
    static constexpr std::string_view kinds[] = {"class", "interface", "trait", "enum"};
    plan.name = std::string(short_name(c->name));
    plan.display = c->name;
    // The words follow the order of ClassKind, and the mask keeps the index within the four
    // entries. target_symbol holds the same table and has to agree with this one.
    plan.symbol = std::string(kinds[static_cast<size_t>(c->kind) & 3]);
    class_occurrences(ctx, start, *c, occ);
  } else if (auto* m = std::get_if<MemberTarget>(&target)) {
    std::string cls(short_name(m->cls));
    plan.name = m->name;
    plan.symbol = std::string(member_word(m->kind));
    plan.display = m->kind == MemberKind::Method     ? cls + "::" + m->name + "()"
                   : m->kind == MemberKind::Property ? cls + "::$" + m->name
                                                     : cls + "::" + m->name;
    member_occurrences(ctx, start, *m, plan, occ);
  } else if (auto* fn = std::get_if<FunctionTarget>(&target)) {
    plan.name = std::string(short_name(fn->name));
    plan.display = fn->name + "()";
    plan.symbol = "function";
    function_occurrences(ctx, start, *fn, occ);
  } else {
    const auto& v = std::get<VariableTarget>(target);
    plan.name = v.name;
    plan.display = "$" + v.name;
    plan.symbol = "variable";
    // A variable lives in one scope of one file, so its uses are taken from there and are certain.
    // Only named arguments can lie in other files.
    for (const auto& r : start->model.references)
      if (auto* vr = std::get_if<VariableRef>(&r.target); vr && vr->scope == v.scope && vr->name == v.name)
        occ.push_back({start, r.start, r.end, Certainty::Certain, HitForm::Name, place_word(r.place)});
    argument_occurrences(ctx, start, v, occ);
  }
  auto [files, truncated] = build_plan_files(occ, *start, ctx.request.hit_limit);
  plan.files = std::move(files);
  plan.truncated = truncated;
  // Comes after the search because it reads the files the search has loaded. For members the list
  // was already filled by member_occurrences.
  if (std::holds_alternative<ClassTarget>(target) || std::holds_alternative<FunctionTarget>(target))
    namespace_names(ctx, target, plan.taken);
  else if (auto* v = std::get_if<VariableTarget>(&target))
    scope_variables(*start, *v, plan.taken);
  if (auto* c = std::get_if<ClassTarget>(&target)) plan.file_rename = class_file_rename(ctx, c->name);
  if (missed_by_conventions(ctx, target)) plan.warnings.push_back("noConventions");
  return plan;
}

// ---- Names the symbol cannot take

namespace {

bool is_php_name(std::string_view name) {
  // Bytes from 0x80 up are allowed as PHP allows them, so names in UTF-8 pass without being
  // decoded. Digits are accepted from the second character on.
  auto start = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; };
  if (name.empty() || !start(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return start(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9');
  });
}

// PHP's keywords: no class-like or function may be named so; class-likes neither take the words
// that stand for types.
bool is_keyword(std::string_view lower) {
  // Expects the word in lower case, as PHP's keywords ignore case. The set is built once, on first
  // use.
  static const std::unordered_set<std::string_view> words{
      "__halt_compiler", "abstract", "and", "array", "as", "break", "callable", "case", "catch", "class",
      "clone", "const", "continue", "declare", "default", "die", "do", "echo", "else", "elseif", "empty",
      "enddeclare", "endfor", "endforeach", "endif", "endswitch", "endwhile", "eval", "exit", "extends",
      "final", "finally", "fn", "for", "foreach", "function", "global", "goto", "if", "implements",
      "include", "include_once", "instanceof", "insteadof", "interface", "isset", "list", "match",
      "namespace", "new", "or", "print", "private", "protected", "public", "require", "require_once",
      "return", "static", "switch", "throw", "trait", "try", "unset", "use", "var", "while", "xor",
      "yield", "__class__", "__dir__", "__file__", "__function__", "__line__", "__method__",
      "__namespace__", "__trait__"};
  return words.contains(lower);
}
bool is_type_word(std::string_view lower) {
  // Kept apart from the keywords because these words are refused for class-likes but not for
  // functions. The argument must be in lower case here too.
  static const std::unordered_set<std::string_view> words{
      "readonly", "int", "float", "bool", "string", "true", "false", "null", "void", "iterable",
      "object", "mixed", "never", "self", "parent"};
  return words.contains(lower);
}

std::string_view target_symbol(const RenameTarget& target) {
  static constexpr std::string_view kinds[] = {"class", "interface", "trait", "enum"};
  if (auto* c = std::get_if<ClassTarget>(&target)) return kinds[static_cast<size_t>(c->kind) & 3];
  if (auto* m = std::get_if<MemberTarget>(&target)) return member_word(m->kind);
  return std::holds_alternative<FunctionTarget>(target) ? "function" : "variable";
}

}  // namespace

namespace {

// A parameter's name is also written by named arguments (f(total: 1)), and a promoted
// property's by those of its constructor, where PHP takes no "__halt_compiler"; and no parameter
// may be $this or a superglobal (PHP: "Cannot use $this as parameter", "Cannot re-assign
// auto-global variable").
bool is_parameter_target(PlanContext& ctx, const ParsedPhpFile& start, const RenameTarget& target) {
  if (auto* v = std::get_if<VariableTarget>(&target)) {
    // The scope index is checked against this file's scopes before it is used.
    if (v->scope >= start.model.scopes.size()) return false;
    const auto& params = start.model.scopes[v->scope].params;
    return std::find(params.begin(), params.end(), v->name) != params.end();
  }
  auto* m = std::get_if<MemberTarget>(&target);
  if (!m || m->kind != MemberKind::Property) return false;
  auto d = find_class_declaration(ctx, m->cls);
  if (!d) return false;
  for (const auto& member : d->first->model.classes[d->second].members)
    if (member.kind == MemberKind::Property && member.name == m->name && member.constructor_scope) return true;
  return false;
}

}  // namespace

// Gives the reason a new name cannot be used, or nothing if it can: "identifier" for a malformed
// name, "reserved" for a word PHP keeps, "taken" for a clash. The checks run in that order, and
// plan_php_rename calls this before searching, so a refused name costs no occurrence search.
std::optional<std::string> name_refusal(PlanContext& ctx, const ParsedPhpFile& start,
                                        const RenameTarget& target, std::string_view name) {
  if (!is_php_name(name)) return "identifier";
  std::string lower = lowercase_text(name);
  static constexpr std::string_view supers[] = {"this", "GLOBALS", "_GET", "_POST", "_FILES", "_COOKIE",
                                                "_SERVER", "_ENV", "_SESSION", "_REQUEST"};
  // Compared with exact case, as PHP variable names are case-sensitive: "_GET" is a superglobal
  // while "_get" is an ordinary name.
  const bool super = std::find(std::begin(supers), std::end(supers), name) != std::end(supers);
  if (auto* c = std::get_if<ClassTarget>(&target)) {
    if (is_keyword(lower) || is_type_word(lower)) return "reserved";
    // Changing only the case, as from User to USER, is allowed. Without this exit the lookup below
    // would find the class itself and report the name as taken.
    if (equals_no_case(short_name(c->name), name)) return std::nullopt;
    std::string_view ns = namespace_of(c->name);
    // The new name stays in the namespace of the old one, so App\User renamed to Member is looked
    // up as App\Member. A global class is looked up by the bare name.
    std::string full = ns.empty() ? std::string(name) : std::string(ns) + "\\" + std::string(name);
    if (find_class_declaration(ctx, full)) return "taken";
  } else if (auto* m = std::get_if<MemberTarget>(&target)) {
    // Methods, properties and constants may take keywords, all but "__halt_compiler" where a
    // name is declared (a method, a constant, an enum case); constants and cases neither "class".
    if (m->kind != MemberKind::Property && lower == "__halt_compiler") return "reserved";
    if (m->kind == MemberKind::Constant && lower == "class") return "reserved";
    if (m->kind == MemberKind::Property && is_parameter_target(ctx, start, target) &&
        (super || lower == "__halt_compiler"))
      return "reserved";
    // The same member under the rules for its kind: for a method this covers a change of case, for
    // a property or constant only the identical name.
    if (member_name_equal(m->kind, m->name, name)) return std::nullopt;
    // The family's classes and their ancestors: one of them declaring the name would get two.
    std::vector<std::string> owners = member_family(ctx, m->cls, m->kind, m->name);
    for (auto& a : class_ancestors(ctx, m->cls))
      if (!in_list_no_case(owners, a)) owners.push_back(std::move(a));
    for (const auto& o : owners)
      if (auto d = find_class_declaration(ctx, o))
        if (find_symbol_by_name(d->first->model.classes[d->second].members, m->kind, name)) return "taken";
  } else if (auto* f = std::get_if<FunctionTarget>(&target)) {
    // The words for types are not tested, since PHP lets functions carry them.
    if (is_keyword(lower)) return "reserved";
    if (equals_no_case(short_name(f->name), name)) return std::nullopt;
    std::string_view ns = namespace_of(f->name);
    std::string full = ns.empty() ? std::string(name) : std::string(ns) + "\\" + std::string(name);
    const auto mentioning = files_mentioning(ctx, {std::string(name)});
    for (size_t i = 0; i < mentioning.size(); ++i) {
      // One declaration of the name settles the question, so files are parsed batch by batch and
      // the walk ends at the first.
      if (i % kPrefetchBatch == 0) prefetch_batch(ctx, mentioning, i);
      auto file = load_model(ctx, mentioning[i]);
      if (!file) continue;
      for (const auto& r : file->model.references)
        if (auto* fr = std::get_if<FunctionRef>(&r.target); fr && fr->declared && !fr->candidates.empty() &&
                                                            equals_no_case(fr->candidates[0], full))
          return "taken";
    }
  } else {
    const auto& v = std::get<VariableTarget>(target);
    // $this is never assigned; a superglobal by that name would be the request's, not ours.
    if (super) return "reserved";
    if (lower == "__halt_compiler" && is_parameter_target(ctx, start, target)) return "reserved";
    // For a variable only the identical name is excused; one that differs in case is another
    // variable and goes through the check below.
    if (v.name == name) return std::nullopt;
    std::vector<std::string> others;
    scope_variables(start, v, others);
    if (std::find(others.begin(), others.end(), name) != others.end()) return "taken";
  }
  return std::nullopt;
}

// ---- The planner

RenameOutcome plan_php_rename(const RenameInput& input, RenameSource& source) {
  // Runs in a fixed order: choose the roots, build the context, load the file, find the references
  // under the cursor, resolve the first that leads somewhere, then check the new name and search.
  std::string key = source.path_key(input.path);
  std::vector<std::string> roots;
  for (const auto& r : input.roots)
    if (path_inside_folder(source, key, r)) {
      // The given roots are used all together or not at all: one of them holding the file shows
      // that the request belongs to that project.
      roots = input.roots;
      break;
    }
  // Otherwise the project is taken to be the nearest folder upwards with a composer.json. If there
  // is none the roots stay empty, and find_class_declaration has no autoload folders to try.
  if (roots.empty()) {
    if (auto dir = source.parent(input.path))
      if (auto up = source.find_upward(*dir, "composer.json")) roots.push_back(*up);
  }
  // Must precede every lookup, as the file lists and class declarations cached in the context
  // depend on the roots.
  source.set_roots(std::move(roots));

  PlanContext ctx(input, source);
  ctx.conventions = conventions_for_file(ctx, input.path);
  auto file = load_model(ctx, input.path);
  if (!file) return nothing("unreadable");
  auto offset = rename::line_col_offset(file->line_starts, file->text, input.line, input.col);
  if (!offset) return nothing("nothing");

  std::vector<const PhpReference*> refs;
  for (const auto& r : file->model.references) {
    // The end counts as covered, so a cursor just behind the name still finds it. Two references
    // that touch can then both be covered, and the sorting decides between them.
    bool covers = r.start <= *offset && *offset <= r.end;
    if (!covers)
      if (std::holds_alternative<VariableRef>(r.target))
        covers = r.start == *offset + 1 && *offset < file->text.size() && file->text[*offset] == '$';
    if (covers) refs.push_back(&r);
  }
  if (refs.empty()) return nothing("nothing");
  // Declarations rank first, because they name the symbol directly and need no lookup. Among
  // equals the shorter reference is tried first, as it is the more specific one.
  auto priority = [](const PhpReference* r) {
    if (std::holds_alternative<ClassDeclaration>(r->target) ||
        std::holds_alternative<MemberDeclaration>(r->target))
      return 0;
    if (auto* f = std::get_if<FunctionRef>(&r->target); f && f->declared) return 0;
    return 1;
  };
  std::stable_sort(refs.begin(), refs.end(), [&](const PhpReference* a, const PhpReference* b) {
    int pa = priority(a), pb = priority(b);
    if (pa != pb) return pa < pb;
    return a->end - a->start < b->end - b->start;
  });

  // Remembered in case no reference leads to a target; the failure of the best-ranked one then
  // explains the outcome.
  std::optional<NothingOutcome> first_failure;
  for (const PhpReference* r : refs) {
    std::string ref_text(span_text(*file, *r));
    // The empty state means that the visitor set no result for this reference; the loop then
    // passes on to the next one.
    std::variant<std::monostate, RenameTarget, RenameOutcome> res;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ClassDeclaration>) {
            // The declaration reference gives only a name, so the kind is read from the class
            // model of the same file.
            ClassKind kind = ClassKind::Class;
            for (const auto& c : file->model.classes)
              if (equals_no_case(c.name, v.name)) {
                kind = c.kind;
                break;
              }
            res = RenameTarget{ClassTarget{std::string(v.name), kind}};
          } else if constexpr (std::is_same_v<V, ClassRef> || std::is_same_v<V, ClassInString>) {
            if (auto t = resolve_class_target(ctx, v.name)) res = *t;
            else res = RenameOutcome{nothing("external", ref_text)};
          } else if constexpr (std::is_same_v<V, FunctionRef>) {
            if (v.candidates.empty()) {
              res = RenameOutcome{nothing("external", ref_text)};
              return;
            }
            if (v.declared) {
              res = RenameTarget{FunctionTarget{std::string(v.candidates[0])}};
              return;
            }
            // The candidates are tried in PHP's order, the namespaced name before the global one,
            // and the first with a declaration in the project is the target.
            for (const auto& cand : v.candidates) {
              std::string seg(short_name(cand));
              const auto mentioning = files_mentioning(ctx, {seg});
              for (size_t i = 0; i < mentioning.size(); ++i) {
                if (i % kPrefetchBatch == 0) prefetch_batch(ctx, mentioning, i);
                auto f = load_model(ctx, mentioning[i]);
                if (!f) continue;
                for (const auto& fr : f->model.references) {
                  auto* d = std::get_if<FunctionRef>(&fr.target);
                  if (d && d->declared && !d->candidates.empty() &&
                      equals_no_case(d->candidates[0], cand)) {
                    res = RenameTarget{FunctionTarget{std::string(cand)}};
                    return;
                  }
                }
              }
            }
            res = RenameOutcome{nothing("external", ref_text)};
          } else if constexpr (std::is_same_v<V, MemberDeclaration>) {
            // A member of an anonymous class has no class name to search by, so no target can be
            // formed.
            if (v.class_index >= file->model.classes.size() ||
                file->model.classes[v.class_index].anonymous) {
              res = RenameOutcome{nothing("nothing", std::string(v.name))};
              return;
            }
            res = RenameTarget{MemberTarget{std::string(file->model.classes[v.class_index].name), std::string(v.name), v.kind}};
          } else if constexpr (std::is_same_v<V, MemberRef>) {
            const std::string name(v.name);
            auto first = resolve_member_target(ctx, v.receiver, v.kind, name);
            auto* out = std::get_if<RenameOutcome>(&first);
            // No such property was found, but $user->posts may read a relation declared as the
            // method posts(). The method is accepted only if its class is a relation model;
            // otherwise the answer stays "external".
            if (out && std::holds_alternative<NothingOutcome>(*out) && v.kind == MemberKind::Property) {
              auto retry = resolve_member_target(ctx, v.receiver, MemberKind::Method, name);
              if (auto* t = std::get_if<RenameTarget>(&retry)) {
                if (auto* mt = std::get_if<MemberTarget>(t); mt && is_relation_model(ctx, mt->cls)) {
                  res = *t;
                  return;
                }
              }
              res = RenameOutcome{nothing("external", ref_text)};
              return;
            }
            if (auto* t = std::get_if<RenameTarget>(&first)) res = *t;
            else res = std::get<RenameOutcome>(first);
          } else if constexpr (std::is_same_v<V, VariableRef>) {
            static constexpr std::string_view supers[] = {"GLOBALS", "_GET",     "_POST",
                                                          "_FILES",  "_COOKIE",  "_SERVER",
                                                          "_ENV",    "_SESSION", "_REQUEST"};
            if (std::find(std::begin(supers), std::end(supers), v.name) != std::end(supers)) {
              res = RenameOutcome{nothing("superglobal", std::string(v.name))};
              return;
            }
            // A variable in a constructor may be a promoted parameter, which is also a property.
            // The target is then the property, so that uses outside the constructor are renamed as
            // well.
            if (v.scope < file->model.scopes.size()) {
              auto ci = file->model.scopes[v.scope].class_index;
              if (ci && *ci < file->model.classes.size() && !file->model.classes[*ci].anonymous) {
                const auto& c = file->model.classes[*ci];
                for (const auto& m : c.members)
                  if (m.constructor_scope == v.scope && m.name == v.name) {
                    res = RenameTarget{MemberTarget{std::string(c.name), std::string(v.name), MemberKind::Property}};
                    return;
                  }
              }
            }
            res = RenameTarget{VariableTarget{std::string(v.name), v.scope}};
          } else if constexpr (std::is_same_v<V, ComponentRef>) {
            const Conventions& conv = file->conventions ? *file->conventions : *empty_conventions();
            // A tag can stand for several classes; the names are tried in the order given, and the
            // first that is declared wins.
            for (const auto& n : component_class_names(conv.components, v.name))
              if (auto t = resolve_class_target(ctx, n)) {
                res = *t;
                return;
              }
            res = RenameOutcome{nothing("external", ref_text)};
          }
        },
        r->target);
    if (auto* t = std::get_if<RenameTarget>(&res)) {
      if (input.new_name)
        if (auto why = name_refusal(ctx, *file, *t, *input.new_name))
          return RefusedOutcome{std::move(*why), *input.new_name, std::string(target_symbol(*t))};
      RenamePlan plan = find_php_occurrences(ctx, file, *t);
      // Read after the search, so that it covers files the search failed to read.
      plan.unread = source.unreadable();
      plan.parameter = is_parameter_target(ctx, *file, *t);
      return plan;
    }
    if (auto* o = std::get_if<RenameOutcome>(&res)) {
      // The member is ambiguous and the user has to pick a class, so the list goes back at once
      // without trying the remaining references.
      if (std::holds_alternative<ChooseOutcome>(*o)) return *o;
      if (auto* n = std::get_if<NothingOutcome>(o); n && !first_failure) first_failure = *n;
    }
  }
  return first_failure ? RenameOutcome{*first_failure} : RenameOutcome{nothing("nothing")};
}

}  // namespace uvo::php
