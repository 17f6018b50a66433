/*
 * Binds each ssh_* command name to a short handler over the session, prompt, credential and
 * known_hosts functions. The names passed to command() label the arguments a caller sends;
 * parameters such as App, CallingWindow and Ssh have no name there. Handlers share the Ssh state:
 * sessions sit in a map under sessions_mutex, open questions in prompts. A connect that has to ask
 * stays pending until ssh_answer, a separate command, delivers the reply.
 */
#include "app/ssh/commands.hpp"

#include "app/command_table.hpp"
#include "app/secrets.hpp"
#include "app/ssh/connect.hpp"
#include "app/ssh/prompter.hpp"
#include "app/startup/windows.hpp"
#include "core/ssh/key_places.hpp"
#include "core/ssh/known_hosts.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<Json> ssh_connect(App& app, CallingWindow window, Ssh& state, ConnSpec spec) {
  auto reply = connect_session(app, window.label, state, spec);
  if (!reply) return std::unexpected(reply.error());
  Json out = Json::object();
  out["home"] = reply->home;
  // Without a host key in the reply the member is still present, as null.
  out["hostKey"] = reply->host_key ? Json(*reply->host_key) : Json();
  return out;
}

void ssh_disconnect(App& app, Ssh& state, std::string id) { disconnect_session(app, state, id); }

std::vector<std::string> ssh_live(Ssh& state) {
  std::vector<std::string> ids;
  std::lock_guard lock(state.sessions_mutex);
  // A session that has ended can still be in the map; it is left out of the list here, not erased.
  for (const auto& [id, session] : state.sessions)
    if (session_alive(*session)) ids.push_back(id);
  return ids;
}

void ssh_answer(Ssh& state, uint64_t id, Json answer) {
  // With replace, invalid UTF-8 in the answer becomes U+FFFD; the default handler would throw and
  // the answer would not reach its question.
  answer_prompt(*state.prompts, id, answer.dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool ssh_has_secret(App& app, std::string id, std::optional<bool> only_password) {
  if (secret_get(app, "ssh/" + id + "/password")) return true;
  // An absent flag counts as false, so a stored passphrase is enough for true.
  if (only_password.value_or(false)) return false;
  return secret_get(app, "ssh/" + id + "/passphrase").has_value();
}

// False: no system keyring runs, so what the key dialogs keep stays until the program ends.
bool ssh_keyring() { return secret_keyring_running(); }

void ssh_forget_secrets(App& app, std::string id, std::optional<bool> only_password) {
  secret_delete(app, "ssh/" + id + "/password");
  if (!only_password.value_or(false)) secret_delete(app, "ssh/" + id + "/passphrase");
}

Result<uint64_t> ssh_forget_host_key(std::string host, uint16_t port) {
  auto app_path = app_known_hosts_path();
  if (!app_path) return std::unexpected(app_path.error());
  auto count = forget_host_key(known_hosts_files(*app_path), host, port);
  if (!count) return fail("io", count.error().text());
  return *count;
}

Result<Json> ssh_key_places() {
  auto path = key_places_path();
  // Having no path is no error for the caller: it reads as no places.
  if (!path) return Json::object();
  return Json::parse(key_places_compact(load_key_places(*path)));
}

}  // namespace

void bind_ssh_commands(CommandTable& table) {
  table.bind("ssh_connect", command(&ssh_connect, "spec"));
  table.bind("ssh_disconnect", command(&ssh_disconnect, "id"));
  table.bind("ssh_live", command(&ssh_live));
  table.bind("ssh_answer", command(&ssh_answer, "id", "answer"));
  table.bind("ssh_has_secret", command(&ssh_has_secret, "id", "onlyPassword"));
  table.bind("ssh_keyring", command(&ssh_keyring));
  table.bind("ssh_forget_secrets", command(&ssh_forget_secrets, "id", "onlyPassword"));
  table.bind("ssh_forget_host_key", command(&ssh_forget_host_key, "host", "port"));
  table.bind("ssh_key_places", command(&ssh_key_places));
  // A question waiting in a window that closes is withdrawn.
  add_window_closed_hook([](App& app, const std::string& label) {
    withdraw_window_prompts(*app.state<Ssh>().prompts, label);
  });
}

}  // namespace uvo
