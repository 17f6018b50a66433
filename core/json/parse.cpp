#include "core/json/parse.hpp"

#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json/repeat_finder.hpp"
#include "core/text/excerpt.hpp"

namespace uvo {
namespace {

// The reader's text quotes the token it stopped in ("...; last read: '<token>'"), which may be
// a whole string of the payload: only its start is kept.
std::string reader_text(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  std::string_view token = what.substr(at + kLastRead.size());
  if (token.ends_with('\'')) token.remove_suffix(1);
  return std::string(what.substr(0, at + kLastRead.size())) + excerpt(token) + "'";
}

// A byte outside UTF-8 travels as the lone surrogate "\udc80".."\udcff" (core/json/dump.hpp),
// which the library's reader refuses. A text holding one is read through a copy in which each
// such escape is "\u0000\u00XX" and each "\u0000" is "\u0000\u0000" (a NUL reaches a string
// only through that escape); restore_bytes turns NUL + U+00XX back into the byte and NUL + NUL
// into NUL.
int hex4_at(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_byte_escape(int unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

std::optional<std::string> with_byte_marks(std::string_view text) {
  bool any = false;
  for (size_t at = text.find("\\u"); at != std::string_view::npos && !any; at = text.find("\\u", at + 2))
    any = is_byte_escape(hex4_at(text, at + 2));
  if (!any) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t run = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      continue;
    }
    if (c != '\\' || i + 1 == text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    int unit = hex4_at(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      int trail = hex4_at(text, i + 8);
      if (trail >= 0xDC00 && trail <= 0xDFFF) {
        i += 11;  // a pair: one character
        continue;
      }
    }
    if (is_byte_escape(unit)) {
      out.append(text.substr(run, i - run));
      out += "\\u0000\\u00";
      out.append(text.substr(i + 4, 2));
      run = i + 6;
    } else if (unit == 0) {
      out.append(text.substr(run, i + 6 - run));
      out += "\\u0000";
      run = i + 6;
    }
    if (unit >= 0) i += 5;
  }
  out.append(text.substr(run));
  return out;
}

void restore_bytes(std::string& s) {
  size_t w = s.find('\0');
  if (w == std::string::npos) return;
  for (size_t r = w; r < s.size();) {
    if (s[r] != '\0') {
      s[w++] = s[r++];
    } else if (r + 1 < s.size() && s[r + 1] == '\0') {
      s[w++] = '\0';
      r += 2;
    } else if (r + 2 < s.size()) {
      s[w++] = static_cast<char>(((s[r + 1] & 0x1F) << 6) | (s[r + 2] & 0x3F));
      r += 3;
    } else {
      s[w++] = s[r++];
    }
  }
  s.resize(w);
}

// An ordered object's members until it closes: blocks that double in size, so no member ever
// moves (the builder keeps a pointer to the one being read) and a large object costs few
// allocations. Cleared blocks keep their room for the next object of the same depth.
template <class T>
class Blocks {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) {
    auto [block, offset] = locate(i);
    return blocks_[block][offset];
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    auto [block, offset] = locate(size_);
    if (block == blocks_.size()) {
      blocks_.emplace_back();
      blocks_.back().reserve(kFirst << block);
    }
    ++size_;
    return blocks_[block].emplace_back(std::forward<Args>(args)...);
  }
  template <class F>
  void each(F&& f) {
    for (auto& block : blocks_)
      for (auto& item : block) f(item);
  }
  void clear() {
    for (auto& block : blocks_) block.clear();
    size_ = 0;
  }

 private:
  static constexpr size_t kFirst = 16;
  static std::pair<size_t, size_t> locate(size_t i) {
    size_t block = std::bit_width(i / kFirst + 1) - 1;
    return {block, i - kFirst * ((size_t{1} << block) - 1)};
  }
  std::vector<std::vector<T>> blocks_;
  size_t size_ = 0;
};

// Builds the value from the reader's events. The library's own builder finds each key of an
// ordered object by a linear search (quadratic in the key count) and knows no depth limit.
// An ordered object's members are gathered in a buffer of their depth (kept from one object to
// the next) and moved into the object whole when it closes: the object's own vector of pairs
// with constant keys would copy every key each time it grows.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

  Builder(J& root, bool reject_repeats, bool byte_marks)
      : root_(root), reject_repeats_(reject_repeats), byte_marks_(byte_marks) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  // Copied, not moved: the reader's buffer keeps its room for the next long text.
  bool string(string_t& v) {
    if (byte_marks_) restore_bytes(v);
    return put(J(v));
  }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (byte_marks_) restore_bytes(k);
    Open& top = stack_[depth_ - 1];
    if constexpr (kOrdered) {
      // Small objects are searched at once; from kLargeFrom keys on, repeats are found when
      // the object closes, and until then a repeat waits as a member of its own.
      constexpr size_t kLargeFrom = 16;
      auto& members = top.members;
      size_t at = members.size();
      if (members.size() < kLargeFrom) {
        for (size_t i = 0; i < members.size() && at == members.size(); ++i)
          if (members[i].first == k) at = i;
      } else {
        if (top.repeats.empty())
          for (size_t i = 0; i < members.size(); ++i) top.repeats.add(members[i].first, i);
        top.repeats.add(k, members.size());
      }
      if (at != members.size() && reject_repeats_) return repeated(k);
      if (at == members.size()) members.emplace_back(k, J());
      slot_ = &members[at].second;
    } else {
      auto& object = top.value->template get_ref<typename J::object_t&>();
      if (reject_repeats_ && object.contains(k)) return repeated(k);
      slot_ = &object[k];
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error = JsonParseError{reader_text(e.what()), position};
    return false;
  }

