#include "app/sync/cycle.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/secrets.hpp"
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

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One keyring for the whole test process: libsecret keeps its first working connection.
const fs::path& keyring_home() {
  static TempDir dir;
  static testing_support::PrivateKeyring keyring;
  static bool started = [] {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    bool ok = keyring.start(dir.path());
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
    return ok;
  }();
  EXPECT_TRUE(started) << "no private gnome-keyring";
  return dir.path();
}

// A simulated computer: its own home and data folders, and its own service name in the shared
// keyring so that the two computers' stored keys stay apart.
struct Computer {
  fs::path home;
  CommandBridge bridge;

  Computer(fs::path h, const std::string& name) : home(std::move(h)), bridge(config_named(name)) {}
  static AppConfig config_named(const std::string& name) {
    AppConfig c = generated_context();
    c.product_name = "Uvo Rudi Test " + name;
    return c;
  }
  App& app() { return bridge.app(); }
  void use() const {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  fs::path roaming() const { return home / "config" / kAppIdentifier; }
  fs::path local() const { return home / "data" / kAppIdentifier; }
  Result<std::set<std::string>> cycle(bool fresh = false) {
    use();
    return run_sync_cycle(app(), fresh, std::nullopt);
  }
};

class TwoComputers : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  std::unique_ptr<Computer> a, b;
  fs::path shared;
  Header header;

  void SetUp() override {
    keyring_home();
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    shared = dir / "cloud";
    a = std::make_unique<Computer>(dir / "a", "A" + std::to_string(::getpid()));
    b = std::make_unique<Computer>(dir / "b", "B" + std::to_string(::getpid()));
    // One vault for all the tests: deriving its keys is the slow part.
    static const auto made = create_vault("correct horse", "A", now_ms());
    ASSERT_TRUE(made.has_value());
    header = made->header;
    put(vault_folder(shared.string()) / "vault.json", header_text(header));
    for (auto* c : {a.get(), b.get()}) join(*c, made->key, c == a.get() ? "A" : "B");
  }
  void TearDown() override {
    for (auto* c : {a.get(), b.get()}) secret_delete(c->app(), kVaultKeyEntry);
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  void join(Computer& c, const VaultKey& key, const std::string& name) {
    c.use();
    secret_set(c.app(), kVaultKeyEntry, base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
    SyncConfig config{shared.string(), {"servers", "keys", "settings", "themes"}, name, header.key_id};
    put(c.roaming() / "sync.json", sync_config_text(config));
  }
};

TEST_F(TwoComputers, AnEditOnOneArrivesOnTheOther) {
  put(a->roaming() / "settings.json", "{\n  // mine\n  \"tab_size\": 2,\n  \"font_face\": \"A Mono\"\n}\n");
  put(a->roaming() / "themes" / "dusk.json", "{\"name\":\"dusk\"}");
  ASSERT_TRUE(a->cycle().has_value());
  put(b->roaming() / "settings.json", "{\n  \"font_face\": \"B Sans\" // this computer's\n}\n");
  auto joined = b->cycle(true);
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  EXPECT_EQ(*joined, (std::set<std::string>{"settings", "themes"}));
  EXPECT_EQ(read_text(b->roaming() / "settings.json"),
            "{\n  \"font_face\": \"B Sans\", // this computer's\n  \"tab_size\": 2\n}\n");
  EXPECT_EQ(read_text(b->roaming() / "themes" / "dusk.json"), "{\"name\":\"dusk\"}");

  // B changes the value; A takes it over, keeps its comment and its own font.
  put(b->roaming() / "settings.json", "{\n  \"font_face\": \"B Sans\", // this computer's\n  \"tab_size\": 4\n}\n");
  ASSERT_TRUE(b->cycle().has_value());
  auto taken = a->cycle();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, std::set<std::string>{"settings"});
  EXPECT_EQ(read_text(a->roaming() / "settings.json"), "{\n  // mine\n  \"tab_size\": 4,\n  \"font_face\": \"A Mono\"\n}\n");
  auto applied = a->bridge.events("sync-applied", 1);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], R"({"groups":["settings"]})");
  auto statuses = a->bridge.events("sync-status", 1);
  EXPECT_NE(statuses.back().find(R"("state":"ok")"), std::string::npos);

  // A deletion travels as a tombstone.
  fs::remove(a->roaming() / "themes" / "dusk.json");
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle().has_value());
  EXPECT_FALSE(fs::exists(b->roaming() / "themes" / "dusk.json"));
}

