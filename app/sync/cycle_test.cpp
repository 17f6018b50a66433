/*
 * Runs the sync cycle and the sync commands end to end on two simulated computers in one process,
 * which share nothing but a cloud folder and a private keyring. The code under test finds its
 * folders through environment variables, so a computer must be made current before anything acts
 * for it, and it stays current until the other one is. The first fixture sets up a finished vault
 * and joins both computers by hand, then calls cycles directly; the second starts from nothing and
 * goes through the commands with JSON arguments. Results are read back from the files, the
 * keyring, the recorded events and the status.
 */
#include "app/sync/cycle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <atomic>

#include "app/secrets.hpp"
#include "app/sync/files.hpp"
#include "app/sync/gather.hpp"
#include "core/sync/merge.hpp"
#include "platform/paths.hpp"
#include "core/sshkeys/key_folder.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/private_keyring.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::sync {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

using testing_support::read_file;
using testing_support::write_file;

// One keyring for the whole test process: libsecret keeps its first working connection.
const fs::path& keyring_home() {
  // Declared before the keyring, so it is destroyed after it: function statics go in the reverse
  // order of their construction, and the keyring was started in this folder.
  static TempDir dir;
  static testing_support::PrivateKeyring keyring;
  // Runs once per process, for whichever test comes first. Later calls skip the lambda and only
  // check its result again.
  static bool started = [] {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // Whatever start() does to these three variables is undone below. An unset variable is noted
    // as nullopt, so that it can be unset again instead of being left as empty text.
    for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    bool ok = keyring.start(dir.path());
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
    return ok;
  }();
  // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
  // functions that return void. A test therefore goes on after this failure.
  EXPECT_TRUE(started) << "no private gnome-keyring";
  return dir.path();
}

// A simulated computer: its own home and data folders, and its own service name in the shared
// keyring so that the two computers' stored keys stay apart.
struct Computer {
  fs::path home;
  CommandBridge bridge;

  Computer(fs::path h, const std::string& name) : home(std::move(h)), bridge(config_named(name)) {}
  // Static because the constructor calls it in its initialiser list, before the object is
  // complete. It changes one field of a copy and leaves the generated configuration as it was.
  static AppConfig config_named(const std::string& name) {
    AppConfig c = generated_context();
    c.product_name = "Uvo Rudi Test " + name;
    return c;
  }
  App& app() { return bridge.app(); }
  // Changes the whole process, not this object: everything that looks up a folder afterwards gets
  // this computer's, until the other one's use(). HOME is set along with the XDG variables because
  // some paths, such as ".ssh", lie directly under it.
  void use() const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  // Worked out from `home` and not from the environment, so a test can write or check either
  // computer's files whichever one is current. Settings, connections, themes and "sync.json" lie
  // here.
  fs::path roaming() const { return home / "config" / kAppIdentifier; }
  // Holds what belongs to this computer alone: the "sync" folder with its state and device id, and
  // the keys that arrived by sync.
  fs::path local() const { return home / "data" / kAppIdentifier; }
  // Makes this computer current and leaves it so, which the lines after a call may rely on. The
  // result names the groups written here, not those sent out. Tests pass `fresh` as true where a
  // computer first meets a vault that already holds records.
  Result<std::set<std::string>> cycle(bool fresh = false) {
    use();
    return run_sync_cycle(app(), fresh, std::nullopt);
  }
};

class TwoComputers : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // Pointers, so that the computers are built in SetUp, after the keyring runs and the variables
  // have been noted.
  std::unique_ptr<Computer> a, b;
  fs::path shared;
  Header header;

  void SetUp() override {
    // Comes first because join() stores a key, which needs a keyring that answers. It puts back
    // the variables it notes, so the loop below saves the process's own values.
    keyring_home();
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    shared = dir / "cloud";
    // The process id gives each test process its own service names. Within one process the names
    // repeat from test to test, which is why TearDown has to delete the stored keys.
    a = std::make_unique<Computer>(dir / "a", "A" + std::to_string(::getpid()));
    b = std::make_unique<Computer>(dir / "b", "B" + std::to_string(::getpid()));
    // One vault for all the tests: deriving its keys is the slow part.
    static const auto made = create_vault("correct horse", "A", now_ms());
    // A fatal failure here skips the test body, but TearDown still runs and dereferences both
    // computers; they exist by this point.
    ASSERT_TRUE(made.has_value());
    // Each test gets its own copy and its own "vault.json", so a test that replaces or removes the
    // vault does not disturb the next one. It must be set before the loop below, since join()
    // reads the key id from it.
    header = made->header;
    write_file(vault_folder(shared.string()) / "vault.json", header_text(header));
    for (auto* c : {a.get(), b.get()}) join(*c, made->key, c == a.get() ? "A" : "B");
  }
  void TearDown() override {
    // The folders go away with the TempDir, but the keyring lives as long as the process. A key
    // left in it would be found by the next test, whose computers have the same names.
    for (auto* c : {a.get(), b.get()}) secret_delete(c->app(), kVaultKeyEntry);
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  // Brings a computer into the joined state without a command: the raw key goes into the keyring
  // as base64 and "sync.json" names the folder, the groups and the key id. No cycle runs here, so
  // the computer has no device file in the vault until its first cycle.
  void join(Computer& c, const VaultKey& key, const std::string& name) {
    c.use();
    secret_set(c.app(), kVaultKeyEntry, base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    // "secrets" is not among the groups. A test that wants passwords to travel writes a
    // configuration of its own.
    SyncConfig config{shared.string(), {"servers", "keys", "settings", "themes"}, name, header.key_id};
    write_file(c.roaming() / "sync.json", sync_config_text(config));
  }
};

TEST_F(TwoComputers, AnEditOnOneArrivesOnTheOther) {
  // Two settings with different fates: "tab_size" is shared, while "font_face" belongs to each
  // computer and must still be "A Mono" here and "B Sans" on B at the end.
  write_file(a->roaming() / "settings.json", "{\n  // mine\n  \"tab_size\": 2,\n  \"font_face\": \"A Mono\"\n}\n");
  write_file(a->roaming() / "themes" / "dusk.json", "{\"name\":\"dusk\"}");
  ASSERT_TRUE(a->cycle().has_value());
  write_file(b->roaming() / "settings.json", "{\n  \"font_face\": \"B Sans\" // this computer's\n}\n");
  auto joined = b->cycle(true);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(*joined, (std::set<std::string>{"settings", "themes"}));
  // The setting is inserted into B's text and the file is not written anew: the comma goes between
  // the value and its comment, the comment stays on its line, and "tab_size" follows with the same
  // indent.
  EXPECT_EQ(read_file(b->roaming() / "settings.json"),
            "{\n  \"font_face\": \"B Sans\", // this computer's\n  \"tab_size\": 2\n}\n");
  EXPECT_EQ(read_file(b->roaming() / "themes" / "dusk.json"), "{\"name\":\"dusk\"}");

  // B changes the value; A takes it over, keeps its comment and its own font.
  write_file(b->roaming() / "settings.json", "{\n  \"font_face\": \"B Sans\", // this computer's\n  \"tab_size\": 4\n}\n");
  ASSERT_TRUE(b->cycle().has_value());
  auto taken = a->cycle();
  ASSERT_TRUE(taken.has_value());
  // The theme is the same on both sides by now, so its group is not reported; the result lists
  // what this cycle changed and not everything it compared.
  EXPECT_EQ(*taken, std::set<std::string>{"settings"});
  EXPECT_EQ(read_file(a->roaming() / "settings.json"), "{\n  // mine\n  \"tab_size\": 4,\n  \"font_face\": \"A Mono\"\n}\n");
  auto applied = a->bridge.events("sync-applied", 1);
  // A has run two cycles but sent one event: its first cycle wrote nothing locally, and such a
  // cycle announces nothing.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], R"({"groups":["settings"]})");
  auto statuses = a->bridge.events("sync-status", 1);
  EXPECT_NE(statuses.back().find(R"("state":"ok")"), std::string::npos);

  // A deletion travels as a tombstone.
  fs::remove(a->roaming() / "themes" / "dusk.json");
  // The order matters: A must put the tombstone into its device file before B's cycle reads that
  // file. The other way round B would still have the theme.
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle().has_value());
  EXPECT_FALSE(fs::exists(b->roaming() / "themes" / "dusk.json"));
}

