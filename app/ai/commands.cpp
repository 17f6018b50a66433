// The AI provider commands: thin bindings over core/ai with the device's credential store.
#include "app/ai/commands.hpp"

#include <glib.h>

#include <filesystem>

#include "app/secrets.hpp"
#include "core/ai/requests.hpp"
#include "platform/paths.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

AiContext ai_context(App& app) {
  AiContext context;
  context.keys.get = [&app](const std::string& entry) { return secret_get(app, entry); };
  context.keys.set = [&app](const std::string& entry, const std::string& key) {
    return secret_set(app, entry, key) != SecretKept::Not;
  };
  context.keys.remove = [&app](const std::string& entry) { secret_delete(app, entry); };
  return context;
}

// Process-wide: a cancel may come from any window for the request it started.
ApiRequests& api_requests() {
  static ApiRequests requests;
  return requests;
}

Result<void> agent_api_request(App& app, std::string id, std::string provider_id, std::string path, Json body,
                               std::optional<std::string> base, std::optional<std::string> proxy,
                               Channel events) {
  auto emit = [&events](std::string line) {
    Json record = Json::object();
    record["kind"] = "data";
    record["line"] = std::move(line);
    events.send_json(dump_json(record));
  };
  return stream_provider_request(ai_context(app), api_requests(), id,
                                 {std::move(provider_id), std::move(base), std::move(proxy)}, path, body, emit);
}

void agent_api_cancel(std::string id) { api_requests().cancel(id); }

Result<Json> agent_api_key_set(App& app, std::string provider_id, std::string key,
                               std::optional<std::string> base, std::optional<std::string> proxy) {
  return set_provider_key(ai_context(app), {std::move(provider_id), std::move(base), std::move(proxy)}, key);
}

Result<Json> agent_api_models(App& app, std::string provider_id, std::optional<std::string> base,
                              std::optional<std::string> proxy) {
  return provider_models(ai_context(app), {std::move(provider_id), std::move(base), std::move(proxy)});
}

Result<Json> agent_api_image(App& app, std::string provider_id, Json body, std::optional<std::string> base,
                             std::optional<std::string> proxy) {
  return generate_images(ai_context(app), {std::move(provider_id), std::move(base), std::move(proxy)}, body);
}

Result<std::string> agent_save_image(std::string data, std::string name, std::optional<std::string> dir) {
  ImageFolders folders;
  folders.dir = std::move(dir);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) folders.program_folder = exe.parent_path().string();
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) folders.pictures = pictures;
  else if (auto home = home_dir()) folders.pictures = (*home / "Pictures").string();
  return save_generated_image(data, name, folders);
}

}  // namespace

void bind_ai_commands(CommandTable& table) {
  table.bind("agent_api_request",
             command(&agent_api_request, "id", "providerId", "path", "body", "base", "proxy", "events"));
  table.bind("agent_api_cancel", command(&agent_api_cancel, "id"));
  table.bind("agent_api_key_set", command(&agent_api_key_set, "providerId", "key", "base", "proxy"));
  table.bind("agent_api_models", command(&agent_api_models, "providerId", "base", "proxy"));
  table.bind("agent_api_image", command(&agent_api_image, "providerId", "body", "base", "proxy"));
  table.bind("agent_save_image", command(&agent_save_image, "data", "name", "dir"));
}

}  // namespace uvo
