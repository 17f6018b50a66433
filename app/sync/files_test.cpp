#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "app/sync/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::sync {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The data folders of one test under its own temporary folder, restored afterwards.
class SyncFilesTest : public ::testing::Test {
 protected:
  TempDir home;
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = ::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  fs::path vault() const { return home / "shared" / kVaultFolderName; }
  void put(const fs::path& path, const std::string& text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

VaultKey key_of(unsigned char fill) {
  VaultKey k;
  k.fill(fill);
  return k;
}

DeviceFile file_of(const std::string& id, uint64_t seen, const std::string& key_id = "kid", const VaultKey& key = key_of(1),
                   std::vector<Record> records = {}) {
  return seal_records(key, key_id, DeviceInfo{id, "Name " + id, "linux", "1", seen}, records);
}

TEST_F(SyncFilesTest, WriteAtomicUsesATemporaryNameBesideTheTarget) {
  EXPECT_EQ(atomic_temp_path("/a/state.json"), fs::path("/a/state.uvo-tmp"));
  EXPECT_EQ(atomic_temp_path("/a/device.json"), fs::path("/a/device.uvo-tmp"));
  EXPECT_EQ(atomic_temp_path("/a/known_hosts"), fs::path("/a/known_hosts.uvo-tmp"));
  EXPECT_EQ(atomic_temp_path("/a/.hidden"), fs::path("/a/.hidden.uvo-tmp"));
  fs::path target = home / "new" / "folders" / "x.json";
  // A temporary file left behind, readable by others: its mode does not reach the target.
  put(atomic_temp_path(target), "stale");
  fs::permissions(atomic_temp_path(target), fs::perms(0644));
  ASSERT_TRUE(write_atomic(target, "one"));
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(home.read("new/folders/x.json"), "two");
  EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // synced keys and secrets among what goes through here
}

TEST_F(SyncFilesTest, DeviceFilesReadStrictly) {
  DeviceFile f = file_of("A", 7);
  std::string text = device_file_text(f);
  EXPECT_EQ(text.substr(0, 30), R"({"format":1,"key_id":"kid","de)");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = read_device_file_text(" " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, f.device);
  EXPECT_EQ(back->data, f.data);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    return t.replace(t.find(from), from.size(), to);
  };
  EXPECT_TRUE(read_device_file_text(with("\"format\":1", "\"format\":1,\"more\":{\"x\":[]}")));
  for (const std::string& bad : {with("\"seen\":7", "\"seen\":-1"), with(",\"seen\":7", ""), with("\"format\":1", "\"format\":1.0"),
                                 with("\"format\":1", "\"format\":1,\"format\":1"), text + "x", std::string("[]")})
    EXPECT_FALSE(read_device_file_text(bad)) << bad;
}

TEST_F(SyncFilesTest, TheDeviceListKeepsOneEntryPerDeviceInDisplayOrder) {
  put(vault() / "devices" / "P.ucsync", device_file_text(file_of("P", 10)));
  put(vault() / "devices" / "R.ucsync", device_file_text(file_of("R", 30)));
  put(vault() / "devices" / "Q.ucsync", device_file_text(file_of("Q", 30, "old-key")));
  put(vault() / "devices" / "Q (1).ucsync", device_file_text(file_of("Q", 20)));
  for (const char* ignored : {"S.UCSYNC", ".ucsync", "S.ucsync.bak", "S.uvo-tmp"})
    put(vault() / "devices" / ignored, device_file_text(file_of("S", 99)));
  put(vault() / "devices" / "T.ucsync", "{not json");
  fs::create_directories(vault() / "devices" / "U.ucsync");

  auto list = list_sync_devices(vault(), "kid", "P");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (DeviceStatus{"P", "Name P", "linux", "1", 10, true, false}));
  EXPECT_EQ(list[1].id, "Q");
  EXPECT_TRUE(list[1].stale);  // the newer of Q's two files, sealed under the old key
  EXPECT_EQ(list[2].id, "R");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  device_list_json(out, list);
  EXPECT_EQ(out["devices"][0].dump(), R"({"id":"P","name":"Name P","os":"linux","app":"1","seen":10,"me":true,"stale":false})");
  EXPECT_TRUE(list_sync_devices(home / "nowhere", "kid", "P").empty());
}

TEST_F(SyncFilesTest, EachDeviceFileThatReadsIsVisitedOnce) {
  put(vault() / "devices" / "A.ucsync", device_file_text(file_of("A", 1)));
  put(vault() / "devices" / "A (1).ucsync", device_file_text(file_of("A", 2)));
  put(vault() / "devices" / "B.ucsync", device_file_text(file_of("B", 3, "other-key")));
  put(vault() / "devices" / "S.UCSYNC", device_file_text(file_of("S", 4)));
  put(vault() / "devices" / "T.ucsync", "{not json");
  fs::create_directories(vault() / "devices" / "U.ucsync");
  std::vector<std::string> seen;
  for_each_device_file(vault(), [&](const fs::path& path, DeviceFile& file) {
    seen.push_back(path.filename().string() + " " + file.device.id + " " + std::to_string(file.device.seen));
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"A (1).ucsync A 2", "A.ucsync A 1", "B.ucsync B 3"}));
  for_each_device_file(home / "nowhere", [](const fs::path& path, DeviceFile&) { ADD_FAILURE() << path; });
}

