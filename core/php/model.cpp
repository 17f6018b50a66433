// The model builder: one left-to-right walk over the significant tokens of a file, with a few
// stacks that say where it is, recording declarations and every name it can place.
//
// Inner walks (parameter lists, anonymous class arguments, constant initializers) call the step
// function again; they nest at most kMaxNesting deep, beyond which such a construct is read as
// plain names, so the walk never exhausts the stack. Backward and forward look-arounds that have
// no natural end are cut at kScanLimit tokens, so the walk stays linear on hostile input.

#include "core/php/model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace uvo::php {
namespace {

using K = PhpTokenKind;
// As the largest size_t it is no valid position and has() rejects it. Adding 1 wraps to 0, though,
// so a partner must be compared with kNone before the walk steps past it.
constexpr size_t kNone = static_cast<size_t>(-1);
// Compared with nesting_, which walk_through and read_class_constants raise. name_step and
// read_function make the test before they enter another walk.
constexpr size_t kMaxNesting = 128;
constexpr size_t kScanLimit = 256;
// The longest call chain whose result is typed step by step ($a->b()->c()...).
constexpr size_t kMaxTypedChain = 64;

// Words that class_type_at and read_doc_type don't turn into class references, in native types and
// docblocks alike. Entries must be lower case, because WordSet folds the name it is asked about
// but not its own words.
constexpr std::array<std::string_view, 31> kBuiltinTypes = {
    "int",      "integer", "float",    "double",   "string",  "bool",         "boolean",     "array",
    "callable", "iterable", "object",  "mixed",    "void",    "never",        "null",        "false",
    "true",     "self",    "static",   "parent",   "resource", "scalar",      "numeric",     "list",
    "number",   "callback", "this",    "$this",    "empty",   "positive-int", "negative-int"};

// read_name_token drops these before it looks for a call or a type, so "isset(" or "print("
// records no function. The array size must equal the number of words: a surplus slot would be an
// empty view, and WordSet reads the first byte of each word.
constexpr std::array<std::string_view, 76> kReservedWords = {
    "abstract",   "and",          "array",     "as",         "break",      "callable",   "case",
    "catch",      "class",        "clone",     "const",      "continue",   "declare",    "default",
    "do",         "echo",         "else",      "elseif",     "empty",      "enddeclare", "endfor",
    "endforeach", "endif",        "endswitch", "endwhile",   "enum",       "eval",       "exit",
    "die",        "extends",      "final",     "finally",    "fn",         "for",        "foreach",
    "function",   "global",       "goto",      "if",         "implements", "include",    "include_once",
    "instanceof", "insteadof",    "interface", "isset",      "list",       "match",      "namespace",
    "new",        "or",           "print",     "private",    "protected",  "public",     "readonly",
    "require",    "require_once", "return",    "static",     "switch",     "throw",      "trait",
    "try",        "unset",        "use",       "var",        "while",      "xor",        "yield",
    "from",       "self",         "parent",    "true",       "false",      "null"};

// The built-ins that take a callable, with the argument (from 0) that is one; a negative argument
// counts from the end, for the variadic array_udiff family whose callbacks come last. Made from
// PHP's own signatures (the internal functions' parameters typed callable), plus ob_start and the
// first two of session_set_save_handler (untyped, for an overload that takes an object),
// function_exists and is_callable (a function's name) and the ReflectionFunction constructor. PHP
// reads a function's name in a string as a full name, whether or not it starts with "\\".
struct CallableArgument {
  // Lower case and without a leading backslash, the form in which call_target_before stores a
  // callee; the lookup compares bytes.
  std::string_view function;
  int argument;
};
constexpr std::array<CallableArgument, 51> kCallableArguments = {{
    {"array_diff_uassoc", -1}, {"array_diff_ukey", -1}, {"array_filter", 1}, {"array_intersect_uassoc", -1},
    {"array_intersect_ukey", -1}, {"array_map", 0}, {"array_reduce", 1}, {"array_udiff", -1},
    {"array_udiff_assoc", -1}, {"array_udiff_uassoc", -2}, {"array_udiff_uassoc", -1}, {"array_uintersect", -1},
    {"array_uintersect_assoc", -1}, {"array_uintersect_uassoc", -2}, {"array_uintersect_uassoc", -1},
    {"array_walk", 1}, {"array_walk_recursive", 1}, {"call_user_func", 0}, {"call_user_func_array", 0},
    {"forward_static_call", 0}, {"forward_static_call_array", 0}, {"function_exists", 0},
    {"header_register_callback", 0}, {"is_callable", 0}, {"iterator_apply", 1},
    {"libxml_set_external_entity_loader", 0}, {"mb_ereg_replace_callback", 1}, {"ob_start", 0},
    {"preg_replace_callback", 1}, {"readline_callback_handler_install", 1}, {"readline_completion_function", 0},
    {"reflectionfunction", 0}, {"register_shutdown_function", 0}, {"register_tick_function", 0},
    {"session_set_save_handler", 0}, {"session_set_save_handler", 1}, {"session_set_save_handler", 2}, {"session_set_save_handler", 3}, {"session_set_save_handler", 4},
    {"session_set_save_handler", 5}, {"session_set_save_handler", 6}, {"session_set_save_handler", 7},
    {"session_set_save_handler", 8}, {"set_error_handler", 0}, {"set_exception_handler", 0},
    {"spl_autoload_register", 0}, {"spl_autoload_unregister", 0}, {"uasort", 1}, {"uksort", 1},
    {"unregister_tick_function", 0}, {"usort", 1},
}};
// The binary search in callable_argument needs this order, so an entry in the wrong place stops
// the build instead of being missed at run time. Entries of one function stand side by side, which
// lets the lookup walk on from the first.
static_assert(std::is_sorted(kCallableArguments.begin(), kCallableArguments.end(),
                             [](const CallableArgument& a, const CallableArgument& b) {
                               return a.function < b.function || (a.function == b.function && a.argument < b.argument);
                             }));
// read_string compares a callee's length with this range, 5 bytes for "usort" up to 33, before it
// searches the table. The same branch also handles compact, method_exists and property_exists, so
// the range has to include their lengths of 7, 13 and 15 as well.
constexpr size_t kShortestCallableTaker = std::min_element(kCallableArguments.begin(), kCallableArguments.end(),
    [](const CallableArgument& a, const CallableArgument& b) { return a.function.size() < b.function.size(); })->function.size();
constexpr size_t kLongestCallableTaker = std::max_element(kCallableArguments.begin(), kCallableArguments.end(),
    [](const CallableArgument& a, const CallableArgument& b) { return a.function.size() < b.function.size(); })->function.size();

// Whether the argument `argument` (from 0), which is `from_end` arguments before the last one
// (or none when that is not known), of a call of the built-in is a callable.
bool callable_argument(std::string_view lower_function, size_t argument, std::optional<size_t> from_end) {
  // Finds the first entry of the function; the loop then visits the others of the same name, such
  // as the nine of session_set_save_handler.
  auto it = std::lower_bound(kCallableArguments.begin(), kCallableArguments.end(), lower_function,
                             [](const CallableArgument& c, std::string_view f) { return c.function < f; });
  for (; it != kCallableArguments.end() && it->function == lower_function; ++it) {
    // A negative entry is turned into a distance from the last argument: -1 gives 0 and -2 gives
    // 1, so array_udiff_uassoc matches its last two arguments. When from_end is unknown such an
    // entry can't match. The test argument > 0 keeps the first argument out, even when it is also
    // the last.
    if (it->argument >= 0 ? static_cast<size_t>(it->argument) == argument
                          : argument > 0 && from_end && *from_end == static_cast<size_t>(-it->argument - 1))
      return true;
  }
  return false;
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lower) {
  // The name must be lower case already. An empty one, which lower_short gives for a long word,
  // matches nothing as long as the list has no empty entry.
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// Changes ASCII capitals only; bytes from 0x80 pass unchanged, so names in other scripts are
// compared byte for byte.
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// String equality the compiler inlines: with a literal the length test comes first and the bytes
// compare in place, where the library's operator stayed a call for each of the walk's tests.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

// equals_no_case, inlined where the walk asks it for nearly every token.
inline bool same_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// A fixed set of short lower-case words, bucketed by length and first byte: the walk asks it for
// nearly every name.
class WordSet {
 public:
  template <size_t N>
  explicit WordSet(const std::array<std::string_view, N>& words) {
    // Stores views, not copies: the words must outlive the set. Both sets here are built from
    // constant arrays of literals.
    for (auto w : words) buckets_[bucket(w.size(), w[0])].push_back(w);
  }
  // Whether the name is one of the words in any ASCII case; nothing is copied, as most names
  // fail at their length or first byte.
  bool contains_folded(std::string_view name) const {
    if (name.empty()) return false;
    const char first = fold(name[0]);
    for (auto w : buckets_[bucket(name.size(), first)]) {
      // Different lengths and first letters can share a bucket, since the index is taken modulo
      // 128. Both are tested again, after which the loop may begin at the second byte.
      if (w.size() != name.size() || w[0] != first) continue;
      size_t i = 1;
      while (i < w.size() && fold(name[i]) == w[i]) ++i;
      if (i == w.size()) return true;
    }
    return false;
  }

 private:
  static constexpr size_t kBuckets = 128;
  // The words' own first bytes spread them: few buckets hold more than one.
  static size_t bucket(size_t size, char lower_first) {
    // "int" has 3 bytes and starts with 105, so it lands in (3 * 31 + 105) % 128 = 70. The same
    // formula must serve for filling and lookup, with the first byte in lower case both times.
    return (size * 31 + static_cast<unsigned char>(lower_first)) % kBuckets;
  }
  std::array<std::vector<std::string_view>, kBuckets> buckets_;
};

// Lower case of a short name into a buffer; empty when the name is too long to be a keyword.
template <size_t N>
std::string_view lower_short(std::string_view s, std::array<char, N>& buf) {
  // The view returned points into the caller's buffer and lasts no longer than it does. An empty
  // result stands for a name that is too long as well as for an empty one, so callers must not
  // index it untested.
  if (s.size() > buf.size()) return {};
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return {buf.data(), s.size()};
}

bool is_builtin_type(std::string_view name) {
  // Built on the first call and kept for the life of the program.
  static const WordSet set(kBuiltinTypes);
  return set.contains_folded(name);
}
bool is_reserved(std::string_view name) {
  static const WordSet set(kReservedWords);
  return set.contains_folded(name);
}

std::string_view strip_backslashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  // Takes off all leading backslashes, not just one, so the doubled backslash of an escaped string
  // is gone as well.
  return s;
}

std::string_view last_segment(std::string_view s) {
  // App\User gives "User", and a name without a backslash comes back whole. A name that ends in
  // one gives an empty view, for which push_reference then records nothing.
  const size_t b = s.rfind('\\');
  return b == std::string_view::npos ? s : s.substr(b + 1);
}

bool starts_no_case(std::string_view s, std::string_view lower) {
  return s.size() >= lower.size() && equals_no_case(s.substr(0, lower.size()), lower);
}

bool identifier_like(std::string_view s) {
  if (s.empty() || !is_ident_start(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ident_byte(static_cast<unsigned char>(c)); });
}

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// Not the locale's isalnum: PHP's names are ASCII letters and digits or bytes from 0x80.
inline bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What an open bracket belongs to.
struct CallTarget {
  // Array covers both "[...]" and "array(...)". Nothing is a parenthesis that follows neither a
  // name nor a directive: one around an expression, or a call through a variable.
  enum Code : uint8_t { Nothing = 0, Function = 1, Method = 2, Directive = 3, Array = 4, Attribute = 5 };
  Code code = Nothing;
  std::string_view name;  // lower case, in the builder's store
  // Set for Method only and 0 otherwise. The receiver is read back from the tokens in front of
  // this position.
  size_t name_pos = 0;
};

struct CallFrame {
  CallTarget target;
  // Position of the opening bracket, so the first argument starts at pos + 1.
  size_t pos;
  size_t call_below;  // index of the innermost frame at or below this one that is no array
  size_t commas = 0;  // the argument being read, from 0
};

// Other is each brace that opens none of the first three, such as the body of an "if", a "match"
// or an interpolation. The kind decides what its "}" has to undo.
enum class Block : uint8_t { Namespace = 0, ClassBody = 1, FunctionBody = 2, Other = 3 };

struct BlockFrame {
  Block kind;
  // Meaningful for ClassBody only; push_block leaves it 0 for the rest.
  size_t class_index;
};

// Lives while the walk is between the parentheses of a group(...) call. controller is the class
// whose methods the strings inside may name, entry the index of the rule in conv_.route_groups,
// and end the position of the closing ")", at which step() drops the frame.
struct RouteGroupFrame {
  std::optional<std::string> controller;
  size_t entry;
  size_t end;
};

// The name views the file's text or the model's store, which outlive the builder's tables.
struct VarKey {
  size_t scope;
  std::string_view name;
  bool operator==(const VarKey&) const = default;
};
struct VarKeyHash {
  size_t operator()(const VarKey& k) const {
    // Scope indexes are small and close together. The multiplication spreads them over the whole
    // word, so the same name in scopes 1, 2 and 3 gets hashes far apart; scope 0 leaves the name's
    // hash as it is.
    return std::hash<std::string_view>()(k.name) ^ (k.scope * 0x9E3779B97F4A7C15ull);
  }
};

// What a docblock belongs to, which also says what the target passed along with it means: a class
// index for Class, a scope index for Function, an index into the class's members for Property, and
// nothing for Free.
enum class DocKind : uint8_t { Class = 0, Function = 1, Property = 2, Free = 3 };

// Serves one file and one call of build(), which moves the model out. The constructor pairs
// brackets and docblocks, the walk then records references in text order with some receivers left
// as placeholders, and resolve_receivers settles those once every type in the file has been seen.
// Text, tokens and conventions are held by view or reference, so they must outlive the builder.
class ModelBuilder {
 public:
  ModelBuilder(std::string_view text, const std::vector<PhpToken>& tokens, std::string_view path,
               const Conventions& conventions)
      : text_(text), tokens_(tokens), file_key_(path), conv_(conventions), walk_names_(text.size() / 8) {
    build_views();
    // Names take a fraction of the text: a first chunk of that size spares most growth.
    model_.names = std::make_shared<NameStore>(text.size() / 2);
    // Scope 0 is the top level of the file. It has no parent, which is where variable_scope_of
    // stops, and current_scope() falls back to it when nothing else is open.
    model_.scopes.push_back(VariableScope{});
    scope_stack_.push_back(0);
    model_.references.reserve(sig_.size() / 2 + 8);
  }

  PhpModel build() {
    size_t p = 0;
    while (p < sig_.size()) p = step(p);
    // A docblock behind the last significant token has no token to hang on, so build_views kept it
    // apart. It is read before the receivers are resolved because it may still type a variable.
    if (trailing_doc_ != kNone) read_docblock(trailing_doc_, DocKind::Free, 0);
    resolve_receivers();
    return std::move(model_);
  }

 private:
  // ---- token views ----

  // One pass over the tokens: the significant ones, the docblock before each, and the partner of
  // every bracket. The list is reserved once for every token and filled in order.
  void build_views() {
    const size_t n = tokens_.size();
    sig_.reserve(n);
    size_t count = 0, pending = kNone;
    // Openers by sort: 0 parentheses, 1 brackets, 2 braces. Counts make a closer without an
    // opener of its sort cost nothing; every other search removes what it passes.
    std::vector<std::pair<size_t, int>> stack;
    std::array<size_t, 3> open{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      const PhpToken& t = tokens_[i];
      const K k = t.kind;
      if (k == K::Whitespace || k == K::Comment) continue;
      if (k == K::DocComment) {
        // Whitespace and comments don't break the tie between a docblock and the next token. Of
        // two docblocks in a row, the later replaces the earlier.
        pending = i;
        continue;
      }
      const size_t p = count++;
      sig_.push_back(SigToken{t, pending, kNone});
      pending = kNone;
      if (k != K::Punct) continue;
      int opener = -1, closer = -1;
      const size_t length = t.end - t.start;
      const char c = text_[t.start];
      if (length == 1) {
        switch (c) {
          case '(': opener = 0; break;
          case '[': opener = 1; break;
          case '{': opener = 2; break;
          case ')': closer = 0; break;
          case ']': closer = 1; break;
          case '}': closer = 2; break;
          default: break;
        }
      } else if (length == 2) {
        // Other two-byte tokens, "->" or Blade's "{{" among them, open nothing here and never get
        // a partner.
        if (c == '#' && text_[t.start + 1] == '[') opener = 1;       // "#["
        else if (c == '$' && text_[t.start + 1] == '{') opener = 2;  // "${"
      }
      if (opener >= 0) {
        stack.emplace_back(p, opener);
        ++open[opener];
      } else if (closer >= 0 && open[closer] > 0) {
        // In "( [ )" the ")" first removes "[", which stays without a partner, and then pairs with
        // "(". A "]" while only "(" is open never gets here and leaves the stack alone. Each
        // opener is pushed and removed at most once, which keeps the pass linear however the
        // brackets are mixed.
        while (!stack.empty()) {
          auto [q, sort] = stack.back();
          stack.pop_back();
          --open[sort];
          if (sort == closer) {
            sig_[p].partner = q;
            sig_[q].partner = p;
            break;
          }
        }
      }
    }
    trailing_doc_ = pending;
  }

  // The byte of a one-byte Punct token, kAttributeOpen for "#[", kDollarBrace for "${", else 0.
  static constexpr int kAttributeOpen = 256, kDollarBrace = 257;
  // 256 and 257 lie past the values of a byte, so punct_step can list them in one switch with the
  // character cases.
  int punct_code(size_t p) const {
    if (!kind_is(p, K::Punct)) return 0;
    const PhpToken& t = tok(p);
    if (t.end - t.start == 1) return static_cast<unsigned char>(text_[t.start]);
    if (t.end - t.start == 2) {
      if (text_[t.start] == '#' && text_[t.start + 1] == '[') return kAttributeOpen;
      if (text_[t.start] == '$' && text_[t.start + 1] == '{') return kDollarBrace;
    }
    return 0;
  }

  // The walk asks these for nearly every token: inlined, a literal's length folds away.
  [[gnu::always_inline]] const PhpToken& tok(size_t p) const { return sig_[p].token; }
  // The look-arounds lean on this test. A position past the end fails it, and so does p - 1 or p -
  // 2 near the start, where the subtraction wraps to a huge value. tok() makes no test and needs a
  // position that exists.
  [[gnu::always_inline]] bool has(size_t p) const { return p < sig_.size(); }
  [[gnu::always_inline]] bool kind_is(size_t p, K k) const { return has(p) && tok(p).kind == k; }
  [[gnu::always_inline]] bool is_name(size_t p) const { return kind_is(p, K::Name); }
  [[gnu::always_inline]] bool is_var(size_t p) const { return kind_is(p, K::Variable); }
  [[gnu::always_inline]] std::string_view token_text(size_t p) const {
    if (!has(p)) return {};
    const PhpToken& t = tok(p);
    return std::string_view(text_.data() + t.start, t.end - t.start);
  }
  // A variable's name without its "$", cut in place (substr stays a call with its range check).
  [[gnu::always_inline]] std::string_view var_name(size_t p) const {
    std::string_view t = token_text(p);
    t.remove_prefix(std::min<size_t>(1, t.size()));
    return t;
  }
  [[gnu::always_inline]] bool is_punct(size_t p, std::string_view s) const {
    if (!has(p)) return false;
    const PhpToken& t = tok(p);
    // Comparing the first byte on its own settles most calls without memcmp. It also means that s
    // must not be empty.
    return t.kind == K::Punct && t.end - t.start == s.size() && text_[t.start] == s[0] &&
           std::memcmp(text_.data() + t.start, s.data(), s.size()) == 0;
  }
  [[gnu::always_inline]] bool is_word(size_t p, std::string_view word) const {
    return is_name(p) && tok(p).end - tok(p).start == word.size() && same_no_case(token_text(p), word);
  }
  [[gnu::always_inline]] bool is_arrow(size_t p) const { return is_punct(p, "->") || is_punct(p, "?->"); }
  [[gnu::always_inline]] size_t partner(size_t p) const { return has(p) ? sig_[p].partner : kNone; }

