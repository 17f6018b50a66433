#include "app/files/raw_save_request.hpp"

#include "platform/utf8.hpp"

namespace uvo {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]), lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  return utf8_lossy(bytes);
}

Result<RawSaveRequest> read_raw_save_request(bool raw_form, bool text_missing, std::string body,
                                             const std::optional<std::string>& header,
                                             const char* header_name, bool percent_decode) {
  std::string missing_header = std::string("missing ") + header_name;
  if (!raw_form) {
    if (text_missing) return fail("io", "missing text");
    if (!header) return fail("io", missing_header);
    return RawSaveRequest{std::move(body), *header};
  }
  if (!header) return fail("io", missing_header);
  for (char c : *header) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return fail("io", missing_header);
  }
  return RawSaveRequest{std::move(body), percent_decode ? percent_decode_lossy(*header) : *header};
}

}  // namespace uvo