TEST_F(TwoComputers, ConnectionsCarryTheirKeyAndSecrets) {
  // SetUp joins A and then B and so leaves B current. A has to be made current before anything is
  // stored for it.
  a->use();
  auto key = generate_ed25519_key(a->home / ".ssh", "id_ed25519", std::nullopt, "me@a");
  ASSERT_TRUE(key.has_value());
  // The key is named by a path that means something on A alone, and "last" is a field that must
  // stay behind. Both are looked at again in B's file.
  write_file(a->roaming() / "connections.json",
      R"({"connections":[{"id":"c1","host":"h","auth":"key","keyPath":"~/.ssh/id_ed25519","last":5}]})");
  secret_set(a->app(), "ssh/c1/passphrase", "pp");
  ASSERT_TRUE(a->cycle().has_value());
  auto joined = b->cycle(true);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, (std::set<std::string>{"keys", "servers"}));
  // A key that arrives goes into the application's own data folder, not into B's ".ssh", where it
  // might meet a key of the same name.
  fs::path synced = b->local() / "ssh" / "keys" / "id_ed25519";
  EXPECT_EQ(read_file(synced), read_file(a->home / ".ssh" / "id_ed25519"));
  struct stat st{};
  ASSERT_EQ(::stat(synced.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. OpenSSH refuses a private key
  // that group or others can read, so a key written with wider rights would be useless.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conns = nlohmann::json::parse(read_file(b->roaming() / "connections.json"));
  // The path is rewritten for this computer: A's "~/.ssh/id_ed25519" has become the full path of
  // the copy above.
  EXPECT_EQ(conns["connections"][0]["keyPath"], synced.string());
  EXPECT_FALSE(conns["connections"][0].contains("keyRef"));
  EXPECT_FALSE(conns["connections"][0].contains("last"));
  // TearDown deletes the vault key and nothing else, so a test removes the other entries that it
  // stored.
  secret_delete(a->app(), "ssh/c1/passphrase");
}

TEST_F(TwoComputers, SecretsTravelWhenTheirGroupIsSynced) {
  write_file(a->roaming() / "connections.json", R"({"connections":[{"id":"c1","host":"h"}]})");
  secret_set(a->app(), "ssh/c1/password", "s3cret");
  for (auto* c : {a.get(), b.get()}) {
    c->use();
    // Replaces what join() wrote. The key id stays the same, so the key already in the keyring
    // still belongs to this vault.
    write_file(c->roaming() / "sync.json", sync_config_text({shared.string(), {"servers", "secrets"}, "n", header.key_id}));
  }
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle(true).has_value());
  // Read through B's own service name, so the value cannot be the entry that A stored; it must
  // have come through the vault.
  EXPECT_EQ(secret_get(b->app(), "ssh/c1/password"), "s3cret");
  // The vault holds it sealed only.
  for (const auto& e : fs::directory_iterator(vault_folder(shared.string()) / "devices"))
    EXPECT_EQ(read_file(e.path()).find("s3cret"), std::string::npos);
  secret_delete(a->app(), "ssh/c1/password");
  secret_delete(b->app(), "ssh/c1/password");
}

TEST_F(TwoComputers, ANewVaultKeyLocksTheOtherComputer) {
  ASSERT_TRUE(a->cycle().has_value());
  // A second vault has a key and a key id of its own. With its header put in place of the first,
  // A's configuration and stored key no longer match what the folder holds.
  auto other = create_vault("new password", "B", now_ms());
  ASSERT_TRUE(other.has_value());
  write_file(vault_folder(shared.string()) / "vault.json", header_text(other->header));
  // Noted before the failing cycle, to show that a locked vault stops it before the state changes.
  // A changed state would count records as exchanged that never were.
  std::string before = read_file(a->local() / "sync" / "state.json");
  auto locked = a->cycle();
  ASSERT_FALSE(locked.has_value());
  EXPECT_STREQ(locked.error().rudi, "sync.locked");
  EXPECT_EQ(read_file(a->local() / "sync" / "state.json"), before);
  auto statuses = a->bridge.events("sync-status", 1);
  EXPECT_NE(statuses.back().find(R"("state":"locked")"), std::string::npos);
  // A's is the one device file here, as B has run no cycle. It was written under the old key, so
  // the status marks it as stale.
  EXPECT_NE(statuses.back().find(R"("stale":true)"), std::string::npos);
}

TEST_F(TwoComputers, IdleComputersDoNotKeepRewritingTheirFiles) {
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle(true).has_value());
  fs::path devices = vault_folder(shared.string()) / "devices";
  // A second round is needed before things are quiet: A's first cycle ran before B had a file, so
  // only now does A take in B's, and B then sees what A wrote in answer.
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle().has_value());
  a->use();
  // This function is not told which computer to look for, so it goes by the current one. B ran
  // last, hence the use() above it.
  auto stamp = devices_folder_stamp();
  ASSERT_TRUE(stamp.has_value());
  // Each sees the other's last write and runs again: nothing changed, so nothing is written.
  ASSERT_TRUE(a->cycle().has_value());
  // B runs after A on purpose: had A rewritten its file without need, B would see news here and
  // could answer it, which is the endless exchange this test is about.
  ASSERT_TRUE(b->cycle().has_value());
  a->use();
  // Holds because these cycles follow one another closely. After kDeviceRefreshMs, 3,600,000 ms or
  // one hour, even an unchanged device file is due to be written again.
  EXPECT_EQ(devices_folder_stamp(), stamp);
  // A change is written at once.
  write_file(a->roaming() / "settings.json", "{\"tab_size\": 8}");
  ASSERT_TRUE(a->cycle().has_value());
  a->use();
  EXPECT_NE(devices_folder_stamp(), stamp);
}

TEST_F(TwoComputers, WithoutConfigurationOrVaultNothingIsWritten) {
  a->use();
  // Without "sync.json" sync is off, which is no failure: the cycle succeeds, reports no groups
  // and does not even create its local "sync" folder.
  fs::remove(a->roaming() / "sync.json");
  auto off = a->cycle();
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
  EXPECT_NE(a->bridge.events("sync-status", 1).back().find(R"("state":"off")"), std::string::npos);
  EXPECT_FALSE(fs::exists(a->local() / "sync"));

  b->use();
  // B is still configured, but the vault is gone. That is an error, and no new vault may be made
  // in its place, since the folder may just not have been brought down by the cloud client yet.
  fs::remove(vault_folder(shared.string()) / "vault.json");
  auto none = b->cycle();
  ASSERT_FALSE(none.has_value());
  EXPECT_STREQ(none.error().rudi, "sync.noVault");
  b->use();
  // sync_tick returns nothing, so a failure in it can be seen in the status alone.
  sync_tick(b->app());
  auto last = b->bridge.events("sync-status", 1).back();
  // "last" is 0 because B has had no successful cycle; a failed one does not move it.
  EXPECT_NE(last.find(R"("state":"error","last":0,"error":"no vault here")"), std::string::npos) << last;
  EXPECT_FALSE(fs::exists(vault_folder(shared.string()) / "devices"));
}