  // ---- shared services ----

  // A name for a reference or receiver, copied into the model's store.
  std::string_view keep(std::string_view s) const { return model_.names->keep(s); }
  // The ASCII lower case of a name, lasting as long as the walk: the text itself when it has no
  // capital, else a copy in the builder's own store.
  std::string_view keep_lower(std::string_view s) const {
    for (char c : s)
      if (c >= 'A' && c <= 'Z') return walk_names_.keep_lower(s);
    return s;
  }

  // The target is built in its place in the list: moving a whole reference target costs a
  // visit of its alternatives and a copy of each of its strings' buffers.
  template <typename T>
  void push_reference(uint64_t start, uint64_t end, T&& target, Place place) {
    // An empty range records nothing. A docblock name that ends in a backslash, for example, has
    // an empty last segment and so nothing to point at.
    if (start >= end) return;
    PhpReference& r = model_.references.emplace_back();
    r.target.template emplace<std::decay_t<T>>(std::forward<T>(target));
    r.start = start;
    r.end = end;
    r.place = place;
  }
  template <typename T>
  void push_over(size_t p, T&& target, Place place) {
    push_reference(tok(p).start, tok(p).end, std::forward<T>(target), place);
  }
  // App\User at offset 10 has its backslash at byte 3, so the range is 14 to 18 and covers "User"
  // alone.
  std::pair<uint64_t, uint64_t> last_segment_range(size_t p) const {
    const std::string_view t = token_text(p);
    const size_t b = t.rfind('\\');
    const uint64_t start = tok(p).start + (b == std::string_view::npos ? 0 : b + 1);
    return {start, tok(p).end};
  }

  // class_bodies_ and function_bodies_ repeat what blocks_ holds, so that innermost_class() and
  // the test for an import need no search. Only push_block and pop_block may change the three, or
  // they drift apart.
  void push_block(Block kind, size_t class_index = 0) {
    blocks_.push_back(BlockFrame{kind, class_index});
    if (kind == Block::ClassBody) class_bodies_.push_back(class_index);
    if (kind == Block::FunctionBody) ++function_bodies_;
  }
  std::optional<BlockFrame> pop_block() {
    // A stray "}" finds nothing open and undoes nothing.
    if (blocks_.empty()) return std::nullopt;
    BlockFrame f = blocks_.back();
    blocks_.pop_back();
    if (f.kind == Block::ClassBody) class_bodies_.pop_back();
    if (f.kind == Block::FunctionBody) --function_bodies_;
    return f;
  }
  bool top_is_class_body() const { return !blocks_.empty() && blocks_.back().kind == Block::ClassBody; }
  std::optional<size_t> innermost_class() const {
    if (class_bodies_.empty()) return std::nullopt;
    return class_bodies_.back();
  }
  size_t current_scope() const { return scope_stack_.empty() ? 0 : scope_stack_.back(); }

  // In the model's store, as every class name is.
  std::optional<std::string_view> current_class_name() const {
    auto idx = innermost_class();
    if (!idx) return std::nullopt;
    const PhpClass& c = model_.classes[*idx];
    // Inside an anonymous class the parent answers, as the class itself has no name that could be
    // written. Without a parent there is no current class name, even though innermost_class() has
    // an index.
    if (c.anonymous) return c.parent;
    return c.name;
  }
  // The same as a receiver: $this is the commonest receiver.
  Receiver current_class_or(Receiver fallback) const {
    auto name = current_class_name();
    if (!name) return fallback;
    return ReceiverClass{*name};
  }

  void take_doc_as_free() {
    // Reads a docblock that no declaration has claimed, with the scope, namespace and class of
    // this moment. Statement ends, braces and tags call it, so a "@var" takes effect no later than
    // the end of its statement. take_doc() is the other way out and hands the docblock to a
    // declaration; both clear pending_doc_, so each docblock is read once.
    if (pending_doc_ == kNone) return;
    const size_t d = pending_doc_;
    pending_doc_ = kNone;
    read_docblock(d, DocKind::Free, 0);
  }
  size_t take_doc() {
    const size_t d = pending_doc_;
    pending_doc_ = kNone;
    return d;
  }

  std::string resolve_class_name(std::string_view name) const { return resolve_with(name, joined); }
  // The same, made in the model's store for a reference or receiver.
  std::string_view resolve_class_kept(std::string_view name) const {
    return resolve_with(name, [this](std::string_view a, std::string_view between, std::string_view b) {
      return model_.names->keep(a, between, b);
    });
  }
  // The full name of a class as written here; join(a, between, b) makes the result.
  template <typename Join, typename Name = std::invoke_result_t<Join, std::string_view, std::string_view, std::string_view>>
  Name resolve_with(std::string_view name, Join join) const {
    // A leading backslash makes the name a full one, and "namespace\" (10 bytes) ties it to the
    // current namespace. Only then are the imports asked, and a name they don't know gets the
    // namespace in front.
    if (!name.empty() && name[0] == '\\') return join(name.substr(1), {}, {});
    if (name.size() > 10 && starts_no_case(name, "namespace\\")) return in_namespace_with(name.substr(10), join);
    const size_t b = name.find('\\');
    if (class_imports_.empty()) return in_namespace_with(name, join);
    // With "use App\Models as M", the name M\User splits at byte 1. The key "m" finds App\Models,
    // and the rest is added with its own backslash to give App\Models\User. Without a backslash
    // the whole name is the key.
    const std::string& key = lowered(name.substr(0, b));
    if (auto it = class_imports_.find(key); it != class_imports_.end())
      return b == std::string_view::npos ? join(it->second, {}, {}) : join(it->second, {}, name.substr(b));
    return in_namespace_with(name, join);
  }
  template <typename Join, typename Name = std::invoke_result_t<Join, std::string_view, std::string_view, std::string_view>>
  Name in_namespace_with(std::string_view name, Join join) const {
    return namespace_.empty() ? join(name, {}, {}) : join(namespace_, "\\", name);
  }

  // a + between + b in one allocation.
  static std::string joined(std::string_view a, std::string_view between, std::string_view b) {
    std::string out;
    out.reserve(a.size() + between.size() + b.size());
    out.append(a).append(between).append(b);
    return out;
  }
  // The name declared in the current namespace, in the model's store.
  std::string_view in_namespace_kept(std::string_view name) const {
    return in_namespace_with(name, [this](std::string_view a, std::string_view between, std::string_view b) {
      return model_.names->keep(a, between, b);
    });
  }