TEST_F(SyncFilesTest, RecordsAreReadFromEveryFileThatOpensAndMisnamedCopiesGo) {
  VaultKey key = key_of(9);
  Record a{"theme", "a", 1, "A", false, "x"};
  Record b{"theme", "b", 2, "A", false, "y"};
  put(vault() / "devices" / "A.ucsync", device_file_text(file_of("A", 1, "kid", key, {a})));
  put(vault() / "devices" / "A (1).ucsync", device_file_text(file_of("A", 1, "kid", key, {b})));
  put(vault() / "devices" / "B.ucsync", device_file_text(file_of("Z", 1, "old", key, {b})));  // another key: kept
  put(vault() / "devices" / "C.ucsync", device_file_text(file_of("C", 1, "kid", key_of(8), {b})));
  auto records = read_device_records(vault(), "kid", key);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(fs::exists(vault() / "devices" / "A.ucsync"));
  EXPECT_FALSE(fs::exists(vault() / "devices" / "A (1).ucsync"));
  EXPECT_TRUE(fs::exists(vault() / "devices" / "B.ucsync"));
  EXPECT_TRUE(fs::exists(vault() / "devices" / "C.ucsync"));

  ASSERT_TRUE(write_device_file(vault(), "kid", key, "Desk", "D", {a, b}));
  auto mine = read_device_file_text(home.read(fs::relative(vault() / "devices" / "D.ucsync", home.path())));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->device.name, "Desk");
  EXPECT_EQ(mine->device.os, "linux");
  EXPECT_EQ(*open_sealed_records(key, "kid", *mine), (std::vector<Record>{a, b}));
  EXPECT_FALSE(write_device_file(vault(), "kid", key, "Desk", "../escape", {}));
}

TEST_F(SyncFilesTest, ConfigurationDeviceIdAndState) {
  SyncConfig c{home.path().string(), {"servers", "themes"}, "Desk", "0123456789abcdef"};
  std::string text = sync_config_text(c);
  EXPECT_EQ(*read_sync_config_text(text), c);
  EXPECT_EQ(read_sync_config_text(R"({"folder":"f","groups":[],"deviceName":"d","keyId":"k","x":1})")->groups.size(), 0u);
  for (const char* bad : {R"({"folder":"f","groups":[],"deviceName":"d"})", R"({"folder":"f","groups":[],"deviceName":"d","keyId":null})",
                          R"({"folder":"f","folder":"f","groups":[],"deviceName":"d","keyId":"k"})",
                          R"({"folder":"f","groups":[],"deviceName":"d","keyId":"k"} x)", R"({"folder":"f","groups":[1],"deviceName":"d","keyId":"k"})"})
    EXPECT_FALSE(read_sync_config_text(bad)) << bad;
  EXPECT_FALSE(load_sync_config());
  ASSERT_TRUE(write_atomic(*sync_config_path(), text));
  EXPECT_EQ(*load_sync_config(), c);

  auto id = load_device_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*load_device_id(), *id);
  fs::path device = home / "data" / "com.quenlow.uvorudi" / "sync" / "device.json";
  for (const char* replaced : {R"({"id": 5})", R"({"other":"x"})", "[]", "\xff", R"({"id":"../../x"})"}) {
    put(device, replaced);
    auto fresh = load_device_id();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 32u) << replaced;
  }
  put(device, R"({"id": "abc"})");
  EXPECT_EQ(*load_device_id(), "abc");

  State s;
  s.items[record_key("theme", "t")] = {"", 3, "abc", true};
  EXPECT_TRUE(read_sync_state().items.empty());
  ASSERT_TRUE(write_sync_state(s));
  EXPECT_EQ(read_sync_state(), s);
  ASSERT_TRUE(write_sync_state(std::nullopt));
  EXPECT_TRUE(read_sync_state().items.empty());
  EXPECT_TRUE(write_sync_state(std::nullopt));
}

TEST_F(SyncFilesTest, ADeviceIdIsShortEnoughForItsFileAndTheTemporaryName) {
  // 247 bytes: "<id>.ucsync" (254) and "<id>.uvo-tmp" (255) both fit one file name.
  std::string longest(247, 'd');
  EXPECT_TRUE(usable_device_id(longest));
  ASSERT_TRUE(write_device_file(vault(), "kid", key_of(1), "Desk", longest, {}));
  EXPECT_TRUE(fs::exists(vault() / "devices" / (longest + ".ucsync")));
  for (size_t size : {248u, 249u, 255u}) {
    EXPECT_FALSE(usable_device_id(std::string(size, 'd'))) << size;
    EXPECT_FALSE(write_device_file(vault(), "kid", key_of(1), "Desk", std::string(size, 'd'), {})) << size;
  }
  // A stored id that could never name its file is replaced, so the cycles can write again.
  put(home / "data" / "com.quenlow.uvorudi" / "sync" / "device.json", "{\"id\":\"" + std::string(249, 'd') + "\"}");
  auto fresh = load_device_id();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 32u);
  put(home / "data" / "com.quenlow.uvorudi" / "sync" / "device.json", "{\"id\":\"" + longest + "\"}");
  EXPECT_EQ(*load_device_id(), longest);
}

TEST_F(SyncFilesTest, DefaultDeviceNameTakesTheFirstSourceThatIsSet) {
  const char* old = ::getenv("COMPUTERNAME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("COMPUTERNAME", "  Desk one \n", 1);
  EXPECT_EQ(default_device_name(), "Desk one");
  ::setenv("COMPUTERNAME", "   ", 1);
  EXPECT_EQ(default_device_name(), "Computador");
  ::unsetenv("COMPUTERNAME");
  EXPECT_FALSE(default_device_name().empty());
  saved ? ::setenv("COMPUTERNAME", saved->c_str(), 1) : ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace uvo::sync
