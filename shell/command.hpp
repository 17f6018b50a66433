#pragma once
// Turning an ordinary function into a command handler. A command module binds each of its
// commands in one line:
//
//   table.bind("image_read", command(&image_read, "path"));
//   table.bind("tree_watch", command(&tree_watch, "roots"));   // tree_watch(CallingWindow, Watching&, std::vector<std::string>)
//
// Each parameter of the function is taken in order: `App&`, `CallingWindow` and a state object
// (any other non-const lvalue reference, looked up in the registry) come from the call's
// context; every other parameter is a payload argument read from the JSON payload under the next
// key given. `Channel` parameters read a channel id. `RawText<"x-meta">` takes a raw-body
// command's text and header (or the JSON form {"text": ..., "x-meta": ...}) without judging
// them: the command's own reader reports what is missing. The result is
// `Result<T>` or `T`: JSON for T, the binary reply for `Binary`, the text itself for `JsonText`,
// null for void.
//
// Include only from command modules' .cpp files: it brings in nlohmann/json.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/json/dump.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/events.hpp"

namespace uvo {

struct CallingWindow {
  std::string label;
};

// A binary reply (the raw bytes are the answer).
struct Binary {
  std::string bytes;
};

// A reply already written as JSON text (with dump_json's escaping), passed on as it stands: a
// listing of many thousand records written straight to text skips a tree of values per record.
struct JsonText {
  std::string text;
};

template <size_t N>
struct FixedName {
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// The text of a raw-body command with the value of its metadata header, in either form.
template <FixedName Header>
struct RawText {
  std::string text;
  std::optional<std::string> header;  // absent when the request (or JSON member) carried none
  bool raw_form = true;               // false: the JSON form {"text", "<header>"}
  bool text_missing = false;          // JSON form without a string "text"
  static constexpr const char* header_name() { return Header.text; }
};

namespace detail {

template <class T>
struct is_raw_text : std::false_type {};
template <FixedName H>
struct is_raw_text<RawText<H>> : std::true_type {};

template <class P>
constexpr bool is_context() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, App> || std::is_same_v<D, CallingWindow>) return true;
  if constexpr (is_raw_text<D>::value) return true;
  return std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
}

template <class F>
struct fn_traits;
template <class R, class... P>
struct fn_traits<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};

template <class... P>
constexpr size_t payload_count() {
  return (size_t{0} + ... + (is_context<P>() ? 0 : 1));
}

// The key index of parameter I: payload parameters before it.
template <size_t I, class Tuple>
constexpr size_t key_index() {
  return []<size_t... J>(std::index_sequence<J...>) {
    return (size_t{0} + ... + (is_context<std::tuple_element_t<J, Tuple>>() ? 0 : 1));
  }(std::make_index_sequence<I>{});
}

template <class T>
struct result_traits {
  using value = T;
  static constexpr bool expected = false;
};
template <class T>
struct result_traits<std::expected<T, CommandError>> {
  using value = T;
  static constexpr bool expected = true;
};

// One call's argument taking: the payload parsed once, on first need.
class ArgTaker {
 public:
  ArgTaker(App& app, Invocation& inv) : app_(app), inv_(inv) {}

  App& app() { return app_; }
  Invocation& invocation() { return inv_; }

  // The payload's value (or null if the payload is raw, or not JSON). Each argument's value is
  // taken once, so strings and JSON values are moved out of it rather than copied.
  Json* payload();
  std::string fail_text(const char* key, std::string_view reason) const;
  void fail(const char* key, std::string_view reason);
  const std::string& parse_error() const { return parse_error_; }

 private:
  App& app_;
  Invocation& inv_;
  std::string parse_error_;
};

template <class T>
struct payload_is_optional : std::false_type {};
template <class T>
struct payload_is_optional<std::optional<T>> : std::true_type {};

// Arguments under these keys name files. A NUL byte would cut the name short at the system
// call and open another file than the one asked for, so such an argument is refused.
bool is_path_key(std::string_view key);
inline constexpr std::string_view kNulInPath = "a path cannot contain a NUL byte";

template <class D>
bool holds_nul(const D& value) {
  if constexpr (std::is_same_v<D, std::string>) {
    return value.find('\0') != std::string::npos;
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return std::any_of(value.begin(), value.end(), [](const std::string& s) { return holds_nul(s); });
  } else if constexpr (payload_is_optional<D>::value) {
    return value && holds_nul(*value);
  } else {
    return false;
  }
}