  // The ASCII lower case of a name in a buffer the builder reuses, for map lookups.
  const std::string& lowered(std::string_view name) const {
    // The next call overwrites the result, so it must be used before another name is lowered.
    scratch_.assign(name);
    for (char& c : scratch_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return scratch_;
  }

  bool is_unaliased_global(std::string_view name) const {
    // True when the name as written already is the full name: no namespace, no backslash, and no
    // import that stands for something else. It travels as the flag of a ClassRef.
    return namespace_.empty() && name.find('\\') == std::string_view::npos &&
           (class_imports_.empty() || !class_imports_.contains(lowered(name)));
  }

  // The type is a name in the model's store.
  void declare_member(size_t class_index, MemberKind kind, std::string_view name, uint64_t start,
                      uint64_t end, bool is_private, std::optional<std::string_view> type,
                      std::optional<size_t> ctor_scope, Place place = Place::Declaration) {
    // Adds the member to its class and records the declaration over its name. The new member is
    // the last in the list, which is how read_function and read_property find it again. ctor_scope
    // is set for a promoted constructor parameter only and names the scope that holds the
    // parameter of the same name.
    const std::string_view kept_name = keep(name);
    model_.classes[class_index].members.push_back(PhpMember{ctor_scope, kept_name, type, is_private, kind});
    push_reference(start, end, MemberDeclaration{kept_name, class_index, kind}, place);
  }

  // A class name in code or a type: recorded over its last segment; none for built-in types and
  // reserved words. The full name is in the model's store.
  std::optional<std::string_view> class_type_at(size_t p, Place place) {
    const std::string_view t = token_text(p);
    // self, static and parent stop here too, so they never become a class called "self"; callers
    // that want the current class test for them first.
    if (is_builtin_type(t) || is_reserved(t)) return std::nullopt;
    const std::string_view full = resolve_class_kept(t);
    auto [s, e] = last_segment_range(p);
    push_reference(s, e, ClassRef{full, is_unaliased_global(t)}, place);
    return full;
  }
  // The same for a caller that keeps no name: the reference takes it.
  void note_class_type(size_t p, Place place) {
    const std::string_view t = token_text(p);
    if (is_builtin_type(t) || is_reserved(t)) return;
    auto [s, e] = last_segment_range(p);
    push_reference(s, e, ClassRef{resolve_class_kept(t), is_unaliased_global(t)}, place);
  }

  // The names are in the model's store.
  FunctionCandidates function_candidates(std::string_view name) const {
    // In namespace App, "foo" gives App\foo and then foo, in that order, because PHP falls back to
    // the global function when the namespaced one doesn't exist. A full, qualified or imported
    // name gives one candidate, and so does a bare name outside a namespace.
    FunctionCandidates out;
    if (!name.empty() && name[0] == '\\') {
      out.push_back(keep(name.substr(1)));
    } else if (name.find('\\') != std::string_view::npos) {
      // The first part of a qualified function name goes through the class and namespace imports,
      // as PHP does; function imports apply to bare names only.
      out.push_back(resolve_class_kept(name));
    } else if (auto it = function_imports_.find(lowered(name)); it != function_imports_.end()) {
      out.push_back(it->second);
    } else if (!namespace_.empty()) {
      out.push_back(model_.names->keep(namespace_, "\\", name));
      out.push_back(keep(name));
    } else {
      out.push_back(keep(name));
    }
    return out;
  }

  // The tables of variable types hold class names kept in the model's store.
  std::optional<std::string_view> kept(const std::optional<std::string>& cls) const {
    return cls ? std::optional<std::string_view>(keep(*cls)) : std::nullopt;
  }
  void set_variable_type(size_t scope, std::string_view name, const std::optional<std::string>& cls) {
    set_variable_type(scope, name, kept(cls));
  }
  void set_variable_type(size_t scope, std::string_view name, std::optional<std::string_view> cls) {
    // An entry with no class is not the same as no entry: it says that the writes don't agree or
    // gave no class. It never fills again: after "new A" and "new B" the entry is empty, and a
    // later "new A" differs from empty and leaves it so.
    auto [it, inserted] = variable_types_.try_emplace(VarKey{scope, name}, cls);
    if (!inserted && it->second != cls) it->second.reset();
  }

  size_t variable_scope_of(std::string_view name) const {
    // A closure sees an outer variable only when use(...) lists it; an arrow function sees all but
    // its own parameters; a function, a method or the top level ends the search. In fn($x) => $x +
    // $y inside f, $x belongs to the arrow function and $y to f. The lists of parameters and
    // captures must be filled before a body is walked.
    size_t s = current_scope();
    for (size_t steps = 0; steps < kScanLimit; ++steps) {
      const VariableScope& sc = model_.scopes[s];
      if (!sc.parent) return s;
      if (sc.kind == ScopeKind::Closure) {
        if (std::find(sc.captures.begin(), sc.captures.end(), name) == sc.captures.end()) return s;
        s = *sc.parent;
      } else if (sc.kind == ScopeKind::Arrow) {
        if (std::find(sc.params.begin(), sc.params.end(), name) != sc.params.end()) return s;
        s = *sc.parent;
      } else {
        return s;
      }
    }
    return s;
  }

  // ---- the walk ----

  size_t step(size_t p) {
    while (!route_groups_.empty() && route_groups_.back().end <= p) route_groups_.pop_back();
    // An arrow function has no closing token, so its scope ends when the walk reaches the position
    // worked out by arrow_end. Several can end at one place, as in fn() => fn() => 1, hence the
    // loop. It must run before the token is read, which already belongs to the scope outside.
    while (!arrow_ends_.empty() && arrow_ends_.back() <= p) {
      arrow_ends_.pop_back();
      if (!scope_stack_.empty()) scope_stack_.pop_back();
    }
    if (sig_[p].doc != kNone) {
      // An older docblock that is still waiting is read now, before the new one takes its place.
      take_doc_as_free();
      pending_doc_ = sig_[p].doc;
    }
    switch (tok(p).kind) {
      case K::Text:
      case K::OpenTag:
      case K::CloseTag:
      case K::Directive:
        take_doc_as_free();
        break;
      case K::Variable:
        read_variable(p);
        break;
      case K::Name:
        // A name may start a construct of many tokens, so name_step answers where to go on. The
        // other kinds use up the one token.
        return name_step(p);
      case K::String:
        read_string(p);
        break;
      case K::Punct:
        punct_step(p);
        break;
      case K::ComponentTag:
        read_component_tag(p);
        break;
      default:
        break;
    }
    return p + 1;
  }

  // Walks positions from `from` through `last` with the step function; answers where it ended.
  size_t walk_through(size_t from, size_t last) {
    // nesting_ measures how deep the native call stack has gone through inner walks. The position
    // returned can lie beyond last + 1 when a construct inside the range reads on past its end,
    // and callers have to allow for that.
    ++nesting_;
    size_t p = from;
    while (p <= last && p < sig_.size()) p = step(p);
    --nesting_;
    return p;
  }

  size_t name_step(size_t p) {
    const std::string_view t = token_text(p);
    // The "(" or "," in front tells a named argument from the middle part of "a ? b : c" and from
    // a "case X:" label. "A::B" can't be confused with it, because "::" is one token.
    if (p > 0 && is_punct(p + 1, ":") && (is_punct(p - 1, "(") || is_punct(p - 1, ",")) && !calls_.empty()) {
      read_named_argument(p);
      return p + 1;
    }
    // Behind an arrow any word is a member name, also "class", "use" or "list". This test and the
    // one for "::" therefore come before the keywords.
    if (p > 0 && is_arrow(p - 1)) {
      if (equals_no_case(t, "group")) read_route_group(p);
      push_over(p, MemberRef{receiver_before_arrow(p - 1), keep(t),
                             is_punct(p + 1, "(") ? MemberKind::Method : MemberKind::Property},
                Place::Code);
      // Must follow the push: it takes the last reference in the list as the outer end of the
      // chain.
      note_call_chain(p);
      return p + 1;
    }
    if (p > 0 && is_punct(p - 1, "::")) {
      read_static_member(p);
      return p + 1;
    }
    if (p > 0 && punct_code(p - 1) == kDollarBrace && (is_punct(p + 1, "}") || is_punct(p + 1, "["))) {
      // "${name}" in a string is the variable $name.
      if (t != "this") push_over(p, VariableRef{keep(t), variable_scope_of(t)}, Place::Code);
      return p + 1;
    }
    std::array<char, 24> buf;
    const std::string_view l = lower_short(t, buf);
    const bool deep = nesting_ >= kMaxNesting;
    // Only these first letters and lengths can start a declaration keyword.
    const bool keyword = l.size() >= 2 && l.size() <= 9 && std::strchr("cefintu", l[0]) != nullptr;
    // The letters and lengths cover case, class, const, enum, fn, function, interface, namespace,
    // trait and use, from 2 to 9 bytes. A new keyword has to fit both tests. The length test also
    // guards l[0], because l is empty for names of more than 24 bytes.
    if (!keyword) {
      read_name_token(p, l);
      return p + 1;
    }
    if (same(l, "fn") && (is_punct(p + 1, "(") || (is_punct(p + 1, "&") && is_punct(p + 2, "(")))) {
      return read_function(p);
    } else if (same(l, "use")) {
      // The word has three meanings by place. Outside classes and functions it imports, and
      // directly in a class body it uses traits. The use(...) of a closure is taken by
      // read_function together with the closure's head.
      if (class_bodies_.empty() && function_bodies_ == 0) return read_use_imports(p);
      if (top_is_class_body() && param_depth_ == 0) return read_trait_use(p);
    } else if (same(l, "enum")) {
      // "enum" may also be an ordinary name, so the token behind the enum's own name decides: "{",
      // a ":" with the backing type, or "implements".
      if (is_name(p + 1) && (is_punct(p + 2, "{") || is_punct(p + 2, ":") || is_word(p + 2, "implements")) &&
          !deep)
        return read_class_head(p);
    } else if (same(l, "case")) {
      // In a "switch" the innermost block is the brace of the switch, not a class body, so its
      // labels fail this test. The value of an enum case is left to the steps that follow.
      if (param_depth_ == 0 && top_is_class_body() && is_name(p + 1)) {
        const size_t cls = blocks_.back().class_index;
        if (model_.classes[cls].kind == ClassKind::Enum)
          declare_member(cls, MemberKind::Constant, token_text(p + 1), tok(p + 1).start, tok(p + 1).end,
                         false, std::nullopt, std::nullopt);
        return p + 2;
      }
    } else if (same(l, "class")) {
      // "Foo::class" was handled with the names behind "::". What is left is a declaration, or the
      // anonymous class of "new class".
      if ((is_name(p + 1) || (p > 0 && is_word(p - 1, "new"))) && !deep) return read_class_head(p);
    } else if (same(l, "trait") || same(l, "interface")) {
      if (is_name(p + 1) && !deep) return read_class_head(p);
    } else if (same(l, "const")) {
      if (param_depth_ == 0 && top_is_class_body() && !deep) return read_class_constants(p);
    } else if (same(l, "function")) {
      return read_function(p);
    } else if (same(l, "namespace")) {
      // The lexer gives namespace\Foo as one name, so the bare word here is a declaration or the
      // operator's keyword standing alone.
      if (is_name(p + 1) || is_punct(p + 1, "{")) return read_namespace(p);
    }
    read_name_token(p, l);
    return p + 1;
  }

  // f(name: 1), $o->m(name: 1), new C(name: 1), #[C(name: 1)]: the parameter of the callee.
  void read_named_argument(size_t p) {
    // The innermost frame is the bracket right around the argument, and the callee is read from
    // the tokens to its left. Methods, constructors and functions each fill the ArgumentCall in
    // their own way; for a callee that none of them fits, nothing is recorded.
    const size_t frame = calls_.size() - 1;
    const CallFrame& f = calls_[frame];
    ArgumentRef ref{keep(token_text(p)), std::make_shared<ArgumentCall>()};
    ArgumentCall& a = *ref.call;
    if (f.target.code == CallTarget::Method) {
      const size_t n = f.target.name_pos;
      a.callee = std::string(token_text(n));
      a.receiver = is_punct(n - 1, "::") ? receiver_before_double_colon(n - 1) : receiver_before_arrow(n - 1);
    } else if (f.target.code == CallTarget::Function && f.pos > 0 && is_name(f.pos - 1)) {
      const size_t n = f.pos - 1;
      // "#[C(name: 1)]" looks like a function call of C. The frame below it, opened by "#[", shows
      // that the constructor of C is meant.
      const bool attribute = frame > 0 && calls_[frame - 1].target.code == CallTarget::Attribute;
      if (attribute || (n > 0 && is_word(n - 1, "new"))) {
        const std::string_view c = token_text(n);
        std::optional<std::string_view> cls;
        if (equals_no_case(c, "self") || equals_no_case(c, "static")) cls = current_class_name();
        else if (equals_no_case(c, "parent")) cls = innermost_class() ? model_.classes[*innermost_class()].parent : std::nullopt;
        else if (!equals_no_case(c, "class")) cls = resolve_class_kept(c);
        // "new class(...)" ends here, as does "new self" outside a class or "new parent" without a
        // parent: no class means no constructor to name.
        if (!cls) return;
        a.callee = "__construct";
        a.receiver = ReceiverClass{*cls};
      } else {
        a.callee = std::string(token_text(n));
        // The candidates are settled now, while the namespace and the imports are those in force
        // at the call.
        a.functions = function_candidates(a.callee);
      }
    } else if (f.target.code == CallTarget::Nothing && f.pos >= 2 && kind_is(f.pos - 1, K::Variable) &&
               is_word(f.pos - 2, "new")) {
      // new $class(age: 4): a constructor of a class not known here.
      a.callee = "__construct";
    } else {
      return;
    }
    push_over(p, std::move(ref), Place::Code);
  }

  void punct_step(size_t p) {
    switch (punct_code(p)) {
      case '(':
        push_call(call_target_before(p), p);
        break;
      case '[':
        push_call(CallTarget{CallTarget::Array, {}, 0}, p);
        break;
      case kAttributeOpen:
        push_call(CallTarget{CallTarget::Attribute, {}, 0}, p);
        break;
      case ')':
      case ']':
        // Either closer drops the top frame without a look at its sort; in balanced code the top
        // frame is its own opener.
        if (!calls_.empty()) calls_.pop_back();
        break;
      case ',':
        // A comma counts for the innermost bracket only. In f([1, 2], 'x') the first comma goes to
        // the array's frame, and at 'x' the frame of f stands at 1.
        if (!calls_.empty()) ++calls_.back().commas;
        break;
      case ';':
        take_doc_as_free();
        break;
      case '{':
      case kDollarBrace:
        take_doc_as_free();
        // Class, function and namespace braces are consumed by their readers, which push their own
        // kind. Each brace that arrives here still needs a frame, or its "}" would close the block
        // around it.
        push_block(Block::Other);
        break;
      case '}':
        take_doc_as_free();
        // read_function pushed the scope and the FunctionBody block together, so they leave
        // together. An arrow function has no block, and step() removes its scope.
        if (auto f = pop_block(); f && f->kind == Block::FunctionBody && !scope_stack_.empty())
          scope_stack_.pop_back();
        break;
      default:
        break;
    }
  }

  void push_call(CallTarget target, size_t p) {
    const size_t below = calls_.empty() ? kNone : calls_.back().call_below;
    const size_t index = calls_.size();
    const bool array = target.code == CallTarget::Array;
    // In f([['x']]) the frame of f has index 0 and both arrays copy call_below 0, so
    // call_of_string finds f in one step. An array outside any call gets kNone.
    calls_.push_back(CallFrame{std::move(target), p, array ? below : index});
  }
  // The innermost frame that is no array.
  const CallFrame* call_of_string() const {
    if (calls_.empty() || calls_.back().call_below == kNone) return nullptr;
    return &calls_[calls_.back().call_below];
  }

  // ---- declaration heads ----

  size_t read_namespace(size_t p) {
    size_t q = p + 1;
    if (is_name(p + 1)) {
      namespace_ = std::string(strip_backslashes(token_text(p + 1)));
      q = p + 2;
    } else {
      // "namespace {" without a name is PHP's global namespace block.
      namespace_.clear();
    }
    // In PHP imports hold for one namespace declaration, so the next one in the same file starts
    // with none.
    class_imports_.clear();
    function_imports_.clear();
    take_doc_as_free();
    if (is_punct(q, "{")) {
      push_block(Block::Namespace);
      return q + 1;
    }
    return is_punct(q, ";") ? q + 1 : q;
  }

  std::optional<std::string> read_as_alias(size_t& q) const {
    // q moves only when an alias is there; the caller goes on from q either way.
    if (is_word(q, "as") && is_name(q + 1)) {
      q += 2;
      return std::string(token_text(q - 1));
    }
    return std::nullopt;
  }

  void add_import(int kind, std::string full, size_t p, const std::optional<std::string>& alias) {
    // PHP compares class and function names without case, so the key is lower case: "use App\User
    // as U" is stored under "u", and without the alias under "user". Kind 0 is a class or
    // namespace, 1 a function, and 2 a constant, for which nothing is recorded.
    const std::string key = lowercase_text(alias ? std::string_view(*alias) : last_segment(full));
    auto [s, e] = last_segment_range(p);
    if (kind == 0) {
      // The reference is made from the full name before the next statement moves that name into
      // the table.
      push_reference(s, e, ClassRef{keep(full), false}, Place::Import);
      class_imports_[key] = std::move(full);
    } else if (kind == 1) {
      const std::string_view kept_full = keep(full);
      function_imports_[key] = kept_full;
      push_reference(s, e, FunctionRef{FunctionCandidates(kept_full), false}, Place::Import);
    }
  }

  int import_kind_at(size_t& q, int kind) const {
    // The name behind it is needed to tell "use function foo" from an import of something that is
    // called "function". Inside a group the word may stand before one entry and then holds for
    // that entry alone.
    if (is_word(q, "function") && is_name(q + 1)) {
      ++q;
      return 1;
    }
    if (is_word(q, "const") && is_name(q + 1)) {
      ++q;
      return 2;
    }
    return kind;
  }

  size_t read_use_imports(size_t p) {
    size_t q = p + 1;
    const int kind = import_kind_at(q, 0);
    while (is_name(q)) {
      // In "use App\{User, Order as O}" the lexer ends the name before the trailing backslash, so
      // "App", the backslash and "{" are three tokens and the entries start at q + 3.
      if (is_punct(q + 1, "\\") && is_punct(q + 2, "{")) {
        const std::string prefix(strip_backslashes(token_text(q)));
        size_t r = q + 3;
        while (has(r)) {
          if (is_punct(r, "}")) {
            ++r;
            break;
          }
          // Commas are skipped one by one, so a trailing comma before "}" does no harm.
          if (is_punct(r, ",")) {
            ++r;
            continue;
          }
          const int entry_kind = import_kind_at(r, kind);
          // Something that is no name ends the group where it stands, and the main walk goes on
          // from there.
          if (!is_name(r)) break;
          const size_t np = r++;
          auto alias = read_as_alias(r);
          add_import(entry_kind, prefix + "\\" + std::string(strip_backslashes(token_text(np))), np, alias);
        }
        q = r;
      } else {
        const size_t np = q++;
        auto alias = read_as_alias(q);
        add_import(kind, std::string(strip_backslashes(token_text(np))), np, alias);
      }
      if (!is_punct(q, ",")) break;
      ++q;
    }
    if (is_punct(q, ";")) ++q;
    take_doc_as_free();
    return q;
  }

  size_t read_trait_use(size_t p) {
    const size_t cls = blocks_.back().class_index;
    std::optional<std::string_view> first_trait;
    size_t q = p + 1;
    while (is_name(q)) {
      if (auto r = class_type_at(q, Place::Code)) {
        // Traits join the same list as the names behind extends and implements.
        model_.classes[cls].supertypes.push_back(*r);
        if (!first_trait) first_trait = r;
      }
      ++q;
      if (!is_punct(q, ",")) break;
      ++q;
    }
    const size_t close = partner(q);
    if (is_punct(q, "{") && close != kNone) {
      // For "A::hello insteadof B;" the first branch keeps "hello" as the method, "insteadof" sets
      // the flag, and B then adds the exclusion {B, hello}. A ";" clears the flag, so the next
      // rule starts fresh.
      bool insteadof = false;
      std::string_view method;  // of the rule being read, in the model's store
      size_t r = q + 1;
      while (r < close) {
        if (is_name(r) && is_punct(r + 1, "::") && is_name(r + 2)) {
          method = keep(token_text(r + 2));
          auto trait = class_type_at(r, Place::Code);
          Receiver recv = trait ? Receiver(ReceiverClass{*trait}) : Receiver(ReceiverNone{});
          push_over(r + 2, MemberRef{std::move(recv), method, MemberKind::Method}, Place::Code);
          r += 3;
        } else if (is_word(r, "insteadof")) {
          insteadof = true;
          ++r;
        } else if (is_punct(r, ";")) {
          insteadof = false;
          ++r;
        } else if (is_name(r) && insteadof && (is_word(r - 1, "insteadof") || is_punct(r - 1, ","))) {
          if (auto other = class_type_at(r, Place::Code); other && !method.empty())
            model_.classes[cls].excluded.push_back(TraitExclusion{*other, method});
          ++r;
        } else if (is_name(r) && is_word(r + 1, "as") && !is_punct(r - 1, "::")) {
          // "hello as hi" doesn't say which trait it means; the first one of the use list is taken
          // as the receiver.
          Receiver recv = first_trait ? Receiver(ReceiverClass{*first_trait}) : Receiver(ReceiverNone{});
          push_over(r, MemberRef{std::move(recv), keep(token_text(r)), MemberKind::Method}, Place::Code);
          r += 2;
          while (r < close && !is_punct(r, ";")) ++r;  // the alias and visibility
        } else {
          ++r;
        }
      }
      // The whole block is used up here, so its braces don't reach punct_step and need no frame.
      return close + 1;
    }
    return is_punct(q, ";") ? q + 1 : q;
  }

  size_t read_class_head(size_t p) {
    std::array<char, 24> buf;
    const std::string_view keyword = lower_short(token_text(p), buf);
    PhpClass c;
    c.kind = keyword == "interface" ? ClassKind::Interface
             : keyword == "trait"   ? ClassKind::Trait
             : keyword == "enum"    ? ClassKind::Enum
                                    : ClassKind::Class;
    // The class is addressed by index from here on. Walking the arguments of an anonymous class
    // can declare more classes, which may move the list and leave a pointer dangling.
    const size_t index = model_.classes.size();
    size_t q;
    if (c.kind == ClassKind::Class && p > 0 && is_word(p - 1, "new")) {
      // The start offset makes the name unique in the file: two anonymous classes can't start at
      // the same byte.
      c.name = keep("class@anonymous#" + std::to_string(tok(p).start));
      c.anonymous = true;
      q = p + 1;
    } else {
      const std::string_view name = token_text(p + 1);
      c.name = in_namespace_kept(name);
      push_over(p + 1, ClassDeclaration{c.name}, Place::Declaration);
      q = p + 2;
    }
    model_.classes.push_back(std::move(c));
    // Taken before anything else is walked, since a step inside the constructor arguments would
    // read a waiting docblock as a free one.
    const size_t held = take_doc();
    if (model_.classes[index].anonymous && is_punct(q, "(") && partner(q) != kNone)
      q = std::max(walk_through(q, partner(q)), partner(q) + 1);
    // The backing type of "enum Suit: string" is a ":" and a name. Both are skipped, because a
    // scalar gives no class reference.
    if (model_.classes[index].kind == ClassKind::Enum && is_punct(q, ":")) q += 2;
    while (is_word(q, "extends") || is_word(q, "implements")) {
      const bool extends = is_word(q, "extends");
      ++q;
      while (is_name(q)) {
        if (auto r = class_type_at(q, Place::Code)) {
          PhpClass& cls = model_.classes[index];
          // A class has a single parent. An interface may extend several others, so its names go
          // to supertypes only and parent stays empty.
          if (extends && cls.kind == ClassKind::Class && !cls.parent) cls.parent = *r;
          cls.supertypes.push_back(*r);
        }
        ++q;
        if (!is_punct(q, ",")) break;
        ++q;
      }
    }
    if (held != kNone) {
      // The class body is opened for the docblock alone, so that self, static and @template names
      // in it resolve to this class. The heading has been read by then, so an anonymous class
      // already has its parent to answer with.
      push_block(Block::ClassBody, index);
      read_docblock(held, DocKind::Class, index);
      pop_block();
    }
    if (is_punct(q, "{")) {
      push_block(Block::ClassBody, index);
      return q + 1;
    }
    return q;
  }

  size_t read_class_constants(size_t p) {
    const bool priv = is_private(p);
    const size_t cls = blocks_.back().class_index;
    size_t q = p + 1;
    // One turn per constant. A type is passed over up to the name that has "=" behind it, so in
    // "const ?string A = 1, B = 2;" the word "string" is no constant and A and B are.
    while (true) {
      while ((is_name(q) && !is_punct(q + 1, "=")) || is_punct(q, "?") || is_punct(q, "|")) ++q;
      if (!(is_name(q) && is_punct(q + 1, "="))) return q;
      declare_member(cls, MemberKind::Constant, token_text(q), tok(q).start, tok(q).end, priv, std::nullopt,
                     std::nullopt);
      q += 2;
      // The initializer is walked like other code. A "," or ";" ends it only when the bracket
      // stack is back at this height, so the comma in "const A = [1, 2], B = 3;" that sits inside
      // the array is passed.
      const size_t height = calls_.size();
      ++nesting_;
      while (has(q) && !(calls_.size() <= height && (is_punct(q, ",") || is_punct(q, ";")))) q = step(q);
      --nesting_;
      if (is_punct(q, ",")) {
        ++q;
        continue;
      }
      if (is_punct(q, ";")) ++q;
      take_doc_as_free();
      return q;
    }
  }

  // `l` is the name in lower case as lower_short gives it.
  void read_name_token(size_t p, std::string_view l) {
    const std::string_view t = token_text(p);
    // These three are on the reserved list, but they go on so that "self $x" is still seen as a
    // type in front of a variable. The calls below make no class reference out of them.
    const bool special = same(l, "self") || same(l, "static") || same(l, "parent");
    if (!special && is_reserved(t)) return;
    // Only the class is recorded here; the member behind "::" follows with its own token.
    if (is_punct(p + 1, "::")) {
      if (!special) note_class_type(p, Place::Code);
      return;
    }
    if (p > 0 && (is_word(p - 1, "new") || is_word(p - 1, "instanceof") || is_word(p - 1, "insteadof"))) {
      note_class_type(p, Place::Code);
      return;
    }
    // A name directly inside "#[...]" is the attribute's class, also when "(" follows it. Names
    // among its arguments have the frame of that "(" on top and don't get here.
    if (!calls_.empty() && calls_.back().target.code == CallTarget::Attribute) {
      note_class_type(p, Place::Code);
      return;
    }
    // "catch (E $e)" looks like a call of a function named catch, so its class names arrive with
    // that frame on top. The variable is typed at once, because no assignment to it will follow.
    if (!calls_.empty() && calls_.back().target.code == CallTarget::Function &&
        calls_.back().target.name == "catch") {
      auto cls = class_type_at(p, Place::Type);
      if (is_var(p + 1)) {
        const std::string_view v = var_name(p + 1);
        set_variable_type(variable_scope_of(v), v, cls);
      }
      return;
    }
    // The token before must allow a type, and only parts of a type may stand between the name and
    // the variable. In "f(FOO, $x)" the "(" passes, but the "," behind FOO ends the scan before a
    // variable is met, so FOO is no type.
    if (p > 0 && !is_punct(p + 1, "(") && in_type_position(p - 1)) {
      size_t r = p + 1;
      const size_t stop = std::min(sig_.size(), p + 1 + kScanLimit);
      while (r < stop && (is_name(r) || is_punct(r, "&") || is_punct(r, "(") || is_punct(r, ")") ||
                          is_punct(r, "?") || is_punct(r, "|") || is_punct(r, "...")))
        ++r;
      if (is_var(r)) {
        auto cls = class_type_at(p, Place::Type);
        // Only the first name of "A|B $x" types the variable, as type_variable_after_hint reads
        // the rest from there. A property is left to read_property, which comes with its variable
        // token.
        const bool property = top_is_class_body() && param_depth_ == 0;
        if (!property && !is_punct(p - 1, "|") && !is_punct(p - 1, "&")) type_variable_after_hint(p, cls);
        return;
      }
    }
    if (is_punct(p + 1, "(")) {
      // Tags such as "Foo(" behind "new" or in an attribute were dealt with above, so this is a
      // function call. The range is the last segment, while the candidates are full names.
      auto [s, e] = last_segment_range(p);
      push_reference(s, e, FunctionRef{function_candidates(t), false}, Place::Code);
      // They write variables named by values: no variable of the scope keeps a type.
      const std::string_view fn = last_segment(t);
      if (equals_no_case(fn, "extract") || equals_no_case(fn, "parse_str")) untyped_scopes_.insert(current_scope());
    }
  }

  bool in_type_position(size_t before) const {
    static constexpr std::array<std::string_view, 8> words = {"var",     "final",    "public",   "static",
                                                              "private", "readonly", "abstract", "protected"};
    if (is_name(before)) {
      std::array<char, 24> buf;
      return listed(words, lower_short(token_text(before), buf));
    }
    // The "]" is the end of an attribute, as in "#[A] Foo $x". The others open a parameter list or
    // join the parts of a type.
    return is_punct(before, "&") || is_punct(before, "(") || is_punct(before, ",") || is_punct(before, "?") ||
           is_punct(before, "]") || is_punct(before, "|");
  }

  void type_variable_after_hint(size_t p, std::optional<std::string_view> cls) {
    // Only one class types the variable: the first is kept, the others counted.
    std::optional<std::string_view> first = cls;
    // "Foo|null $x" counts 1 and types $x as Foo. "Foo|Bar $x" counts 2 and "int $x" counts 0:
    // both leave an entry without a class, which no later assignment can fill. A built-in name
    // after the first one ends the scan with no entry at all.
    size_t count = cls ? 1 : 0;
    for (size_t r = p + 1; has(r); ++r) {
      if (is_punct(r, "...") || is_punct(r, "?") || is_punct(r, "|")) continue;
      if (is_name(r)) {
        const std::string_view t = token_text(r);
        if (equals_no_case(t, "null")) continue;
        if (is_builtin_type(t)) return;
        if (count++ == 0) first = resolve_class_kept(t);
        continue;
      }
      if (is_var(r)) {
        const std::string_view v = var_name(r);
        set_variable_type(variable_scope_of(v), v, count == 1 ? first : std::nullopt);
      }
      return;
    }
  }

  // ---- functions and members ----

  size_t read_function(size_t pos) {
    // Reads methods, named functions, closures and arrow functions in a fixed order: the scope and
    // the declaration, the parameter names, a walk over the parameter list, captures, return type,
    // docblock. Then it only opens the scope of the body and returns, and the main walk reads the
    // body itself.
    const bool arrow = is_word(pos, "fn");
    const size_t n = is_punct(pos + 1, "&") ? pos + 2 : pos + 1;
    size_t o = n;
    bool named = false, method = false;
    size_t cls = 0;
    if (!arrow && is_name(n) && is_punct(n + 1, "(")) {
      named = true;
      o = n + 1;
      // While a parameter list is walked the class body is still the innermost block. param_depth_
      // keeps a function in a default value or an attribute from being declared as a method of the
      // class.
      if (param_depth_ == 0 && top_is_class_body()) {
        method = true;
        cls = blocks_.back().class_index;
      }
    }
    const size_t c = partner(o);
    // When the list never closes or the walk is too deep, the keyword is skipped alone and the
    // tokens behind it are read as ordinary code.
    if (!is_punct(o, "(") || c == kNone || nesting_ >= kMaxNesting) return pos + 1;

    // An index and not a reference, since functions nested in the parameter list append further
    // scopes.
    const size_t s = model_.scopes.size();
    VariableScope scope;
    scope.parent = current_scope();
    scope.class_index = innermost_class();
    scope.start = tok(pos).start;
    scope.kind = arrow ? ScopeKind::Arrow : named ? ScopeKind::Function : ScopeKind::Closure;
    model_.scopes.push_back(std::move(scope));

    if (method) model_.scopes[s].function = keep(token_text(n));
    else if (named) model_.scopes[s].function = in_namespace_kept(token_text(n));
    size_t member = 0;
    bool constructor = false;
    if (method) {
      declare_member(cls, MemberKind::Method, token_text(n), tok(n).start, tok(n).end, is_private(pos),
                     std::nullopt, std::nullopt);
      // Remembered now, because promoted constructor parameters are appended behind it.
      member = model_.classes[cls].members.size() - 1;
      constructor = equals_no_case(token_text(n), "__construct");
    } else if (named) {
      const std::string_view name = token_text(n);
      push_over(n, FunctionRef{FunctionCandidates(in_namespace_kept(name)), true}, Place::Declaration);
    }
    // Taken before the parameters are walked, otherwise a step in the list would use it up as a
    // free docblock.
    const size_t doc = take_doc();

    if (c > o + 1) model_.scopes[s].params.reserve(4);  // most lists are short: one allocation
    // Lists all parameter names first. The walk below asks variable_scope_of, which needs the
    // complete list to tell an arrow function's own variable from an outer one.
    read_parameters(o, c, s, constructor, cls);

    scope_stack_.push_back(s);
    ++param_depth_;
    // Runs from "(" through ")", so the list pushes and pops its own call frame. This walk records
    // the references, the types and the default values of the parameters.
    const size_t walked = walk_through(o, c);
    --param_depth_;
    scope_stack_.pop_back();
    // A step that read past the ")" has used up what should come next, so the rest of the head is
    // given up and the walk continues from where it got to.
    if (walked > c + 1) return walked;

    size_t p = c + 1;
    if (is_word(p, "use") && is_punct(p + 1, "(") && partner(p + 1) != kNone) {
      const size_t u = partner(p + 1);
      for (size_t k = p + 2; k < u; ++k) {
        if (!is_var(k)) continue;
        // The capture is listed for the closure, but the variable is read while the outer scope is
        // on top, so its reference belongs to the variable that is captured.
        model_.scopes[s].captures.push_back(keep(var_name(k)));
        read_variable(k);
      }
      p = u + 1;
    }

    const bool native_return = is_punct(p, ":");
    if (native_return) {
      // Only one class types the result: the first is kept, the others counted.
      std::optional<std::string_view> first;
      size_t count = 0;
      // "?static" gives the current class and sets late; "Foo|null" gives Foo. "Foo|false" clears
      // plain and "Foo|Bar" counts two, and in both cases the method stays without a type.
      bool plain = true, late = false;
      for (++p; has(p); ++p) {
        if (is_name(p)) {
          const std::string_view t = token_text(p);
          if (equals_no_case(t, "self") || equals_no_case(t, "static")) {
            late = late || equals_no_case(t, "static");
            if (auto cur = current_class_name(); cur && count++ == 0) first = cur;
          } else if (auto r = class_type_at(p, Place::Type)) {
            if (count++ == 0) first = r;
          } else if (!equals_no_case(t, "null")) {
            plain = false;
          }
        } else if (!(is_punct(p, "&") || is_punct(p, "(") || is_punct(p, ")") || is_punct(p, "?") ||
                     is_punct(p, "|"))) {
          break;
        }
      }
      // Only methods keep a result type here, and only when exactly one class and nothing but null
      // stands beside it.
      if (method && plain && count == 1) {
        model_.classes[cls].members[member].type = first;
        model_.classes[cls].members[member].late_static = late;
      }
    }

    // Comes after the walk over the parameters, so native types are already in the table when a
    // @param tag looks there, and they win.
    if (doc != kNone) {
      doc_return_.reset();
      doc_return_text_.reset();
      // Template names belong to one function's docblock. They are cleared before it is read and
      // again after its @return has been judged.
      function_templates_.clear();
      scope_stack_.push_back(s);
      read_docblock(doc, DocKind::Function, s);
      scope_stack_.pop_back();
      // Read once the whole docblock is: its @template tags may follow the @return.
      if (doc_return_text_) doc_return_ = doc_type_class(*doc_return_text_);
      function_templates_.clear();
      // Without a native return type the docblock's @return types the result, so chained
      // calls on it ($this->getQuery()->wheres) resolve as well.
      if (method && !native_return && doc_return_) {
        model_.classes[cls].members[member].type = doc_return_;
        model_.classes[cls].members[member].late_static = names_late_static(*doc_return_text_);
      }
      doc_return_.reset();
    }

    if (!arrow) {
      // An abstract or interface method has a ";" here: no body, so no scope is opened.
      if (!is_punct(p, "{")) return p;
      take_doc_as_free();
      // The walk goes on behind the brace and will not visit it, so a docblock that hangs on the
      // "{" must be read here.
      if (sig_[p].doc != kNone) read_docblock(sig_[p].doc, DocKind::Free, 0);
      // The pair that the matching "}" removes in punct_step.
      scope_stack_.push_back(s);
      push_block(Block::FunctionBody);
      return p + 1;
    }
    if (!is_punct(p, "=>")) return p;
    // The end is found before the body is walked, as no token will announce it. An inner arrow
    // function ends no later than the one around it, so the top of arrow_ends_ is always the next
    // to close.
    const size_t end = arrow_end(p + 1);
    scope_stack_.push_back(s);
    arrow_ends_.push_back(end);
    return p + 1;
  }

  // Whether one of a docblock type's alternatives is "static" or "$this" ("static|null").
  static bool names_late_static(std::string_view type) {
    size_t from = 0;
    // The bound includes the size itself, so the piece behind the last "|" is looked at too. After
    // it from is size + 1 and the loop ends.
    while (from <= type.size()) {
      size_t bar = type.find('|', from);
      if (bar == std::string_view::npos) bar = type.size();
      std::string_view alt = type.substr(from, bar - from);
      while (!alt.empty() && (alt.front() == ' ' || alt.front() == '?' || alt.front() == '(')) alt.remove_prefix(1);
      while (!alt.empty() && (alt.back() == ' ' || alt.back() == ')')) alt.remove_suffix(1);
      if (equals_no_case(alt, "static") || same(alt, "$this")) return true;
      from = bar + 1;
    }
    return false;
  }

  void read_parameters(size_t o, size_t c, size_t s, bool constructor, size_t cls) {
    size_t depth = 0, from = o + 1;
    for (size_t r = o + 1; r <= c; ++r) {
      // A comma at depth 0 or the closing ")" ends a parameter. In "($a = [1, 2], $b)" the comma
      // in the array is at depth 1 and splits nothing. An empty list gives one empty piece, in
      // which read_parameter finds no variable.
      if (r == c || (depth == 0 && is_punct(r, ","))) {
        read_parameter(from, r, s, constructor, cls);
        from = r + 1;
        continue;
      }
      if (is_punct(r, "(") || is_punct(r, "[") || is_punct(r, "{") || is_punct(r, "#[")) {
        ++depth;
      } else if ((is_punct(r, ")") || is_punct(r, "]") || is_punct(r, "}")) && depth > 0) {
        --depth;
      }
    }
  }

  void read_parameter(size_t from, size_t to, size_t s, bool constructor, size_t cls) {
    size_t v = from;
    while (v < to && !is_var(v)) ++v;
    if (v >= to) return;
    const std::string_view name = var_name(v);
    // The first variable of the piece is the parameter, since a default value can only come after
    // it.
    model_.scopes[s].params.push_back(keep(name));
    if (!constructor) return;
    size_t first = kNone;
    for (size_t k = from; k < v && first == kNone; ++k)
      if (is_word(k, "public") || is_word(k, "private") || is_word(k, "protected") || is_word(k, "readonly"))
        first = k;
    // Only a constructor parameter with a modifier also declares a property; "readonly" alone is
    // enough and leaves it public.
    if (first == kNone) return;
    bool priv = false;
    for (size_t k = first; k < v; ++k) priv = priv || is_word(k, "private");
    // The start skips the "$". Passing s ties the property to the constructor's scope, where the
    // parameter of the same name lives.
    declare_member(cls, MemberKind::Property, name, tok(v).start + 1, tok(v).end, priv, declared_type_before(v), s);
  }

  // Where an arrow function's expression ends. Positions passed at the top level remember the
  // answer, so nested arrow functions are scanned once in all.
  size_t arrow_end(size_t from) {
    // Made on the first arrow function of the file, so a file without any pays nothing.
    if (arrow_memo_.empty()) arrow_memo_.assign(sig_.size(), kNone);
    std::vector<size_t> visited;
    size_t r = from, end = sig_.size();
    while (r < sig_.size()) {
      if (arrow_memo_[r] != kNone) {
        end = arrow_memo_[r];
        break;
      }
      // Tokens passed outside brackets all share the end found below. Those inside a bracket are
      // jumped over and not noted, because an arrow function in there ends at or before that
      // bracket's closer.
      visited.push_back(r);
      const K k = tok(r).kind;
      if (k == K::Text || k == K::OpenTag || k == K::CloseTag) {
        end = r;
        break;
      }
      if (k == K::Punct) {
        const std::string_view t = token_text(r);
        if (t == "(" || t == "[" || t == "{" || t == "#[" || t == "${") {
          const size_t m = partner(r);
          // A bracket that never closes takes the expression to the end of the file.
          r = m == kNone ? sig_.size() : m + 1;
          continue;
        }
        if (t == ")" || t == "]" || t == "}" || t == "," || t == ";") {
          // For array_map(fn($x) => fn($y) => $x + $y, $list) both functions end at the comma
          // behind the sum. The second one gets its answer from the memo.
          end = r;
          break;
        }
      }
      ++r;
    }
    for (size_t v : visited) arrow_memo_[v] = end;
    return end;
  }

  bool is_private(size_t pos) const {
    // Walks back from a declaration over its modifiers and type until some other token, such as
    // ";", "{" or "}", shows that the declaration starts there. From $x in "private ?Foo $x" it
    // passes Foo and "?" and finds "private".
    size_t r = pos;
    for (size_t steps = 0; r > 0 && steps < kScanLimit; ++steps) {
      --r;
      const K k = tok(r).kind;
      if (k == K::Variable) continue;
      if (k == K::Name) {
        if (is_word(r, "private")) return true;
        continue;
      }
      const std::string_view t = token_text(r);
      if (k == K::Punct && (same(t, "&") || same(t, "(") || same(t, ")") || same(t, "?") || same(t, "]") || same(t, "|"))) {
        // Jumps over an attribute in one move, so the names among its arguments are not taken for
        // modifiers.
        if (t == "]" && sig_[r].partner != kNone) r = sig_[r].partner;
        continue;
      }
      return false;
    }
    return false;
  }

  // In the model's store.
  std::optional<std::string_view> declared_type_before(size_t pos) const {
    static constexpr std::array<std::string_view, 8> modifiers = {
        "var", "final", "public", "static", "private", "protected", "readonly", "abstract"};
    // Only one class types it: the first is kept, the others counted.
    std::optional<std::string_view> first;
    size_t count = 0;
    // Reads the type backwards, from the variable to the first modifier or other token. "?Foo" and
    // "Foo|null" give Foo, as built-in names are passed over without being counted; "A|B" counts
    // two and gives none.
    for (size_t r = pos; r > 0;) {
      --r;
      if (is_punct(r, "|") || is_punct(r, "?")) continue;
      if (!is_name(r)) break;
      const std::string_view t = token_text(r);
      std::array<char, 24> buf;
      const std::string_view l = lower_short(t, buf);
      if (same(l, "self")) {
        if (auto cur = current_class_name(); cur && count++ == 0) first = cur;
      } else if (listed(modifiers, l)) {
        break;
      } else if (!is_builtin_type(t)) {
        if (count++ == 0) first = resolve_class_kept(t);
      }
    }
    if (count == 1) return first;
    return std::nullopt;
  }

  void read_property(size_t p) {
    const size_t cls = blocks_.back().class_index;
    // The caller has made sure that the innermost block is a class body, which blocks_.back()
    // relies on.
    const std::string_view name = var_name(p);
    declare_member(cls, MemberKind::Property, name, tok(p).start + 1, tok(p).end, is_private(p),
                   declared_type_before(p), std::nullopt);
    const size_t doc = take_doc();
    // The docblock comes after the declaration because it may give the new member a type, and only
    // if the native one is missing.
    if (doc != kNone) read_docblock(doc, DocKind::Property, model_.classes[cls].members.size() - 1);
  }

  // ---- expressions ----

  void read_variable(size_t p) {
    const std::string_view name = var_name(p);
    const uint64_t start = tok(p).start + 1, end = tok(p).end;
    // Behind "::" the name is a static property, even where the class body would make it a
    // declaration.
    if (p > 0 && is_punct(p - 1, "::")) {
      push_reference(start, end, MemberRef{receiver_before_double_colon(p - 1), keep(name), MemberKind::Property},
                     Place::Code);
      return;
    }
    // Directly in a class body, outside a parameter list, a variable can only be a property being
    // declared.
    if (param_depth_ == 0 && top_is_class_body()) {
      read_property(p);
      return;
    }
    if (same(name, "this")) return;
    const size_t s = variable_scope_of(name);
    push_reference(start, end, VariableRef{keep(name), s}, Place::Code);
    if (p > 0 && is_punct(p - 1, "$")) untyped_scopes_.insert(current_scope());  // $$name: any variable
    // Must come before written_untracked, which answers true for each foreach target and would
    // lose the link between $v and its list. The type is settled after the walk, when the list's
    // docblock is sure to have been read.
    if (auto source = foreach_source(p)) {
      const std::string_view v = var_name(*source);
      foreach_typings_.emplace_back(VarKey{s, name}, VarKey{variable_scope_of(v), v});
      return;
    }
    if (written_untracked(p)) {
      untyped_variables_.insert(VarKey{s, name});
      return;
    }
    // "==" and "+=" are tokens of their own, so a single "=" is a plain assignment. The cases
    // below look at the right side only as far as they can be sure that it is the whole
    // expression.
    if (!is_punct(p + 1, "=")) return;
    // Each write below that types nothing leaves the variable untyped for its whole scope.
    const VarKey key{s, name};
    if (is_word(p + 2, "new") && is_name(p + 3)) {
      const std::string_view n = token_text(p + 3);
      std::optional<std::string_view> cls;
      if (equals_no_case(n, "self") || equals_no_case(n, "static")) cls = current_class_name();
      else if (!equals_no_case(n, "class")) cls = resolve_class_kept(n);
      set_variable_type(s, name, cls);
      return;
    }
    if (is_name(p + 2) && is_punct(p + 3, "(")) {
      const size_t c = partner(p + 3);
      std::optional<std::string> cls;
      // The ";" behind the closing parenthesis proves that the call is the whole right side. In
      // "make(Foo::class)->bar();" an arrow stands there, and the variable holds something else
      // than what make gives.
      if (c != kNone && is_punct(c + 1, ";")) cls = class_call_result(p + 2, c);
      if (cls) set_variable_type(s, name, std::move(cls));
      else if (!doc_names_variable(p, name)) untyped_variables_.insert(key);
      return;
    }
    // $r = C::make(); and $c = C::Case;: the planner knows what the method returns, and whether
    // the constant is an enum case.
    if (is_name(p + 2) && is_punct(p + 3, "::") && is_name(p + 4)) {
      Receiver r = receiver_before_double_colon(p + 3);
      auto* rc = std::get_if<ReceiverClass>(&r);
      const size_t c = is_punct(p + 5, "(") ? partner(p + 5) : kNone;
      if (rc && c != kNone && is_punct(c + 1, ";")) {
        // Holds the class, the methods called on it in order, and a constant. "C::make()" fills
        // the methods with one name, while "C::Case" in the next case leaves them empty and names
        // the constant.
        note_variable_call(key, MethodResult{std::string(rc->name), {std::string(token_text(p + 4))}, std::nullopt});
        return;
      }
      if (rc && is_punct(p + 5, ";") && !is_word(p + 4, "class")) {
        note_variable_call(key, MethodResult{std::string(rc->name), {}, std::string(token_text(p + 4))});
        return;
      }
      if (!doc_names_variable(p, name)) untyped_variables_.insert(key);
      return;
    }
    if (is_word(p + 2, "clone") && is_var(p + 3) && is_punct(p + 4, ";")) {
      const std::string_view v = var_name(p + 3);
      // A copy has the class of its original. $this is known at once; another variable is looked
      // up after the walk, when all its own writes have been seen.
      if (same(v, "this")) set_variable_type(s, name, current_class_name());
      else clone_typings_.emplace_back(key, VarKey{variable_scope_of(v), v});
      return;
    }
    // $query = $this->getQuery(); types $query by the method's return type, known once the
    // whole class has been read.
    if (is_var(p + 2) && same(token_text(p + 2), "$this") && is_arrow(p + 3) && is_name(p + 4) && is_punct(p + 5, "(") &&
        innermost_class()) {
      const size_t c = partner(p + 5);
      if (c != kNone && is_punct(c + 1, ";")) {
        // Only noted here: the method may be declared further down in the class.
        method_typings_.push_back(MethodTyping{s, name, *innermost_class(), token_text(p + 4)});
        return;
      }
    }
    // $g = $this->getQuery()->forNestedWhere(); types $g as the chain's result, known once the
    // receivers of the chain's calls are.
    if (auto last = chain_last_call(p + 2))
      chain_typings_.push_back(ChainTyping{s, name, tok(last->first).start, tok(last->second).start});
    else if (!doc_names_variable(p, name))
      untyped_variables_.insert(key);
  }

  // A docblock just before the statement that names the variable ("/** @var Circle $c */"): its
  // type stands where the assignment gives none.
  bool doc_names_variable(size_t p, std::string_view name) const {
    // Looks only at the docblock directly in front of the variable's own token.
    if (sig_[p].doc == kNone) return false;
    const PhpToken& d = tokens_[sig_[p].doc];
    const std::string_view doc = text_.substr(d.start, d.end - d.start);
    for (size_t i = doc.find('$'); i != std::string_view::npos; i = doc.find('$', i + 1)) {
      // The byte behind the name is checked as well, so a tag for $circle doesn't count for $c.
      const size_t e = i + 1 + name.size();
      if (doc.compare(i + 1, name.size(), name) == 0 &&
          (e >= doc.size() || !is_ident_byte(static_cast<unsigned char>(doc[e]))))
        return true;
    }
    return false;
  }

  // foreach ($list as $v) and foreach ($list as $k => $v): the position of $list for $v.
  std::optional<size_t> foreach_source(size_t p) const {
    // The shortest form, "foreach ( $list as $v", has $v at position 4, counted from "foreach". A
    // "=>" behind the variable makes it the key, about which the list's type says nothing.
    if (p < 4 || is_punct(p + 1, "=>")) return std::nullopt;
    size_t as = p - 1;
    if (is_punct(p - 1, "=>") && is_var(p - 2) && is_word(p - 3, "as")) as = p - 3;
    // The list must be a plain variable. For "$this->items as $item" the token before "as" is a
    // name, so nothing is tied together.
    if (!is_word(as, "as") || as < 3 || !is_var(as - 1) || !is_punct(as - 2, "(") || !is_word(as - 3, "foreach"))
      return std::nullopt;
    return as - 1;
  }

  void note_variable_call(const VarKey& key, MethodResult call) {
    // A null pointer marks a variable that was given two different results. Like an entry without
    // a class in variable_types_, it is never filled again.
    auto [it, fresh] = variable_calls_.try_emplace(key, nullptr);
    if (fresh) it->second = std::make_shared<const MethodResult>(std::move(call));
    else if (it->second && *it->second != call) it->second.reset();
  }

  // Whether the variable at p is written in a way no type is read from: a compound assignment,
  // a reference, a foreach target, a destructuring, a global or static declaration.
  bool written_untracked(size_t p) const {
    if (has(p + 1) && kind_is(p + 1, K::Punct)) {
      const std::string_view op = token_text(p + 1);
      if (op.size() >= 2 && op.back() == '=' && op != "==" && op != "===" && op != "!=" && op != "!==" &&
          op != "<=" && op != ">=" && op != "=>")
        return true;
    }
    if (p == 0) return false;
    // In a parameter list "&" is part of the declaration, and the type in front of it still holds.
    if (is_punct(p - 1, "&") && param_depth_ == 0) return true;
    if (is_word(p - 1, "as")) return true;
    if (p >= 3 && is_punct(p - 1, "=>") && is_var(p - 2) && is_word(p - 3, "as")) return true;
    // global $a, $b; static $a, $b;
    for (size_t k = p - 1, steps = 0; steps < kScanLimit; ++steps) {
      // For $b in "global $a, $b;" the scan passes the comma and $a and then meets "global".
      if (is_word(k, "global") || is_word(k, "static")) return true;
      if (k == 0 || !(is_punct(k, ",") || is_var(k))) break;
      --k;
    }
    // [$a, [$b]] = ..., list($a) = ..., foreach (... as [$a, $b]): walk out of the enclosing
    // brackets while only list items stand between.
    size_t k = p - 1;
    // For $b in "[$a, [$b]] = f();" the inner "[" is met first. Its closer is followed by "]", not
    // "=", so the walk leaves it, passes the comma and $a, and meets the outer "[". Behind the
    // closer of that one stands "=", and $b is written.
    for (size_t steps = 0; steps < kScanLimit; ++steps) {
      if (is_punct(k, ")") || is_punct(k, "]")) {
        const size_t o = partner(k);
        if (o == kNone || o == 0) return false;
        // A bracket pair that is already closed is a finished list item and is jumped over whole.
        k = o - 1;
        continue;
      }
      if (is_punct(k, ",") || is_punct(k, "=>") || is_punct(k, "&") || is_var(k) ||
          kind_is(k, K::Number) || kind_is(k, K::String)) {
        if (k == 0) return false;
        --k;
        continue;
      }
      const bool bracket = is_punct(k, "[");
      // $rows[$v] = ...: an index, not a list.
      if (bracket && k > 0 && !is_word(k - 1, "as") &&
          (is_var(k - 1) || is_name(k - 1) || is_punct(k - 1, "]") || is_punct(k - 1, ")") || is_punct(k - 1, "}")))
        return false;
      const bool list = is_punct(k, "(") && k > 0 && is_word(k - 1, "list");
      if (!bracket && !list) return false;
      const size_t close = partner(k);
      if (close == kNone) return false;
      if (is_punct(close + 1, "=")) return true;
      // For "list(" the word in front belongs to the opener, so the step outwards starts before
      // it.
      const size_t before = list ? k - 1 : k;
      if (before > 0 && is_word(before - 1, "as")) return true;
      if (before == 0) return false;
      k = before - 1;
    }
    return false;
  }

  // A chain from a variable ending in a method call and the statement's end: $v->a()->b;->c();
  // the positions of the last method's name and of the ";".
  std::optional<std::pair<size_t, size_t>> chain_last_call(size_t k) const {
    if (!is_var(k)) return std::nullopt;
    ++k;
    size_t last = kNone;
    for (size_t steps = 0; steps < kScanLimit && is_arrow(k) && is_name(k + 1); ++steps) {
      if (is_punct(k + 2, "(")) {
        const size_t c = partner(k + 2);
        if (c == kNone) return std::nullopt;
        last = k + 1;
        k = c + 1;
      } else {
        // A property in between clears what was found: "$v->a()->b->c();" takes a, drops it at b
        // and ends with c. A chain that ends in a property gives nothing.
        last = kNone;
        k += 2;
      }
    }
    if (last == kNone || !is_punct(k, ";")) return std::nullopt;
    return std::pair{last, k};
  }

  static Receiver class_or(std::optional<std::string_view> cls, Receiver fallback) {
    if (cls) return ReceiverClass{*cls};
    return fallback;
  }

  // $obj->m()->x: the receiver of x is the result of m on $obj's class, known once the whole
  // file has been read. Remembers the pair of references (x, m) when m's is found close behind.
  void note_call_chain(size_t name) {
    if (name < 4) return;
    uint64_t inner_start;
    MemberKind inner_kind = MemberKind::Method;
    // Two shapes can stand before the arrow. A name is a property read on the way; a ")" leads
    // through its partner to the name of the method that was called.
    if (is_name(name - 2) && is_arrow(name - 3)) {
      // $order->status->label(): a property read in the chain.
      if (is_var(name - 4) && same(token_text(name - 4), "$this")) return;  // a ReceiverProperty already
      inner_start = tok(name - 2).start;
      inner_kind = MemberKind::Property;
    } else {
      if (!is_punct(name - 2, ")")) return;
      const size_t m = partner(name - 2);
      if (m == kNone || m < 3 || !is_name(m - 1) || !is_arrow(m - 2)) return;
      if (is_var(m - 3) && same(token_text(m - 3), "$this")) return;  // a ReceiverMethodResult already
      inner_start = tok(m - 1).start;
    }
    // push_over skips an empty range, so make sure that the last reference really is the one for
    // this name.
    if (model_.references.empty() || model_.references.back().start != tok(name).start) return;
    const size_t outer = model_.references.size() - 1;
    for (size_t i = outer, steps = 0; i > 0 && steps < kScanLimit; ++steps) {
      --i;
      const auto& r = model_.references[i];
      // References are in the order of the walk, so the inner name's lies behind those of the
      // arguments between the two. The first one with the right start ends the search, whether or
      // not it is of the kind wanted.
      if (r.start != inner_start) continue;
      if (auto* inner = std::get_if<MemberRef>(&r.target); inner && inner->kind == inner_kind)
        call_chains_.emplace_back(outer, i);
      return;
    }
  }

  Receiver receiver_before_arrow(size_t p) const {
    // p is the position just behind the expression, normally the arrow. What the tokens settle
    // alone becomes a ReceiverClass. Variables, properties of $this and results of its methods
    // become placeholders for resolve_receivers. What is left is a ReceiverNone, often with the
    // nearest name as a hint.
    if (p == 0) return ReceiverNone{};
    const size_t b = p - 1;
    if (is_var(b)) {
      const std::string_view v = var_name(b);
      if (same(v, "this")) return current_class_or(ReceiverNone{"this"});
      return ReceiverVariable{variable_scope_of(v), keep(v)};
    }
    if (is_name(b)) {
      const std::string_view prop = token_text(b);
      // Only $this has a class that is known now; for other variables the property's name is kept
      // and note_call_chain ties the steps together.
      if (p >= 3 && is_arrow(p - 2) && same(token_text(p - 3), "$this") && is_var(p - 3) && innermost_class())
        return ReceiverProperty{*innermost_class(), keep(prop)};
      // C::Name->m(): the constant, an object of C when it is one of C's enum cases.
      if (p >= 3 && is_punct(p - 2, "::") && is_name(p - 3)) {
        Receiver r = receiver_before_double_colon(p - 2);
        if (auto* rc = std::get_if<ReceiverClass>(&r))
          return ReceiverNone{keep(prop),
                              std::make_shared<const MethodResult>(MethodResult{std::string(rc->name), {}, std::string(prop)})};
      }
      return ReceiverNone{keep(prop)};
    }
    if (is_punct(b, ")")) {
      const size_t m = partner(b);
      if (m == kNone) return ReceiverNone{};
      // "(new Foo)->bar()" and "(new Foo(1))->bar()" both begin with "(new Foo".
      if (is_word(m + 1, "new") && is_name(m + 2)) return ReceiverClass{resolve_class_kept(token_text(m + 2))};
      // "m + 3 == b" says that a single variable is all that is cloned. The call passes the
      // position behind that variable, so it is read as if no clone were there.
      if (is_word(m + 1, "clone") && is_var(m + 2) && m + 3 == b) return receiver_before_arrow(m + 3);
      if (m >= 1 && is_name(m - 1)) {
        const std::string_view f = token_text(m - 1);
        // With the function's name at position 0 there is no token in front to look at, and m - 2
        // would wrap.
        if (m == 1) return function_result(m - 1, b, f);
        if (is_arrow(m - 2)) {
          if (m >= 3 && is_var(m - 3) && same(token_text(m - 3), "$this") && innermost_class())
            return ReceiverMethodResult{*innermost_class(), keep(f)};
          return ReceiverNone{keep(f)};
        }
        if (is_punct(m - 2, "::")) {
          if (m >= 3 && is_name(m - 3)) {
            // C::make()->m(): what the static method returns, known to the planner.
            const std::string_view c = token_text(m - 3);
            Receiver r = receiver_before_double_colon(m - 2);
            auto* rc = std::get_if<ReceiverClass>(&r);
            std::shared_ptr<const MethodResult> result;
            if (rc) result = std::make_shared<const MethodResult>(MethodResult{std::string(rc->name), {std::string(f)}, std::nullopt});
            if (equals_no_case(c, "self") || equals_no_case(c, "static")) {
              if (!rc) return ReceiverNone{};
              return ReceiverNone{keep(last_segment(rc->name)), std::move(result)};
            }
            return ReceiverNone{keep(last_segment(resolve_class_name(c))), std::move(result)};
          }
          return ReceiverNone{keep(f)};
        }
        if (is_word(m - 2, "new")) return ReceiverClass{resolve_class_kept(f)};
        // No arrow, "::" or "new" in front: a plain function, whose result is known only through
        // the conventions.
        return function_result(m - 1, b, f);
      }
      return ReceiverNone{};
    }
    if (is_punct(b, "]")) {
      const size_t l = partner(b);
      if (l == kNone || l == 0) return ReceiverNone{};
      // "$items[0]->x" keeps "items" as the hint: the token before the bracket without its "$".
      std::string_view before = token_text(l - 1);
      while (!before.empty() && before.front() == '$') before.remove_prefix(1);
      if (before.empty()) return ReceiverNone{};
      return ReceiverNone{keep(before)};
    }
    return ReceiverNone{};
  }

  Receiver function_result(size_t f, size_t c, std::string_view name) const {
    // The conventions may name functions whose result is the class given as their argument; for
    // another function its name remains as the hint.
    if (auto cls = class_call_result(f, c)) return ReceiverClass{keep(*cls)};
    return ReceiverNone{keep(name)};
  }

  Receiver receiver_before_double_colon(size_t p) const {
    if (p == 0) return ReceiverNone{};
    const size_t b = p - 1;
    if (is_var(b)) {
      const std::string_view v = var_name(b);
      if (same(v, "this")) return current_class_or(ReceiverNone{});
      return ReceiverVariable{variable_scope_of(v), keep(v)};
    }
    if (is_name(b)) {
      const std::string_view c = token_text(b);
      if (equals_no_case(c, "self") || equals_no_case(c, "static"))
        return current_class_or(ReceiverNone{});
      if (equals_no_case(c, "parent")) {
        auto idx = innermost_class();
        if (!idx) return ReceiverNone{};
        // The parent is known only as far as the class heading says; without one there is no
        // receiver.
        return class_or(model_.classes[*idx].parent, ReceiverNone{});
      }
      return ReceiverClass{resolve_class_kept(c)};
    }
    return ReceiverNone{};
  }

  void read_static_member(size_t p) {
    // "C::class" is no member, and read_name_token has recorded C already.
    if (is_word(p, "class")) return;
    push_over(p, MemberRef{receiver_before_double_colon(p - 1), keep(token_text(p)),
                           is_punct(p + 1, "(") ? MemberKind::Method : MemberKind::Constant},
              Place::Code);
  }

  const ClassCall* class_call_by_function(std::string_view lower_name) const {
    for (const auto& e : conv_.class_calls)
      if (e.function && *e.function == lower_name) return &e;
    return nullptr;
  }

  std::optional<std::string> class_call_result(size_t f, size_t c) const {
    // A method, a constructor or a declaration may share the name of such a function but is
    // something else.
    if (f > 0 && (is_arrow(f - 1) || is_punct(f - 1, "::") || is_word(f - 1, "new") || is_word(f - 1, "function")))
      return std::nullopt;
    const ClassCall* e = class_call_by_function(lowercase_text(strip_backslashes(token_text(f))));
    if (!e || !e->returns) return std::nullopt;
    // f is the position of the function's name and c that of its ")". "Foo::class" takes f + 2 to
    // f + 4, and then the call must end or a comma follow, so "Foo::class . 'x'" is not accepted.
    if (is_name(f + 2) && is_punct(f + 3, "::") && is_word(f + 4, "class") && (f + 5 == c || is_punct(f + 5, ","))) {
      Receiver r = receiver_before_double_colon(f + 3);
      if (auto* cls = std::get_if<ReceiverClass>(&r)) return std::string(cls->name);
      return std::nullopt;
    }
    if (e->strings && kind_is(f + 2, K::String) && token_text(f + 2).size() >= 2 &&
        (f + 3 == c || is_punct(f + 3, ","))) {
      const std::string_view raw = token_text(f + 2);
      const std::string name = undouble_backslashes(raw.substr(1, raw.size() - 2));
      if (name.empty()) return std::nullopt;
      for (char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (!(u == '\\' || u == '_' || u >= 0x80 || (u < 0x80 && ascii_alnum(u)))) return std::nullopt;
      }
      // A name with a backslash is already complete. For a bare one the entry may add its
      // namespace: with App\Models, 'User' becomes App\Models\User.
      if (name.find('\\') != std::string::npos || !e->ns) return name;
      return *e->ns + "\\" + name;
    }
    return std::nullopt;
  }

  static std::string undouble_backslashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      out.push_back(s[i]);
      // Of two backslashes in a row the second is skipped. A single one stays, so App\User comes
      // out the same whether or not the source escapes it.
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
    }
    return out;
  }