TEST_F(TwoComputers, ACycleThatFailsAfterStartingSaysSoInItsStatus) {
  a->use();
  ASSERT_TRUE(a->cycle().has_value());
  // The device files' folder is a file now: the new record cannot be written out.
  const fs::path devices = vault_folder(shared.string()) / "devices";
  // A file where a folder should be makes the write fail whatever rights the tests run with.
  // Taking away write permission would not stop root.
  fs::remove_all(devices);
  write_file(devices, "in the way");
  // Gives the cycle something new to send, so that it cannot get by without writing.
  write_file(a->roaming() / "settings.json", "{\"tab_size\": 7}");
  ASSERT_FALSE(a->cycle().has_value());
  // The last status must be the failure. Without it the user would go on seeing the state the
  // cycle had set before it failed.
  auto last = a->bridge.events("sync-status", 1).back();
  EXPECT_NE(last.find(R"("state":"error")"), std::string::npos) << last;
}

TEST_F(TwoComputers, ASettingsFileThatCannotBeReadWaitsForTheNextCycle) {
  write_file(a->roaming() / "settings.json", "{\"tab_size\": 3}");
  ASSERT_TRUE(a->cycle().has_value());
  b->use();
  // B's settings file is half typed: the incoming setting waits, and the state is not moved on.
  write_file(b->roaming() / "settings.json", "{\"tab_size\": 1");
  auto result = b->cycle(true);
  // The cycle succeeds all the same: a file that cannot be read puts off its group, it does not
  // break the sync.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(b->roaming() / "settings.json"), "{\"tab_size\": 1");
  // With no state recorded, B does not claim to have the setting, so a later cycle offers it
  // again.
  EXPECT_FALSE(fs::exists(b->local() / "sync" / "state.json"));
  Sync& s = sync_state(b->app());
  std::lock_guard lock(s.wake_mutex);
  // A further cycle has been asked for, so the setting is tried again without the user doing
  // anything. `wake_at` is read under `wake_mutex`, the lock that guards it.
  EXPECT_TRUE(s.wake_at.has_value());
}

TEST_F(TwoComputers, ARecordThatCannotBeWrittenIsSkippedAndTheRestArrive) {
  // Records from a third computer, carried in A's file: a theme and a key whose names no file
  // system takes, a theme where B has a folder, and one good theme.
  std::string long_name(300, 'n');
  // Makes a live record, stamped now, from a device id that is neither computer's. Neither side
  // can therefore take it for its own.
  auto from_c = [](std::string kind, std::string id, nlohmann::json data) {
    return Record{std::move(kind), std::move(id), now_ms(), "device-c", false, std::move(data)};
  };
  // The long name has 300 characters, and usual Linux file systems allow 255 bytes. The theme and
  // the key fail by their names, "blocked.json" fails because of what stands in its place on B,
  // and "dusk.json" has nothing against it.
  std::vector<Record> carried{
      from_c("theme", long_name + ".json", {{"text", "{}"}}),
      from_c("theme", "blocked.json", {{"text", "{\"name\":\"blocked\"}"}}),
      from_c("theme", "dusk.json", {{"text", "{\"name\":\"dusk\"}"}}),
      from_c("key", "SHA256:long", {{"name", long_name}, {"private", "PRIV"}, {"public", "ssh-ed25519 AAAA"}}),
  };
  a->use();
  // Given as `extra`, the records enter A's cycle as if A had received them. A cannot write the
  // two long names either, yet its cycle succeeds and passes them on.
  ASSERT_TRUE(run_sync_cycle(a->app(), false, carried).has_value());

  // A folder with the theme's file name: the path is taken and no file can be put there.
  fs::create_directories(b->roaming() / "themes" / "blocked.json");
  // Checks on each call that the state is still "ok" and returns the problem text. Records left
  // out are a note beside a success, not a failed cycle.
  auto status_error = [&] {
    Sync& s = sync_state(b->app());
    std::lock_guard lock(s.status_mutex);
    EXPECT_EQ(s.status.state, "ok");
    return s.status.error.value_or("");
  };
  auto first = b->cycle();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // "keys" is missing because its one record could not be written. A group counts as written when
  // something in it was.
  EXPECT_EQ(*first, std::set<std::string>{"themes"});
  EXPECT_EQ(read_file(b->roaming() / "themes" / "dusk.json"), "{\"name\":\"dusk\"}");
  std::string problem = status_error();
  for (const std::string& named : {"theme \"" + long_name + ".json\"", std::string("theme \"blocked.json\""),
                                   std::string("key \"SHA256:long\"")})
    EXPECT_NE(problem.find(named), std::string::npos) << named << " not in: " << problem;
  EXPECT_EQ(problem.find("dusk"), std::string::npos);
  // The state must list what B really holds. If it named "blocked.json" with no such file on disk,
  // the next cycle would see a theme that has vanished and send its deletion to A.
  std::string state = read_file(b->local() / "sync" / "state.json");
  EXPECT_NE(state.find("dusk.json"), std::string::npos);
  EXPECT_EQ(state.find("blocked.json"), std::string::npos);
  EXPECT_EQ(state.find("SHA256:long"), std::string::npos);

  // The next cycle does not take the missing files for deletions: once the folder is gone the
  // theme arrives, and A still has every record alive.
  ASSERT_TRUE(b->cycle().has_value());
  // Works because the folder is empty; fs::remove fails on a folder with something in it.
  fs::remove(b->roaming() / "themes" / "blocked.json");
  ASSERT_TRUE(b->cycle().has_value());
  EXPECT_EQ(read_file(b->roaming() / "themes" / "blocked.json"), "{\"name\":\"blocked\"}");
  // Looks for this one name and not for an empty text, since the two long names still cannot be
  // written and may still be reported.
  EXPECT_EQ(status_error().find("blocked.json"), std::string::npos);
  ASSERT_TRUE(a->cycle().has_value());
  EXPECT_EQ(read_file(a->roaming() / "themes" / "blocked.json"), "{\"name\":\"blocked\"}");
  EXPECT_TRUE(fs::exists(a->roaming() / "themes" / "dusk.json"));
}

}  // namespace
}  // namespace uvo::sync

namespace uvo::sync {
namespace {

// The commands, as the dialog calls them, on two simulated computers sharing one cloud folder.
class SyncCommands : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  std::unique_ptr<Computer> a, b;
  // Text and not a path, because it goes into the JSON arguments of the commands as it is.
  std::string shared;

