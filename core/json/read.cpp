/*
 * Words the type errors that the readers share and prepares JsonFields, which keeps a pointer to
 * the JSON value, so that value must outlive it.
 */
#include "core/json/read.hpp"

#include <fmt/format.h>

#include "core/json/dump.hpp"
#include "core/text/excerpt.hpp"

namespace uvo {

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole double prints without a point, so 2.0 gives "2" and gains ".0" to differ from an
      // integer. Text such as "1e+20", "nan" or "inf" holds an e or n and stays as it is.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      return "string " + dump_json(Json(excerpt(text)));
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string json_invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(v), expected);
}

const Json& JsonFields::empty_object() {
  static const Json empty = Json::object();
  return empty;
}

JsonFields::JsonFields(const Json& value, std::string_view expected) : object_(&value) {
  if (!value.is_object()) {
    error_ = json_invalid_type(value, expected);
    // Keeps object_ pointing at a real object, while the error already set makes each later read
    // return early.
    object_ = &empty_object();
  }
}

}  // namespace uvo