  CallTarget call_target_before(size_t p) const {
    if (p == 0) return {};
    if (is_name(p - 1)) {
      std::string_view l = keep_lower(token_text(p - 1));
      // The name's position is kept as well, since the readers of strings and named arguments walk
      // back from it to the receiver.
      if (p >= 2 && (is_arrow(p - 2) || is_punct(p - 2, "::"))) return CallTarget{CallTarget::Method, l, p - 1};
      // "array(" opens the same thing as "[", so its strings and commas are treated alike.
      if (same(l, "array")) return CallTarget{CallTarget::Array, {}, 0};
      // find_first_not_of gives npos for a name that has nothing but backslashes, and min turns
      // that into the whole length.
      l.remove_prefix(std::min(l.size(), l.find_first_not_of('\\')));  // the leading backslashes
      return CallTarget{CallTarget::Function, l, 0};
    }
    if (kind_is(p - 1, K::Directive)) return CallTarget{CallTarget::Directive, keep_lower(token_text(p - 1)), 0};
    return {};
  }

  // ---- strings and framework names ----

  std::optional<Receiver> argument_class(size_t a, size_t b) const {
    // a and b are the first and last position of the argument, both included. The forms are told
    // apart by their length: a variable or string is one token, "X::class" three, "new X" two and
    // "new X()" four.
    if (a > b || !has(b)) return std::nullopt;
    if (a == b && is_var(a)) return receiver_before_arrow(a + 1);
    if (b == a + 2 && is_name(a) && is_punct(a + 1, "::") && is_word(a + 2, "class"))
      return receiver_before_double_colon(a + 1);
    if ((b == a + 1 || b == a + 3) && is_word(a, "new") && is_name(a + 1))
      return Receiver(ReceiverClass{resolve_class_kept(token_text(a + 1))});
    if (a == b && kind_is(a, K::String))
      if (auto cls = string_class_name(token_text(a))) return Receiver(ReceiverClass{keep(*cls)});
    return std::nullopt;
  }

