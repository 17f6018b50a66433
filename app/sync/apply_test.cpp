/*
 * Runs applying and gathering against real files in a temporary home. The fixture points the home
 * and XDG variables there; a test writes starting files, applies records built by live and tomb,
 * then compares the files and the returned outcome. A Gathered object used for several calls
 * carries the key paths from one to the next. The last test instead kills child processes while
 * they write, to check what write_atomic leaves behind.
 */
#include "app/sync/apply.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/sync/files.hpp"
#include "app/sync/material.hpp"
#include "platform/paths.hpp"
#include "app/sync/gather.hpp"
#include "core/sshkeys/key_folder.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::sync {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using testing_support::read_file;
using testing_support::write_file;

// The false marks the record as not deleted; the 5 and "other" are the same for every record built
// here.
Record live(std::string kind, std::string id, nlohmann::json data) {
  return Record{std::move(kind), std::move(id), 5, "other", false, std::move(data)};
}
// The data is null, so the applying code has just the kind and the id to go by.
Record tomb(std::string kind, std::string id) { return Record{std::move(kind), std::move(id), 5, "other", true, nullptr}; }

class SyncApplyTest : public ::testing::Test {
 protected:
  // Both members are built before SetUp runs, so app is created while the old environment still
  // holds.
  TempDir home;
  App app{generated_context()};
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = ::getenv(name);
      // Copied into a string because setenv may invalidate the pointer from getenv. An unset
      // variable is kept as nullopt, so TearDown unsets it again instead of leaving it empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // These three build the expected paths by hand instead of asking the path functions that the
  // tested code uses.
  fs::path roaming() const { return home / "config" / kAppIdentifier; }
  fs::path local() const { return home / "data" / kAppIdentifier; }
  fs::path keys() const { return local() / "ssh" / "keys"; }
  // A failed call is recorded as a test failure and gives an empty outcome, so the remaining
  // checks still run.
  ApplyOutcome apply(Gathered& g, const std::vector<Record>& records) {
    auto out = apply_synced_records(app, g, records);
    EXPECT_TRUE(out.has_value());
    return out.value_or(ApplyOutcome{});
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(SyncApplyTest, KeysGetSafeFreeNamesAndConnectionsPointAtThem) {
  // Two occupied names with other contents push the search for a free name to its third candidate.
  write_file(keys() / "id_ed25519", "someone else's");
  write_file(keys() / "id_ed25519-2", "another");
  // The comment, the repeated id and the extra member each test one thing: lenient reading, first
  // match only, and keeping the rest of the root.
  write_file(roaming() / "connections.json",
      "// mine\n{\"connections\":[{\"id\":\"c1\",\"last\":7},{\"id\":\"c1\",\"host\":\"second\"}],\"other\":1}");
  Gathered g;
  // A key already known outside the synced folder, so the record for it below must not produce a
  // file named x.
  g.key_paths["SHA256:mine"] = home / ".ssh" / "id_rsa";
  auto out = apply(g, {live("key", "SHA256:k", {{"name", "id_ed25519"}, {"private", "PRIV"}, {"public", "ssh-ed25519 AAAA"}}),
                       live("key", "SHA256:n", {{"name", "a b/é"}, {"private", "P2"}}),
                       live("key", "SHA256:d", {{"name", ".."}, {"private", "P3"}}),
                       live("key", "SHA256:mine", {{"name", "x"}, {"private", "never"}}),
                       live("connection", "c1", {{"id", "c1"}, {"keyRef", "SHA256:k"}, {"last", 1}}),
                       live("connection", "c2", {{"id", "c2"}, {"keyRef", "SHA256:unknown"}})});
  EXPECT_EQ(out.groups, (std::set<std::string>{"keys", "servers"}));
  EXPECT_FALSE(out.retry);
  EXPECT_EQ(read_file(keys() / "id_ed25519-3"), "PRIV");
  EXPECT_EQ(read_file(keys() / "id_ed25519-3.pub"), "ssh-ed25519 AAAA\n");
  // The space, the slash and the two-byte é each turn into one underscore.
  EXPECT_EQ(read_file(keys() / "a_b__"), "P2");
  // The name ".." would mean the parent folder, so the fallback name is used.
  EXPECT_EQ(read_file(keys() / "id_uvo"), "P3");
  EXPECT_FALSE(fs::exists(keys() / "x"));
  auto conns = nlohmann::json::parse(read_file(roaming() / "connections.json"));
  EXPECT_EQ(conns["other"], 1);
  // The path comes from the key written in the same call, which works because keys are applied
  // before connections. The local "last" of 7 beats the 1 in the record.
  EXPECT_EQ(conns["connections"][0], (nlohmann::json{{"id", "c1"}, {"keyPath", (keys() / "id_ed25519-3").string()}, {"last", 7}}));
  EXPECT_EQ(conns["connections"][1]["host"], "second");
  // A reference to an unknown key is dropped and no path takes its place.
  EXPECT_EQ(conns["connections"][2], (nlohmann::json{{"id", "c2"}}));

  // The same key again lands in the file that holds it; a tombstone removes only synced keys.
  Gathered again;
  // This Gathered knows no paths, so only the matching private text can lead back to id_ed25519-3.
  apply(again, {live("key", "SHA256:k", {{"name", "id_ed25519"}, {"private", "PRIV"}, {"public", "p"}})});
  EXPECT_FALSE(fs::exists(keys() / "id_ed25519-4"));
  write_file(home / ".ssh" / "id_rsa", "own");
  // g holds both paths: the first was set by the test, the second was added by the first apply
  // call.
  apply(g, {tomb("key", "SHA256:mine"), tomb("key", "SHA256:k")});
  EXPECT_TRUE(fs::exists(home / ".ssh" / "id_rsa"));
  EXPECT_FALSE(fs::exists(keys() / "id_ed25519-3"));
  EXPECT_FALSE(fs::exists(keys() / "id_ed25519-3.pub"));
}

TEST_F(SyncApplyTest, UnreadableConnectionOrSettingsFilesAskForRetry) {
  // The first text is valid JSON but no object and the second is cut off, so each takes a
  // different branch for damaged files.
  for (const char* text : {"[1]", "{\"connections\": "}) {
    write_file(roaming() / "connections.json", text);
    Gathered g;
    // A tombstone for an absent connection is enough, since the file is checked before any record
    // is applied.
    auto out = apply(g, {tomb("connection", "c1")});
    EXPECT_TRUE(out.retry) << text;
    ASSERT_EQ(out.unwritten.size(), 1u) << text;
    EXPECT_TRUE(out.unwritten[0].starts_with("the connections were not written: \u201cconnections.json\u201d is damaged (")) << out.unwritten[0];
    EXPECT_EQ(read_file(roaming() / "connections.json"), text);
  }
  write_file(roaming() / "settings.json", "{\"a\": ");
  Gathered g;
  // The damage is reported once for the whole group, not once for each setting.
  auto out = apply(g, {live("setting", "a", 1), live("setting", "proxy", "p")});
  EXPECT_TRUE(out.retry);
  EXPECT_EQ(out.unwritten, std::vector<std::string>{"the settings were not written: \u201csettings.json\u201d is damaged (it holds no JSON object); it was left as it is"});
  EXPECT_TRUE(out.groups.empty());
  // A missing file is created; a device-local setting is passed over.
  fs::remove(roaming() / "settings.json");
  out = apply(g, {live("setting", "a", 1), tomb("setting", "proxy")});
  EXPECT_EQ(read_file(roaming() / "settings.json"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(out.groups, std::set<std::string>{"settings"});
}

TEST_F(SyncApplyTest, HostsKeyPlacesThemesBatchesAndKeybindings) {
  fs::path hosts = local() / "ssh" / "known_hosts";
  // The spaces around the first line test the trimmed comparison: the same host must not be added
  // again, and the line must keep its spaces.
  write_file(hosts, "  h1 ssh-ed25519 AAA  \n# note\nh2 ssh-rsa BBB\n");
  Gathered g;
  g.batch_scripts = local() / "Batches" / "scripts";
  // Live host records are applied by their data, so the ids x and y can be arbitrary; the
  // tombstone needs the real hash of the line it removes.
  auto out = apply(g, {live("host", "x", "h1 ssh-ed25519 AAA"), live("host", "y", "h3 k C"),
                       tomb("host", record_hash(nlohmann::json("h2 ssh-rsa BBB"))), live("keyplace", "SHA256:k", {{"c", 1}}),
                       live("keybindings", "keybindings.json", {{"text", "[1]"}}), live("theme", "t.json", {{"text", "T"}}),
                       live("theme", "../x.json", {{"text", "bad"}}), live("theme", ".h.json", {{"text", "bad"}}),
                       live("batch", "sub/run.sh", {{"text", "echo"}}), live("batch", "a/../b.sh", {{"text", "bad"}}),
                       live("batch", "a\\..\\b.sh", {{"text", "bad"}}), live("batch", "c:d.sh", {{"text", "bad"}})});
  EXPECT_EQ(read_file(hosts), "  h1 ssh-ed25519 AAA  \n# note\nh3 k C\n");
  EXPECT_EQ(read_file(local() / "ssh" / "key-places.json"), "{\n  \"SHA256:k\": {\n    \"c\": 1\n  }\n}");
  EXPECT_EQ(read_file(roaming() / "keybindings.json"), "[1]");
  EXPECT_EQ(read_file(roaming() / "themes" / "t.json"), "T");
  EXPECT_EQ(read_file(*g.batch_scripts / "sub" / "run.sh"), "echo");
  // "../x.json" would have landed here, one level above the themes folder.
  EXPECT_FALSE(fs::exists(roaming() / "x.json"));
  // "a/../b.sh" would have resolved to this path.
  EXPECT_FALSE(fs::exists(*g.batch_scripts / "b.sh"));
  // The key place was written too, but it adds no group of its own.
  EXPECT_EQ(out.groups, (std::set<std::string>{"batches", "servers", "settings", "themes"}));

  out = apply(g, {tomb("host", record_hash(nlohmann::json("h1 ssh-ed25519 AAA"))), tomb("keybindings", "keybindings.json"),
                  tomb("theme", "t.json")});
  EXPECT_EQ(read_file(hosts), "# note\nh3 k C\n");
  // Deleting the key bindings leaves an empty list in the file, whereas the deleted theme's file
  // is gone.
  EXPECT_EQ(read_file(roaming() / "keybindings.json"), "[]\n");
  EXPECT_FALSE(fs::exists(roaming() / "themes" / "t.json"));

  // Without a batch scripts folder batches are passed over.
  Gathered none;
  out = apply(none, {live("batch", "new.sh", {{"text", "x"}})});
  EXPECT_TRUE(out.groups.empty());
}

TEST_F(SyncApplyTest, GatheringReadsWhatIsThereAndNothingElse) {
  auto key = generate_ed25519_key(home / ".ssh", "id_ed25519", std::nullopt, "c");
  ASSERT_TRUE(key.has_value());
  auto locked = generate_ed25519_key(home / ".ssh", "locked", std::string("pw"), "c");
  ASSERT_TRUE(locked.has_value());
  // With a password on the private key and no public file beside it, this key is expected to give
  // no record.
  fs::remove(home / ".ssh" / "locked.pub");
  // Covers a usable key path, the same path on a password connection, an id that is no string, a
  // locked key and a blank path. The entry with id 3 gives no record.
  write_file(roaming() / "connections.json",
      R"({"connections":[{"id":"a","keyPath":"~/.ssh/id_ed25519","last":1},{"id":"b","auth":"password","keyPath":"~/.ssh/id_ed25519"},
          {"id":3},{"id":"c","keyPath":"~/.ssh/locked"},{"id":"d","keyPath":"  "}]})");
  // Two spellings of one line that differ only in surrounding space must give one host record; the
  // comment and the blank line give none.
  write_file(local() / "ssh" / "known_hosts", "h1 k A\n  h1 k A \r\n# c\n\n");
  write_file(roaming() / "settings.json", "{\"tab_size\":2, // c\n \"proxy\":\"p\", \"associations_groups\":[], \"associations\":{}}");
  // Of these names only "b..json" gives a theme: the upper-case extension, the bare ".json" and
  // the folder called dir.json are left out.
  write_file(roaming() / "themes" / "a.JSON", "x");
  write_file(roaming() / "themes" / ".json", "x");
  write_file(roaming() / "themes" / "b..json", "B");
  fs::create_directories(roaming() / "themes" / "dir.json");
  write_file(local() / "Batches" / "scripts" / "sub" / "x.sh", "S");
  write_file(local() / "Batches" / "scripts" / "y.SH", "no");
  auto g = gather_local_records(app, group_kinds({"servers", "keys", "settings", "themes", "batches"}));
  ASSERT_TRUE(g.has_value());
  std::vector<std::string> got;
  for (const auto& i : g->items) got.push_back(i.kind + ":" + i.id);
  // The key is generated anew in each run, so its id is taken from the first item; this relies on
  // keys being gathered first.
  std::string fp = g->items[0].id;
  EXPECT_EQ(got, (std::vector<std::string>{"key:" + fp, "connection:a", "connection:b", "connection:c", "connection:d",
                                           "host:" + record_hash(nlohmann::json("h1 k A")), "setting:associations",
                                           "setting:tab_size", "theme:b..json", "batch:sub/x.sh"}));
  // The path has become a keyRef, and "last" is not part of the record.
  EXPECT_EQ(g->items[1].data, (nlohmann::json{{"id", "a"}, {"keyRef", fp}}));
  EXPECT_EQ(g->items[2].data["keyRef"], fp);
  // No key record exists for the locked key, so its connection keeps the path as written.
  EXPECT_EQ(g->items[3].data["keyPath"], "~/.ssh/locked");
  EXPECT_EQ(g->key_paths.at(fp), home / ".ssh" / "id_ed25519");
  EXPECT_EQ(g->batch_scripts, local() / "Batches" / "scripts");

  // A batch folder of the user's own: no batches; "key" not asked for: paths stay.
  write_file(roaming() / "settings.json", "{\"batch_folder\":\"~/b\"}");
  g = gather_local_records(app, {"connection", "batch"});
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->batch_scripts.has_value());
  EXPECT_TRUE(g->key_paths.empty());
  // The four are connections a to d; no batch is among them.
  EXPECT_EQ(g->items.size(), 4u);
  EXPECT_EQ(g->items[0].data["keyPath"], "~/.ssh/id_ed25519");
}

// A write cut short by SIGKILL leaves the old file or the new one, never a part.
TEST_F(SyncApplyTest, AKilledWriteLeavesAWholeFile) {
  fs::path target = local() / "sync" / "state.json";
  // Each text is one letter repeated, so a short or mixed file equals neither.
  const std::string x(1 << 20, 'x'), y(1 << 20, 'y');
  ASSERT_TRUE(write_atomic(target, x).has_value());
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no end, so the child never returns into the test framework; it stops when it
      // is killed. It writes y first, then alternates.
      for (int i = 0;; ++i) (void)write_atomic(target, i % 2 ? x : y);
    }
    // The wait grows from 3 to 25 milliseconds over the twelve rounds, so the kill falls at
    // different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    // The child is waited for before the file is read, so no writer is still running.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string now = read_file(target);
    EXPECT_TRUE(now == x || now == y) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace uvo::sync
