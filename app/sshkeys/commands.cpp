/*
 * Answers the commands for SSH keys: listing, making, installing, checking and exporting them, and
 * importing hosts from OpenSSH and Bitvise. The functions are thin: they call the core, turn its
 * results into JSON, and hand its errors back as the command's error. Both installs follow one
 * order: refuse read-only connections, put the public key on the server, try the key, and only
 * then record where it lies. The check corrects those records later through the sessions that are
 * live. Sessions belong to the shared `Ssh` state and are read under its mutex.
 */
#include "app/sshkeys/commands.hpp"

#include <chrono>

#include "app/command_table.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/ssh.hpp"
#include "core/ssh/key_places.hpp"
#include "core/sshkeys/authorized_keys.hpp"
#include "core/sshkeys/bitvise.hpp"
#include "core/sshkeys/key_folder.hpp"
#include "core/sshkeys/openssh_config.hpp"
#include "core/sshkeys/ppk.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"
#include "platform/credentials.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// A clock set before 1970 gives a negative count, which as an unsigned number would become a time
// in the far future: -1 would turn into 18446744073709551615. It is answered as 0 instead.
uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : uint64_t(s.count());
}

Json key_info_json(const KeyPairInfo& info) {
  return Json{{"path", info.path},         {"public", info.public_line}, {"algorithm", info.algorithm},
              {"fingerprint", info.fingerprint}, {"comment", info.comment}, {"encrypted", info.encrypted}};
}

// An empty passphrase means none, as when a field is left blank. Spaces are kept, since they can
// be part of a passphrase.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Without a place it passes on that the key is not on the server `id`. If no path for the record
// can be had, nothing is noted and the calling command still succeeds.
void remember_place(const std::string& fingerprint, const std::optional<KeyPlace>& place, const std::string& id) {
  if (auto file = key_places_path()) record_key_place(*file, fingerprint, place, id);
}

Json ssh_keys_list() {
  Json out = Json::array();
  for (const auto& info : list_key_pairs(key_folder())) out.push_back(key_info_json(info));
  return out;
}

Result<Json> ssh_key_generate(std::string name, std::optional<std::string> passphrase, std::string comment) {
  auto info = generate_ed25519_key(key_folder(), name, non_empty(passphrase), comment);
  if (!info) return std::unexpected(info.error());
  return key_info_json(*info);
}

// Works through the live session of `spec.id`, so the server must already be connected by some
// other means than this key.
Result<Json> ssh_key_install(App& app, CallingWindow window, Ssh& state, ConnSpec spec, std::string key_path,
                             std::optional<std::string> passphrase, bool keep_passphrase) {
  // The install writes ~/.ssh/authorized_keys (and may make the folder): a read-only
  // connection is refused it.
  auto session = ssh_writable_session(state, spec.id);
  if (!session) return std::unexpected(session.error());
  std::filesystem::path path = expand_home(key_path);
  auto line = read_public_key(path, passphrase);
  if (!line) return std::unexpected(ssh_error_key(line.error()));
  // Checked before the server is touched, so a file that holds something else never ends up as a
  // line in authorized_keys.
  if (!split_key_line(*line)) return std::unexpected(ssh_error_key(SshError::key("not a public key")));
  auto added = install_authorized_key(*(*session)->files, *line);
  if (!added) return std::unexpected(ssh_error_key(added.error()));
  // The line is on the server by now and is not taken back, so an error from here on does not mean
  // that nothing was installed.
  if (auto tried = ssh_try_key(app, window.label, state, spec, path, passphrase, keep_passphrase); !tried)
    return std::unexpected(tried.error());
  // Reached only after the key has been tried with success, so the record stands for a key that
  // works. A missing fingerprint costs the record, not the command.
  if (auto fp = public_key_fingerprint(*line)) {
    uint64_t now = now_seconds();
    remember_place(*fp, KeyPlace{spec.id, spec.host, spec.user, now, now}, spec.id);
  }
  return Json{{"added", *added}};
}

