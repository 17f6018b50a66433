#include "app/ssh/connect.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "app/secrets.hpp"
#include "app/ssh/prompter.hpp"
#include "core/json/read.hpp"
#include "core/sftp/sftp.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/transport.hpp"
#include "platform/credentials.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace {

constexpr auto kWatchInterval = std::chrono::seconds(3);

std::string password_entry(const std::string& id) { return "ssh/" + id + "/password"; }
std::string passphrase_entry(const std::string& id) { return "ssh/" + id + "/passphrase"; }

Result<std::filesystem::path> ssh_folder() {
  auto base = local_data_dir();
  if (!base) return std::unexpected(command_error("io", base.error().text()));
  return *base / "ssh";
}

SecretChange change_for(const std::optional<AnsweredSecret>& answer, const std::optional<std::string>& used) {
  if (!answer || !used || answer->value != *used) return SecretChange::Keep;
  return answer->save ? SecretChange::Store : SecretChange::Delete;
}

void apply(App& app, const std::string& entry, SecretChange change, const std::optional<AnsweredSecret>& answer) {
  if (change == SecretChange::Store) secret_set(app, entry, answer->value);
  if (change == SecretChange::Delete) secret_delete(app, entry);
}

void keep_or_drop(App& app, const std::string& id, WindowPrompter& prompter, const LoginOutcome& outcome) {
  auto [password, passphrase] = prompter.take_answers();
  SecretChanges changes = secret_changes(password, passphrase, outcome);
  apply(app, password_entry(id), changes.password, password);
  apply(app, passphrase_entry(id), changes.passphrase, passphrase);
}

}  // namespace

SecretChanges secret_changes(const std::optional<AnsweredSecret>& password,
                             const std::optional<AnsweredSecret>& passphrase, const LoginOutcome& outcome) {
  return {change_for(password, outcome.password), change_for(passphrase, outcome.passphrase)};
}

Result<std::filesystem::path> app_known_hosts_path() {
  auto folder = ssh_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "known_hosts";
}

Result<std::filesystem::path> key_places_path() {
  auto folder = ssh_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "key-places.json";
}

bool session_alive(const SshSession& session) {
  if (!session.client || !is_alive(*session.client)) return false;
  return !session.files || !session.files->main || !session.files->main->broken();
}

Result<std::shared_ptr<SshSession>> ssh_session(Ssh& state, const std::string& id) {
  std::shared_ptr<SshSession> found;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto it = state.sessions.find(id);
    if (it != state.sessions.end() && session_alive(*it->second)) found = it->second;
  }
  if (!found) return fail("ssh.offline", "not connected: " + id, id);
  return found;
}

Result<std::shared_ptr<SshSession>> ssh_writable_session(Ssh& state, const std::string& id) {
  auto session = ssh_session(state, id);
  if (session && (*session)->read_only.load())
    return fail("ssh.readOnly", "the connection is read-only, so nothing is written on its server", id);
  return session;
}

