#include "core/ssh/connection_record.hpp"

#include <array>
#include <string_view>

namespace uvo {
namespace {

constexpr std::array<std::string_view, 11> kFields = {
    "id", "name", "host", "port", "user", "auth", "keyPath", "keepalive", "jump", "unattended", "readOnly"};

std::expected<ConnSpec, std::string> read_record(const Json& value, int depth);

// One field by its index in kFields; `seen` marks the fields present.
std::optional<std::string> read_field(ConnSpec& spec, size_t index, const Json& v, int depth) {
  auto take = [&](auto& out) -> std::optional<std::string> {
    auto r = read_json<std::remove_cvref_t<decltype(out)>>(v);
    if (!r) return r.error();
    out = std::move(*r);
    return std::nullopt;
  };
  switch (index) {
    case 0: return take(spec.id);
    case 1: return take(spec.name);
    case 2: return take(spec.host);
    case 3: return take(spec.port);
    case 4: return take(spec.user);
    case 5: return take(spec.auth);
    case 6: return take(spec.key_path);
    case 7: return take(spec.keepalive);
    case 8: {
      if (v.is_null()) {
        spec.jump.reset();
        return std::nullopt;
      }
      if (depth >= kMaxJumpNesting)
        return "jump hosts nested deeper than " + std::to_string(kMaxJumpNesting);
      auto nested = read_record(v, depth + 1);
      if (!nested) return nested.error();
      spec.jump = std::make_shared<ConnSpec>(std::move(*nested));
      return std::nullopt;
    }
    case 9: return take(spec.unattended);
    case 10: return take(spec.read_only);
  }
  return std::nullopt;
}

std::expected<ConnSpec, std::string> read_record(const Json& value, int depth) {
  ConnSpec spec;
  std::array<bool, kFields.size()> seen{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (it.key() != kFields[i]) continue;
        if (auto err = read_field(spec, i, it.value(), depth)) return std::unexpected(*err);
        seen[i] = true;
        break;
      }
    }
    for (size_t i : {0, 1, 2, 4})
      if (!seen[i]) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
    return spec;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ConnSpec with " + std::to_string(kFields.size()) + " elements");
    if (value.size() < 5)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ConnSpec with " + std::to_string(kFields.size()) + " elements");
    for (size_t i = 0; i < value.size(); ++i)
      if (auto err = read_field(spec, i, value[i], depth)) return std::unexpected(*err);
    return spec;
  }
  return std::unexpected(json_invalid_type(value, "struct ConnSpec"));
}

}  // namespace

std::expected<ConnSpec, std::string> ConnSpec::read(const Json& value) { return read_record(value, 0); }

uint64_t keepalive_seconds(const ConnSpec& spec) {
  if (!spec.keepalive) return 30;
  return *spec.keepalive < 5 ? 5 : *spec.keepalive;
}

}  // namespace uvo