TEST_F(TwoComputers, ConnectionsCarryTheirKeyAndSecrets) {
  a->use();
  auto key = generate_ed25519_key(a->home / ".ssh", "id_ed25519", std::nullopt, "me@a");
  ASSERT_TRUE(key.has_value());
  put(a->roaming() / "connections.json",
      R"({"connections":[{"id":"c1","host":"h","auth":"key","keyPath":"~/.ssh/id_ed25519","last":5}]})");
  secret_set(a->app(), "ssh/c1/passphrase", "pp");
  ASSERT_TRUE(a->cycle().has_value());
  auto joined = b->cycle(true);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, (std::set<std::string>{"keys", "servers"}));
  fs::path synced = b->local() / "ssh" / "keys" / "id_ed25519";
  EXPECT_EQ(read_text(synced), read_text(a->home / ".ssh" / "id_ed25519"));
  struct stat st{};
  ASSERT_EQ(::stat(synced.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conns = nlohmann::json::parse(read_text(b->roaming() / "connections.json"));
  EXPECT_EQ(conns["connections"][0]["keyPath"], synced.string());
  EXPECT_FALSE(conns["connections"][0].contains("keyRef"));
  EXPECT_FALSE(conns["connections"][0].contains("last"));
  secret_delete(a->app(), "ssh/c1/passphrase");
}

TEST_F(TwoComputers, SecretsTravelWhenTheirGroupIsSynced) {
  put(a->roaming() / "connections.json", R"({"connections":[{"id":"c1","host":"h"}]})");
  secret_set(a->app(), "ssh/c1/password", "s3cret");
  for (auto* c : {a.get(), b.get()}) {
    c->use();
    put(c->roaming() / "sync.json", sync_config_text({shared.string(), {"servers", "secrets"}, "n", header.key_id}));
  }
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle(true).has_value());
  EXPECT_EQ(secret_get(b->app(), "ssh/c1/password"), "s3cret");
  // The vault holds it sealed only.
  for (const auto& e : fs::directory_iterator(vault_folder(shared.string()) / "devices"))
    EXPECT_EQ(read_text(e.path()).find("s3cret"), std::string::npos);
  secret_delete(a->app(), "ssh/c1/password");
  secret_delete(b->app(), "ssh/c1/password");
}

TEST_F(TwoComputers, ANewVaultKeyLocksTheOtherComputer) {
  ASSERT_TRUE(a->cycle().has_value());
  auto other = create_vault("new password", "B", now_ms());
  ASSERT_TRUE(other.has_value());
  put(vault_folder(shared.string()) / "vault.json", header_text(other->header));
  std::string before = read_text(a->local() / "sync" / "state.json");
  auto locked = a->cycle();
  ASSERT_FALSE(locked.has_value());
  EXPECT_STREQ(locked.error().rudi, "sync.locked");
  EXPECT_EQ(read_text(a->local() / "sync" / "state.json"), before);
  auto statuses = a->bridge.events("sync-status", 1);
  EXPECT_NE(statuses.back().find(R"("state":"locked")"), std::string::npos);
  EXPECT_NE(statuses.back().find(R"("stale":true)"), std::string::npos);
}

TEST_F(TwoComputers, IdleComputersDoNotKeepRewritingTheirFiles) {
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle(true).has_value());
  fs::path devices = vault_folder(shared.string()) / "devices";
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle().has_value());
  a->use();
  auto stamp = devices_folder_stamp();
  ASSERT_TRUE(stamp.has_value());
  // Each sees the other's last write and runs again: nothing changed, so nothing is written.
  ASSERT_TRUE(a->cycle().has_value());
  ASSERT_TRUE(b->cycle().has_value());
  a->use();
  EXPECT_EQ(devices_folder_stamp(), stamp);
  // A change is written at once.
  put(a->roaming() / "settings.json", "{\"tab_size\": 8}");
  ASSERT_TRUE(a->cycle().has_value());
  a->use();
  EXPECT_NE(devices_folder_stamp(), stamp);
}