// Answers the ids of the servers that could be looked at, whether or not they hold the key. If a
// has it, b lacks it and c cannot be read, the answer is a and b, and the record of c stays
// untouched.
Result<std::vector<std::string>> ssh_key_check(Ssh& state, std::string key_path) {
  auto line = read_public_key(expand_home(key_path), std::nullopt);
  if (!line) return std::unexpected(ssh_error_key(line.error()));
  auto fp = public_key_fingerprint(*line);
  if (!fp) return fail("ssh.key", "not a public key", key_path);
  std::vector<std::pair<std::string, std::shared_ptr<SshSession>>> live;
  {
    // The lock is held just to copy the list. Asking the servers takes network time, and other
    // commands need the map meanwhile. The shared pointers keep each session alive even if it is
    // removed from the map during the loop.
    std::lock_guard lock(state.sessions_mutex);
    for (const auto& [id, session] : state.sessions)
      if (session_alive(*session)) live.emplace_back(id, session);
  }
  std::vector<std::string> checked;
  for (const auto& [id, session] : live) {
    if (!split_key_line(*line) || !session->files) continue;
    // A server whose file cannot be looked at or read keeps its place as it was.
    auto present = authorized_key_present(*session->files, *line);
    if (!present) continue;
    uint64_t now = now_seconds();
    // Host and user stay empty because the session map gives no more than the id here. A key that
    // is absent is recorded as having no place on this server.
    remember_place(*fp, *present ? std::optional(KeyPlace{id, "", "", now, now}) : std::nullopt, id);
    checked.push_back(id);
  }
  return checked;
}

// One passphrase serves twice: it opens the private key and is then used for the PPK text. Blank
// counts as none for both.
Result<void> ssh_key_export_ppk(std::string key_path, std::optional<std::string> passphrase, std::string target) {
  auto pass = non_empty(passphrase);
  auto key = load_private_key(expand_home(key_path), pass);
  if (!key) return std::unexpected(ssh_error_key(SshError::key(key.error())));
  auto text = encode_ppk(*key, pass);
  if (!text) return std::unexpected(ssh_error_key(SshError::key(text.error())));
  // Created 0600 beside the target and renamed over it: the key is never readable by others,
  // not even while it is being written.
  return replace_key_file(std::filesystem::path(target), text->bytes());
}

// The hosts of ~/.ssh/config, and a note for each Match line left undecided (its block was read
// as not matching), which the page shows with the result.
Json ssh_import_openssh() {
  Json hosts = Json::array(), notes = Json::array();
  // A config that cannot be read, for instance because there is none, is no error: the answer is
  // two empty lists.
  auto text = read_regular_file(expand_home("~/.ssh/config"), 16u << 20);
  // A byte that is not UTF-8 (a comment in another encoding, a name) costs no host: names
  // travel as bytes, as paths do.
  if (!text) return Json{{"hosts", hosts}, {"notes", notes}};
  std::vector<OpenSshNote> undecided;
  // Members without a value are sent as null and not left out, so every host has the same shape.
  for (const auto& h : openssh_hosts(*text, std::filesystem::path(expand_home("~/")), ssh_local_user(), &undecided))
    hosts.push_back(Json{{"name", h.name},
                         {"host", h.host},
                         {"port", h.port},
                         {"user", h.user},
                         {"identityFile", h.identity_file ? Json(*h.identity_file) : Json()},
                         {"jump", h.jump ? Json(*h.jump) : Json()}});
  for (const auto& note : undecided) notes.push_back(Json{{"criterion", note.criterion}, {"match", note.match}});
  return Json{{"hosts", hosts}, {"notes", notes}};
}

// A profile with a problem stays in the list with the reason beside it, and null there means none.
// The command itself fails only when the listing as a whole does.
Result<Json> ssh_bitvise_profiles(std::string directory) {
  auto entries = list_bitvise_profiles(directory);
  if (!entries) return std::unexpected(entries.error());
  Json out = Json::array();
  for (const auto& e : *entries)
    out.push_back(Json{{"path", e.path},
                       {"name", e.name},
                       {"host", e.host},
                       {"port", e.port},
                       {"user", e.user},
                       {"problem", e.problem ? Json(*e.problem) : Json()}});
  return out;
}