  // The class a string literal names: always a full name, as PHP reads class names in strings.
  static std::optional<std::string> string_class_name(std::string_view t) {
    if (t.size() < 3 || (t[0] != '\'' && t[0] != '"') || t.back() != t[0]) return std::nullopt;
    std::string name;
    const std::string_view content = t.substr(1, t.size() - 2);
    for (size_t i = 0; i < content.size(); ++i) {
      const char c = content[i];
      if (c == '\\') {
        // One separator may be written as a single or a doubled backslash; both count once.
        if (i + 1 < content.size() && content[i + 1] == '\\') ++i;  // an escaped backslash
        // A third backslash in a row means an empty segment, which no class name has. A leading
        // separator is dropped, as the result is a full name without one.
        if (!name.empty() && name.back() == '\\') return std::nullopt;
        if (!name.empty()) name.push_back('\\');
        continue;
      }
      if (!is_ident_byte(static_cast<unsigned char>(c))) return std::nullopt;
      if ((name.empty() || name.back() == '\\') && !is_ident_start(static_cast<unsigned char>(c))) return std::nullopt;
      name.push_back(c);
    }
    if (name.empty() || name.back() == '\\') return std::nullopt;
    return name;
  }

  bool chain_has_method(const MethodList& entry, std::string_view name, size_t pos) const {
    if (std::find(entry.calls.begin(), entry.calls.end(), name) == entry.calls.end()) return false;
    size_t cur = pos;
    // Steps back from call to call. From c in "A::make()->b()->c('x')" it visits b and then make.
    // The "::" before make is no arrow, so the loop ends there, after make has been compared as
    // well.
    for (size_t steps = 0; steps < kScanLimit && cur >= 2 && is_arrow(cur - 1) && is_punct(cur - 2, ")"); ++steps) {
      const size_t open = partner(cur - 2);
      if (open == kNone || open == 0) break;
      cur = open - 1;
      if (equals_no_case(token_text(cur), entry.chain)) return true;
    }
    return false;
  }

  const ClassCall* class_call_by_method(std::string_view name, size_t pos) const {
    for (const auto& e : conv_.class_calls) {
      if (!e.method || *e.method != name) continue;
      if (!e.chain) return &e;
      // The chain word is compared with the token just before the arrow, as written, so a variable
      // counts with its "$".
      if (pos >= 2 && is_arrow(pos - 1) && equals_no_case(token_text(pos - 2), *e.chain)) return &e;
    }
    return nullptr;
  }

  bool class_string_reference(const ClassCall& e, std::string_view content, uint64_t offset) {
    if (!e.strings) return false;
    // A name with a backslash is complete, so neither the namespace nor the path rule of the entry
    // applies.
    if (content.find('\\') != std::string_view::npos) return read_class_string(offset, content);
    if (e.paths) {
      const size_t slash = content.rfind('/');
      if (slash != std::string_view::npos) {
        // 'admin/User' has its slash at 5, so the offset moves by 6 and the reference covers
        // "User".
        offset += slash + 1;
        content = content.substr(slash + 1);
      }
    }
    if (!identifier_like(content)) return false;
    std::string name = e.ns && !e.ns->empty() ? *e.ns + "\\" + std::string(content) : std::string(content);
    push_reference(offset, offset + content.size(), ClassInString{keep(name), true}, Place::String);
    return true;
  }

