#pragma once
// The AI providers: their table (base address, way of authenticating), the check of a custom
// provider's address, where a provider's key lives in the credential store, and the failure
// record of a provider's refusal. Pure functions; the key store is handed in by the caller.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

struct ProviderEndpoint {
  std::string base;  // without a trailing "/"
  bool bearer = true;  // false: the Anthropic style (x-api-key and anthropic-version)
};

// The device's secret store as the provider commands use it.
struct KeyStore {
  std::function<std::optional<std::string>(const std::string& entry)> get;
  // False: the store could not keep it at all (this run's memory counts as kept).
  std::function<bool(const std::string& entry, const std::string& secret)> set;
  std::function<void(const std::string& entry)> remove;
};

// What every provider command needs besides its arguments. Tests point the built-in providers
// at servers of their own and trust their certificate through `extra_ca_file`.
struct AiContext {
  KeyStore keys;
  std::map<std::string, std::string, std::less<>> builtin_bases;  // id -> base; empty: the public hosts
  std::string extra_ca_file;
};

inline constexpr const char* kAnthropicVersion = "2026-10-21";

// The endpoint of a provider; `base` counts only for "custom:" ids.
Result<ProviderEndpoint> provider_base(const AiContext& context, std::string_view provider_id,
                                       const std::optional<std::string>& base);

// "ai/" + the id with every ":" turned into "/" + "/key".
std::string api_key_entry(std::string_view provider_id);

// The stored key, or "agent.api.noKey" for a missing or empty one.
Result<std::string> provider_key(const AiContext& context, std::string_view provider_id);

// The authentication headers ("Name: value") for a key.
std::vector<std::string> provider_auth_headers(bool bearer, std::string_view key);

// The failure record of an answer whose status is outside 200 to 299.
CommandError provider_error_message(uint16_t status, std::string_view body);

}  // namespace uvo