  void SetUp() override {
    keyring_home();
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // Neither "cloud" nor "new" exists yet, so sync_create has to make the whole path.
    shared = (dir / "cloud" / "new").string();
    // Other prefixes than in the first fixture, so that keys stored by the two sets of tests do
    // not meet in the common keyring.
    a = std::make_unique<Computer>(dir / "a", "CA" + std::to_string(::getpid()));
    b = std::make_unique<Computer>(dir / "b", "CB" + std::to_string(::getpid()));
  }
  void TearDown() override {
    for (auto* c : {a.get(), b.get()}) secret_delete(c->app(), kVaultKeyEntry);
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  // Runs a command that is expected to succeed as the given computer and returns its result. The
  // computer stays current afterwards, which later calls of load_device_id() depend on.
  Json call(Computer& c, const std::string& command, const Json& args) {
    c.use();
    return c.bridge.ok(command, args);
  }
  // The counterpart for a command that must fail: it returns the error object, whose "rudi" is the
  // code and whose "message" is the text.
  Json failure(Computer& c, const std::string& command, const Json& args) {
    c.use();
    return c.bridge.error(command, args);
  }

  // A connection and a theme exported from `from`, in a file of the test's folder.
  std::string export_a_server_and_a_theme(Computer& from) {
    from.use();
    write_file(from.roaming() / "connections.json", "{\"connections\":[{\"id\":\"c1\",\"host\":\"h1\"}]}");
    // Theme files travel as plain text. A lone "D" is no JSON, yet it has to arrive unchanged.
    write_file(from.roaming() / "themes" / "dusk.json", "D");
    std::string file = (dir / "servers.ucsync").string();
    // An export needs no vault and no sync setup; the file is sealed under the password given
    // here, which the importing side must repeat.
    EXPECT_TRUE(call(from, "sync_export", {{"path", file}, {"password", "long enough"}, {"groups", {"servers", "themes"}}}).is_null());
    return file;
  }

  // Cut off inside an object, so that it cannot be parsed. The id "mine" stands for data that
  // would be lost if the import wrote a fresh file over it.
  static constexpr const char* kDamagedConnections = "{\"connections\": [{\"id\": \"mine\",";

  // `file` imported into `to`, whose connections.json is damaged: the failure names that file,
  // which stays as it was, and the theme is written.
  Json import_into_damaged_connections(Computer& to, const std::string& file) {
    to.use();
    write_file(to.roaming() / "connections.json", kDamagedConnections);
    // Must come before the import: the preview opens the file with the password and keeps its
    // records, and sync_import is then told only which groups to take.
    call(to, "sync_import_preview", {{"path", file}, {"password", "long enough"}});
    Json error = failure(to, "sync_import", {{"groups", {"servers", "themes"}}});
    EXPECT_EQ(error["rudi"], "io");
    std::string message = error.value("message", "");
    // The search stops at the opening bracket, so the parser's own wording inside it may change
    // without breaking the test.
    EXPECT_NE(message.find("the connections were not written: \u201cconnections.json\u201d is damaged ("), std::string::npos) << message;
    EXPECT_NE(message.find("it was left as it is"), std::string::npos) << message;
    EXPECT_EQ(read_file(to.roaming() / "connections.json"), kDamagedConnections);
    // The failure takes nothing back: the theme written in the same import stays.
    EXPECT_EQ(read_file(to.roaming() / "themes" / "dusk.json"), "D");
    return error;
  }
};

TEST_F(SyncCommands, CreateJoinByPasswordOrRecoveryKeyAndStop) {
  a->use();
  write_file(a->roaming() / "settings.json", "{\n  \"tab_size\": 2\n}\n");
  write_file(a->roaming() / "themes" / "gone.json", "G");
  Json groups = {"settings", "themes"};
  // Seven characters are refused; the password of the next call has eight and is accepted.
  EXPECT_EQ(failure(*a, "sync_create", {{"folder", shared}, {"password", "1234567"}, {"groups", groups}, {"deviceName", "A"}})["rudi"],
            "sync.weak");
  Json recovery = call(*a, "sync_create", {{"folder", shared}, {"password", "pässwörd"}, {"groups", groups}, {"deviceName", " A "}});
  ASSERT_TRUE(recovery.is_string()) << recovery.dump();
  EXPECT_EQ(recovery.get<std::string>().size(), 39u);
  // "x" is too short as well, yet the answer is "sync.exists": the vault already there is reported
  // before the password is judged.
  EXPECT_EQ(failure(*a, "sync_create", {{"folder", shared}, {"password", "x"}, {"groups", groups}, {"deviceName", "A"}})["rudi"],
            "sync.exists");
  // A deletes a theme that B still has: the preview says B would lose it.
  fs::remove(a->roaming() / "themes" / "gone.json");
  // Puts the tombstone into the vault. Before this cycle B's preview could not know of the
  // deletion.
  ASSERT_TRUE(call(*a, "sync_now", Json::object()).contains("state"));

  b->use();
  write_file(b->roaming() / "themes" / "gone.json", "G");
  write_file(b->roaming() / "themes" / "mine.json", "M");
  // The secret is the right one with a space after it. It is taken as typed and not trimmed, so it
  // does not open the vault.
  EXPECT_EQ(failure(*b, "sync_unlock", {{"folder", shared}, {"secret", "pässwörd "}, {"recovery", false}})["rudi"], "sync.wrongSecret");
  EXPECT_EQ(failure(*b, "sync_unlock", {{"folder", dir.path().string()}, {"secret", "pässwörd"}, {"recovery", false}})["rudi"],
            "sync.noVault");
  // The two failed attempts above opened nothing, and joining needs a vault that has been unlocked
  // first.
  EXPECT_EQ(failure(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.notUnlocked");
  std::string typed = recovery.get<std::string>();
  std::erase(typed, '-');
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values other than EOF.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Json preview = call(*b, "sync_unlock", {{"folder", shared}, {"secret", typed}, {"recovery", true}});
  // One setting comes in ("tab_size"), one theme is known to B alone ("mine.json") and one would
  // be deleted ("gone.json"). Nothing is replaced, as B has no settings file.
  EXPECT_EQ(preview.dump(), R"({"incoming":{"settings":1},"localOnly":{"themes":1},"replaced":{},"deleted":{"themes":1}})");
  preview = call(*b, "sync_unlock", {{"folder", shared}, {"secret", "pässwörd"}, {"recovery", false}});
  EXPECT_TRUE(call(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}}).is_null());
  EXPECT_EQ(read_file(b->roaming() / "settings.json"), "{\n  \"tab_size\": 2\n}\n");
  EXPECT_FALSE(fs::exists(b->roaming() / "themes" / "gone.json"));
  // Joining uses up the unlocked vault, so a second join has to unlock again.
  EXPECT_EQ(failure(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.notUnlocked");

  // B's change reaches A through the commands.
  write_file(b->roaming() / "settings.json", "{\n  \"tab_size\": 6\n}\n");
  call(*b, "sync_now", Json::object());
  Json status = call(*a, "sync_now", Json::object());
  EXPECT_EQ(status["state"], "ok");
  EXPECT_EQ(status["devices"].size(), 2u);
  EXPECT_EQ(read_file(a->roaming() / "settings.json"), "{\n  \"tab_size\": 6\n}\n");
  // This theme was on B before it joined. Joining merges both sides, so it is sent to A and not
  // dropped.
  EXPECT_EQ(read_file(a->roaming() / "themes" / "mine.json"), "M");

  Json configured = call(*b, "sync_configure", {{"groups", {"settings"}}, {"deviceName", "  "}});
  // A name of blanks counts as none given and keeps the old one, while the groups of the same call
  // are taken over.
  EXPECT_EQ(configured["deviceName"], "B");
  EXPECT_EQ(configured["groups"], Json({"settings"}));

  EXPECT_TRUE(call(*b, "sync_stop", Json::object()).is_null());
  EXPECT_EQ(call(*b, "sync_status", Json::object())["state"], "off");
  EXPECT_EQ(failure(*b, "sync_configure", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.off");
  // Stopping takes B's device file out of the vault, so A counts itself alone; the vault stays for
  // the computers that still use it.
  EXPECT_EQ(call(*a, "sync_now", Json::object())["devices"].size(), 1u);
  EXPECT_TRUE(fs::exists(vault_folder(shared) / "vault.json"));
}

// A vault is made whole or not at all: a first cycle that fails takes back the vault's header, the
// stored key and "sync.json", so that trying again finds no half-made vault.
TEST_F(SyncCommands, ACreationThatFailsLeavesNothingBehind) {
  a->use();
  const fs::path devices = vault_folder(shared) / "devices";
  // This computer's device file cannot be written: a folder stands where it goes.
  const fs::path blocker = devices / (*load_device_id() + ".ucsync");
  // The folder has another one inside, so neither a rename over it nor a plain remove can clear
  // the way for the device file.
  fs::create_directories(blocker / "x");
  Json args = {{"folder", shared}, {"password", "long enough"}, {"groups", {"settings"}}, {"deviceName", "A"}};
  EXPECT_EQ(failure(*a, "sync_create", args)["rudi"], "io");
  EXPECT_FALSE(fs::exists(vault_folder(shared) / "vault.json"));
  EXPECT_FALSE(fs::exists(a->roaming() / "sync.json"));
  // The key is checked too: left in the keyring, it would belong to a vault that no longer exists.
  EXPECT_FALSE(load_vault_key(a->app()).has_value());
  EXPECT_EQ(call(*a, "sync_status", Json::object())["state"], "off");

  fs::remove_all(blocker);
  // The same arguments as before. Anything left of the first attempt would show here, a remaining
  // header as "sync.exists".
  Json recovery = call(*a, "sync_create", args);
  ASSERT_TRUE(recovery.is_string()) << recovery.dump();
  EXPECT_EQ(call(*a, "sync_status", Json::object())["state"], "ok");
}

// "Sync now" on a vault whose header is damaged, and another computer's record file that cannot be
// read: the status says what failed instead of the last success, and names that computer.
TEST_F(SyncCommands, TheStatusNamesWhatCouldNotBeRead) {
  a->use();
  Json groups = {"settings"};
  ASSERT_TRUE(call(*a, "sync_create", {{"folder", shared}, {"password", "long enough"}, {"groups", groups}, {"deviceName", "A"}}).is_string());
  b->use();
  call(*b, "sync_unlock", {{"folder", shared}, {"secret", "long enough"}, {"recovery", false}});
  ASSERT_TRUE(call(*b, "sync_join", {{"groups", groups}, {"deviceName", "Laptop B"}}).is_null());
  // Read at this point because the call above left B current; after A's next command it would give
  // A's id.
  std::string b_id = *load_device_id();

  const fs::path b_file = vault_folder(shared) / "devices" / (b_id + ".ucsync");
  auto doc = nlohmann::ordered_json::parse(read_file(b_file));
  std::string data = doc["data"];
  // Puts in a letter that surely differs from the one there. The file is still good JSON, so the
  // damage shows up only when the sealed records are opened.
  data[data.size() / 2] = data[data.size() / 2] == 'A' ? 'B' : 'A';
  doc["data"] = data;
  const std::string damaged = doc.dump();
  write_file(b_file, damaged);
  Json status = call(*a, "sync_now", Json::object());
  EXPECT_EQ(status["state"], "ok");
  ASSERT_TRUE(status["error"].is_string()) << status.dump();
  // The name can be given although the records cannot be opened, so it does not depend on the
  // damaged part.
  EXPECT_NE(status["error"].get<std::string>().find("Laptop B"), std::string::npos) << status.dump();
  EXPECT_EQ(read_file(b_file), damaged);  // left for its computer to write again
  write_file(b_file, "not json");
  status = call(*a, "sync_now", Json::object());
  // With the whole file unreadable there is no computer name to show, and the file name takes its
  // place.
  EXPECT_NE(status["error"].get<std::string>().find(b_id + ".ucsync"), std::string::npos) << status.dump();

  const fs::path header = vault_folder(shared) / "vault.json";
  std::string good = read_file(header);
  // Half of the text is no complete JSON document, as after a download that was cut short.
  write_file(header, good.substr(0, good.size() / 2));
  EXPECT_EQ(failure(*a, "sync_now", Json::object())["rudi"], "sync.corrupt");
  Json after = call(*a, "sync_status", Json::object());
  // Asked for in a second command, to show that the failure stays in the status and the earlier
  // "ok" does not come back.
  EXPECT_EQ(after["state"], "error") << after.dump();
  EXPECT_TRUE(after["error"].is_string());
  write_file(header, good);
}

TEST_F(SyncCommands, CandidateFoldersAndTheProbe) {
  a->use();
  EXPECT_EQ(call(*a, "sync_folders", Json::object()), Json::array());
  fs::create_directories(a->home / "Dropbox");
  fs::create_directories(dir / "work-box");
  fs::create_directory_symlink(a->home / "Dropbox", a->home / "Sync");  // the same folder twice
  // Names the Dropbox folder a second time and "work-box" for the first; "x" is an entry that is
  // not an object and has to be passed over.
  write_file(a->home / ".dropbox" / "info.json", R"({"personal":{"path":")" + (a->home / "Dropbox").string() +
                                              R"("},"business":{"path":")" + (dir / "work-box").string() + R"("}, "x": 1})");
  fs::create_directories(vault_folder((dir / "work-box").string()) / "vault.json");  // a folder is no vault
  Json found = call(*a, "sync_folders", Json::object());
  // Two and not four: the Dropbox folder is reached by its usual place, through the link and
  // through "info.json", but is listed once.
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found[0]["path"], (dir / "work-box").string());
  EXPECT_EQ(found[0]["hasVault"], false);
  EXPECT_EQ(found[1]["path"], (a->home / "Dropbox").string());

  Json probe = call(*a, "sync_probe", {{"folder", (a->home / "Dropbox").string()}});
  EXPECT_EQ(probe["exists"], false);
  EXPECT_FALSE(probe["computerName"].get<std::string>().empty());
  write_file(vault_folder((a->home / "Dropbox").string()) / "vault.json", "{\"format\": 1,");
  EXPECT_EQ(failure(*a, "sync_probe", {{"folder", (a->home / "Dropbox").string()}})["rudi"], "sync.corrupt");
  // The list only looks whether the file is there, so a damaged header still counts as a vault.
  // The probe reads it and reports the damage.
  EXPECT_EQ(call(*a, "sync_folders", Json::object())[1]["hasVault"], true);

  // A folder that is not a full path names no place: nothing is made wherever the back end runs.
  for (const char* folder : {"", "Dropbox", "./Dropbox"}) {
    // Adds the folder to the message of any failure below, which the three rounds could otherwise
    // not be told apart by.
    SCOPED_TRACE(folder);
    EXPECT_EQ(failure(*a, "sync_probe", {{"folder", folder}})["rudi"], "sync.folder");
    EXPECT_EQ(failure(*a, "sync_unlock", {{"folder", folder}, {"secret", "long enough"}, {"recovery", false}})["rudi"],
              "sync.folder");
    EXPECT_EQ(failure(*a, "sync_create", {{"folder", folder}, {"password", "long enough"}, {"groups", {"settings"}},
                                          {"deviceName", "A"}})["rudi"],
              "sync.folder");
  }
  // This is where a vault for the empty folder name would have been made, relative to the working
  // directory.
  EXPECT_FALSE(fs::exists(vault_folder("")));
}

TEST_F(SyncCommands, DefaultsAndStatusBeforeAnyCycle) {
  Json d = call(*a, "sync_defaults", Json::object());
  EXPECT_EQ(d["groups"], Json({"servers", "keys", "secrets", "settings", "themes", "batches"}));
  EXPECT_EQ(d["machineSettings"].size(), 9u);
  // Compares the whole text, which pins the order of the fields as well, and that "error" is null
  // and not left out while sync is off.
  EXPECT_EQ(call(*a, "sync_status", Json::object()).dump(),
            R"({"state":"off","last":0,"error":null,"folder":"","deviceId":"","deviceName":"","groups":[],"devices":[]})");
  a->use();
  write_file(a->roaming() / "sync.json", sync_config_text({"/x", {"keys"}, "N", "k"}));
  Json s = call(*a, "sync_status", Json::object());
  // Configured but without a cycle so far, the status says "syncing", neither "off" nor "ok". The
  // folder is taken from "sync.json" as it stands; "/x" need not exist for this.
  EXPECT_EQ(s["state"], "syncing");
  EXPECT_EQ(s["folder"], "/x");
}

// The recovery key as a user might type it: lower case, without the dashes.
std::string typed_loosely(std::string key) {
  std::erase(key, '-');
  for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

TEST_F(SyncCommands, PasswordChangeKeepsTheKeyAndRemovingADeviceLocksTheOthersOut) {
  Json groups = {"settings", "themes"};
  write_file(a->roaming() / "settings.json", "{\n  \"tab_size\": 2\n}\n");
  Json first_recovery = call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", groups}, {"deviceName", "A"}});
  ASSERT_TRUE(first_recovery.is_string()) << first_recovery.dump();
  b->use();
  write_file(b->roaming() / "themes" / "b-only.json", "B");
  call(*b, "sync_unlock", {{"folder", shared}, {"secret", "correct horse"}, {"recovery", false}});
  ASSERT_TRUE(call(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}}).is_null());

