/*
 * Turns a framework convention set, a JSON document with comments, into checked and normalised
 * structs, and derives class names from component names with them. Data passes through two stages:
 * `read_profile` parses the text and hands each object to its own reader, which pulls members
 * through a `Fields` object that remembers the first error; `prepare_conventions` then compiles
 * the file patterns and normalises names. `builtin_conventions` runs both stages on an embedded
 * document. `merge_conventions` does no preparing itself, so both of its arguments should have
 * passed the second stage first. Failures travel as message strings in `std::expected`; nothing
 * here throws them.
 */
#include "core/php/conventions.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "core/json/parse.hpp"
#include "core/jsonc/jsonc.hpp"
#include "core/tree/path_filter.hpp"

namespace uvo::php {
namespace {

using Json = nlohmann::ordered_json;
using Fail = std::unexpected<std::string>;

// Reads the members of one object by key; the first wrong value is kept and fails the document.
class Fields {
 public:
  // Keeps a reference to the value, so the parsed document must outlive this object. A value that
  // is not an object sets the error at once, and `find` then returns before it touches `value_`:
  // `[1, 2]` fails as "a convention set must be an object".
  Fields(const Json& value, std::string_view what) : value_(value) {
    if (!value.is_object()) error_ = std::string(what) + " must be an object";
  }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  void text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else wrong(key, "a string");
    }
  }
  // Null and an absent key both leave `out` as it was, which in a fresh record means no value. The
  // other readers accept only absence: null for a flag or a plain text is an error.
  void text_or_null(const char* key, std::optional<std::string>& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else if (!v->is_null()) wrong(key, "a string or null");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else wrong(key, "a boolean");
    }
  }
  // Items read before a wrong one stay in `out`. That does no harm because the record is thrown
  // away by `finish` once an error is set.
  void texts(const char* key, std::vector<std::string>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, "an array of strings");
    for (const auto& item : *v) {
      if (!item.is_string()) return wrong(key, "an array of strings");
      out.push_back(item.get<std::string>());
    }
  }
  // `read` returns an expected `T`. Its message replaces the error unchanged, so a number as the
  // namespace inside "relativeClasses" is reported as `"namespace" must be a string`, without the
  // outer key.
  template <class T, class Read>
  void records(const char* key, std::vector<T>& out, Read read) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, "an array");
    for (const auto& item : *v) {
      auto r = read(item);
      if (!r) {
        error_ = r.error();
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  // The value goes to `read` even when it is null, so the reader decides what null means:
  // `read_relations` takes it as no relations, `read_conventions` refuses it as not an object.
  template <class T, class Read>
  void record(const char* key, T& out, Read read) {
    const Json* v = find(key);
    if (!v) return;
    auto r = read(*v);
    if (!r) error_ = r.error();
    else out = std::move(*r);
  }
  // The gate that makes the first error stick: after a failure every lookup gives null, so the
  // later reads do nothing and cannot overwrite the message. Readers can therefore list their
  // fields without checking between them.
  const Json* find(const char* key) {
    if (!ok()) return nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

 private:
  void wrong(const char* key, const char* expected) {
    error_ = std::string("\"") + key + "\" must be " + expected;
  }
  const Json& value_;
  std::string error_;
};

// Last step of a reader: the filled record counts only if no field failed, so a half-read one
// never leaves the reader.
template <class T>
std::expected<T, std::string> finish(const Fields& f, T value) {
  if (!f.ok()) return Fail(f.error());
  return value;
}

std::expected<RelativeClasses, std::string> read_relative(const Json& v) {
  RelativeClasses r;
  Fields f(v, "a relativeClasses entry");
  f.texts("files", r.files);
  f.text("namespace", r.ns);
  f.text_or_null("suffix", r.suffix);
  f.flag("member", r.member);
  return finish(f, std::move(r));
}

std::expected<RouteGroup, std::string> read_route_group(const Json& v) {
  RouteGroup r;
  Fields f(v, "a routeGroups entry");
  f.text("call", r.call);
  f.texts("verbs", r.verbs);
  return finish(f, std::move(r));
}

std::expected<MethodList, std::string> read_method_list(const Json& v) {
  MethodList r;
  Fields f(v, "a methodLists entry");
  f.texts("calls", r.calls);
  f.text("chain", r.chain);
  return finish(f, std::move(r));
}

// Tells "none" from "empty": null gives an empty optional, while `{}` gives relations with empty
// lists. The difference matters in `merge_conventions`, where even empty relations keep later ones
// out.
std::expected<std::optional<Relations>, std::string> read_relations(const Json& v) {
  if (v.is_null()) return std::optional<Relations>();
  Relations r;
  Fields f(v, "relations");
  f.texts("calls", r.calls);
  f.texts("ancestors", r.ancestors);
  if (!f.ok()) return Fail(f.error());
  return std::optional<Relations>(std::move(r));
}

std::expected<Components, std::string> read_components(const Json& v) {
  Components r;
  Fields f(v, "a components entry");
  f.text("prefix", r.prefix);
  f.texts("namespaces", r.namespaces);
  f.text_or_null("directive", r.directive);
  return finish(f, std::move(r));
}

std::expected<ClassCall, std::string> read_class_call(const Json& v) {
  ClassCall r;
  Fields f(v, "a classCalls entry");
  f.text_or_null("function", r.function);
  f.text_or_null("method", r.method);
  f.text_or_null("chain", r.chain);
  f.text_or_null("namespace", r.ns);
  f.flag("returns", r.returns);
  f.flag("strings", r.strings);
  f.flag("paths", r.paths);
  f.flag("property", r.property);
  return finish(f, std::move(r));
}

std::expected<RoutePaths, std::string> read_route_paths(const Json& v) {
  RoutePaths r;
  Fields f(v, "a routePaths entry");
  f.texts("files", r.files);
  return finish(f, std::move(r));
}

std::expected<Conventions, std::string> read_conventions(const Json& v) {
  Conventions c;
  Fields f(v, "conventions");
  f.records("relativeClasses", c.relative_classes, read_relative);
  f.records("routeGroups", c.route_groups, read_route_group);
  f.records("methodLists", c.method_lists, read_method_list);
  f.record("relations", c.relations, read_relations);
  f.records("components", c.components, read_components);
  f.records("classCalls", c.class_calls, read_class_call);
  f.records("routePaths", c.route_paths, read_route_paths);
  return finish(f, std::move(c));
}

// Changes ASCII letters only ('A' 65 becomes 'a' 97), whatever the locale. Bytes of multi-byte
// UTF-8 characters are outside the range and stay intact.
void lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}
void lower(std::optional<std::string>& s) {
  if (s) lower(*s);
}
void lower(std::vector<std::string>& list) {
  for (auto& s : list) lower(s);
}
// Inner backslashes stay: in `\App\Http\` the first other character is at 1 and the last at 8, so
// 8 characters remain, `App\Http`. A string of backslashes alone has no such position, and
// `substr` would throw on it, hence the early return.
void trim_backslashes(std::string& s) {
  const size_t first = s.find_first_not_of('\\');
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s = s.substr(first, s.find_last_not_of('\\') - first + 1);
}

// A raw string, so `\\` reaches the JSON parser as written and becomes one backslash there. Names
// may be written in their usual case since preparation lowers them. A mistake in this text is not
// a build error: it makes `builtin_conventions` return null.
constexpr std::string_view kLaravel = R"json({
  // Laravel: controllers named in route files and strings, controller route groups, middleware
  // method lists, relation strings, Blade and Livewire components, container calls.
  "language": "php",
  "conventions": {
    "relativeClasses": [
      { "files": ["routes/**"], "namespace": "App\\Http\\Controllers" },
      { "namespace": "App\\Http\\Controllers", "suffix": "Controller", "member": true }
    ],
    "routeGroups": [
      { "call": "controller",
        "verbs": ["get", "post", "put", "patch", "delete", "options", "any", "match"] }
    ],
    "methodLists": [ { "calls": ["only", "except"], "chain": "middleware" } ],
    "relations": {
      "calls": ["with", "load", "loadMissing", "loadCount", "has", "orHas", "doesntHave",
                "orDoesntHave", "whereHas", "orWhereHas", "whereDoesntHave", "orWhereDoesntHave",
                "withCount", "without", "withWhereHas", "whereRelation"],
      "ancestors": ["Eloquent\\Model", "\\Authenticatable", "Relations\\Pivot",
                    "Relations\\MorphPivot", "Foundation\\Auth\\User"]
    },
    "components": [
      { "prefix": "x-", "namespaces": ["App\\View\\Components"] },
      { "prefix": "livewire:", "namespaces": ["App\\Livewire", "App\\Http\\Livewire"],
        "directive": "@livewire" }
    ],
    "classCalls": [
      { "function": "app", "returns": true },
      { "function": "resolve", "returns": true }
    ]
  }
})json";