// Arrives as the single argument "options" and is read from its JSON by `read`. The passphrase and
// the path of sexec may be missing; the other fields are required.
struct BitviseInstallOptions {
  ConnSpec spec;
  std::string profile_path;
  std::string key_path;
  std::optional<std::string> passphrase;
  bool keep_passphrase = false;
  std::optional<std::string> sexec_path;

  static std::expected<BitviseInstallOptions, std::string> read(const Json& v) {
    BitviseInstallOptions o;
    JsonFields f(v, "struct BitviseInstallOptions");
    f.required("spec", o.spec).required("profilePath", o.profile_path).required("keyPath", o.key_path);
    f.optional("passphrase", o.passphrase).required("keepPassphrase", o.keep_passphrase);
    f.optional("sexecPath", o.sexec_path);
    return f.finish(std::move(o));
  }
};

// Does not need a live session, since the key is put on the server by the Bitvise worker. The
// checks and the loading of the key come first, so a refused connection or a wrong passphrase ends
// the command before the worker starts.
Result<void> ssh_bitvise_install(App& app, CallingWindow window, Ssh& state, BitviseInstallOptions options) {
  const ConnSpec& spec = options.spec;
  // This too writes the server's authorized_keys: refused for a read-only connection, whether
  // the mark comes with the connection's details or is on its live session.
  if (spec.read_only)
    return fail("ssh.readOnly", "the connection is read-only, so nothing is written on its server", spec.id);
  // Of the errors this lookup can give, only the read-only refusal counts. Any other, such as
  // there being no session, is passed over, because this install does not write through one.
  if (auto writable = ssh_writable_session(state, spec.id); !writable && std::string_view(writable.error().rudi) == "ssh.readOnly")
    return std::unexpected(writable.error());
  if (spec.jump) return fail("ssh.bitvise", "Bridge import requires a directly reachable host");
  std::filesystem::path key_path = expand_home(options.key_path);
  const auto& passphrase = options.passphrase;
  auto key = load_private_key(key_path, passphrase);
  if (!key) return std::unexpected(ssh_error_key(SshError::key(key.error())));
  // Derived from the private key itself and not from a .pub file, so the line installed is sure to
  // match the key that is tried afterwards.
  std::string line = public_key_line(key->pub);
  auto fingerprint = public_key_fingerprint(line);
  // sexec may take up to 90 s; it runs on a blocking thread of its own, as this command does.
  if (auto done = bitvise_install_worker(options.profile_path, spec.host, spec.user, spec.port, line,
                                         options.sexec_path);
      !done)
    return std::unexpected(done.error());
  if (auto tried = ssh_try_key(app, window.label, state, spec, key_path, passphrase, options.keep_passphrase); !tried)
    return std::unexpected(tried.error());
  if (fingerprint) {
    uint64_t now = now_seconds();
    remember_place(*fingerprint, KeyPlace{spec.id, spec.host, spec.user, now, now}, spec.id);
  }
  return {};
}
}  // namespace

// The strings after each function name its JSON arguments in the order of its parameters. `App`,
// `CallingWindow` and `Ssh` are not in the list because they do not come from the request. Several
// neighbouring parameters are strings, so names given in the wrong order would still compile and
// would swap the values.
void bind_sshkeys_commands(CommandTable& table) {
  table.bind("ssh_keys_list", command(&ssh_keys_list));
  table.bind("ssh_key_generate", command(&ssh_key_generate, "name", "passphrase", "comment"));
  table.bind("ssh_key_install",
             command(&ssh_key_install, "spec", "keyPath", "passphrase", "keepPassphrase"));
  table.bind("ssh_key_check", command(&ssh_key_check, "keyPath"));
  table.bind("ssh_key_export_ppk", command(&ssh_key_export_ppk, "keyPath", "passphrase", "target"));
  table.bind("ssh_import_openssh", command(&ssh_import_openssh));
  table.bind("ssh_bitvise_profiles", command(&ssh_bitvise_profiles, "directory"));
  table.bind("ssh_bitvise_install", command(&ssh_bitvise_install, "options"));
}

}  // namespace uvo
