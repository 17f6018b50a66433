/*
 * Keeps request headers under lower-case names and turns the bridge's own failure texts into JSON
 * string errors.
 */
#include "shell/invocation.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"

namespace uvo {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

void Headers::add(std::string_view name, std::string value) {
  items_.emplace_back(lower(name), std::move(value));
}

// With duplicate names the first added wins. The view points into items_, so a later add() may
// invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : items_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

Reply Reply::bridge_text(std::string_view text) {
  return error(dump_json(nlohmann::json(std::string(text))));
}

}  // namespace uvo
