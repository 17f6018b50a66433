#pragma once
// Reading JSON values into C++ types with the reader messages the bridge shows for a value of
// the wrong shape ("invalid type: null, expected a string", "missing field `path`" ...).
//
// Types read: bool, the integer types, double, std::string, std::optional<T> (null or absent is
// empty), std::vector<T>, std::map<std::string, T>, nlohmann JSON values as they are, and any
// type with `static std::expected<T, std::string> read(const nlohmann::ordered_json&)`; such
// readers use JsonFields.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvo {

using Json = nlohmann::ordered_json;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const Json& value);
std::string json_invalid_type(const Json& value, std::string_view expected);

template <class T>
struct JsonReader;

template <class T>
std::expected<T, std::string> read_json(const Json& value) {
  return JsonReader<T>::read(value);
}

template <class T>
struct JsonExpected;

template <>
struct JsonReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(json_invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(json_invalid_type(v, "a string"));
  }
};

template <>
struct JsonReader<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(json_invalid_type(v, "f64"));
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonReader<T> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, size_t>) return "usize";
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "i8";
      if constexpr (sizeof(T) == 2) return "i16";
      if constexpr (sizeof(T) == 4) return "i32";
      return "i64";
    } else {
      if constexpr (sizeof(T) == 1) return "u8";
      if constexpr (sizeof(T) == 2) return "u16";
      if constexpr (sizeof(T) == 4) return "u32";
      return "u64";
    }
  }
  static std::expected<T, std::string> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(i);
      }
    } else {
      return std::unexpected(json_invalid_type(v, name()));
    }
    return std::unexpected("invalid value: " + json_unexpected(v) + ", expected " + std::string(name()));
  }
};

template <class T>
struct JsonReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = read_json<T>(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = read_json<T>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct JsonReader<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = read_json<T>(it.value());
      if (!r) return std::unexpected(r.error());
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
};

template <>
struct JsonReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};

template <>
struct JsonReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(const Json& v) {
    return nlohmann::json(v);
  }
};

template <class T>
  requires requires(const Json& j) {
    { T::read(j) } -> std::same_as<std::expected<T, std::string>>;
  }
struct JsonReader<T> {
  static std::expected<T, std::string> read(const Json& v) { return T::read(v); }
};

template <class T>
inline constexpr bool json_is_optional = false;
template <class T>
inline constexpr bool json_is_optional<std::optional<T>> = true;

// Reads the members of one JSON object into a record; the first failure is kept and later
// reads do nothing. Use:
//   JsonFields f(v, "struct SaveMeta");
//   f.required("path", m.path); f.optional("encoding", m.encoding);
//   return f.finish(std::move(m));
class JsonFields {
 public:
  JsonFields(const Json& value, std::string_view expected);

  template <class T>
  JsonFields& required(const char* key, T& out) {
    if (!error_.empty()) return *this;
    auto it = object_->find(key);
    if (it == object_->end()) {
      // An absent optional member is empty; anything else must be present.
      if constexpr (json_is_optional<T>) {
        out = T();
      } else {
        error_ = std::string("missing field `") + key + "`";
      }
      return *this;
    }
    assign(*it, out);
    return *this;
  }

  // Absent or null leaves `out` as it is (its default).
  template <class T>
  JsonFields& optional(const char* key, T& out) {
    if (!error_.empty()) return *this;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return *this;
    assign(*it, out);
    return *this;
  }

  template <class T>
  std::expected<T, std::string> finish(T value) {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return value;
  }

 private:
  template <class T>
  void assign(const Json& v, T& out) {
    auto r = read_json<T>(v);
    if (r) {
      out = std::move(*r);
    } else {
      error_ = std::move(r.error());
    }
  }

  static const Json& empty_object();
  const Json* object_;
  std::string error_;
};

}  // namespace uvo
