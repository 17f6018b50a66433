/*
 * Converts file fingerprints between their in-memory form and the JSON that crosses the bridge.
 * Going out, text_fingerprint rescales the time and joins the identity's halves, and to_json
 * writes the object. Coming back, read checks the JSON's shape and fingerprint_from_dto undoes the
 * conversion. The number strings are parsed only in that last step, so a malformed one turns
 * absent there and is no error in read.
 */
#include "app/files/fingerprint_dto.hpp"

#include <algorithm>

namespace uvo {
namespace {

// `__extension__` keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<u128> parse_u128(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s(*text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Checks before multiplying that v * 10 + digit still fits. The maximum ends in 5, so after
    // its other digits a 5 passes and a 6 is refused.
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::expected<FingerprintDto, std::string> FingerprintDto::read(const Json& value) {
  FingerprintDto dto;
  if (value.is_array()) {
    if (value.size() != 4)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct FingerprintDto with 4 elements");
    auto size = read_json<uint64_t>(value[0]);
    if (!size) return std::unexpected(size.error());
    auto modified = read_json<std::optional<std::string>>(value[1]);
    if (!modified) return std::unexpected(modified.error());
    auto file_id = read_json<std::optional<std::string>>(value[2]);
    if (!file_id) return std::unexpected(file_id.error());
    auto samples = read_json<uint32_t>(value[3]);
    if (!samples) return std::unexpected(samples.error());
    return FingerprintDto{*size, std::move(*modified), std::move(*file_id), *samples};
  }
  JsonFields f(value, "struct FingerprintDto");
  f.required("size", dto.size);
  f.required("modified", dto.modified);
  f.required("fileId", dto.file_id);
  f.required("samples", dto.samples);
  return f.finish(std::move(dto));
}

void to_json(Json& out, const FingerprintDto& dto) {
  out = Json::object();
  out["size"] = dto.size;
  out["modified"] = dto.modified ? Json(*dto.modified) : Json(nullptr);
  out["fileId"] = dto.file_id ? Json(*dto.file_id) : Json(nullptr);
  out["samples"] = dto.samples;
}

FingerprintDto text_fingerprint(const Fingerprint& fp) {
  FingerprintDto dto;
  dto.size = fp.size;
  dto.samples = fp.samples;
  // A tick is 100 nanoseconds, so 17 ticks past 1970 become "1700". The comparison guards the
  // subtraction, which would wrap for earlier times.
  if (fp.modified && *fp.modified >= kUnixEpochTicks)
    dto.modified = u128_decimal(static_cast<u128>(*fp.modified - kUnixEpochTicks) * 100);
  if (fp.identity)
    dto.file_id = u128_decimal((static_cast<u128>(fp.identity->high) << 64) | fp.identity->low);
  return dto;
}

Fingerprint fingerprint_from_dto(const FingerprintDto& dto) {
  Fingerprint fp;
  fp.size = dto.size;
  fp.samples = dto.samples;
  if (auto ns = parse_u128(dto.modified)) {
    // The division drops anything finer than a tick: 250 ns give 2. The sum is held in 128 bits,
    // so a huge time is capped below and doesn't wrap.
    u128 ticks = *ns / 100 + kUnixEpochTicks;
    fp.modified = ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
  }
  if (auto id = parse_u128(dto.file_id))
    fp.identity = FileIdentity{static_cast<uint64_t>(*id), static_cast<uint64_t>(*id >> 64)};
  return fp;
}

}  // namespace uvo