  // A new password: the key, its id and the recovery wrap stay, so B goes on without asking.
  Header before = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  // The current password is right here, so it is the new one, with seven characters, that is
  // refused. The next call has it the other way round.
  EXPECT_EQ(failure(*a, "sync_change_password", {{"current", "correct horse"}, {"password", "1234567"}})["rudi"], "sync.weak");
  EXPECT_EQ(failure(*a, "sync_change_password", {{"current", "wrong horse"}, {"password", "battery staple"}})["rudi"],
            "sync.wrongSecret");
  EXPECT_TRUE(call(*a, "sync_change_password", {{"current", "correct horse"}, {"password", "battery staple"}}).is_null());
  Header after = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  EXPECT_EQ(after.key_id, before.key_id);
  EXPECT_EQ(after.recovery, before.recovery);
  // The new salt shows that the wrap under the password was made again, while the key inside it
  // stayed the same.
  EXPECT_NE(after.password.kdf.salt, before.password.kdf.salt);
  EXPECT_EQ(call(*b, "sync_now", Json::object())["state"], "ok");
  // B's cycles go on with its stored key, but typing the old password again no longer opens the
  // vault.
  EXPECT_EQ(failure(*b, "sync_reenter", {{"secret", "correct horse"}, {"recovery", false}})["rudi"], "sync.wrongSecret");
  EXPECT_TRUE(call(*b, "sync_reenter", {{"secret", "battery staple"}, {"recovery", false}}).is_null());