template <class P>
bool take(ArgTaker& t, const char* key, std::optional<std::remove_cvref_t<P>>& slot) {
  using D = std::remove_cvref_t<P>;
  Invocation& inv = t.invocation();
  if constexpr (std::is_same_v<D, App>) {
    (void)key;
    return true;  // passed by reference below
  } else if constexpr (std::is_same_v<D, CallingWindow>) {
    slot = CallingWindow{inv.window};
    return true;
  } else if constexpr (is_raw_text<D>::value) {
    D raw;
    if (inv.payload.kind == Payload::Kind::Raw) {
      raw.text = std::move(inv.payload.bytes);
      if (auto h = inv.headers.get(D::header_name())) raw.header = std::string(*h);
      slot = std::move(raw);
      return true;
    }
    raw.raw_form = false;
    Json* obj = t.payload();
    if (!obj || !obj->is_object()) {
      raw.text_missing = true;
    } else {
      auto text = obj->find("text");
      if (text != obj->end() && text->is_string()) {
        raw.text = std::move(text->template get_ref<std::string&>());
      } else {
        raw.text_missing = true;
      }
      if (auto h = obj->find(D::header_name()); h != obj->end() && h->is_string())
        raw.header = h->template get<std::string>();
    }
    slot = std::move(raw);
    return true;
  } else if constexpr (is_context<P>()) {
    (void)key;
    return true;  // a state object, looked up below
  } else {
    if (inv.payload.kind == Payload::Kind::Raw) {
      t.fail(key, "command " + inv.command + " expected a value for key " + key +
                      " but the IPC call used a bytes payload");
      return false;
    }
    Json* obj = t.payload();
    if (!obj && !t.parse_error().empty()) {
      t.fail(key, t.parse_error());
      return false;
    }
    Json* value = nullptr;
    if (obj && obj->is_object()) {
      auto it = obj->find(key);
      if (it != obj->end()) value = &*it;
    }
    if (!value) {
      if constexpr (payload_is_optional<D>::value) {
        slot = D();
        return true;
      } else {
        t.fail(key, "command " + inv.command + " missing required key " + key);
        return false;
      }
    }
    if constexpr (std::is_same_v<D, Channel>) {
      auto id = read_json<uint64_t>(*value);
      if (!id) {
        t.fail(key, id.error());
        return false;
      }
      slot = Channel(&t.app().events(), inv.window, *id);
    } else if constexpr (std::is_same_v<D, Json>) {
      slot = std::move(*value);
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (!value->is_string()) {
        t.fail(key, read_json<std::string>(*value).error());
        return false;
      }
      slot = std::move(value->template get_ref<std::string&>());
    } else {
      auto r = read_json<D>(*value);
      if (!r) {
        t.fail(key, r.error());
        return false;
      }
      slot = std::move(*r);
    }
    if (holds_nul(*slot) && is_path_key(key)) {
      t.fail(key, kNulInPath);
      return false;
    }
    return true;
  }
}

template <class P>
decltype(auto) pass(ArgTaker& t, std::optional<std::remove_cvref_t<P>>& slot) {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, App>) {
    return static_cast<App&>(t.app());
  } else if constexpr (std::is_same_v<D, CallingWindow> || is_raw_text<D>::value ||
                       !is_context<P>()) {
    return static_cast<D&&>(std::move(*slot));
  } else {
    return static_cast<D&>(t.app().template state<D>());
  }
}

void answer_json(Invocation& inv, const Json& value);
void answer_error(Invocation& inv, const CommandError& error);
// "command X failed: <what>", the bridge's text for a call that threw.
void answer_failure(Invocation& inv, std::string_view what);

template <class T>
void answer_value(Invocation& inv, T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Binary>) {
    inv.answer(Reply::bytes(std::move(value.bytes)));
  } else if constexpr (std::is_same_v<D, JsonText>) {
    inv.answer(Reply::json(std::move(value.text)));
  } else {
    answer_json(inv, Json(std::forward<T>(value)));
  }
}

}  // namespace detail

template <class F, class... Keys>
CommandHandler command(F fn, Keys... keys) {
  using traits = detail::fn_traits<F>;
  using Params = typename traits::params;
  constexpr size_t n = std::tuple_size_v<Params>;
  static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return detail::payload_count<std::tuple_element_t<I, Params>...>();
  }(std::make_index_sequence<n>{}) == sizeof...(Keys),
                "one key per payload parameter");
  std::array<const char*, sizeof...(Keys) + 1> key_list{keys..., nullptr};

  return [fn, key_list](App& app, Invocation& inv) {
    detail::ArgTaker taker(app, inv);
    // The JSON library's exceptions (a value of an unexpected shape read from outside input)
    // end the call with the bridge's text, never the process.
    try {
      [&]<size_t... I>(std::index_sequence<I...>) {
        std::tuple<std::optional<std::remove_cvref_t<std::tuple_element_t<I, Params>>>...> slots;
        bool ok = (detail::take<std::tuple_element_t<I, Params>>(
                       taker, key_list[detail::key_index<I, Params>()], std::get<I>(slots)) &&
                   ...);
        if (!ok) return;
        using R = typename traits::result;
        using RT = detail::result_traits<R>;
        if constexpr (std::is_void_v<R>) {
          fn(detail::pass<std::tuple_element_t<I, Params>>(taker, std::get<I>(slots))...);
          inv.answer(Reply::json("null"));
        } else {
          R result = fn(detail::pass<std::tuple_element_t<I, Params>>(taker, std::get<I>(slots))...);
          if constexpr (RT::expected) {
            if (!result) return detail::answer_error(inv, result.error());
            if constexpr (std::is_void_v<typename RT::value>) {
              inv.answer(Reply::json("null"));
            } else {
              detail::answer_value(inv, std::move(*result));
            }
          } else {
            detail::answer_value(inv, std::move(result));
          }
        }
      }(std::make_index_sequence<n>{});
    } catch (const nlohmann::json::exception& e) {
      detail::answer_failure(inv, e.what());
    }
  };
}

}  // namespace uvo
