#pragma once
// Taking a raw-body request apart: the body bytes (the document's text) and the metadata header,
// in the raw form (body + header, percent-encoded for "x-meta") or the JSON form
// {"text": ..., "<header>": ...}. Failures are code "io", "missing text" / "missing <header>".

#include <string>

#include "core/error/command_error.hpp"

namespace uvo {

struct RawSaveRequest {
  std::string body;
  std::string header;
};

// `raw_form`: the body is the request's bytes and `header` the header's value (absent when the
// request had none); otherwise the JSON form's members (text_missing: no string "text").
Result<RawSaveRequest> read_raw_save_request(bool raw_form, bool text_missing, std::string body,
                                             const std::optional<std::string>& header,
                                             const char* header_name, bool percent_decode);

// "%" followed by two hexadecimal digits becomes that byte; the result read as lossy UTF-8.
std::string percent_decode_lossy(std::string_view value);

// RawText<"x-meta"> and its kin, as the binding delivers them.
template <class Raw>
Result<RawSaveRequest> read_raw_save_request(Raw&& raw, bool percent_decode) {
  return read_raw_save_request(raw.raw_form, raw.text_missing, std::move(raw.text), raw.header,
                               raw.header_name(), percent_decode);
}

}  // namespace uvo