  std::optional<JsonParseError> error;

 private:
  struct Open {
    J* value = nullptr;
    Blocks<std::pair<string_t, J>> members;  // an ordered object's, until it closes
    RepeatFinder<> repeats;
  };

  // Places a complete value (or an opened container) where the reader is; returns it.
  J* place(J&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_[depth_ - 1].value;
    if (top->is_array()) {
      auto& array = top->template get_ref<typename J::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& container) {
    if (depth_ >= kMaxJsonDepth) {
      error = JsonParseError{"parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", 0};
      return false;
    }
    J* value = place(std::move(container));
    if (depth_ == stack_.size()) stack_.emplace_back();
    stack_[depth_++].value = value;
    return true;
  }
  bool close() {
    Open& top = stack_[--depth_];
    if constexpr (kOrdered) {
      if (top.value->is_object() && !close_object(top)) return false;
    }
    return true;
  }

  // Moves the members into the object, a key given more than once at its first place with its
  // last value.
  bool close_object(Open& top) {
    auto& members = top.members;
    size_t dropped = 0;
    if (!top.repeats.empty()) {
      std::optional<std::pair<size_t, size_t>> first_repeat;  // (later, first) of the earliest repeat
      top.repeats.each_repeat([&](size_t place) -> std::string_view { return members[place].first; },
                              [&](size_t first, size_t later) {
                                if (!first_repeat || later < first_repeat->first) first_repeat = {later, first};
                                // Later places come in ascending order for one key: the last wins.
                                members[first].second = std::move(members[later].second);
                                members[later].first.clear();
                                members[later].second = J(nlohmann::detail::value_t::discarded);
                                ++dropped;
                              });
      top.repeats.clear();
      // The earliest place of a key is never cleared.
      if (first_repeat && reject_repeats_) return repeated(members[first_repeat->second].first);
    }
    auto& items = static_cast<typename J::object_t::Container&>(top.value->template get_ref<typename J::object_t&>());
    items.reserve(members.size() - dropped);
    members.each([&](std::pair<string_t, J>& member) {
      if (!member.second.is_discarded()) items.emplace_back(std::move(member.first), std::move(member.second));
    });
    members.clear();
    return true;
  }

  bool repeated(const std::string& k) {
    error = JsonParseError{"parse error: the key \"" + excerpt(k) + "\" is given twice", 0};
    return false;
  }

  J& root_;
  bool reject_repeats_;
  bool byte_marks_;
  J* slot_ = nullptr;
  // Open containers are stack_[0, depth_); deeper ones keep their room. Never relocated: slot_
  // points into a member buffer.
  std::deque<Open> stack_;
  size_t depth_ = 0;
};

template <class J>
std::expected<J, JsonParseError> parse_as(std::string_view text, bool reject_repeats = false) {
  J root;
  std::optional<std::string> marked = with_byte_marks(text);
  if (marked) text = *marked;
  Builder<J> builder(root, reject_repeats, marked.has_value());
  try {
    bool ok = J::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (!ok || builder.error) {
      if (!builder.error) builder.error = JsonParseError{"parse error", 0};
      return std::unexpected(std::move(*builder.error));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{reader_text(e.what()), 0});
  }
  return root;
}

// Watches the keys of the root object's member objects named `member`; stops at the first
// repeat. Everything else is only counted for depth.
class RepeatedKeyFinder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit RepeatedKeyFinder(std::string_view member) : member_(member) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth_ == 0) root_is_object_ = true;
    if (++depth_ > kMaxJsonDepth) return false;
    if (depth_ == 2 && in_member_) {
      watching_ = true;
      keys_.clear();
    }
    return true;
  }
  bool start_array(std::size_t) { return ++depth_ <= kMaxJsonDepth; }
  bool end_object() {
    if (depth_ == 2) watching_ = false;
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(string_t& k) {
    if (depth_ == 1 && root_is_object_) in_member_ = k == member_;
    if (depth_ == 2 && watching_ && !keys_.insert(k).second) {
      repeated = k;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<std::string> repeated;

 private:
  std::string_view member_;
  size_t depth_ = 0;
  bool root_is_object_ = false, in_member_ = false, watching_ = false;
  std::unordered_set<std::string> keys_;
};

}  // namespace

std::optional<std::string> repeated_key_in_member(std::string_view text, std::string_view member) {
  RepeatedKeyFinder finder(member);
  std::optional<std::string> marked = with_byte_marks(text);
  if (marked) text = *marked;
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &finder);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (marked && finder.repeated) restore_bytes(*finder.repeated);
  return finder.repeated;
}

std::string JsonParseError::message() const {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <message>",
  // "[json.exception.out_of_range.406] <message>"
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (text.starts_with("parse error")) {
    auto colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

std::expected<nlohmann::ordered_json, JsonParseError> parse_json(std::string_view text) {
  return parse_as<nlohmann::ordered_json>(text);
}

std::expected<nlohmann::json, JsonParseError> parse_json_unordered(std::string_view text) {
  return parse_as<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, JsonParseError> parse_json_strict(std::string_view text) {
  return parse_as<nlohmann::ordered_json>(text, true);
}

}  // namespace uvo