  // A removes B: B's file goes, the vault gets a new key, and A's file carries B's records.
  a->use();
  std::string a_id = *load_device_id();
  b->use();
  std::string b_id = *load_device_id();
  // Builds the arguments of a removal, so that the calls below differ only in the device and the
  // two passwords.
  const auto remove = [&](const std::string& device, const std::string& password, const std::string& fresh) {
    return Json{{"device", device}, {"password", password}, {"newPassword", fresh}};
  };
  // The password is wrong too, but a computer that tries to remove itself is told so first.
  EXPECT_EQ(failure(*a, "sync_remove_device", remove(a_id, "nonsense", "new and long"))["rudi"], "sync.self");
  EXPECT_EQ(failure(*a, "sync_remove_device", remove(b_id, "correct horse", "new and long"))["rudi"], "sync.wrongSecret");
  // The removed computer knows the current password: the new key goes under a new one.
  EXPECT_EQ(failure(*a, "sync_remove_device", remove(b_id, "battery staple", "battery staple"))["rudi"], "sync.samePassword");
  EXPECT_EQ(failure(*a, "sync_remove_device", remove(b_id, "battery staple", "short"))["rudi"], "sync.weak");
  Json recovery = call(*a, "sync_remove_device", remove(b_id, "battery staple", "new and long"));
  ASSERT_TRUE(recovery.is_string()) << recovery.dump();
  EXPECT_EQ(recovery.get<std::string>().size(), 39u);
  EXPECT_FALSE(fs::exists(vault_folder(shared) / "devices" / (b_id + ".ucsync")));
  Header renewed = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  EXPECT_NE(renewed.key_id, before.key_id);
  // The vault keeps its time of creation although its key is new: it was renewed, not made again.
  EXPECT_EQ(renewed.created, before.created);
  EXPECT_EQ(renewed.created_by, "A");
  a->use();
  // Opened with the new key and key id, so what is found has been sealed again since the removal.
  // B's own file is gone, which leaves A's as the only carrier of B's theme.
  auto carried = read_device_records(vault_folder(shared), renewed.key_id, *load_vault_key(a->app()));
  EXPECT_TRUE(std::any_of(carried.begin(), carried.end(), [](const Record& r) { return r.kind == "theme" && r.id == "b-only.json"; }));
  Json status = call(*a, "sync_status", Json::object());
  ASSERT_EQ(status["devices"].size(), 1u) << status.dump();
  EXPECT_EQ(status["devices"][0]["me"], true);

  // B is locked out until the password is typed again; the old recovery key opens nothing now.
  EXPECT_EQ(failure(*b, "sync_now", Json::object())["rudi"], "sync.locked");
  EXPECT_EQ(call(*b, "sync_status", Json::object())["state"], "locked");
  EXPECT_EQ(failure(*b, "sync_reenter", {{"secret", first_recovery.get<std::string>()}, {"recovery", true}})["rudi"],
            "sync.wrongSecret");
  // The password that was valid until the removal fails as well; B needs the new password or the
  // new recovery key.
  EXPECT_EQ(failure(*b, "sync_reenter", {{"secret", "battery staple"}, {"recovery", false}})["rudi"], "sync.wrongSecret");
  EXPECT_TRUE(call(*b, "sync_reenter", {{"secret", typed_loosely(recovery.get<std::string>())}, {"recovery", true}}).is_null());
  Json back = call(*b, "sync_status", Json::object());
  EXPECT_EQ(back["state"], "ok");
  // No sync_now was called in between: entering the secret again has already put B's device file
  // back into the vault.
  EXPECT_EQ(back["devices"].size(), 2u);
  for (const auto& d : back["devices"]) EXPECT_EQ(d["stale"], false) << d.dump();
}

// Stands for the background thread: the first "ok" status of a removal (its first cycle, which
// holds the cycle lock) starts a rival that waits for the lock as a cycle would and notes the key
// id that "vault.json" names once it has the lock.
struct RivalCycle : PushSink {
  Sync* sync = nullptr;
  fs::path vault;
  // Atomic because a push may be delivered on another thread than the test's.
  std::atomic<bool> armed{false};
  std::thread rival;
  // Written by the rival thread and read after joining it, so it needs no lock.
  std::string seen_key_id;
  void deliver(Push push) override {
    if (push.event != "sync-status" || push.body.find("\"state\":\"ok\"") == std::string::npos) return;
    // exchange() returns the old value, so the first matching status gets through and later ones
    // stop here. A second start would assign to a std::thread that is still joinable, which ends
    // the program.
    if (!armed.exchange(false)) return;
    // Needs a thread of its own: waiting for the lock inside deliver() would hold up the removal,
    // which holds that lock while it sends the status, and neither would ever go on.
    rival = std::thread([this] {
      std::lock_guard cycle(sync->cycle_mutex);
      auto header = read_vault_header(vault);
      seen_key_id = header ? header->key_id : "unreadable";
    });
  }
};

TEST_F(SyncCommands, NoOtherCycleRunsBetweenTheTwoCyclesOfARemoval) {
  Json groups = {"settings"};
  Json made = call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", groups}, {"deviceName", "A"}});
  ASSERT_TRUE(made.is_string()) << made.dump();
  b->use();
  call(*b, "sync_unlock", {{"folder", shared}, {"secret", "correct horse"}, {"recovery", false}});
  ASSERT_TRUE(call(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}}).is_null());
  std::string b_id = *load_device_id();

  auto watcher = std::make_shared<RivalCycle>();
  watcher->sync = &sync_state(a->app());
  watcher->vault = vault_folder(shared);
  a->app().events().attach("rival", watcher);
  // Armed last, when the pointer and the path are set, so that the next "ok" status is one from
  // the removal.
  watcher->armed = true;
  Json recovery = call(*a, "sync_remove_device", {{"device", b_id}, {"password", "correct horse"}, {"newPassword", "staple battery"}});
  // Shows that the removal did send an "ok" status and start the rival. Without this the
  // comparison below would prove nothing, and join() would throw.
  ASSERT_TRUE(watcher->rival.joinable());
  // Joined before the next ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the program.
  watcher->rival.join();
  ASSERT_TRUE(recovery.is_string()) << recovery.dump();
  // The rival got the lock only after the removal had finished: it saw the new key.
  Header renewed = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  // Had the lock been free between the two cycles, the rival could have got in there and read the
  // key id from before the renewal.
  EXPECT_EQ(watcher->seen_key_id, renewed.key_id);
  EXPECT_EQ(call(*a, "sync_status", Json::object())["state"], "ok");
}