// Brings no relations, so merging this set leaves the target's relations as they are, present or
// not.
constexpr std::string_view kCodeIgniter = R"json({
  // CodeIgniter: controllers in the route files, models and libraries named by loader calls.
  "language": "php",
  "conventions": {
    "relativeClasses": [
      { "files": ["app/Config/Routes.php", "app/Config/Routes/**"], "namespace": "App\\Controllers" }
    ],
    "classCalls": [
      { "function": "model", "namespace": "App\\Models", "strings": true, "returns": true },
      { "method": "model", "chain": "load", "strings": true, "paths": true, "property": true },
      { "method": "library", "chain": "load", "strings": true, "paths": true, "property": true },
      { "method": "driver", "chain": "load", "strings": true, "paths": true, "property": true }
    ],
    "routePaths": [ { "files": ["application/config/routes.php"] } ]
  }
})json";

}  // namespace

// A missing "language" is no error and leaves the string empty; checking its value is left to the
// caller. `json` has to stay alive until the last read, as `f` refers into it.
std::expected<Profile, std::string> read_profile(std::string_view text) {
  auto json = parse_json_strict(jsonc_to_json(text));
  if (!json) return Fail(json.error().message());
  Profile profile;
  Fields f(*json, "a convention set");
  f.text("language", profile.language);
  f.record("conventions", profile.conventions, read_conventions);
  return finish(f, std::move(profile));
}