void emit_ssh_status(App& app, const std::string& id, const char* status) {
  app.events().emit(EventTarget::all(), "ssh-status",
                    Json{{"id", id}, {"status", status}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<std::shared_ptr<ClientSession>> connect_with_auth(App& app, const std::string& window, Ssh& state,
                                                         const ConnSpec& hop,
                                                         std::shared_ptr<ClientSession> jump,
                                                         bool unattended) {
  ConnectRequest request;
  request.host = hop.host;
  request.user = hop.user;
  request.port = hop.port;
  request.use_agent = hop.auth == "agent";
  if (hop.auth == "key" && hop.key_path) request.key_path = expand_home(*hop.key_path);
  request.passphrase = secret_get(app, passphrase_entry(hop.id));
  request.password = secret_get(app, password_entry(hop.id));
  request.keepalive = std::chrono::seconds(keepalive_seconds(hop));
  auto prompter = std::make_shared<WindowPrompter>(app, window, hop, state.prompts, unattended);
  auto app_path = app_known_hosts_path();
  if (!app_path) return std::unexpected(app_path.error());
  KnownHostsFiles files = known_hosts_files(*app_path);
  auto opened = open_ssh_transport(prompter, std::move(jump), request, files);
  if (!opened) return std::unexpected(ssh_error_key(std::move(opened.error())));
  keep_or_drop(app, hop.id, *prompter, opened->outcome);
  return opened->client;
}

Result<std::shared_ptr<ClientSession>> connect_jump_chain(App& app, const std::string& window, Ssh& state,
                                                          const ConnSpec& spec, bool unattended) {
  // Every hop of the chain in turn, the first one directly, each later one through the one
  // before; each is as unattended as the target.
  std::vector<const ConnSpec*> hops;
  for (const ConnSpec* hop = spec.jump.get(); hop; hop = hop->jump.get()) hops.push_back(hop);
  std::shared_ptr<ClientSession> through;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto connected = connect_with_auth(app, window, state, **it, std::move(through), unattended);
    if (!connected) return std::unexpected(connected.error());
    through = std::move(*connected);
  }
  return through;
}

namespace {

// Closes the session's connection; its kept shell's open ahead then ends, and is waited for,
// so no thread of the session outlives it.
void end_session(SshSession& session) {
  session.closed.exchange(true);
  if (session.client && session.client->handle) ssh_close_session(*session.client->handle);
  if (session.shell) session.shell->stop_ahead();
}

ConnectReply reply_for(const SshSession& session) {
  const auto& key = session.client->host_key;
  return ConnectReply{session.home, key ? std::optional(key->fingerprint) : std::nullopt};
}

// Only the SFTP channel of a lost session failed while its connection is up: a new SFTP channel
// on that connection takes its place, so the terminals, commands and kept shell and helper that
// run on it go on. None: there is no such session (the connection itself is to be made anew).
std::optional<Result<ConnectReply>> reopen_files(App& app, Ssh& state, const ConnSpec& spec) {
  std::shared_ptr<SshSession> old;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto it = state.sessions.find(spec.id);
    if (it != state.sessions.end() && it->second->client && is_alive(*it->second->client)) old = it->second;
  }
  if (!old) return std::nullopt;
  auto files = sftp::sftp_open(old->client->handle);
  if (!files) {
    // The open found the connection gone too: it is made anew.
    if (!is_alive(*old->client)) return std::nullopt;
    return std::unexpected(ssh_error_key(std::move(files.error())));
  }
  auto home = sftp::sftp_home(**files);
  auto session = std::make_shared<SshSession>();
  session->files = std::move(*files);
  session->home = home ? *home : old->home;
  session->client = old->client;
  session->shell = old->shell;
  std::shared_ptr<KeptExec> shell = session->shell;
  session->read_only.store(spec.read_only);
  {
    // A deployment still running keeps its result to the old slot; the next open deploys again.
    std::unique_lock agent(old->agent_mutex, std::try_to_lock);
    if (agent.owns_lock()) session->agent = old->agent;
  }
  ConnectReply reply = reply_for(*session);
  std::weak_ptr<SshSession> weak = session;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto& slot = state.sessions[spec.id];
    if (slot != old) return std::nullopt;  // another connect replaced it meanwhile
    slot = std::move(session);
  }
  old->closed.exchange(true);
  emit_ssh_status(app, spec.id, "connected");
  watch_session(app, std::move(weak), spec.id);
  // As a new connection's, the kept shell is opened ahead when none waits idle (the lost
  // session's may have been used up or ended).
  if (shell) shell->start_ahead();
  return reply;
}

}  // namespace

