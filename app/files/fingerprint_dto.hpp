#pragma once
// A file fingerprint as it crosses the bridge: {"size", "modified", "fileId", "samples"}, the
// time as decimal nanoseconds since 1970 and the identity as a decimal 128-bit number, both
// strings (or null). Read from that object or from the array of its four values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/json/read.hpp"
#include "large/fingerprint.hpp"

namespace uvo {

struct FingerprintDto {
  uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> file_id;
  uint32_t samples = 0;

  static std::expected<FingerprintDto, std::string> read(const Json& value);
};

void to_json(Json& out, const FingerprintDto& dto);

// To the bridge form: times before 1970 and absent ones are null.
FingerprintDto text_fingerprint(const Fingerprint& fp);

// Back again: digits only (one leading "+" allowed), at most 128 bits; anything else is absent.
// A time beyond the range of file times becomes one no file can have.
Fingerprint fingerprint_from_dto(const FingerprintDto& dto);

}  // namespace uvo
