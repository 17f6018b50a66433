#include "core/json/parse.hpp"

#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace uvo {
namespace {

// Builds the value from the reader's events. The library's own builder finds each key of an
// ordered object by a linear search (quadratic in the key count) and knows no depth limit.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(J& root, bool reject_repeats) : root_(root), reject_repeats_(reject_repeats) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Open& top = stack_.back();
    auto& object = top.value->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      // The ordered object is a vector of pairs; its own operator[] takes keys only.
      auto& items = static_cast<typename J::object_t::Container&>(object);
      // Small objects are searched; from kIndexFrom keys on, an index finds repeats.
      constexpr size_t kIndexFrom = 16;
      size_t at = items.size();
      if (items.size() < kIndexFrom) {
        for (size_t i = 0; i < items.size() && at == items.size(); ++i)
          if (items[i].first == k) at = i;
      } else {
        if (top.index.empty())
          for (size_t i = 0; i < items.size(); ++i) top.index.emplace(items[i].first, i);
        at = top.index.emplace(k, items.size()).first->second;
      }
      if (at != items.size() && reject_repeats_) {
        error = JsonParseError{"parse error: the key \"" + k + "\" is given twice", 0};
        return false;
      }
      if (at == items.size()) items.emplace_back(std::move(k), J());
      slot_ = &items[at].second;
    } else {
      if (reject_repeats_ && object.contains(k)) {
        error = JsonParseError{"parse error: the key \"" + k + "\" is given twice", 0};
        return false;
      }
      slot_ = &object[std::move(k)];
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error = JsonParseError{e.what(), position};
    return false;
  }

  std::optional<JsonParseError> error;

 private:
  struct Open {
    J* value;
    std::unordered_map<string_t, size_t> index;  // key -> place, for large ordered objects
  };

  // Places a complete value (or an opened container) where the reader is; returns it.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back().value;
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
    if (stack_.size() >= kMaxJsonDepth) {
      error = JsonParseError{"parse error: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", 0};
      return false;
    }
    stack_.push_back(Open{place(std::move(container)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  bool reject_repeats_;
  J* slot_ = nullptr;
  std::vector<Open> stack_;
};

template <class J>
std::expected<J, JsonParseError> parse_as(std::string_view text, bool reject_repeats = false) {
  J root;
  Builder<J> builder(root, reject_repeats);
  try {
    bool ok = J::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (!ok || builder.error) {
      if (!builder.error) builder.error = JsonParseError{"parse error", 0};
      return std::unexpected(std::move(*builder.error));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonParseError{e.what(), 0});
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
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &finder);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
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