// Works on its own copy, so a failure leaves no half-prepared set with the caller. Empty file
// lists give no globs. The suffix of a relative class keeps its case.
std::expected<Conventions, std::string> prepare_conventions(Conventions c) {
  for (auto& r : c.relative_classes) {
    auto globs = build_path_globs(r.files);
    if (!globs) return Fail(globs.error());
    r.file_globs = std::move(*globs);
    trim_backslashes(r.ns);
  }
  for (auto& r : c.route_paths) {
    auto globs = build_path_globs(r.files);
    if (!globs) return Fail(globs.error());
    r.file_globs = std::move(*globs);
  }
  for (auto& g : c.route_groups) {
    lower(g.call);
    lower(g.verbs);
  }
  for (auto& m : c.method_lists) {
    lower(m.calls);
    lower(m.chain);
  }
  // Ancestors are lowered but not trimmed, unlike namespaces: the Laravel set has an entry that
  // begins with a backslash, and it stays.
  if (c.relations) {
    lower(c.relations->calls);
    lower(c.relations->ancestors);
  }
  // The prefix is left as written because `component_class_names` compares it with case.
  // Namespaces keep their case too, as they become part of the class names returned.
  for (auto& comp : c.components) {
    lower(comp.directive);
    for (auto& ns : comp.namespaces) trim_backslashes(ns);
  }
  for (auto& call : c.class_calls) {
    lower(call.function);
    lower(call.method);
    lower(call.chain);
    if (call.ns) trim_backslashes(*call.ns);
  }
  return c;
}

// Built on the first call and kept for the whole run. The views point at literals, so they stay
// valid as well.
const std::vector<BuiltinConventionSet>& builtin_convention_sets() {
  static const std::vector<BuiltinConventionSet> sets = {{"uvo-laravel", kLaravel},
                                                         {"uvo-codeigniter", kCodeIgniter}};
  return sets;
}

