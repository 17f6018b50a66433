/*
 * Splits a save request into its body and header value, and refuses one whose text or header is
 * missing. The raw and the JSON form both end as a RawSaveRequest, but only a raw header is
 * percent-decoded.
 */
#include "app/files/raw_save_request.hpp"

#include "core/text/percent.hpp"
#include "platform/utf8.hpp"

namespace uvo {

std::string percent_decode_lossy(std::string_view value) { return utf8_lossy(percent_decode(value)); }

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
    // Bytes other than tab and printable ASCII make the header count as missing; percent-encoded
    // text stays within that range.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return fail("io", missing_header);
  }
  return RawSaveRequest{std::move(body), percent_decode ? percent_decode_lossy(*header) : *header};
}

}  // namespace uvo