TEST_F(TwoComputers, WithoutConfigurationOrVaultNothingIsWritten) {
  a->use();
  fs::remove(a->roaming() / "sync.json");
  auto off = a->cycle();
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->empty());
  EXPECT_NE(a->bridge.events("sync-status", 1).back().find(R"("state":"off")"), std::string::npos);
  EXPECT_FALSE(fs::exists(a->local() / "sync"));

  b->use();
  fs::remove(vault_folder(shared.string()) / "vault.json");
  auto none = b->cycle();
  ASSERT_FALSE(none.has_value());
  EXPECT_STREQ(none.error().rudi, "sync.noVault");
  b->use();
  sync_tick(b->app());
  auto last = b->bridge.events("sync-status", 1).back();
  EXPECT_NE(last.find(R"("state":"error","last":0,"error":"no vault here")"), std::string::npos) << last;
  EXPECT_FALSE(fs::exists(vault_folder(shared.string()) / "devices"));
}

TEST_F(TwoComputers, ASettingsFileThatCannotBeReadWaitsForTheNextCycle) {
  put(a->roaming() / "settings.json", "{\"tab_size\": 3}");
  ASSERT_TRUE(a->cycle().has_value());
  b->use();
  // B's settings file is half typed: the incoming setting waits, and the state is not moved on.
  put(b->roaming() / "settings.json", "{\"tab_size\": 1");
  auto result = b->cycle(true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_text(b->roaming() / "settings.json"), "{\"tab_size\": 1");
  EXPECT_FALSE(fs::exists(b->local() / "sync" / "state.json"));
  Sync& s = sync_state(b->app());
  std::lock_guard lock(s.wake_mutex);
  EXPECT_TRUE(s.wake_at.has_value());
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
  std::string shared;

  void SetUp() override {
    keyring_home();
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    shared = (dir / "cloud" / "new").string();
    a = std::make_unique<Computer>(dir / "a", "CA" + std::to_string(::getpid()));
    b = std::make_unique<Computer>(dir / "b", "CB" + std::to_string(::getpid()));
  }
  void TearDown() override {
    for (auto* c : {a.get(), b.get()}) secret_delete(c->app(), kVaultKeyEntry);
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  Json call(Computer& c, const std::string& command, const Json& args) {
    c.use();
    return c.bridge.ok(command, args);
  }
  Json failure(Computer& c, const std::string& command, const Json& args) {
    c.use();
    return c.bridge.error(command, args);
  }
};

TEST_F(SyncCommands, CreateJoinByPasswordOrRecoveryKeyAndStop) {
  a->use();
  put(a->roaming() / "settings.json", "{\n  \"tab_size\": 2\n}\n");
  put(a->roaming() / "themes" / "gone.json", "G");
  Json groups = {"settings", "themes"};
  EXPECT_EQ(failure(*a, "sync_create", {{"folder", shared}, {"password", "1234567"}, {"groups", groups}, {"deviceName", "A"}})["rudi"],
            "sync.weak");
  Json recovery = call(*a, "sync_create", {{"folder", shared}, {"password", "pässwörd"}, {"groups", groups}, {"deviceName", " A "}});
  ASSERT_TRUE(recovery.is_string()) << recovery.dump();
  EXPECT_EQ(recovery.get<std::string>().size(), 39u);
  EXPECT_EQ(failure(*a, "sync_create", {{"folder", shared}, {"password", "x"}, {"groups", groups}, {"deviceName", "A"}})["rudi"],
            "sync.exists");
  // A deletes a theme that B still has: the preview says B would lose it.
  fs::remove(a->roaming() / "themes" / "gone.json");
  ASSERT_TRUE(call(*a, "sync_now", Json::object()).contains("state"));

  b->use();
  put(b->roaming() / "themes" / "gone.json", "G");
  put(b->roaming() / "themes" / "mine.json", "M");
  EXPECT_EQ(failure(*b, "sync_unlock", {{"folder", shared}, {"secret", "pässwörd "}, {"recovery", false}})["rudi"], "sync.wrongSecret");
  EXPECT_EQ(failure(*b, "sync_unlock", {{"folder", dir.path().string()}, {"secret", "pässwörd"}, {"recovery", false}})["rudi"],
            "sync.noVault");
  EXPECT_EQ(failure(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.notUnlocked");
  std::string typed = recovery.get<std::string>();
  std::erase(typed, '-');
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Json preview = call(*b, "sync_unlock", {{"folder", shared}, {"secret", typed}, {"recovery", true}});
  EXPECT_EQ(preview.dump(), R"({"incoming":{"settings":1},"localOnly":{"themes":1},"replaced":{},"deleted":{"themes":1}})");
  preview = call(*b, "sync_unlock", {{"folder", shared}, {"secret", "pässwörd"}, {"recovery", false}});
  EXPECT_TRUE(call(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}}).is_null());
  EXPECT_EQ(read_text(b->roaming() / "settings.json"), "{\n  \"tab_size\": 2\n}\n");
  EXPECT_FALSE(fs::exists(b->roaming() / "themes" / "gone.json"));
  EXPECT_EQ(failure(*b, "sync_join", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.notUnlocked");

  // B's change reaches A through the commands.
  put(b->roaming() / "settings.json", "{\n  \"tab_size\": 6\n}\n");
  call(*b, "sync_now", Json::object());
  Json status = call(*a, "sync_now", Json::object());
  EXPECT_EQ(status["state"], "ok");
  EXPECT_EQ(status["devices"].size(), 2u);
  EXPECT_EQ(read_text(a->roaming() / "settings.json"), "{\n  \"tab_size\": 6\n}\n");
  EXPECT_EQ(read_text(a->roaming() / "themes" / "mine.json"), "M");

  Json configured = call(*b, "sync_configure", {{"groups", {"settings"}}, {"deviceName", "  "}});
  EXPECT_EQ(configured["deviceName"], "B");
  EXPECT_EQ(configured["groups"], Json({"settings"}));

  EXPECT_TRUE(call(*b, "sync_stop", Json::object()).is_null());
  EXPECT_EQ(call(*b, "sync_status", Json::object())["state"], "off");
  EXPECT_EQ(failure(*b, "sync_configure", {{"groups", groups}, {"deviceName", "B"}})["rudi"], "sync.off");
  EXPECT_EQ(call(*a, "sync_now", Json::object())["devices"].size(), 1u);
  EXPECT_TRUE(fs::exists(vault_folder(shared) / "vault.json"));
}

TEST_F(SyncCommands, CandidateFoldersAndTheProbe) {
  a->use();
  EXPECT_EQ(call(*a, "sync_folders", Json::object()), Json::array());
  fs::create_directories(a->home / "Dropbox");
  fs::create_directories(dir / "work-box");
  fs::create_directory_symlink(a->home / "Dropbox", a->home / "Sync");  // the same folder twice
  put(a->home / ".dropbox" / "info.json", R"({"personal":{"path":")" + (a->home / "Dropbox").string() +
                                              R"("},"business":{"path":")" + (dir / "work-box").string() + R"("}, "x": 1})");
  fs::create_directories(vault_folder((dir / "work-box").string()) / "vault.json");  // a folder is no vault
  Json found = call(*a, "sync_folders", Json::object());
  ASSERT_EQ(found.size(), 2u) << found.dump();
  EXPECT_EQ(found[0]["path"], (dir / "work-box").string());
  EXPECT_EQ(found[0]["hasVault"], false);
  EXPECT_EQ(found[1]["path"], (a->home / "Dropbox").string());

  Json probe = call(*a, "sync_probe", {{"folder", (a->home / "Dropbox").string()}});
  EXPECT_EQ(probe["exists"], false);
  EXPECT_FALSE(probe["computerName"].get<std::string>().empty());
  put(vault_folder((a->home / "Dropbox").string()) / "vault.json", "{\"format\": 1,");
  EXPECT_EQ(failure(*a, "sync_probe", {{"folder", (a->home / "Dropbox").string()}})["rudi"], "sync.corrupt");
  EXPECT_EQ(call(*a, "sync_folders", Json::object())[1]["hasVault"], true);
}

TEST_F(SyncCommands, DefaultsAndStatusBeforeAnyCycle) {
  Json d = call(*a, "sync_defaults", Json::object());
  EXPECT_EQ(d["groups"], Json({"servers", "keys", "secrets", "settings", "themes", "batches"}));
  EXPECT_EQ(d["machineSettings"].size(), 9u);
  EXPECT_EQ(call(*a, "sync_status", Json::object()).dump(),
            R"({"state":"off","last":0,"error":null,"folder":"","deviceId":"","deviceName":"","groups":[],"devices":[]})");
  a->use();
  put(a->roaming() / "sync.json", sync_config_text({"/x", {"keys"}, "N", "k"}));
  Json s = call(*a, "sync_status", Json::object());
  EXPECT_EQ(s["state"], "syncing");
  EXPECT_EQ(s["folder"], "/x");
}

}  // namespace
}  // namespace uvo::sync
