#pragma once
// Records that come as a JSON object or as a JSON array of their values in declaration order.
// Reads go through JsonFields for an object; for an array each read takes the next value, so
// the reads must be made in declaration order. Use:
//   JsonRecord r(v, "struct OpenText", {2, 2});
//   r.required("path", t.path).required("text", t.text);
//   return r.finish(std::move(t));

#include <string>
#include <string_view>

#include "core/json/read.hpp"

namespace uvo {

struct JsonArrayForm {
  size_t least;  // values that must be there: the required ones
  size_t most;
};

class JsonRecord {
 public:
  JsonRecord(const Json& value, std::string_view expected, JsonArrayForm form);

  template <class T>
  JsonRecord& required(const char* key, T& out) {
    if (!array_) {
      fields_.required(key, out);
    } else if (error_.empty()) {
      // The length was checked up front: a value past the end is an optional one left off.
      if (next_ < array_->size()) assign((*array_)[next_], out);
      ++next_;
    }
    return *this;
  }

  // Absent or null leaves `out` as it is (its default).
  template <class T>
  JsonRecord& optional(const char* key, T& out) {
    if (!array_) {
      fields_.optional(key, out);
    } else if (error_.empty()) {
      if (next_ < array_->size() && !(*array_)[next_].is_null()) assign((*array_)[next_], out);
      ++next_;
    }
    return *this;
  }

  template <class T>
  std::expected<T, std::string> finish(T value) {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return fields_.finish(std::move(value));
  }

 private:
  template <class T>
  void assign(const Json& v, T& out) {
    auto r = read_json<T>(v);
    if (r)
      out = std::move(*r);
    else
      error_ = std::move(r.error());
  }

  JsonFields fields_;
  const Json* array_ = nullptr;
  size_t next_ = 0;
  std::string error_;
};

}  // namespace uvo