Result<ConnectReply> connect_session(App& app, const std::string& window, Ssh& state, const ConnSpec& spec) {
  if (auto live = ssh_session(state, spec.id)) {
    (*live)->read_only.store(spec.read_only);
    return reply_for(**live);
  }
  if (auto reopened = reopen_files(app, state, spec)) return std::move(*reopened);
  auto jump = connect_jump_chain(app, window, state, spec, spec.unattended);
  if (!jump) return std::unexpected(jump.error());
  auto client = connect_with_auth(app, window, state, spec, std::move(*jump), spec.unattended);
  if (!client) return std::unexpected(client.error());
  auto files = sftp::sftp_open((*client)->handle);
  if (!files) return std::unexpected(ssh_error_key(std::move(files.error())));
  auto home = sftp::sftp_home(**files);
  auto session = std::make_shared<SshSession>();
  session->files = std::move(*files);
  session->home = home ? *home : "/";
  session->client = std::move(*client);
  session->read_only.store(spec.read_only);
  session->shell = std::make_shared<KeptExec>(session->client->handle, std::string(kKeptShellCommand),
                                              std::string(), 1);
  ConnectReply reply = reply_for(*session);
  std::shared_ptr<KeptExec> shell = session->shell;
  std::weak_ptr<SshSession> weak = session;
  std::shared_ptr<SshSession> replaced;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto& slot = state.sessions[spec.id];
    replaced = std::exchange(slot, std::move(session));
  }
  // A lost session whose connection ended (or one replaced by a connect that ran alongside).
  if (replaced) end_session(*replaced);
  emit_ssh_status(app, spec.id, "connected");
  watch_session(app, std::move(weak), spec.id);
  // The kept shell starts now, on its own thread, so the first script after a moment finds the
  // login shell done. A disconnect ends the open with the connection and joins the thread.
  shell->start_ahead();
  return reply;
}

void disconnect_session(App& app, Ssh& state, const std::string& id) {
  std::shared_ptr<SshSession> removed;
  {
    std::lock_guard lock(state.sessions_mutex);
    auto it = state.sessions.find(id);
    if (it != state.sessions.end()) {
      removed = std::move(it->second);
      state.sessions.erase(it);
    }
  }
  if (removed) end_session(*removed);
  emit_ssh_status(app, id, "disconnected");
}

void watch_session(App& app, std::weak_ptr<SshSession> session, std::string id) {
  App* a = &app;
  app.runtime().after(kWatchInterval, [a, session = std::move(session), id = std::move(id)]() mutable {
    auto strong = session.lock();
    if (!strong || strong->closed.load()) return;
    if (session_alive(*strong)) {
      strong.reset();
      watch_session(*a, std::move(session), std::move(id));
      return;
    }
    strong.reset();
    emit_ssh_status(*a, id, "lost");
  });
}

Result<void> ssh_try_key(App& app, const std::string& window, Ssh& state, const ConnSpec& spec,
                         const std::filesystem::path& key_path, const std::optional<std::string>& passphrase,
                         bool keep_passphrase) {
  auto jump = connect_jump_chain(app, window, state, spec, false);
  if (!jump) return std::unexpected(jump.error());
  auto prompter = std::make_shared<WindowPrompter>(app, window, spec, state.prompts, false);
  auto app_path = app_known_hosts_path();
  if (!app_path) return std::unexpected(app_path.error());
  ConnectRequest request;
  request.host = spec.host;
  request.user = spec.user;
  request.port = spec.port;
  request.key_path = key_path.string();
  request.passphrase = passphrase;
  request.key_only = true;
  auto opened = open_ssh_transport(prompter, std::move(*jump), request, known_hosts_files(*app_path));
  if (!opened) {
    if (opened.error().kind == SshError::Kind::Auth)
      return fail("ssh.keyRefused", "the server did not accept the key");
    return std::unexpected(ssh_error_key(std::move(opened.error())));
  }
  ssh_close_session(*opened->client->handle);
  auto [typed_password, typed_passphrase] = prompter->take_answers();
  (void)typed_password;
  if (passphrase && !passphrase->empty()) {
    // Without a system keyring it is kept until the program ends whatever the choice, as the
    // prompt's answers are: the dialogs offer no choice then and say so.
    bool store = keep_passphrase || !secret_keyring_running();
    if (typed_passphrase && typed_passphrase->value == *passphrase) store = typed_passphrase->save;
    if (store) secret_set(app, passphrase_entry(spec.id), *passphrase);
  }
  return {};
}

}  // namespace uvo