  void read_string(size_t p) {
    const std::string_view t = token_text(p);
    // Only a closed literal in single or double quotes is read further. Heredocs are String tokens
    // too and stop here.
    if (t.size() < 2 || (t[0] != '\'' && t[0] != '"') || t.back() != t[0]) return;
    const std::string_view content = t.substr(1, t.size() - 2);
    const uint64_t off = tok(p).start + 1;
    const uint64_t content_end = off + content.size();
    const bool ident = identifier_like(content);
    // Arrays are looked through: in f(['a']) the string belongs to f. The readings below go from
    // the most specific to the most general, and the first that records something returns.
    const CallFrame* call = call_of_string();
    const CallTarget::Code code = call ? call->target.code : CallTarget::Nothing;
    const std::string_view call_name = call ? std::string_view(call->target.name) : std::string_view();

    // An array whose first element names a class is a callable wherever it stands, also inside
    // the callable builtins (array_map, usort, call_user_func...), which would read the string
    // as a function of its own.
    // A list of class names handed to a loader (['Email', 'Cart']) is no callable.
    const bool class_list = kind_is(p - 2, K::String) && code == CallTarget::Method && [&] {
      // Asks whether the method that gets the array takes class names as strings, in which case
      // the second string is one more class.
      const ClassCall* e = class_call_by_method(call_name, call->target.name_pos);
      return e && e->strings;
    }();
    // Accepts a string only as the last element behind a comma. argument_class must then read
    // everything from the "[" to that comma as one class, so an array with more elements matches
    // nothing and goes on to the readings below.
    if (ident && p >= 2 && !class_list && is_punct(p - 1, ",") && !calls_.empty() &&
        calls_.back().target.code == CallTarget::Array && (is_punct(p + 1, "]") || is_punct(p + 1, ")"))) {
      if (auto recv = argument_class(calls_.back().pos + 1, p - 2)) {
        push_reference(off, content_end, MemberRef{std::move(*recv), keep(content), MemberKind::Method},
                       Place::Callable);
        return;
      }
    }
    if (code == CallTarget::Function && call_name.size() >= kShortestCallableTaker &&
        call_name.size() <= kLongestCallableTaker) {
      // The string must be an argument itself and not sit in an array, which the comparison with
      // the top frame checks. Only then do the commas of the frame tell which argument it is.
      if (call == &calls_.back() && callable_argument(call_name, call->commas, arguments_after(p)) &&
          read_callable_string(content, off))
        return;
      // Has no test for the top frame, because compact() also takes names inside nested arrays.
      if (call_name == "compact" && ident) {
        push_reference(off, content_end, VariableRef{keep(content), variable_scope_of(content)}, Place::String);
        return;
      } else if ((call_name == "method_exists" || call_name == "property_exists") && p > 1 && ident &&
                 is_punct(p - 1, ",")) {
        // The first argument runs from behind the "(" to the token before the comma.
        if (auto recv = argument_class(call->pos + 1, p - 2)) {
          push_reference(off, content_end,
                         MemberRef{std::move(*recv), keep(content),
                                   call_name == "method_exists" ? MemberKind::Method : MemberKind::Property},
                         Place::Callable);
          return;
        }
      }
    }
    if (code == CallTarget::Function && p == call->pos + 1) {
      if (const ClassCall* e = class_call_by_function(call_name))
        if (class_string_reference(*e, content, off)) return;
    }
    // Closure::fromCallable('name') takes the same strings as the callable built-ins. The class is
    // compared without its leading backslash.
    if (code == CallTarget::Method && call == &calls_.back() && call->commas == 0 && call_name == "fromcallable" &&
        call->target.name_pos >= 2 && is_punct(call->target.name_pos - 1, "::") &&
        equals_no_case(strip_backslashes(token_text(call->target.name_pos - 2)), "closure") &&
        read_callable_string(content, off))
      return;
    if (code == CallTarget::Method) {
      if (ident) {
        for (const auto& list : conv_.method_lists) {
          if (!chain_has_method(list, call_name, call->target.name_pos)) continue;
          // These strings name methods of the class in which the call stands. Outside a class
          // there is none to name, and the readings below get their turn.
          if (auto cur = current_class_name()) {
            push_reference(off, content_end, MemberRef{ReceiverClass{*cur}, keep(content), MemberKind::Method},
                           Place::Callable);
            return;
          }
          break;
        }
      }
      if (conv_.relations && !content.empty() &&
          std::find(conv_.relations->calls.begin(), conv_.relations->calls.end(), call_name) !=
              conv_.relations->calls.end()) {
        read_relation_string(content, off);
        return;
      }
      const CallFrame& top = calls_.back();
      // The first argument, or an element of an array that is the first argument, so load(['A',
      // 'B']) yields both.
      const bool first = p == call->pos + 1 ||
                         (top.target.code == CallTarget::Array && top.pos == call->pos + 1 &&
                          (is_punct(p - 1, "[") || is_punct(p - 1, ",")));
      if (first) {
        if (const ClassCall* e = class_call_by_method(call_name, call->target.name_pos))
          if (class_string_reference(*e, content, off)) return;
      }
    }
    if (code == CallTarget::Directive) {
      for (const auto& comp : conv_.components) {
        if (!comp.directive || *comp.directive != call_name) continue;
        if (!content.empty()) {
          const size_t dot = content.rfind('.');
          // The reference keeps the whole component name but covers only the part behind the last
          // dot: "input" in 'forms.input'.
          push_reference(off + (dot == std::string_view::npos ? 0 : dot + 1), content_end,
                         ComponentRef{keep(comp.prefix + std::string(content))}, Place::Component);
          return;
        }
        break;
      }
      if (call_name == "@use" && p == call->pos + 1) read_use_directive(p, content);
    }
    if (ident && p > 0 && is_punct(p - 1, ",")) {
      // In a group with a known controller, the last argument of one of the rule's verbs is a
      // method of that controller.
      if (is_punct(p + 1, ")") && !route_groups_.empty() && route_groups_.back().controller &&
          code == CallTarget::Method) {
        const RouteGroup& g = conv_.route_groups[route_groups_.back().entry];
        if (std::find(g.verbs.begin(), g.verbs.end(), call_name) != g.verbs.end()) {
          push_reference(off, content_end,
                         MemberRef{ReceiverClass{keep(*route_groups_.back().controller)}, keep(content),
                                   MemberKind::Method},
                         Place::Route);
          return;
        }
      }
    }
    // Only a value assigned with "=" in a route file is read as a path. For each other string the
    // last guess is a class name, which read_class_string turns down unless it looks like one.
    if (p == 0 || !is_punct(p - 1, "=") || !in_route_file()) {
      read_class_string(off, content);
      return;
    }
    read_route_path(content, off);
  }

  // How many arguments follow the one at `p` before its call's ")": 0 or 1 when the rest is plain
  // to see ("x")" or "x, 'y')"), otherwise not known.
  std::optional<size_t> arguments_after(size_t p) const {
    // Becomes from_end in callable_argument: 0 for the last argument and 1 for the one before it.
    if (is_punct(p + 1, ")")) return 0;
    if (is_punct(p + 1, ",") && (kind_is(p + 2, K::String) || kind_is(p + 2, K::Variable)) && is_punct(p + 3, ")"))
      return 1;
    return std::nullopt;
  }

  // A string a built-in calls: "name" or "Ns\\name" (a function by its full name), "Class::m",
  // "self::m", "static::m" or "parent::m" (a static method).
  bool read_callable_string(std::string_view content, uint64_t off) {
    const size_t colons = content.find("::");
    // Without "::" colons is npos and the whole content is the left part.
    const std::string_view left = content.substr(0, colons);
    const std::string_view bare = strip_backslashes(left);
    if (bare.empty() || !std::all_of(bare.begin(), bare.end(), [](char c) {
          return c == '\\' || is_ident_byte(static_cast<unsigned char>(c));
        }))
      return false;
    const size_t b = left.rfind('\\');
    const uint64_t start = off + (b == std::string_view::npos ? 0 : b + 1);
    const uint64_t left_end = off + left.size();
    // function_exists asks about a name and doesn't call it, so its reference is marked as a
    // String and not as a Callable, and "Class::m" is no name for it.
    const bool function_exists = calls_.back().target.name == "function_exists";
    if (colons == std::string_view::npos) {
      push_reference(start, left_end, FunctionRef{FunctionCandidates(keep(undouble_backslashes(bare))), false},
                     function_exists ? Place::String : Place::Callable);
      return true;
    }
    const std::string_view method = content.substr(colons + 2);
    if (function_exists || !identifier_like(method)) return false;
    std::optional<std::string_view> cls;
    std::array<char, 24> buf;
    const std::string_view l = lower_short(bare, buf);
    // self, static and parent name a class by where they stand, so only the method is recorded;
    // there is no class name to point at.
    if (same(l, "self") || same(l, "static")) {
      cls = current_class_name();
    } else if (same(l, "parent")) {
      if (auto idx = innermost_class()) cls = model_.classes[*idx].parent;
    } else {
      cls = keep(undouble_backslashes(bare));
      push_reference(start, left_end, ClassRef{*cls, false}, Place::Callable);
    }
    // Without a class nothing has been pushed yet, so answering false lets read_string try its
    // other readings.
    if (!cls) return false;
    push_reference(off + colons + 2, off + content.size(), MemberRef{ReceiverClass{*cls}, keep(method), MemberKind::Method},
                   Place::Callable);
    return true;
  }

  void read_relation_string(std::string_view content, uint64_t off) {
    size_t from = 0;
    // 'posts.comments' gives two references, posts at 0 and comments at 6. Each part is cut at its
    // first byte that can't be in a name, so something like ":id" behind it is left out.
    while (from <= content.size()) {
      size_t dot = content.find('.', from);
      if (dot == std::string_view::npos) dot = content.size();
      size_t e = from;
      while (e < dot && is_ident_byte(static_cast<unsigned char>(content[e]))) ++e;
      if (e > from && is_ident_start(static_cast<unsigned char>(content[from])))
        push_reference(off + from, off + e,
                       MemberRef{ReceiverNone{"relation"}, keep(content.substr(from, e - from)), MemberKind::Method},
                       Place::Callable);
      from = dot + 1;
    }
  }

  void read_use_directive(size_t p, std::string_view content) {
    // Works as a "use" statement for the rest of the template: the class goes into class_imports_
    // under the alias given as a second string, or under its own last segment.
    std::string cls(strip_backslashes(undouble_backslashes(content)));
    std::string alias;
    if (is_punct(p + 1, ",") && kind_is(p + 2, K::String) && token_text(p + 2).size() >= 2) {
      const std::string_view a = token_text(p + 2);
      alias = std::string(a.substr(1, a.size() - 2));
    } else {
      alias = std::string(last_segment(cls));
    }
    class_imports_[lowercase_text(alias)] = std::move(cls);
  }

  // The file's path is the same for the whole walk: each set's answer is kept.
  bool files_match(const std::optional<GlobSet>& globs) const {
    // No pattern set means no match. Rules that are meant for all files are told apart by the
    // caller, which tests file_globs itself.
    if (!globs) return false;
    // The set's address is the key. That holds because the conventions stay in place while the
    // builder lives.
    for (const auto& [set, answer] : glob_answers_)
      if (set == &*globs) return answer;
    std::string key = file_key_;
    // Patterns are matched against forward slashes, so paths written with backslashes are
    // converted first.
    std::replace(key.begin(), key.end(), '\\', '/');
    const bool answer = globs->matches(key);
    glob_answers_.emplace_back(&*globs, answer);
    return answer;
  }

  bool in_route_file() const {
    return std::any_of(conv_.route_paths.begin(), conv_.route_paths.end(),
                       [&](const RoutePaths& r) { return files_match(r.file_globs); });
  }

  void read_route_path(std::string_view content, uint64_t off) {
    std::vector<std::pair<size_t, std::string_view>> pieces;
    size_t from = 0;
    // Three parts at most are looked at, and the first that is no identifier ends the path.
    while (pieces.size() < 3) {
      const size_t slash = content.find('/', from);
      const std::string_view piece = content.substr(from, slash == std::string_view::npos ? slash : slash - from);
      if (!identifier_like(piece)) break;
      pieces.emplace_back(from, piece);
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto [at, piece] = pieces[i];
      const uint64_t s = off + at, e = s + piece.size();
      // For "shop/Cart/add" the first two parts may each be a class, the first with the stronger
      // flag. Each part but the first may also be a method of the one before: Cart of shop, add of
      // Cart. Several readings are recorded on purpose, as the text alone doesn't tell them apart.
      if (i < 2) push_reference(s, e, ClassInString{keep(piece), i == 0}, Place::Route);
      if (i > 0)
        push_reference(s, e, MemberRef{ReceiverClass{keep(pieces[i - 1].second)}, keep(piece), MemberKind::Method},
                       Place::Route);
    }
  }

  // A class name with an optional "@method" or "::method" written in a string.
  bool read_class_string(uint64_t off, std::string_view c) {
    // A leading backslash may be written once or escaped as two.
    size_t i = c.starts_with("\\\\") ? 2 : c.starts_with("\\") ? 1 : 0;
    std::vector<std::pair<size_t, size_t>>& segments = segments_;  // reused: strings are many
    segments.clear();
    size_t member = kNone;
    while (true) {
      // Each segment must begin like an identifier, so an empty string, a doubled separator beyond
      // an escape and a trailing backslash all fail here, before anything is recorded.
      if (i >= c.size() || !is_ident_start(static_cast<unsigned char>(c[i]))) return false;
      const size_t s = i;
      while (i < c.size() && is_ident_byte(static_cast<unsigned char>(c[i]))) ++i;
      segments.emplace_back(s, i);
      if (i == c.size()) break;
      if (c[i] == '\\') {
        ++i;
        if (i < c.size() && c[i] == '\\') ++i;
        continue;
      }
      if (c[i] == '@') member = i + 1;
      else if (c.compare(i, 2, "::") == 0) member = i + 2;
      else return false;
      break;
    }
    // The member must be an identifier to the end of the string; 'A@b c' is rejected as a whole.
    std::string_view member_name;
    if (member != kNone) {
      member_name = c.substr(member);
      if (!identifier_like(member_name)) return false;
    }
    std::string class_text;
    // Rebuilds the name with single backslashes, while segments keeps the offsets in the source,
    // which may have doubled ones.
    for (const auto& [s, e] : segments) {
      if (!class_text.empty()) class_text.push_back('\\');
      class_text.append(c.substr(s, e - s));
    }
    const auto [last_s, last_e] = segments.back();
    const std::string_view last = c.substr(last_s, last_e - last_s);
    const bool has_member = member != kNone;
    const RelativeClasses* rule = nullptr;
    bool sure = false;
    // A convention may add a namespace only to a name that starts with a capital and has no
    // leading backslash, since that backslash already marks a full name.
    if (is_upper_ascii(last[0]) && !c.starts_with('\\')) {
      auto suffix_ok = [&](const RelativeClasses& r) { return !r.suffix || last.ends_with(*r.suffix); };
      for (const auto& r : conv_.relative_classes) {
        if (!files_match(r.file_globs)) continue;
        if (!r.ns.empty()) {
          const std::string_view first(r.ns.data(), std::min(r.ns.find('\\'), r.ns.size()));
          if (starts_no_case(class_text, lowercase_text(std::string(first) + "\\"))) continue;
        }
        // Rules for particular files come first and make the match sure. A name of several
        // segments needs a member here, as in 'Admin\Users@show'.
        if ((segments.size() == 1 || has_member) && (!r.member || has_member) && suffix_ok(r)) {
          rule = &r;
          sure = true;
          break;
        }
      }
      // Second round, for rules without file patterns: these accept a single segment only and
      // leave sure false.
      if (!rule) {
        for (const auto& r : conv_.relative_classes) {
          if (r.file_globs) continue;
          if (segments.size() == 1 && (!r.member || has_member) && suffix_ok(r)) {
            rule = &r;
            break;
          }
        }
      }
    }
    const uint64_t cs = off + last_s, ce = off + last_e;
    // Only used when has_member is set; otherwise member is kNone and ms has no meaning.
    const uint64_t ms = off + member, me = off + c.size();
    if (rule) {
      std::string full = rule->ns.empty() ? class_text : rule->ns + "\\" + class_text;
      push_reference(cs, ce, ClassInString{keep(full), sure}, Place::Route);
      if (has_member)
        push_reference(ms, me, MemberRef{ReceiverClass{keep(full)}, keep(member_name), MemberKind::Method},
                       Place::Route);
      return true;
    }
    // Without a rule one word could be anything, so at least two segments are needed.
    if (segments.size() < 2) return false;
    push_reference(cs, ce, ClassRef{keep(class_text), false}, Place::String);
    if (has_member)
      push_reference(ms, me, MemberRef{ReceiverClass{keep(class_text)}, keep(member_name), MemberKind::Method},
                     Place::String);
    return true;
  }

  void read_component_tag(size_t p) {
    const std::string_view t = token_text(p);
    for (const auto& comp : conv_.components) {
      if (!t.starts_with(comp.prefix)) continue;
      const size_t dot = t.rfind('.');
      // The name starts behind the prefix or behind the last dot, whichever is later. With the
      // prefix "x-", "x-forms.input" gives max(2, 8) = 8 and covers "input", and "x-alert" gives
      // 2.
      const size_t from = std::max(comp.prefix.size(), dot == std::string_view::npos ? 0 : dot + 1);
      push_reference(tok(p).start + from, tok(p).end, ComponentRef{keep(t)}, Place::Component);
      return;
    }
  }

  void read_route_group(size_t p) {
    const size_t group_close = partner(p + 1);
    if (!is_punct(p + 1, "(") || group_close == kNone) return;
    size_t cur = p;
    // Walks back over the calls before "group", one ")" at a time, so the controller may be set
    // anywhere in the chain.
    for (size_t steps = 0; steps < kScanLimit && cur >= 2 &&
                           (is_arrow(cur - 1) || is_punct(cur - 1, "::")) && is_punct(cur - 2, ")");
         ++steps) {
      const size_t t = partner(cur - 2);
      if (t == kNone || t == 0) return;
      const std::string call = lowercase_text(token_text(t - 1));
      for (size_t i = 0; i < conv_.route_groups.size(); ++i) {
        if (conv_.route_groups[i].call != call) continue;
        // cur == t + 6 pins the shape: "(" at t, the class at t + 1, "::", "class", ")" at t + 4,
        // the arrow, and the next name at t + 6. The class must therefore be the only argument.
        if (is_name(t + 1) && is_punct(t + 2, "::") && is_word(t + 3, "class") && cur == t + 6) {
          // The name is resolved with the imports in force here and kept until the walk has passed
          // the ")" of the group.
          route_groups_.push_back(RouteGroupFrame{resolve_class_name(token_text(t + 1)), i, group_close});
          return;
        }
        break;
      }
      cur = t - 1;
    }
  }

  // ---- docblocks ----

  void read_docblock(size_t token_index, DocKind kind, size_t target) {
    const PhpToken& t = tokens_[token_index];
    const std::string_view doc = text_.substr(t.start, t.end - t.start);
    // Only lines with an "@" hold a tag: the search jumps from one "@" to the next.
    size_t line = 0;
    for (size_t at = doc.find('@'); at != std::string_view::npos; at = doc.find('@', line)) {
      const size_t before = doc.rfind('\n', at);
      // Moves to the start of the line that holds the "@". The position is kept because the
      // offsets of all references are counted from it.
      if (before != std::string_view::npos && before >= line) line = before + 1;
      size_t nl = doc.find('\n', at);
      if (nl == std::string_view::npos) nl = doc.size();
      read_doc_line(doc.substr(line, nl - line), t.start + line, kind, target);
      // The search goes on behind the line, so a line is handed over once, however many "@" it
      // has.
      line = nl + 1;
      if (line >= doc.size()) break;
    }
  }