TEST_F(SyncCommands, ExportToAFileAndImportItWithoutSync) {
  a->use();
  write_file(a->roaming() / "settings.json", "{\n  \"tab_size\": 2\n}\n");
  write_file(a->roaming() / "themes" / "dusk.json", "D");
  // Neither "usb" nor "carry" exists; the export makes the folders on the way to its file.
  std::string file = (dir / "usb" / "carry" / "uvo-code-sync.ucsync").string();
  Json groups = {"settings", "themes"};
  EXPECT_EQ(failure(*a, "sync_export", {{"path", file}, {"password", "seven77"}, {"groups", groups}})["rudi"], "sync.weak");
  // The password is judged before anything is written, so a refused export leaves no file.
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(call(*a, "sync_export", {{"path", file}, {"password", "çãõéíúâê"}, {"groups", groups}}).is_null());
  std::string text = read_file(file);
  ASSERT_TRUE(text.starts_with("{\n  \"uvo_rudi_sync\": 1,\n  \"header\": {\n    \"format\": 1,")) << text.substr(0, 80);
  EXPECT_LT(text.find("\"header\""), text.find("\"device\""));

  b->use();
  write_file(b->roaming() / "settings.json", "{\n  \"tab_size\": 8\n}\n");
  write_file(b->roaming() / "themes" / "own.json", "O");
  EXPECT_EQ(failure(*b, "sync_import", {{"groups", groups}})["message"], "open the file first");
  EXPECT_EQ(failure(*b, "sync_import_preview", {{"path", file}, {"password", "wrong password"}})["rudi"], "sync.wrongSecret");
  EXPECT_EQ(failure(*b, "sync_import_preview", {{"path", file + ".missing"}, {"password", "x"}})["rudi"], "io");
  Json preview = call(*b, "sync_import_preview", {{"path", file}, {"password", "çãõéíúâê"}});
  // "dusk.json" is new to B, "own.json" is known to B alone, and "tab_size" is in both with 2
  // against 8. Nothing is deleted: an item missing from an export file is no deletion.
  EXPECT_EQ(preview.dump(), R"({"incoming":{"themes":1},"localOnly":{"themes":1},"replaced":{"settings":1},"deleted":{}})");
  Json written = call(*b, "sync_import", {{"groups", {"themes"}}});
  EXPECT_EQ(written, Json({"themes"}));
  EXPECT_EQ(read_file(b->roaming() / "themes" / "dusk.json"), "D");
  EXPECT_EQ(read_file(b->roaming() / "themes" / "own.json"), "O");
  // The preview offered the setting as a replacement, but its group was not chosen, so B's 8
  // stays.
  EXPECT_EQ(read_file(b->roaming() / "settings.json"), "{\n  \"tab_size\": 8\n}\n");
  auto applied = b->bridge.events("sync-applied", 1);
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back(), R"({"groups":["themes"]})");
  // A successful import uses up the opened file, as joining does with an unlocked vault.
  EXPECT_EQ(failure(*b, "sync_import", {{"groups", groups}})["rudi"], "sync.notUnlocked");
}

TEST_F(SyncCommands, AnExportFileIsReadStrictly) {
  a->use();
  std::string file = (dir / "x.ucsync").string();
  // No groups is a valid choice and gives a complete file without records, a small base for the
  // changes below.
  ASSERT_TRUE(call(*a, "sync_export", {{"path", file}, {"password", "long enough"}, {"groups", Json::array()}}).is_null());
  auto doc = nlohmann::ordered_json::parse(read_file(file));
  // The array form of the three values opens too, and an empty export brings nothing.
  write_file(dir / "array.ucsync", nlohmann::ordered_json::array({doc["uvo_rudi_sync"], doc["header"], doc["device"]}).dump());
  Json preview = call(*a, "sync_import_preview", {{"path", (dir / "array.ucsync").string()}, {"password", "long enough"}});
  EXPECT_EQ(preview["incoming"], Json::object());
  EXPECT_EQ(preview["replaced"], Json::object());
  // A failed opening keeps the file opened before.
  struct Case {
    const char* name;
    // Makes one change to a copy of the good document; `code` is the error it must lead to.
    std::function<void(nlohmann::ordered_json&)> change;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {"newer header", [](auto& j) { j["header"]["format"] = 2; }, "sync.newer"},
           {"newer device", [](auto& j) { j["device"]["format"] = 2; }, "sync.newer"},
           {"other key", [](auto& j) { j["device"]["key_id"] = "elsewhere"; }, "sync.otherKey"},
           // The password opened the key; the sealed records are what is damaged.
           {"damaged records",
            [](auto& j) {
              std::string data = j["device"]["data"];
              data[data.size() / 2] = data[data.size() / 2] == 'A' ? 'B' : 'A';
              j["device"]["data"] = data;
            },
            "sync.corrupt"},
           {"no tag", [](auto& j) { j.erase("uvo_rudi_sync"); }, "sync.corrupt"},
           {"header not an object", [](auto& j) { j["header"] = 1; }, "sync.corrupt"},
       }) {
    // Copied anew for each case, so that the faults do not add up and the code belongs to this one
    // change.
    auto changed = doc;
    c.change(changed);
    write_file(dir / "bad.ucsync", changed.dump(2));
    EXPECT_EQ(failure(*a, "sync_import_preview", {{"path", (dir / "bad.ucsync").string()}, {"password", "long enough"}})["rudi"], c.code)
        << c.name;
  }
  // A good document followed by another value. A parser that stops after the first one would
  // accept it.
  write_file(dir / "bad.ucsync", read_file(file) + " []");
  EXPECT_EQ(failure(*a, "sync_import_preview", {{"path", (dir / "bad.ucsync").string()}, {"password", "long enough"}})["rudi"],
            "sync.corrupt");
  // After seven failed previews this still succeeds, with the file in array form that was opened
  // first. Had a failure dropped it, the answer would be "sync.notUnlocked".
  EXPECT_EQ(call(*a, "sync_import", {{"groups", Json::array()}}), Json::array());
}

// An export taken on a computer that has just joined carries the join's stamp 1; imported
// without sync, such a record still replaces the local item whatever the two device ids.
TEST_F(SyncCommands, AnImportTakesTheFilesRecordsOnATieOfTheStamps) {
  a->use();
  write_file(a->roaming() / "themes" / "dusk.json", "from A");
  auto gathered = gather_local_records(a->app(), {"theme"});
  ASSERT_TRUE(gathered.has_value());
  State joined;
  // Imitates the state after a join by hand: stamp 1 and device id "0000". The hash is that of the
  // present data, so the theme counts as unchanged and is exported with this stamp and not a new
  // one.
  for (const auto& item : gathered->items) joined.items[record_key(item.kind, item.id)] = {record_hash(item.data), 1, "0000", false};
  ASSERT_TRUE(write_sync_state(joined).has_value());
  std::string file = (dir / "joined.ucsync").string();
  ASSERT_TRUE(call(*a, "sync_export", {{"path", file}, {"password", "long enough"}, {"groups", {"themes"}}}).is_null());

  b->use();
  // "ffff" against the record's "0000": if a tie went to the larger device id, B's own theme would
  // win and the import would change nothing.
  write_file(b->local() / "sync" / "device.json", "{\"id\":\"ffff\"}");
  write_file(b->roaming() / "themes" / "dusk.json", "from B");
  call(*b, "sync_import_preview", {{"path", file}, {"password", "long enough"}});
  EXPECT_EQ(call(*b, "sync_import", {{"groups", {"themes"}}}), Json({"themes"}));
  EXPECT_EQ(read_file(b->roaming() / "themes" / "dusk.json"), "from A");
}