// Reads and prepares the text anew on each call, so two calls give two separate objects; keep the
// pointer to share one. Null also stands for a built-in set that fails to read or prepare, not
// just for an unknown id.
std::shared_ptr<const Conventions> builtin_conventions(std::string_view id) {
  for (const auto& set : builtin_convention_sets()) {
    if (set.id != id) continue;
    auto profile = read_profile(set.text);
    if (!profile) return nullptr;
    auto prepared = prepare_conventions(std::move(profile->conventions));
    if (!prepared) return nullptr;
    return std::make_shared<const Conventions>(std::move(*prepared));
  }
  return nullptr;
}

// The target's entries stay ahead of the appended ones, which decides ties where the first match
// wins, as with component prefixes. The arguments must be different objects, since a vector cannot
// insert its own range. Compiled globs are copied with their entries.
void merge_conventions(Conventions& target, const Conventions& source) {
  auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
  append(target.relative_classes, source.relative_classes);
  append(target.route_groups, source.route_groups);
  append(target.method_lists, source.method_lists);
  // Relations are taken whole or not at all; the two lists of calls are never joined.
  if (!target.relations) target.relations = source.relations;
  append(target.components, source.components);
  append(target.class_calls, source.class_calls);
  append(target.route_paths, source.route_paths);
}

// Separators are dropped and only mark the next character as a word start, so leading or doubled
// ones add nothing: `--_card` gives `Card`. Other characters are copied unchanged, so `userCard`
// gives `UserCard`.
std::string studly_piece(std::string_view piece) {
  std::string out;
  bool word_start = true;
  size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    if (c == '-' || c == '_') {
      word_start = true;
      ++i;
      continue;
    }
    if (!word_start) {
      out.push_back(c);
      ++i;
      continue;
    }
    word_start = false;
    // The first character of a word in upper case, by the full Unicode mapping.
    UChar32 cp = 0;
    // ICU's macro works with 32-bit offsets, so a piece must be shorter than 2 GiB. It moves
    // `next` past the character while `i` still marks its start.
    int32_t next = static_cast<int32_t>(i);
    U8_NEXT(piece.data(), next, static_cast<int32_t>(piece.size()), cp);
    // A negative code point means malformed UTF-8. One byte is copied as it is, and the bytes
    // after it follow the plain path because `word_start` is already false.
    if (cp < 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    // One code point needs at most two UTF-16 units, which is why the append without a bounds
    // check fits.
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, cp);
    // The upper case can be longer than the original: "ß" becomes "SS". The empty locale below
    // selects the root rules, so the result does not vary with the system's language.
    UChar upper[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t upper_len = u_strToUpper(upper, 8, src, src_len, "", &err);
    char utf8[32];
    int32_t utf8_len = 0;
    if (U_SUCCESS(err)) u_strToUTF8(utf8, sizeof utf8, &utf8_len, upper, upper_len, &err);
    if (U_SUCCESS(err)) {
      out.append(utf8, static_cast<size_t>(utf8_len));
    } else {
      // If either conversion fails, the character is kept in its original bytes.
      out.append(piece.substr(i, static_cast<size_t>(next) - i));
    }
    i = static_cast<size_t>(next);
  }
  return out;
}

// Only the first entry with a fitting prefix is used; if it yields nothing, later entries are not
// tried.
std::vector<std::string> component_class_names(const std::vector<Components>& components,
                                               std::string_view name) {
  const Components* entry = nullptr;
  for (const auto& c : components) {
    if (name.starts_with(c.prefix)) {
      entry = &c;
      break;
    }
  }
  if (!entry) return {};
  const std::string_view rest = name.substr(entry->prefix.size());
  if (rest.empty() || rest.find("::") != std::string_view::npos) return {};
  std::string joined;
  size_t from = 0;
  // Dots become namespace separators: `forms.text_input` gives `Forms`, then `from` is 6 and
  // `\TextInput` follows. An empty piece adds no text but still its separator, so `a..b` gives A
  // and B with two backslashes between them.
  while (true) {
    const size_t dot = rest.find('.', from);
    if (from > 0) joined.push_back('\\');
    joined += studly_piece(rest.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  std::vector<std::string> out;
  for (const auto& ns : entry->namespaces) out.push_back(ns + "\\" + joined);
  return out;
}

}  // namespace uvo::php