  void read_doc_line(std::string_view line, uint64_t line_off, DocKind kind, size_t target) {
    const size_t at = line.find('@');
    if (at == std::string_view::npos) return;
    bool decoration = true;
    for (size_t i = 0; i < at && decoration; ++i)
      decoration = line[i] == ' ' || line[i] == '\t' || line[i] == '*' || line[i] == '/';
    // An "@" behind other text is a tag only in the inline form "{@see Foo}", with blanks allowed
    // after the brace. A mail address in a sentence is passed over.
    if (!decoration) {
      size_t e = at;
      while (e > 0 && is_blank(static_cast<unsigned char>(line[e - 1]))) --e;
      if (e == 0 || line[e - 1] != '{') return;
    }
    size_t ne = at + 1;
    while (ne < line.size() && (ascii_alnum(static_cast<unsigned char>(line[ne])) || line[ne] == '_' || line[ne] == '-'))
      ++ne;
    // Lowered in a buffer: no tag read below is as long, so a longer word is left empty.
    std::array<char, 32> tag_buf;
    std::string_view tag = lower_short(line.substr(at + 1, ne - at - 1), tag_buf);
    static constexpr std::array<std::string_view, 3> kToolPrefixes = {"phpstan-", "psalm-", "phan-"};
    // Their second bytes set them apart from the common tags (param, property).
    if (tag.size() >= 5 && tag[0] == 'p' && (tag[1] == 'h' || tag[1] == 's')) {
      for (std::string_view prefix : kToolPrefixes) {
        if (tag.size() >= prefix.size() && std::memcmp(tag.data(), prefix.data(), prefix.size()) == 0) {
          // "phpstan-param" is then read like "param".
          tag.remove_prefix(prefix.size());
          break;
        }
      }
    }
    const std::string_view tag_word = tag;  // compared by size first
    std::string_view arg = line.substr(ne);
    while (!arg.empty() && (arg.back() == '\r' || arg.back() == '\n')) arg.remove_suffix(1);
    if (arg.ends_with("*/")) arg.remove_suffix(2);
    // arg has been cut at its end only, so this is still the file offset of its first byte.
    const uint64_t arg_off = line_off + ne;

    if (same(tag_word, "var") || same(tag_word, "param") || same(tag_word, "param-out") || same(tag_word, "property") || same(tag_word, "property-read") ||
        same(tag_word, "property-write")) {
      read_typed_name_tag(tag_word, arg, arg_off, kind, target);
    } else if (same(tag_word, "return") || same(tag_word, "throws") || same(tag_word, "mixin") || same(tag_word, "extends") || same(tag_word, "implements") ||
               same(tag_word, "use") || same(tag_word, "template-extends") || same(tag_word, "template-implements") || same(tag_word, "template-use")) {
      auto [s, e] = split_doc_type(arg);
      read_doc_type(arg.substr(s, e - s), arg_off + s);
      if (same(tag_word, "return") && kind == DocKind::Function) {
        // "$this" is a type here, though a "$" ends a type elsewhere.
        const bool self = s == e && arg.substr(s).starts_with("$this");
        // Only the text is kept here. read_function judges it after the last line of the docblock.
        doc_return_text_ = self ? std::string_view("$this") : arg.substr(s, e - s);
      }
    } else if (same(tag_word, "see") || same(tag_word, "uses")) {
      read_see_tag(arg, arg_off);
    } else if (same(tag_word, "method")) {
      read_method_tag(arg, arg_off, kind, target);
    } else if (same(tag_word, "template") || same(tag_word, "template-covariant") || same(tag_word, "template-contravariant")) {
      size_t ns = 0;
      while (ns < arg.size() && is_blank(static_cast<unsigned char>(arg[ns]))) ++ns;
      size_t ne2 = ns;
      while (ne2 < arg.size() && is_ident_byte(static_cast<unsigned char>(arg[ne2]))) ++ne2;
      if (ne2 > ns) {
        // The names must be known before a type is judged, or T would be resolved like a class.
        // Those of a class are stored by its index, because they hold in all its methods.
        const std::string_view param = arg.substr(ns, ne2 - ns);
        if (kind == DocKind::Function) function_templates_.push_back(param);
        else if (kind == DocKind::Class) class_templates_[target].push_back(param);
      }
      const size_t of = arg.find(" of ");
      if (of != std::string_view::npos) {
        // The bound in "T of Model" is a real type, so its classes are recorded even though T
        // itself is none.
        const std::string_view bound = arg.substr(of + 4);
        auto [s, e] = split_doc_type(bound);
        read_doc_type(bound.substr(s, e - s), arg_off + of + 4 + s);
      }
    }
  }

  void read_typed_name_tag(std::string_view tag_word, std::string_view arg, uint64_t arg_off, DocKind kind,
                           size_t target) {
    auto [ts, te] = split_doc_type(arg);
    const DocClasses classes = read_doc_type(arg.substr(ts, te - ts), arg_off + ts);
    std::optional<std::string_view> type, element;  // in the model's store
    const bool list = doc_list_type(arg.substr(ts, te - ts));
    // "User[]" says what the elements are and not what the variable is, so its class goes to
    // element. Two class names give neither.
    if (classes.count == 1) (list ? element : type) = classes.first;
    // A property's docblock types it whether or not the tag repeats the property's name.
    if (kind == DocKind::Property) {
      if (tag_word != "var") return;
      if (auto cls = innermost_class()) {
        auto& members = model_.classes[*cls].members;
        // A native type is already there and stays.
        if (target < members.size() && !members[target].type) members[target].type = type;
      }
      return;
    }
    size_t q = te;
    while (q < arg.size()) {
      if (arg[q] == ' ' || arg[q] == '\t' || arg[q] == '&') ++q;
      else if (arg.compare(q, 3, "...") == 0) q += 3;
      else break;
    }
    // Without a "$name" the tag types nothing, but the classes in its type have been recorded
    // above.
    if (!(q + 1 < arg.size() && arg[q] == '$' && is_ident_start(static_cast<unsigned char>(arg[q + 1])))) return;
    size_t e = q + 1;
    while (e < arg.size() && is_ident_byte(static_cast<unsigned char>(arg[e]))) ++e;
    const std::string_view name = arg.substr(q + 1, e - q - 1);
    const uint64_t ns = arg_off + q + 1, ne = arg_off + e;
    // A "@property" on a class declares a member that has no code of its own, so the name in the
    // docblock is its declaration.
    if (kind == DocKind::Class && tag_word.starts_with("property")) {
      declare_member(target, MemberKind::Property, name, ns, ne, false, type, std::nullopt, Place::Docblock);
    } else if (kind == DocKind::Function && (same(tag_word, "param") || same(tag_word, "param-out"))) {
      push_reference(ns, ne, VariableRef{keep(name), target}, Place::Docblock);
      // An entry made by the native type wins, even one without a class.
      if (type && !variable_types_.contains(VarKey{target, name}))
        set_variable_type(target, name, type);
      if (list) set_element_type(VarKey{target, name}, element);
    } else if (kind == DocKind::Free && same(tag_word, "var")) {
      if (same(name, "this")) return;
      // Depends on when the docblock is read: the scope is the one that is open at that moment.
      const size_t s = variable_scope_of(name);
      push_reference(ns, ne, VariableRef{keep(name), s}, Place::Docblock);
      if (list) set_element_type(VarKey{s, name}, element);
      else set_variable_type(s, name, type);
    }
  }

  void set_element_type(VarKey key, std::optional<std::string_view> cls) {
    // Follows the rule of set_variable_type: a second, different class empties the entry for good.
    auto [it, inserted] = element_types_.try_emplace(key, cls);
    if (!inserted && it->second != cls) it->second.reset();
  }