// A local file that cannot take the records is named in the failure and left as it is; what
// could be written is written.
TEST_F(SyncCommands, AnImportThatCannotWriteAGroupSaysWhichAndWhy) {
  std::string file = export_a_server_and_a_theme(*a);
  import_into_damaged_connections(*b, file);
}

// With sync on, the file's records go through a cycle: a damaged local file that holds back one
// group still makes the import fail with which group and why, the file kept, the rest written.
TEST_F(SyncCommands, AnImportWithSyncThatCannotWriteAGroupSaysWhichAndWhy) {
  std::string file = export_a_server_and_a_theme(*b);

  // Created while A's connections are still in order; the helper damages the file afterwards, so
  // that it is the import's cycle that meets the damage.
  ASSERT_TRUE(call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", {"servers", "themes"}}, {"deviceName", "A"}})
                  .is_string());
  Json error = import_into_damaged_connections(*a, file);
  EXPECT_EQ(error["detail"], error["message"]);

  // Mended, the same file imports.
  write_file(a->roaming() / "connections.json", "{\"connections\":[]}");
  // The file is opened again before the second import, which starts from the password like the
  // first.
  call(*a, "sync_import_preview", {{"path", file}, {"password", "long enough"}});
  Json written = call(*a, "sync_import", {{"groups", {"servers", "themes"}}});
  // Looks for "servers" alone, because the theme was already written by the failed import and its
  // group need not be listed again.
  EXPECT_NE(std::find(written.begin(), written.end(), Json("servers")), written.end()) << written;
  EXPECT_NE(read_file(a->roaming() / "connections.json").find("\"h1\""), std::string::npos);
}

TEST_F(SyncCommands, AnImportWithSyncNeverPushesGroupsThisComputerDoesNotSync) {
  b->use();
  write_file(b->roaming() / "settings.json", "{\n  \"tab_size\": 7\n}\n");
  write_file(b->roaming() / "themes" / "noon.json", "N");
  std::string file = (dir / "b.ucsync").string();
  ASSERT_TRUE(call(*b, "sync_export", {{"path", file}, {"password", "long enough"}, {"groups", {"settings", "themes"}}}).is_null());

  a->use();
  ASSERT_TRUE(call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", {"settings"}}, {"deviceName", "A"}})
                  .is_string());
  call(*a, "sync_import_preview", {{"path", file}, {"password", "long enough"}});
  // Both groups are asked for, but A syncs only settings. The themes are left out without an
  // error, and the result shows what was really written.
  EXPECT_EQ(call(*a, "sync_import", {{"groups", {"settings", "themes"}}}), Json({"settings"}));
  EXPECT_EQ(read_file(a->roaming() / "settings.json"), "{\n  \"tab_size\": 7\n}\n");
  EXPECT_FALSE(fs::exists(a->roaming() / "themes" / "noon.json"));
  a->use();
  Header header = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  auto in_vault = read_device_records(vault_folder(shared), header.key_id, *load_vault_key(a->app()));
  // Keeps the loop below honest: with no records at all it would pass without checking anything.
  EXPECT_FALSE(in_vault.empty());
  for (const auto& r : in_vault) EXPECT_NE(r.kind, "theme") << r.id;
}

// A settings or connections file that is damaged (half typed, cut short) holds items that are not
// known, not deleted: a cycle carries no deletion of them to the other computers, and once the
// file is mended they are as before.
TEST_F(SyncCommands, ADamagedLocalFileDeletesNothingOnTheOtherComputers) {
  a->use();
  const std::string settings = "{\n  \"tab_size\": 5\n}\n";
  const std::string connections = "{\"connections\":[{\"id\":\"c1\",\"host\":\"h1\"}]}";
  write_file(a->roaming() / "settings.json", settings);
  write_file(a->roaming() / "connections.json", connections);
  ASSERT_TRUE(call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", {"settings", "servers"}}, {"deviceName", "A"}})
                  .is_string());
  // Damaged after the vault was made, so that the setting and the connection are known to the
  // state and in the vault. That is when their absence could be mistaken for a deletion.
  write_file(a->roaming() / "settings.json", "{\n  \"tab_size\": 3,\n");
  write_file(a->roaming() / "connections.json", "{\"connections\": [{\"id\": \"c1\",");
  call(*a, "sync_now", Json::object());
  Header header = *read_header_text(read_file(vault_folder(shared) / "vault.json"));
  // Lists the tombstones in the vault as "kind id", so that a failed comparison prints which items
  // were lost. It reads with A's key, as the calls before it leave A current.
  auto deletions = [&] {
    std::vector<std::string> out;
    for (const auto& r : read_device_records(vault_folder(shared), header.key_id, *load_vault_key(a->app())))
      if (r.deleted) out.push_back(r.kind + " " + r.id);
    return out;
  };
  EXPECT_EQ(deletions(), std::vector<std::string>{});

  write_file(a->roaming() / "settings.json", settings);
  write_file(a->roaming() / "connections.json", connections);
  call(*a, "sync_now", Json::object());
  EXPECT_EQ(deletions(), std::vector<std::string>{});
  std::set<std::string> kept;
  for (const auto& r : read_device_records(vault_folder(shared), header.key_id, *load_vault_key(a->app())))
    kept.insert(r.kind + " " + r.id);
  // Having no tombstones is not enough: a record that had simply been dropped from the device file
  // would pass that check. Here both items must still be present.
  EXPECT_TRUE(kept.contains("setting tab_size")) << kept.size();
  EXPECT_TRUE(kept.contains("connection c1")) << kept.size();
}

// With sync on, an import whose settings meet a damaged settings file says so, as without sync.
TEST_F(SyncCommands, AnImportWithSyncIntoADamagedSettingsFileSaysWhy) {
  b->use();
  write_file(b->roaming() / "settings.json", "{\n  \"tab_size\": 8\n}\n");
  std::string file = (dir / "s.ucsync").string();
  ASSERT_TRUE(call(*b, "sync_export", {{"path", file}, {"password", "long enough"}, {"groups", {"settings"}}}).is_null());
  a->use();
  write_file(a->roaming() / "settings.json", "{\n  \"tab_size\": 5\n}\n");
  ASSERT_TRUE(call(*a, "sync_create", {{"folder", shared}, {"password", "correct horse"}, {"groups", {"settings"}}, {"deviceName", "A"}})
                  .is_string());
  const std::string damaged = "{\n  \"tab_size\": 3,\n";
  // The last brace is missing, as while the user is still typing.
  write_file(a->roaming() / "settings.json", damaged);
  call(*a, "sync_import_preview", {{"path", file}, {"password", "long enough"}});
  Json error = failure(*a, "sync_import", {{"groups", {"settings"}}});
  // The whole sentence is compared, since it is what the user sees: which group, which file, what
  // is wrong with it, and that it was not touched.
  EXPECT_EQ(error["message"], "the settings were not written: \u201csettings.json\u201d is damaged (it holds no JSON object); it was left as it is");
  EXPECT_EQ(read_file(a->roaming() / "settings.json"), damaged);
}

}  // namespace
}  // namespace uvo::sync
