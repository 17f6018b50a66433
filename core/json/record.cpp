/*
 * Sets a record up for reading by key or by position, settling an array's length before any read.
 */
#include "core/json/record.hpp"

#include <fmt/format.h>

namespace uvo {
namespace {

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

// An array is replaced by an empty object for fields_, which would otherwise hold a type error
// that finish returns.
JsonRecord::JsonRecord(const Json& value, std::string_view expected, JsonArrayForm form)
    : fields_(value.is_array() ? empty_object() : value, expected) {
  if (!value.is_array()) return;
  array_ = &value;
  if (value.size() < form.least)
    error_ = fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, form.most);
  else if (value.size() > form.most)
    error_ = fmt::format("invalid length {}, expected fewer elements in array", value.size());
}

}  // namespace uvo
