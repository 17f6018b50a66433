#pragma once
// Opening live sessions: `connect_with_auth` connects and logs in one hop (stored secrets
// offered, the attempt's prompter, the secrets typed kept or dropped afterwards); `ssh_connect`
// makes the session (jump host first, SFTP, home folder, registration, the watcher). Every
// remote feature finds a session through `ssh_session`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/ssh.hpp"
#include "core/error/command_error.hpp"
#include "core/ssh/connection_record.hpp"
#include "shell/app.hpp"

namespace uvo {

// What a login that succeeded does with the secrets typed during it: an answer whose text is
// the one that logged in is stored when the user asked for it and removed otherwise; anything
// else leaves the stored entry as it is.
enum class SecretChange { Keep, Store, Delete };
struct SecretChanges {
  SecretChange password = SecretChange::Keep;
  SecretChange passphrase = SecretChange::Keep;
};
SecretChanges secret_changes(const std::optional<AnsweredSecret>& password,
                             const std::optional<AnsweredSecret>& passphrase, const LoginOutcome& outcome);

// "<local data>/ssh/known_hosts" and "<local data>/ssh/key-places.json".
Result<std::filesystem::path> app_known_hosts_path();
Result<std::filesystem::path> key_places_path();

// Whether the session can still serve requests: its connection is up and its shared SFTP
// channel has not failed (a server's SFTP program can end while the connection stays).
bool session_alive(const SshSession& session);

// The live session of a connection id, or "ssh.offline" ("not connected: " + id, detail id).
Result<std::shared_ptr<SshSession>> ssh_session(Ssh& state, const std::string& id);

// The same for a command that writes on the server: "ssh.readOnly" for a read-only connection.
Result<std::shared_ptr<SshSession>> ssh_writable_session(Ssh& state, const std::string& id);

void emit_ssh_status(App& app, const std::string& id, const char* status);

Result<std::shared_ptr<ClientSession>> connect_with_auth(App& app, const std::string& window, Ssh& state,
                                                         const ConnSpec& hop,
                                                         std::shared_ptr<ClientSession> jump,
                                                         bool unattended);

// The jump hosts of `spec`, connected one through another: the session the target is reached
// through, or none when it has no jump host.
Result<std::shared_ptr<ClientSession>> connect_jump_chain(App& app, const std::string& window, Ssh& state,
                                                          const ConnSpec& spec, bool unattended);

struct ConnectReply {
  std::string home;
  std::optional<std::string> host_key;
};

Result<ConnectReply> connect_session(App& app, const std::string& window, Ssh& state, const ConnSpec& spec);

// Disconnects and forgets the session of `id`; "disconnected" is sent in every case.
void disconnect_session(App& app, Ssh& state, const std::string& id);

// Looks at the session every 3 seconds; sends "lost" once when it is no longer alive.
void watch_session(App& app, std::weak_ptr<SshSession> session, std::string id);

// A separate login that may use only the given key (and is closed at once); "ssh.keyRefused"
// when the server does not take it. Keeps the passphrase when told to (never deletes one).
Result<void> ssh_try_key(App& app, const std::string& window, Ssh& state, const ConnSpec& spec,
                         const std::filesystem::path& key_path, const std::optional<std::string>& passphrase,
                         bool keep_passphrase);

}  // namespace uvo