  // Whether a docblock type is a list of one class: "X[]", "array<X>", "array<int, X>", "list<X>",
  // "iterable<X>" (generic arguments of other types do not say what iterating gives).
  static bool doc_list_type(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.ends_with("[]")) {
      t.remove_suffix(2);
      // Rejects "A|B[]" and nested lists, since only name bytes and backslashes may stand before
      // the "[]".
      return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return c == '\\' || is_ident_byte(static_cast<unsigned char>(c));
      });
    }
    for (std::string_view head : {"array<", "list<", "iterable<", "non-empty-array<", "non-empty-list<"})
      if (starts_no_case(t, head) && t.ends_with('>')) return true;
    return false;
  }

  void read_see_tag(std::string_view arg, uint64_t arg_off) {
    size_t s = 0;
    while (s < arg.size() && is_blank(static_cast<unsigned char>(arg[s]))) ++s;
    size_t e = s;
    while (e < arg.size() && !is_blank(static_cast<unsigned char>(arg[e]))) ++e;
    const std::string_view word = arg.substr(s, e - s);
    const size_t colons = word.find("::");
    const std::string_view cls_part = word.substr(0, colons);
    if (cls_part.empty()) return;
    // A web address has ":" and "/" in it, which are no name bytes, and is dropped here.
    for (char ch : cls_part) {
      const unsigned char u = static_cast<unsigned char>(ch);
      if (!(ascii_alnum(u) || u == '_' || u == '\\' || u >= 0x80)) return;
    }
    std::optional<std::string_view> cls;
    if (equals_no_case(cls_part, "static") || equals_no_case(cls_part, "self")) {
      cls = current_class_name();
    } else if (is_builtin_type(cls_part)) {
      return;
    } else {
      cls = resolve_class_kept(cls_part);
      const std::string_view last = last_segment(cls_part);
      // For App\User the last segment is 4 of 8 bytes long, so the range begins 4 bytes into the
      // word.
      const uint64_t cs = arg_off + s + (cls_part.size() - last.size());
      push_reference(cs, arg_off + s + cls_part.size(), ClassRef{*cls, is_unaliased_global(cls_part)}, Place::Docblock);
    }
    if (colons == std::string_view::npos) return;
    std::string_view m = word.substr(colons + 2);
    uint64_t ms = arg_off + s + colons + 2;
    // The spelling gives the kind: "Foo::$x" is a property, "Foo::bar()" a method, and a bare
    // "Foo::BAR" a constant. The marks are cut off, so the range covers the name alone.
    MemberKind mk = MemberKind::Constant;
    if (m.starts_with('$')) {
      mk = MemberKind::Property;
      m.remove_prefix(1);
      ++ms;
    } else if (m.ends_with("()")) {
      mk = MemberKind::Method;
      m.remove_suffix(2);
    }
    if (m.empty() || !cls) return;
    if (!std::all_of(m.begin(), m.end(), [](char ch) { return is_ident_byte(static_cast<unsigned char>(ch)); })) return;
    push_reference(ms, ms + m.size(), MemberRef{ReceiverClass{*cls}, keep(m), mk}, Place::Docblock);
  }

  void read_method_tag(std::string_view arg, uint64_t arg_off, DocKind kind, size_t target) {
    // In "static User find(int $id)" the name is the last word before the parenthesis, and what
    // stands before it is the result type, after an optional "static".
    const size_t paren = arg.find('(');
    if (paren == std::string_view::npos) return;
    size_t head_end = paren;
    while (head_end > 0 && is_blank(static_cast<unsigned char>(arg[head_end - 1]))) --head_end;
    const std::string_view head = arg.substr(0, head_end);
    const size_t sp = head.find_last_of(" \t");
    const size_t name_start = sp == std::string_view::npos ? 0 : sp + 1;
    const std::string_view name = head.substr(name_start);
    if (name.empty() || !is_ident_start(static_cast<unsigned char>(name[0]))) return;
    size_t rs = 0;
    while (rs < name_start && is_blank(static_cast<unsigned char>(arg[rs]))) ++rs;
    // The 7 bytes are "static" and its blank. In "static find()" nothing is left before the name
    // then, and the method has no type.
    if (name_start - rs >= 7 && starts_no_case(arg.substr(rs), "static") && arg[rs + 6] == ' ') rs += 7;
    std::optional<std::string_view> type;
    if (rs < name_start) {
      read_doc_type(arg.substr(rs, name_start - rs), arg_off + rs);
      type = doc_type_class(arg.substr(rs, name_start - rs));
    }
    if (kind == DocKind::Class)
      declare_member(target, MemberKind::Method, name, arg_off + name_start, arg_off + name_start + name.size(), false,
                     std::move(type), std::nullopt, Place::Docblock);
    size_t close = arg.find(')', paren + 1);
    if (close == std::string_view::npos) close = arg.size();
    size_t from = paren + 1;
    while (from <= close) {
      size_t comma = arg.find(',', from);
      if (comma == std::string_view::npos || comma > close) comma = close;
      const std::string_view param = arg.substr(from, comma - from);
      // Each piece is cut at its "$", so defaults and names are not read as types. A comma inside
      // a generic type splits it as well, but read_doc_type only picks names, and each name is in
      // one piece.
      read_doc_type(param.substr(0, param.find('$')), arg_off + from);
      from = comma + 1;
    }
  }

  // The one class a docblock type names as a whole, by the rules of a native return type: a
  // nullable class or a class or null gives the class, static, self and $this the current class;
  // two classes, a built-in type, an array of classes or an intersection give none. Generic
  // arguments (Collection<int, User>) do not count.
  // The class is in the model's store.
  std::optional<std::string_view> doc_type_class(std::string_view t) const {
    // The first class named; any other must be the same one, or none is known.
    std::optional<std::string_view> first;
    size_t i = 0;
    while (i <= t.size()) {
      size_t depth = 0, j = i;
      // Splits at "|" outside brackets, so the bar in Collection<A|B> separates nothing.
      for (; j < t.size(); ++j) {
        const char c = t[j];
        if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        else if (depth == 0 && (c == '|' || c == '&')) break;
      }
      if (j < t.size() && t[j] == '&') return std::nullopt;
      std::string_view alt = t.substr(i, j - i);
      while (!alt.empty() && (alt.front() == ' ' || alt.front() == '\t' || alt.front() == '?' || alt.front() == '(')) alt.remove_prefix(1);
      while (!alt.empty() && (alt.back() == ' ' || alt.back() == '\t' || alt.back() == ')')) alt.remove_suffix(1);
      size_t n = alt.starts_with('$') ? 1 : 0;
      while (n < alt.size() && (is_ident_byte(static_cast<unsigned char>(alt[n])) || alt[n] == '\\')) ++n;
      const std::string_view name = alt.substr(0, n);
      const std::string_view rest = alt.substr(n);
      // "User[]" leaves "[]" behind the name and gives none, while "Collection<int, User>" leaves
      // "<" and counts as Collection. An empty type makes one empty piece and ends here too.
      if (name.empty() || (!rest.empty() && rest.front() != '<')) return std::nullopt;
      if (equals_no_case(name, "static") || equals_no_case(name, "self") || same(name, "$this")) {
        auto cur = current_class_name();
        if (!cur) return std::nullopt;
        // Repeating the same class is fine: "self|Foo" inside Foo gives Foo.
        if (!first) first = cur;
        else if (!equals_no_case(*cur, *first)) return std::nullopt;
      } else if (!equals_no_case(name, "null")) {
        if (is_builtin_type(name) || name.starts_with('$') || is_template_param(name)) return std::nullopt;
        if (!first) first = resolve_class_kept(name);
        else if (!equals_no_case(resolve_class_name(name), *first)) return std::nullopt;
      }
      i = j + 1;
    }
    return first;
  }

  // A name declared by @template on the function being read or on its class stands for any type.
  bool is_template_param(std::string_view name) const {
    // A name with a backslash can't be a template parameter. The function's own names are asked
    // first, then those of the class around it.
    if (name.find('\\') != std::string_view::npos) return false;
    for (const auto& t : function_templates_)
      if (t == name) return true;
    if (auto cls = innermost_class())
      if (auto it = class_templates_.find(*cls); it != class_templates_.end())
        for (const auto& t : it->second)
          if (t == name) return true;
    return false;
  }

  // The byte range of the leading type expression of a tag argument.
  static std::pair<size_t, size_t> split_doc_type(std::string_view arg) {
    size_t i = 0;
    while (i < arg.size() && (arg[i] == ' ' || arg[i] == '\t')) ++i;
    const size_t start = i;
    size_t depth = 0;
    for (; i < arg.size(); ++i) {
      const char c = arg[i];
      if (c == '(' || c == '<' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == '>' || c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (depth == 0 && (c == ' ' || c == '\t')) {
        size_t j = i;
        while (j < arg.size() && (arg[j] == ' ' || arg[j] == '\t')) ++j;
        // A blank outside brackets ends the type unless a "|" or "&" stands on either side of it.
        // "A | B $x" therefore gives "A | B", and in "array<int, User> $x" the blank inside the
        // brackets is passed.
        const bool continues = (j < arg.size() && (arg[j] == '|' || arg[j] == '&')) ||
                               (i > start && (arg[i - 1] == '|' || arg[i - 1] == '&'));
        if (!continues) break;
        // The loop's own increment then lands on the first byte behind the blanks.
        i = j - 1;
      } else if (depth == 0 && c == '$') {
        break;
      }
    }
    return {start, i};
  }

  static bool doc_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }

  // How many classes a docblock type names, and the first of them (in the model's store).
  struct DocClasses {
    size_t count = 0;
    std::string_view first;
  };
  DocClasses read_doc_type(std::string_view t, uint64_t off) {
    DocClasses out;
    size_t i = 0;
    while (i < t.size()) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      // Quoted text in a type is a literal value, so the words in it name no classes.
      if (c == '\'' || c == '"') {
        const size_t close = t.find(static_cast<char>(c), i + 1);
        i = close == std::string_view::npos ? t.size() : close + 1;
        continue;
      }
      if (c == '$') {
        ++i;
        while (i < t.size() && is_ident_byte(static_cast<unsigned char>(t[i]))) ++i;
        continue;
      }
      if (!(doc_name_start(c) || (c == '\\' && i + 1 < t.size() && doc_name_start(static_cast<unsigned char>(t[i + 1]))))) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < t.size()) {
        const unsigned char d = static_cast<unsigned char>(t[j]);
        // The "-" belongs to the word here, so "positive-int" is read as one and dropped, not
        // split into "positive" and "int".
        if (!(ascii_alnum(d) || d == '_' || d == '\\' || d == '-' || d >= 0x80)) break;
        ++j;
      }
      const std::string_view name = t.substr(i, j - i);
      size_t k = j;
      while (k < t.size() && t[k] == ' ') ++k;
      bool no_class = name.find('-') != std::string_view::npos || is_builtin_type(name);
      // A single ":" makes the word a key, as in array{name: string}, and so does "?:" for an
      // optional key. "::" does not: there the word is a class.
      if (k < t.size() && t[k] == ':' && !(k + 1 < t.size() && t[k + 1] == ':')) no_class = true;
      if (k + 1 < t.size() && t[k] == '?' && t[k + 1] == ':') no_class = true;
      i = j;
      if (no_class) continue;
      const std::string_view full = resolve_class_kept(name);
      const std::string_view last = last_segment(name);
      push_reference(off + j - last.size(), off + j, ClassRef{full, is_unaliased_global(name)}, Place::Docblock);
      // Counts mentions, generic arguments included, so Collection<User> counts two and
      // read_typed_name_tag takes neither.
      if (out.count++ == 0) out.first = full;
      // Skips the constant of "Foo::BAR" or "Foo::BAR_*", which would otherwise be read as one
      // more class.
      if (j + 1 < t.size() && t[j] == ':' && t[j + 1] == ':') {
        i = j + 2;
        while (i < t.size() && (ascii_alnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '*')) ++i;
      }
    }
    return out;
  }

  // ---- after the walk ----

  static Receiver* receiver_of(RefTarget& target) {
    // Only members and named arguments have a receiver; for each other kind of reference the
    // answer is null.
    if (auto* m = std::get_if<MemberRef>(&target)) return &m->receiver;
    if (auto* a = std::get_if<ArgumentRef>(&target)) return &a->call->receiver;
    return nullptr;
  }

  bool untyped(const VarKey& key) const {
    // One write that can't be typed is enough, wherever it stands in the scope, since the walk
    // doesn't follow the order in which code runs.
    return untyped_variables_.contains(key) || untyped_scopes_.contains(key.scope);
  }

  void resolve_receivers() {
    // The steps build on each other: results of $this's methods first fill the tables, foreach and
    // clone copy from them, then the references are answered, and call chains come last because
    // they start from receivers already settled.
    for (const auto& t : method_typings_) {
      Receiver r = method_result(t.class_index, keep(t.method));
      // method_result gives either a class or a ReceiverNone, so the get below can't fail. With
      // neither a type nor a result to look up, the variable gets no entry from this assignment.
      if (auto* cls = std::get_if<ReceiverClass>(&r)) {
        set_variable_type(t.scope, t.variable, std::optional<std::string_view>(cls->name));
      } else if (auto& call = std::get<ReceiverNone>(r).result_of) {
        note_variable_call(VarKey{t.scope, t.variable}, *call);
      }
    }
    // foreach ($lines as $line) with "@param Line[] $lines"; $copy = clone $c; in text order, so
    // a copy of a copy follows.
    for (const auto& [to, from] : foreach_typings_) {
      auto e = element_types_.find(from);
      // A list whose element class is unknown, or whose variable was also written in some other
      // way, leaves the element untyped.
      if (!untyped(from) && e != element_types_.end() && e->second) set_variable_type(to.scope, to.name, e->second);
      else untyped_variables_.insert(to);
    }
    for (const auto& [to, from] : clone_typings_) {
      auto it = variable_types_.find(from);
      auto c = variable_calls_.find(from);
      // An original that has a class from one assignment and a method's result from another has no
      // single type to pass on.
      if (untyped(from) || (it != variable_types_.end() && c != variable_calls_.end())) untyped_variables_.insert(to);
      else if (it != variable_types_.end()) set_variable_type(to.scope, to.name, it->second);
      else if (c != variable_calls_.end() && c->second) note_variable_call(to, *c->second);
      else untyped_variables_.insert(to);
    }
    // A variable assigned a chain once, and nothing else, takes the chain's result; its uses wait
    // until the chain's own receivers are settled.
    std::unordered_map<VarKey, size_t, VarKeyHash> chain_of;  // to its typing, or kNone
    for (size_t i = 0; i < chain_typings_.size(); ++i) {
      VarKey key{chain_typings_[i].scope, chain_typings_[i].variable};
      auto [it, fresh] = chain_of.try_emplace(key, i);
      if (!fresh || variable_types_.contains(key) || variable_calls_.contains(key)) it->second = kNone;
    }
    std::unordered_map<VarKey, std::vector<size_t>, VarKeyHash> waiting;
    // Collected in the loop and written after it, so each decision reads the receivers as the walk
    // left them.
    std::vector<std::pair<size_t, Receiver>> replacements;
    auto& refs = model_.references;
    replacements.reserve(refs.size() / 8);
    for (size_t i = 0; i < refs.size(); ++i) {
      Receiver* recv = receiver_of(refs[i].target);
      if (!recv) continue;
      if (auto* v = std::get_if<ReceiverVariable>(recv)) {
        VarKey key{v->scope, v->name};
        auto it = variable_types_.find(key);
        // Typed by an assignment and also given a method's result: two types, none known.
        if (untyped(key) || (it != variable_types_.end() && variable_calls_.contains(key))) {
          replacements.emplace_back(i, ReceiverNone{v->name});
        } else if (it != variable_types_.end() && it->second) {
          // An entry that exists without a class matches neither this branch nor the next two uses
          // of a result, and ends as a bare name.
          replacements.emplace_back(i, ReceiverClass{*it->second});
        } else if (auto c = variable_calls_.find(key);
                   it == variable_types_.end() && c != variable_calls_.end() && c->second) {
          replacements.emplace_back(i, ReceiverNone{v->name, c->second});
        } else if (auto w = chain_of.find(key); w != chain_of.end() && w->second != kNone) {
          // The chain's result isn't known yet; the reference is parked under its variable until
          // the chain's event comes up.
          waiting[std::move(key)].push_back(i);
        } else {
          replacements.emplace_back(i, ReceiverNone{v->name});
        }
      } else if (auto* pr = std::get_if<ReceiverProperty>(recv)) {
        replacements.emplace_back(i, member_type(pr->class_index, MemberKind::Property, pr->name));
      } else if (auto* mr = std::get_if<ReceiverMethodResult>(recv)) {
        replacements.emplace_back(i, method_result(mr->class_index, mr->name));
      }
    }
    for (auto& [i, r] : replacements) *receiver_of(refs[i].target) = std::move(r);
    // Anonymous classes are left out, as no receiver names them. Built only when there are chains
    // or waiting variables.
    std::unordered_map<std::string, size_t> classes;  // lower-case name to the first of that name
    if (!call_chains_.empty() || !waiting.empty())
      for (size_t i = 0; i < model_.classes.size(); ++i)
        if (!model_.classes[i].anonymous) classes.try_emplace(lowercase_text(model_.classes[i].name), i);
    // What calling the method gives, from its receiver as settled so far.
    auto call_result = [&](const MemberRef& call) -> Receiver {
      // A property step carries a "$", so one list can hold both sorts: "$status" and then
      // "label".
      const std::string step = call.kind == MemberKind::Property ? "$" + std::string(call.name) : std::string(call.name);
      if (auto* c = std::get_if<ReceiverClass>(&call.receiver)) {
        auto local = classes.find(lowercase_text(c->name));
        // A class of this file that declares the member answers here, with its type or with none.
        // Otherwise the class and the step are handed on as a MethodResult.
        if (local != classes.end() && find_member(local->second, call.kind, call.name))
          return member_type(local->second, call.kind, call.name);
        return ReceiverNone{call.name, std::make_shared<const MethodResult>(MethodResult{std::string(c->name), {step}, std::nullopt})};
      }
      if (auto* n = std::get_if<ReceiverNone>(&call.receiver); n && n->result_of) {
        // Each step holds the whole chain before it, and the planner walks it per reference: a
        // longer chain is left untyped, so a file of one endless chain stays linear.
        if (n->result_of->methods.size() >= kMaxTypedChain) return ReceiverNone{call.name};
        // Copied before it grows, because other references may share the shorter chain.
        MethodResult longer = *n->result_of;
        longer.methods.push_back(step);
        return ReceiverNone{call.name, std::make_shared<const MethodResult>(std::move(longer))};
      }
      return ReceiverNone{call.name};
    };
    // Chains and chain-typed variables in text order, so the inner call of a longer chain, and
    // the chain a variable holds, are settled before what reads them.
    std::vector<std::pair<uint64_t, size_t>> events;  // (position, chain index; past the chains: a typing)
    // first is the outer reference of the pair, whose receiver the event will set.
    for (size_t i = 0; i < call_chains_.size(); ++i) events.emplace_back(refs[call_chains_[i].first].start, i);
    std::unordered_map<uint64_t, size_t> method_at;  // the method references by start
    if (!waiting.empty()) {
      for (size_t i = 0; i < refs.size(); ++i)
        if (auto* m = std::get_if<MemberRef>(&refs[i].target); m && m->kind == MemberKind::Method)
          method_at.try_emplace(refs[i].start, i);
      for (const auto& [key, i] : chain_of)
        if (i != kNone && waiting.contains(key)) events.emplace_back(chain_typings_[i].end, call_chains_.size() + i);
    }
    // Sorting is stable, so at equal positions chains stay ahead of typings, in the order in which
    // they were added.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [at, e] : events) {
      if (e < call_chains_.size()) {
        auto [outer, inner] = call_chains_[e];
        // The inner call starts earlier in the text, so its own receiver has been settled by an
        // earlier event.
        std::get<MemberRef>(refs[outer].target).receiver = call_result(std::get<MemberRef>(refs[inner].target));
        continue;
      }
      const ChainTyping& t = chain_typings_[e - call_chains_.size()];
      auto w = waiting.find(VarKey{t.scope, t.variable});
      // The answer when the chain gives nothing: just the variable's name as a hint.
      Receiver r = ReceiverNone{keep(t.variable)};
      if (auto m = method_at.find(t.call); m != method_at.end()) {
        Receiver result = call_result(std::get<MemberRef>(refs[m->second].target));
        if (auto* cls = std::get_if<ReceiverClass>(&result)) r = std::move(*cls);
        else if (auto& of = std::get<ReceiverNone>(result).result_of) r = ReceiverNone{keep(t.variable), of};
      }
      // Each use of the variable in its scope gets the same answer, also one that stands above the
      // assignment.
      for (size_t i : w->second) *receiver_of(refs[i].target) = r;
      waiting.erase(w);
    }
    for (auto& [key, list] : waiting)
      for (size_t i : list) *receiver_of(refs[i].target) = ReceiverNone{keep(key.name)};
  }

  // The result of $this->name(): typed here when the class declares the method; for one it
  // inherits, left to the planner. The name is one in the model's store.
  Receiver method_result(size_t cls, std::string_view name) const {
    const PhpClass& c = model_.classes[cls];
    // An anonymous class is never handed on by name, since the made-up name means nothing outside
    // this file. An undeclared method then gives only its name.
    if (find_member(cls, MemberKind::Method, name) || c.anonymous)
      return member_type(cls, MemberKind::Method, name);
    return ReceiverNone{name, std::make_shared<const MethodResult>(MethodResult{std::string(c.name), {std::string(name)}, std::nullopt})};
  }

  Receiver member_type(size_t cls, MemberKind kind, std::string_view name) const {
    const PhpMember* m = find_member(cls, kind, name);
    if (m && m->type) return ReceiverClass{*m->type};
    return ReceiverNone{name};
  }

  // As find_symbol_by_name, through an index of the class's members made when a receiver first
  // asks of it: a scan per reference would grow with the references times the members.
  const PhpMember* find_member(size_t cls, MemberKind kind, std::string_view name) const {
    const auto& members = model_.classes[cls].members;
    // The index is made once and not renewed, so it may be asked only after the walk, when all
    // members are declared. try_emplace keeps the first of several members with one name, the same
    // choice as find_symbol_by_name makes.
    auto [index, made] = member_index_.try_emplace(cls);
    if (made)
      for (size_t i = 0; i < members.size(); ++i)
        index->second.try_emplace(member_key(members[i].kind, members[i].name), i);
    auto found = index->second.find(member_key(kind, name));
    return found == index->second.end() ? nullptr : &members[found->second];
  }
  // Methods are named without ASCII case, the others byte for byte.
  static std::string member_key(MemberKind kind, std::string_view name) {
    // The kind is the first byte of the key, so a property and a constant of the same name stay
    // apart.
    std::string key(1, static_cast<char>(kind));
    key += kind == MemberKind::Method ? lowercase_text(name) : std::string(name);
    return key;
  }

  std::string_view text_;
  const std::vector<PhpToken>& tokens_;
  std::string file_key_;
  const Conventions& conv_;

  // A significant token and what the walk asks of it, in one list: a copy of the token rather
  // than its index, as nearly every test reads one.
  struct SigToken {
    PhpToken token;
    size_t doc;      // the docblock just before, by token index; kNone: none
    size_t partner;  // the matching bracket's position; kNone: none
  };
  std::vector<SigToken> sig_;
  size_t trailing_doc_ = kNone;
  // Indexed by position in sig_; kNone means not worked out yet.
  std::vector<size_t> arrow_memo_;

  // The docblock seen last and not yet claimed, as an index into tokens_.
  size_t pending_doc_ = kNone;
  std::string namespace_;
  std::vector<BlockFrame> blocks_;
  std::vector<size_t> class_bodies_;
  size_t function_bodies_ = 0;
  std::vector<size_t> scope_stack_;
  // Matches the arrow scopes on scope_stack_: step() pops one of each.
  std::vector<size_t> arrow_ends_;
  std::vector<CallFrame> calls_;
  std::vector<RouteGroupFrame> route_groups_;
  // From the lower-case alias to the full class name without a leading backslash. Emptied at each
  // namespace declaration.
  std::unordered_map<std::string, std::string> class_imports_;
  std::unordered_map<std::string, std::string_view> function_imports_;  // to names in the model's store
  // Three states: no entry says that nothing was seen, a class is the type, and an entry without
  // one says that no single class is known.
  std::unordered_map<VarKey, std::optional<std::string_view>, VarKeyHash> variable_types_;
  std::unordered_set<VarKey, VarKeyHash> untyped_variables_;  // also written in untracked ways
  std::unordered_set<size_t> untyped_scopes_;  // scopes whose variables extract() or $$ may write
  struct MethodTyping {  // the names view the file's text
    size_t scope;
    std::string_view variable;
    size_t class_index;
    std::string_view method;
  };
  std::vector<MethodTyping> method_typings_;  // variables assigned a method result of $this
  struct ChainTyping {
    size_t scope;
    std::string_view variable;  // in the file's text
    uint64_t call;  // the start of the last method's name
    uint64_t end;   // the start of the statement's ";"
  };
  std::vector<ChainTyping> chain_typings_;  // variables assigned the result of a call chain
  std::vector<std::pair<VarKey, VarKey>> foreach_typings_;  // (element variable, list variable)
  std::vector<std::pair<VarKey, VarKey>> clone_typings_;    // (copy, original)
  // The class of the elements of a list variable ("@param Line[] $lines"); none: not one class.
  std::unordered_map<VarKey, std::optional<std::string_view>, VarKeyHash> element_types_;
  // Variables assigned the result of a method the class inherits; none: of two different ones.
  std::unordered_map<VarKey, std::shared_ptr<const MethodResult>, VarKeyHash> variable_calls_;
  std::vector<std::pair<size_t, size_t>> call_chains_;  // (reference of x, of m) for $obj->m()->x
  std::optional<std::string_view> doc_return_;  // the @return class of the docblock being read
  std::optional<std::string_view> doc_return_text_;  // its @return type as written, in the text
  std::vector<std::string_view> function_templates_;  // @template names of the function's docblock
  std::unordered_map<size_t, std::vector<std::string_view>> class_templates_;  // by class index
  // Above 0 while a parameter list is walked, where the class body is still the top block but
  // nothing belongs to it directly.
  size_t param_depth_ = 0;
  size_t nesting_ = 0;
  mutable std::string scratch_;
  // For lower-case copies that only the walk needs; they go with the builder and don't add to the
  // model.
  mutable NameStore walk_names_;
  std::vector<std::pair<size_t, size_t>> segments_;  // read_class_string's
  mutable std::vector<std::pair<const GlobSet*, bool>> glob_answers_;
  mutable std::unordered_map<size_t, std::unordered_map<std::string, size_t>> member_index_;  // find_member's

  PhpModel model_;
};

const Conventions& no_conventions() {
  // The builder keeps a reference, so the empty conventions must not be a temporary.
  static const Conventions none;
  return none;
}

}  // namespace

bool equals_no_case(std::string_view a, std::string_view b) { return same_no_case(a, b); }

std::string lowercase_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

const PhpMember* find_symbol_by_name(const std::vector<PhpMember>& members, MemberKind kind, std::string_view name) {
  // The first match in declaration order wins, and none gives null. The pointer goes into the
  // vector and is good only while that doesn't change.
  for (const auto& m : members) {
    if (m.kind != kind) continue;
    if (kind == MemberKind::Method ? equals_no_case(m.name, name) : m.name == name) return &m;
  }
  return nullptr;
}

std::string_view NameStore::keep(std::string_view s) {
  if (s.empty()) return {};
  // Chunks are never moved or resized, so a view handed out stays good for as long as the store
  // keeps its chunks, whatever is added later.
  char* at = claim(s.size());
  std::memcpy(at, s.data(), s.size());
  return {at, s.size()};
}

std::string_view NameStore::keep(std::string_view a, std::string_view b, std::string_view c) {
  const size_t size = a.size() + b.size() + c.size();
  if (size == 0) return {};
  char* at = claim(size);
  char* end = at;
  // An empty view may hold no pointer at all, which memcpy must not be given.
  for (std::string_view part : {a, b, c})
    if (!part.empty()) end = static_cast<char*>(std::memcpy(end, part.data(), part.size())) + part.size();
  return {at, size};
}

std::string_view NameStore::keep_lower(std::string_view s) {
  if (s.empty()) return {};
  char* at = claim(s.size());
  for (size_t i = 0; i < s.size(); ++i) at[i] = fold(s[i]);
  return {at, s.size()};
}

char* NameStore::claim(size_t size) {
  // Written as a subtraction so that a huge size can't overflow a sum; used_ never exceeds
  // capacity_.
  if (size > capacity_ - used_) {
    // Chunks grow with the file, so a large one takes few; a long name gets one of its own size.
    constexpr size_t kFirst = 4096, kLargest = size_t{1} << 20;
    // The first chunk has at least 4096 bytes, and each further one doubles up to 1 MiB. Doubling
    // restarts from the last capacity, so after a single name of 3 MiB the next chunk is back at
    // the limit. Whatever was free in the old chunk stays unused.
    const size_t next = chunks_.empty() ? std::max(kFirst, first_chunk_) : std::min(capacity_ * 2, kLargest);
    capacity_ = std::max(next, size);
    // The bytes are not set to zero: each caller of claim() must write all it asked for before it
    // gives out a view.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  used_ += size;
  return at;
}

std::vector<uint64_t> line_starts(std::string_view text) {
  std::vector<uint64_t> out;
  out.reserve(text.size() / 24 + 2);  // code's lines are seldom shorter on average
  // The first line starts at 0 even in an empty text. "a\nb" gives 0 and 2; for "a\n" the second
  // entry is 2 as well, the end of the text.
  out.push_back(0);
  if (text.find('\r') == std::string_view::npos) {
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes a step: a search call per line cost more than the bytes between them.
    const __m128i feed = _mm_set1_epi8('\n');
    for (; i + 16 <= text.size(); i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      // Each set bit is a newline in this block, and clearing the lowest one moves to the next.
      // With newlines at bytes 3 and 9 of a block at 32, the lines start at 36 and 42.
      for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))); bits;
           bits &= bits - 1)
        out.push_back(i + static_cast<size_t>(std::countr_zero(bits)) + 1);
    }
#endif
    // Takes the last bytes that don't fill a block, or the whole text where the vector code isn't
    // compiled in.
    for (; i < text.size(); ++i)
      if (text[i] == '\n') out.push_back(i + 1);
    return out;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.push_back(i + 1);
    } else if (text[i] == '\r') {
      // "\r\n" counts as one line end and a lone "\r" as one too: "a\r\nb" gives 0 and 3.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back(i + 1);
    }
  }
  return out;
}

std::shared_ptr<const ParsedPhpFile> parse_php_file(std::string path, std::string text,
                                                    std::shared_ptr<const Conventions> conventions) {
  auto file = std::make_shared<ParsedPhpFile>();
  // The text gets its final home first. The tokens are offsets into it and the builder views it,
  // so from here on only file->text may be read.
  file->text = std::move(text);
  file->tokens = tokenize_file(path, file->text);
  const Conventions& conv = conventions ? *conventions : no_conventions();
  // Path and conventions are still read here, which is why both are moved into the result only
  // afterwards.
  file->model = ModelBuilder(file->text, file->tokens, path, conv).build();
  file->line_starts = line_starts(file->text);
  file->path = std::move(path);
  file->conventions = std::move(conventions);
  return file;
}

}  // namespace uvo::php
