#include "app/agent_settings/commands.hpp"

#include <cstdlib>

#include "app/agent_settings/agent_settings.hpp"
#include "app/secrets.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Json agent_api_keys(App& app, std::optional<std::vector<std::string>> custom) {
  Json out = Json::object();
  for (const auto& id : provider_ids(custom)) {
    auto key = secret_get(app, api_key_entry(id));
    out[id] = key.has_value() && !key->empty();
  }
  // False: the keys are kept until the program ends (no provider is named "keyring").
  out["keyring"] = secret_keyring_running();
  return out;
}

void agent_api_key_delete(App& app, std::string provider_id) {
  secret_delete(app, api_key_entry(provider_id));
}

Result<bool> mcp_antigravity_config(Mcp& mcp, std::string window, bool write) {
  const char* home = std::getenv("HOME");
  return antigravity_config(mcp.status(), window, write,
                            home ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace

void bind_agent_settings_commands(CommandTable& table) {
  table.bind("agent_api_keys", command(&agent_api_keys, "custom"));
  table.bind("agent_api_key_delete", command(&agent_api_key_delete, "providerId"));
  table.bind("mcp_antigravity_config", command(&mcp_antigravity_config, "window", "write"));
}

}  // namespace uvo
