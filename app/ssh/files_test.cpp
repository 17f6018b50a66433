// The remote file commands through a real sshd: the tree's commands, remote text open and save
// with the conflict stamp, and the drag-out downloads.
#include "app/ssh/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/ssh/connect.hpp"
#include "app/ssh/drag_out.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/search_batch.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::TempDir;

std::string read_all(const fs::path& path) { return testing_support::read_file(path); }

struct Opened {
  Json header;
  std::string text;
};

class SshFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir served;
  std::optional<std::string> saved_home, saved_data, saved_tmp;
  std::unique_ptr<Sshd> server;
  std::unique_ptr<CommandBridge> bridge;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    if (const char* t = std::getenv("TMPDIR")) saved_tmp = t;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::create_directories(dir / "tmp");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    fs::create_directories(dir / "home" / ".ssh");
    server = std::make_unique<Sshd>(server_options());
    make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge = std::make_unique<CommandBridge>();
    if (!connect_at_start()) return;
    Json connected = bridge->ok("ssh_connect", {{"spec", spec()}});
    ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  }
  Json spec() {
    return {{"id", "s"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
            {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()},
            {"unattended", true}};
  }
  virtual testing_support::SshdOptions server_options() { return {}; }
  virtual bool connect_at_start() { return true; }
  void TearDown() override {
    bridge.reset();
    server.reset();
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    saved_tmp ? ::setenv("TMPDIR", saved_tmp->c_str(), 1) : ::unsetenv("TMPDIR");
  }

  std::string at(const std::string& name) { return (served.path() / name).string(); }

  Opened open(const std::string& path, Json extra = Json::object()) {
    extra["id"] = "s";
    extra["path"] = path;
    Reply r = bridge->call("ssh_text_open", Payload::json(dump_json(extra)));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes) << r.body;
    if (r.kind != Reply::Kind::Bytes || r.body.size() < 4) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(r.body.data());
    uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    return {CommandBridge::parsed(r.body.substr(4, n)), r.body.substr(4 + n)};
  }

  Json meta(const std::string& path, const Json& expected, std::string encoding = "utf-8", std::string ending = "lf",
            bool bom = false) {
    return Json{{"connection", "s"}, {"path", path},    {"encoding", encoding},
                {"bom", bom},        {"lineEnding", ending}, {"expected", expected}};
  }

  // The JSON form of a raw-body save.
  Reply save(const std::string& text, const Json& m) {
    return bridge->call("ssh_text_save", Payload::json(dump_json(Json{{"text", text}, {"x-meta", dump_json(m)}})));
  }
  static Json body(const Reply& r) { return CommandBridge::parsed(r.body); }
};

// The tests whose behaviour hangs on what the server's SFTP program does: run with the external
// program distributions install and with sshd's built-in one.
class SshFilesBothTest : public SshFilesTest, public ::testing::WithParamInterface<testing_support::SftpServer> {
 protected:
  testing_support::SshdOptions server_options() override { return {.sftp = GetParam()}; }
};

INSTANTIATE_TEST_SUITE_P(Sftp, SshFilesBothTest,
                         ::testing::ValuesIn(testing_support::kBothSftpServers),
                         [](const auto& param) { return testing_support::sftp_server_label(param.param); });

// A rename onto a name that is taken (a file, a folder, a dangling link) is refused with that
// reason and leaves both items as they were.
TEST_P(SshFilesBothTest, ARenameOntoATakenNameSaysItExistsAndReplacesNothing) {
  served.write("a.txt", "a");
  served.write("b.txt", "b");
  served.write("d1/x", "x");
  served.write("d2/y", "y");
  fs::create_symlink(at("nowhere"), at("gone"));
  const std::pair<std::string, std::string> cases[] = {
      {"a.txt", "b.txt"}, {"d1", "d2"}, {"a.txt", "gone"}, {"d1", "b.txt"}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    Json refused = bridge->error("ssh_rename", {{"id", "s"}, {"from", at(from)}, {"to", at(to)}});
    EXPECT_EQ(refused["rudi"], "ssh.exists") << refused.dump();
    EXPECT_EQ(refused["detail"], at(to));
    EXPECT_EQ(refused["message"], at(to) + " already exists");
  }
  EXPECT_EQ(served.read("a.txt"), "a");
  EXPECT_EQ(served.read("b.txt"), "b");
  EXPECT_EQ(served.read("d1/x"), "x");
  EXPECT_EQ(served.read("d2/y"), "y");
  EXPECT_FALSE(fs::exists(served.path() / "d2/x"));
  EXPECT_TRUE(fs::is_symlink(served.path() / "gone"));
  // Any other failure keeps the server's reason.
  Json missing = bridge->error("ssh_rename", {{"id", "s"}, {"from", at("a.txt")}, {"to", at("none/a.txt")}});
  EXPECT_EQ(missing["rudi"], "ssh.sftp") << missing.dump();
}

TEST_P(SshFilesBothTest, ANameThatIsNotUtf8IsListedOpenedSavedRenamedAndRemovedByItsBytes) {
  const std::string name = "caf\xE9.txt", renamed = "d\xE9j\xE0 vu.txt";
  served.write(name, "one\n");
  served.write("caf\xE8.txt", "other\n");  // would read the same were the bytes replaced

  Reply listed = bridge->call("ssh_list", Json{{"id", "s"}, {"path", served.path().string()}});
  ASSERT_EQ(listed.kind, Reply::Kind::Json) << listed.body;
  EXPECT_NE(listed.body.find("\"caf\\udce9.txt\""), std::string::npos) << listed.body;
  std::vector<std::string> names, paths;
  for (const Json& e : CommandBridge::parsed(listed.body)) {
    names.push_back(e["name"]);
    paths.push_back(e["path"]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xE8.txt", name}));
  EXPECT_NE(std::find(paths.begin(), paths.end(), at(name)), paths.end());
  EXPECT_EQ(bridge->ok("ssh_stat", {{"id", "s"}, {"path", at(name)}})["name"], name);

  Opened opened = open(at(name));
  EXPECT_EQ(opened.header["path"], at(name));
  EXPECT_EQ(opened.header["name"], name);
  EXPECT_EQ(opened.text, "one\n");
  Reply saved = save("two\n", meta(at(name), opened.header["fingerprint"]));
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
  EXPECT_EQ(served.read(name), "two\n");

  EXPECT_EQ(bridge->ok("ssh_rename", {{"id", "s"}, {"from", at(name)}, {"to", at(renamed)}}), nullptr);
  EXPECT_FALSE(fs::exists(served.path() / name));
  EXPECT_EQ(served.read(renamed), "two\n");
  EXPECT_EQ(bridge->ok("ssh_remove", {{"id", "s"}, {"path", at(renamed)}}), nullptr);
  EXPECT_FALSE(fs::exists(served.path() / renamed));
  EXPECT_EQ(served.read("caf\xE8.txt"), "other\n");
}

TEST_F(SshFilesTest, TreeCommandsListCreateRenameChmodAndRemove) {
  served.write("a.txt", "abc");
  fs::create_directory(served.path() / "sub");
  Json listing = bridge->ok("ssh_list", {{"id", "s"}, {"path", served.path().string()}});
  ASSERT_TRUE(listing.is_array()) << listing.dump();
  ASSERT_EQ(listing.size(), 2u);
  for (const Json& e : listing) {
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "isLink", "size", "modified", "permissions"}));
  }
  Json stat = bridge->ok("ssh_stat", {{"id", "s"}, {"path", at("a.txt")}});
  EXPECT_EQ(stat["size"], 3);
  EXPECT_EQ(stat["name"], "a.txt");

  EXPECT_EQ(bridge->ok("ssh_create_file", {{"id", "s"}, {"path", at("new.txt")}}), nullptr);
  EXPECT_TRUE(fs::is_regular_file(served.path() / "new.txt"));
  Json exists = bridge->error("ssh_create_file", {{"id", "s"}, {"path", at("sub")}});
  EXPECT_EQ(exists["rudi"], "ssh.exists");
  EXPECT_EQ(exists["detail"], at("sub"));

  EXPECT_EQ(bridge->ok("ssh_mkdir", {{"id", "s"}, {"path", at("sub/inner")}}), nullptr);
  Json again = bridge->error("ssh_mkdir", {{"id", "s"}, {"path", at("sub/inner")}});
  EXPECT_EQ(again["rudi"], "ssh.sftp");
  EXPECT_EQ(again["message"], "sftp: " + again["detail"].get<std::string>());

  EXPECT_EQ(bridge->ok("ssh_rename", {{"id", "s"}, {"from", at("new.txt")}, {"to", at("sub/moved.txt")}}), nullptr);
  EXPECT_TRUE(fs::exists(served.path() / "sub/moved.txt"));
  EXPECT_EQ(bridge->ok("ssh_chmod", {{"id", "s"}, {"path", at("a.txt")}, {"mode", 0100640}}), nullptr);
  EXPECT_EQ(uint32_t(fs::status(served.path() / "a.txt").permissions()), 0640u);
  EXPECT_EQ(bridge->ok("ssh_chmod_tree", {{"id", "s"}, {"path", at("sub")}, {"dirMode", 0750}, {"fileMode", 0600}}), 3);
  EXPECT_EQ(bridge->ok("ssh_remove", {{"id", "s"}, {"path", at("sub")}}), nullptr);
  EXPECT_FALSE(fs::exists(served.path() / "sub"));
  EXPECT_EQ(bridge->error("ssh_list", {{"id", "s"}, {"path", at("sub")}})["rudi"], "ssh.sftp");

  Json offline = bridge->error("ssh_list", {{"id", "nope"}, {"path", "/"}});
  EXPECT_EQ(offline["rudi"], "ssh.offline");
  EXPECT_EQ(offline["message"], "not connected: nope");
}

TEST_F(SshFilesTest, TextOpenSortsAndDecodesLikeALocalOpen) {
  served.write("crlf.txt", "one\r\ntwo\r\n");
  served.write("latin.txt", std::string("caf\xE9\n", 5));
  served.write("bin.dat", std::string("a\0b", 3));
  served.write("big.txt", std::string(100, 'x'));
  served.write("long.txt", std::string(60, 'y') + "\n");

  Opened crlf = open(at("crlf.txt"));
  EXPECT_EQ(crlf.header["kind"], "text");
  EXPECT_EQ(crlf.header["lineEnding"], "crlf");
  EXPECT_EQ(crlf.header["encoding"], "utf-8");
  EXPECT_EQ(crlf.text, "one\r\ntwo\r\n");
  std::vector<std::string> keys;
  for (auto it = crlf.header.begin(); it != crlf.header.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  struct stat st{};
  ::stat(at("crlf.txt").c_str(), &st);
  EXPECT_EQ(crlf.header["fingerprint"],
            (Json{{"fileId", nullptr},
                  {"hash", "6f4792b265fe72790b344fd3ef5294701d9d087bed9fce815c0f4bbad6d2ed87"},  // SHA-256 of the bytes read
                  {"modified", std::to_string(st.st_mtime)},
                  {"samples", 0},
                  {"serverSecond", nullptr},  // nothing written in the folder yet
                  {"size", 10}}));

  Opened latin = open(at("latin.txt"), {{"encoding", "windows-1252"}});
  EXPECT_EQ(latin.header["encoding"], "windows-1252");
  EXPECT_EQ(latin.text, "caf\xC3\xA9\n");
  served.write("wide.txt", std::string("\xFF\xFE" "a\0\n\0", 6));
  Opened wide = open(at("wide.txt"));
  EXPECT_EQ(wide.header["encoding"], "utf-16le");
  EXPECT_EQ(wide.header["bom"], true);
  EXPECT_EQ(wide.text, "a\n");
  EXPECT_EQ(open(at("bin.dat")).header["kind"], "binary");
  EXPECT_EQ(open(at("bin.dat"), {{"encoding", "windows-1252"}}).header["kind"], "text");
  Opened large = open(at("big.txt"), {{"maxBytes", 99}});
  EXPECT_EQ(large.header["kind"], "large");
  EXPECT_EQ(large.header["size"], 100);
  EXPECT_EQ(large.text, "");
  EXPECT_EQ(open(at("big.txt"), {{"maxBytes", 100}}).header["kind"], "text");
  EXPECT_EQ(open(at("long.txt"), {{"maxLine", 50}}).header["kind"], "large");

  Reply folder = bridge->call("ssh_text_open", Payload::json(Json{{"id", "s"}, {"path", served.path().string()}}.dump()));
  ASSERT_EQ(folder.kind, Reply::Kind::Error);
  EXPECT_EQ(body(folder)["message"], "is a folder: " + served.path().string());
  // A FIFO is refused before any OPEN, and the session answers after it.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  Reply fifo = bridge->call("ssh_text_open", Payload::json(Json{{"id", "s"}, {"path", at("pipe")}}.dump()));
  ASSERT_EQ(fifo.kind, Reply::Kind::Error);
  EXPECT_EQ(body(fifo)["message"], "not a regular file: " + at("pipe"));
  EXPECT_EQ(open(at("crlf.txt")).header["kind"], "text");
  Reply unknown = bridge->call("ssh_text_open", Payload::json(Json{{"id", "s"}, {"path", at("crlf.txt")}, {"encoding", "klingon"}}.dump()));
  EXPECT_EQ(body(unknown)["rudi"], "encoding.unknown");
}

// A file past the limit is answered from its size on the server, not from its bytes: a sparse
// file of 5 GiB is never read into memory, even when the asked limit is above the ceiling.
TEST_F(SshFilesTest, TextOpenAnswersAFileOverTheLimitAsLargeWithItsSize) {
  constexpr uint64_t kHuge = 5ULL << 30;
  served.write("huge.log", "");
  fs::resize_file(served.path() / "huge.log", kHuge);
  for (Json limit : {Json(1 << 20), Json(8ULL << 30), Json(nullptr)}) {
    Json extra = Json::object();
    if (!limit.is_null()) extra["maxBytes"] = limit;
    Opened huge = open(at("huge.log"), extra);
    EXPECT_EQ(huge.header["kind"], "large") << limit.dump();
    EXPECT_EQ(huge.header["size"], kHuge) << limit.dump();
    EXPECT_EQ(huge.header["fingerprint"]["size"], kHuge) << limit.dump();
    EXPECT_EQ(huge.header["name"], "huge.log");
    EXPECT_EQ(huge.text, "") << limit.dump();
  }
  // One byte over a small limit is large too; at the limit it is read.
  served.write("edge.txt", std::string(4097, 'e'));
  EXPECT_EQ(open(at("edge.txt"), {{"maxBytes", 4096}}).header["kind"], "large");
  EXPECT_EQ(open(at("edge.txt"), {{"maxBytes", 4096}}).header["size"], 4097);
  EXPECT_EQ(open(at("edge.txt"), {{"maxBytes", 4097}}).text, std::string(4097, 'e'));
}

TEST_F(SshFilesTest, TextSaveRoundTripsAndRefusesAChangedFile) {
  // A new file: nothing expected.
  Reply created = save("a\nb\n", meta(at("n.txt"), nullptr, "utf-8", "CRLF", true));
  ASSERT_EQ(created.kind, Reply::Kind::Json) << created.body;
  EXPECT_EQ(served.read("n.txt"), "\xEF\xBB\xBF" "a\r\nb\r\n");
  Json stamp = body(created)["fingerprint"];
  EXPECT_EQ(stamp["size"], 9);
  EXPECT_EQ(body(created)["name"], "n.txt");
  Opened back = open(at("n.txt"));
  EXPECT_EQ(back.header["bom"], true);
  EXPECT_EQ(back.text, "a\r\nb\r\n");

  // Saved again with the stamp of the last save; windows-1252 carries no mark.
  Reply second = save("caf\xC3\xA9\n", meta(at("n.txt"), stamp, "windows-1252", "lf", true));
  ASSERT_EQ(second.kind, Reply::Kind::Json) << second.body;
  EXPECT_EQ(served.read("n.txt"), std::string("caf\xE9\n", 5));
  stamp = body(second)["fingerprint"];

  // Another program writes the file: the save is refused and the file stays.
  served.write("n.txt", "theirs\n");
  ::truncate(at("n.txt").c_str(), 7);
  Json conflict = body(save("mine\n", meta(at("n.txt"), stamp)));
  EXPECT_EQ(conflict["rudi"], "ssh.conflict");
  EXPECT_EQ(conflict["message"], "the file changed on the server");
  EXPECT_EQ(conflict["detail"], at("n.txt"));
  EXPECT_EQ(served.read("n.txt"), "theirs\n");
  // Same size, other time: still a conflict.
  Json same_size = stamp;
  same_size["size"] = 7;
  same_size["modified"] = "1";
  EXPECT_EQ(body(save("mine\n", meta(at("n.txt"), same_size)))["rudi"], "ssh.conflict");
  Json exists = body(save("mine\n", meta(at("n.txt"), nullptr)));
  EXPECT_EQ(exists["rudi"], "ssh.exists");
  Json numeric = stamp;
  numeric["modified"] = 5;
  EXPECT_EQ(body(save("mine\n", meta(at("n.txt"), numeric)))["rudi"], "io");
  // Told to overwrite, it writes; the unencodable text is refused before anything is written.
  Json forced = meta(at("n.txt"), stamp);
  forced["overwrite"] = true;
  ASSERT_EQ(save("mine\n", forced).kind, Reply::Kind::Json);
  EXPECT_EQ(served.read("n.txt"), "mine\n");
  forced["encoding"] = "windows-1252";
  Json unencodable = body(save("\xE2\x98\x83\n", forced));
  EXPECT_EQ(unencodable["rudi"], "encoding.unencodable");
  EXPECT_EQ(served.read("n.txt"), "mine\n");

  // The raw form: the text as the body and the metadata in the header.
  Headers h;
  h.add("x-meta", meta(at("raw.txt"), nullptr).dump());
  Reply raw = bridge->call("ssh_text_save", Payload::raw("raw\n"), std::move(h));
  ASSERT_EQ(raw.kind, Reply::Kind::Json) << raw.body;
  EXPECT_EQ(served.read("raw.txt"), "raw\n");
  EXPECT_EQ(body(bridge->call("ssh_text_save", Payload::raw("x")))["message"], "missing x-meta");
}

TEST_F(SshFilesTest, OpeningADanglingLinkSaysItPointsToNothingOnTheServerAndHere) {
  fs::create_symlink(at("nowhere"), at("gone"));
  Json remote = body(bridge->call("ssh_text_open", Payload::json(Json{{"id", "s"}, {"path", at("gone")}}.dump())));
  EXPECT_EQ(remote["rudi"], "fs.danglingLink") << remote.dump();
  EXPECT_EQ(remote["detail"], at("gone"));
  Json here = body(bridge->call("text_open", Payload::json(Json{{"path", at("gone")}}.dump())));
  EXPECT_EQ(here["rudi"], "fs.danglingLink") << here.dump();
  // A missing file is still only missing.
  EXPECT_NE(body(bridge->call("ssh_text_open", Payload::json(Json{{"id", "s"}, {"path", at("nowhere")}}.dump())))["rudi"],
            "fs.danglingLink");
}

TEST_F(SshFilesTest, AReadOnlyConnectionIsRefusedEveryWriteUntilConnectedWithoutTheMark) {
  Json spec{{"id", "ro"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
            {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()},
            {"unattended", true}, {"readOnly", true}};
  bridge->ok("ssh_connect", {{"spec", spec}});
  served.write("kept.txt", "kept");
  dir.write("up.txt", "up");
  const std::pair<const char*, Json> writes[] = {
      {"ssh_mkdir", {{"id", "ro"}, {"path", at("new")}}},
      {"ssh_create_file", {{"id", "ro"}, {"path", at("new.txt")}}},
      {"ssh_rename", {{"id", "ro"}, {"from", at("kept.txt")}, {"to", at("moved.txt")}}},
      {"ssh_remove", {{"id", "ro"}, {"path", at("kept.txt")}}},
      {"ssh_chmod", {{"id", "ro"}, {"path", at("kept.txt")}, {"mode", 0600}}},
      {"ssh_chmod_tree", {{"id", "ro"}, {"path", served.path().string()}, {"dirMode", 0700}, {"fileMode", 0600}}},
      {"ssh_transfer", {{"job", "j"}, {"connection", "ro"}, {"direction", "upload"},
                        {"sources", {(dir / "up.txt").string()}}, {"target", served.path().string()},
                        {"onConflict", "overwrite"}, {"progress", 7}}},
      {"ssh_transfer", {{"job", "k"}, {"connection", "s"}, {"direction", "between"},
                        {"sources", {at("kept.txt")}}, {"target", at("sub")}, {"targetConnection", "ro"},
                        {"onConflict", "overwrite"}, {"progress", 8}}},
  };
  for (const auto& [name, args] : writes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bridge->error(name, args)["rudi"], "ssh.readOnly");
  }
  Json save_meta{{"connection", "ro"}, {"path", at("kept.txt")}, {"encoding", "utf-8"},
                 {"bom", false},       {"lineEnding", "lf"},     {"overwrite", true}};
  EXPECT_EQ(body(save("mine", save_meta))["rudi"], "ssh.readOnly");
  // A key install would write the server's authorized_keys.
  auto live = ssh_session(bridge->app().state<Ssh>(), "ro");
  ASSERT_TRUE(live.has_value());
  const fs::path authorized = fs::path((*live)->home) / ".ssh/authorized_keys";
  const bool had_keys = fs::exists(authorized);
  const std::string keys_before = had_keys ? read_all(authorized) : "";
  Json install = bridge->error("ssh_key_install", {{"spec", spec}, {"keyPath", (dir / "id").string()},
                                                   {"passphrase", nullptr}, {"keepPassphrase", false}});
  EXPECT_EQ(install["rudi"], "ssh.readOnly") << install.dump();
  EXPECT_EQ(fs::exists(authorized), had_keys);
  if (had_keys) EXPECT_EQ(read_all(authorized), keys_before);
  // So would the install through a Bridge profile, before any program is run for it; the mark on
  // the live session alone is enough.
  Json unmarked = spec;
  unmarked["readOnly"] = false;
  for (const Json& given : {spec, unmarked}) {
    Json bridged = bridge->error("ssh_bitvise_install", {{"options", {{"spec", given}, {"profilePath", (dir / "p.tlp").string()},
                                                                      {"keyPath", (dir / "id").string()}, {"passphrase", nullptr},
                                                                      {"keepPassphrase", false},
                                                                      {"sexecPath", (dir / "no-sexec").string()}}}});
    EXPECT_EQ(bridged["rudi"], "ssh.readOnly") << bridged.dump();
  }
  // A rename's edits to a server file are skipped with the same reason.
  Json applied = bridge->ok("rename_apply", {{"files", {{{"path", "ssh://ro" + at("kept.txt")},
                                                         {"edits", {{{"line", 1}, {"from", 0}, {"to", 4},
                                                                     {"old", "kept"}, {"new", "gone"}}}}}}}});
  ASSERT_EQ(applied["skipped"].size(), 1u) << applied.dump();
  EXPECT_NE(applied["skipped"][0]["reason"].get<std::string>().find("ssh.readOnly"), std::string::npos)
      << applied.dump();
  EXPECT_EQ(applied["files"], 0);
  // Reading still works; nothing on the server changed.
  EXPECT_TRUE(bridge->ok("ssh_list", {{"id", "ro"}, {"path", served.path().string()}}).is_array());
  EXPECT_EQ(served.read("kept.txt"), "kept");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(served.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});

  spec["readOnly"] = false;
  bridge->ok("ssh_connect", {{"spec", spec}});
  bridge->ok("ssh_mkdir", {{"id", "ro"}, {"path", at("new")}});
  EXPECT_TRUE(fs::is_directory(served.path() / "new"));
}

TEST_P(SshFilesBothTest, ASameSizeChangeWithinTheSecondOfTheOpenOrSaveIsStillAConflict) {
  // Another program writes as many bytes and the time stays on the same second: only the bytes
  // tell, compared with those the tab read or last wrote.
  auto rewrite_keeping_time = [&](const std::string& name, const std::string& text) {
    struct stat before{};
    ASSERT_EQ(::stat(at(name).c_str(), &before), 0);
    served.write(name, text);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  };
  served.write("s.txt", "one\n");
  Opened opened = open(at("s.txt"));
  Json read_stamp = opened.header["fingerprint"];
  ASSERT_TRUE(read_stamp["hash"].is_string()) << read_stamp.dump();
  rewrite_keeping_time("s.txt", "two\n");
  EXPECT_EQ(body(save("mine\n", meta(at("s.txt"), read_stamp)))["rudi"], "ssh.conflict");
  EXPECT_EQ(served.read("s.txt"), "two\n");

  // Unchanged since the open, the save goes through; the stamp it answers guards the next one.
  Json reopened = open(at("s.txt")).header["fingerprint"];
  Reply saved = save("own\n", meta(at("s.txt"), reopened));
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
  Json saved_stamp = body(saved)["fingerprint"];
  rewrite_keeping_time("s.txt", "new\n");
  EXPECT_EQ(body(save("last\n", meta(at("s.txt"), saved_stamp)))["rudi"], "ssh.conflict");
  EXPECT_EQ(served.read("s.txt"), "new\n");

  // A text past 64 MiB (the editor opens them up to 512 MiB) is checked the same way.
  std::string big(80u << 20, 'a');
  for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  served.write("big.txt", big);
  Json big_stamp = open(at("big.txt"), {{"maxBytes", 128u << 20}}).header["fingerprint"];
  ASSERT_TRUE(big_stamp["hash"].is_string()) << big_stamp.dump();
  big[big.size() - 2] = 'b';
  rewrite_keeping_time("big.txt", big);
  EXPECT_EQ(body(save("mine\n", meta(at("big.txt"), big_stamp)))["rudi"], "ssh.conflict");
  EXPECT_EQ(fs::file_size(served.path() / "big.txt"), big.size());
  // Unchanged, its bytes hash as they did when it was read.
  Json big_again = open(at("big.txt"), {{"maxBytes", 128u << 20}}).header["fingerprint"];
  Reply replaced = save("mine\n", meta(at("big.txt"), big_again));
  ASSERT_EQ(replaced.kind, Reply::Kind::Json) << replaced.body;
  EXPECT_EQ(served.read("big.txt"), "mine\n");
}

// A server whose SFTP program notes every file it opens, so a test can tell what was read.
class SshFilesLoggedTest : public SshFilesTest {
 protected:
  testing_support::SshdOptions server_options() override {
    dir.write("sftp.sh", "#!/bin/sh\nexec /usr/lib/openssh/sftp-server -e -l INFO 2>>" + (dir / "sftp.log").string() + "\n");
    fs::permissions(dir / "sftp.sh", fs::perms::owner_all);
    return {.config = {"Subsystem sftp " + (dir / "sftp.sh").string()}};
  }
  // How often the server opened `name` for reading.
  size_t reads_of(const std::string& name) {
    std::ifstream log(dir / "sftp.log");
    const std::string opened = "open \"" + at(name) + "\" flags READ ";
    size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(opened) != std::string::npos;
    return count;
  }
  void set_time(const std::string& name, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }
};

// The server file is read back through the hash before a save only when its stamp cannot tell:
// before the clock of its folder is known (from a file saved there), and for a file whose time is
// not before the second that clock was known to have reached when it was read (as a file the last
// save wrote). A file last changed earlier saves without being read again.
TEST_F(SshFilesLoggedTest, ASaveReadsTheServerFileBackOnlyWhenItsStampCannotTell) {
  const time_t now = ::time(nullptr);
  for (const char* name : {"mine.txt", "far.txt", "near.txt"}) served.write(name, "one\n");
  set_time("far.txt", now - 100);
  set_time("near.txt", now + 100);

  // Nothing written yet on this connection: the bytes are compared.
  Json stamp = open(at("mine.txt")).header["fingerprint"];
  EXPECT_EQ(stamp["serverSecond"], nullptr);
  Reply saved = save("two\n", meta(at("mine.txt"), stamp));
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
  EXPECT_EQ(reads_of("mine.txt"), 2u);
  // What the save wrote has the time the clock is now known to have reached: compared again.
  ASSERT_EQ(save("three\n", meta(at("mine.txt"), body(saved)["fingerprint"])).kind, Reply::Kind::Json);
  EXPECT_EQ(reads_of("mine.txt"), 3u);
  EXPECT_EQ(served.read("mine.txt"), "three\n");

  Json far = open(at("far.txt")).header["fingerprint"];
  ASSERT_TRUE(far["serverSecond"].is_number()) << far.dump();
  ASSERT_EQ(save("two\n", meta(at("far.txt"), far)).kind, Reply::Kind::Json);
  EXPECT_EQ(reads_of("far.txt"), 1u);
  EXPECT_EQ(served.read("far.txt"), "two\n");

  // Another folder may be another file system, with a clock of its own: the bytes are compared.
  served.write("elsewhere/far.txt", "one\n");
  set_time("elsewhere/far.txt", now - 100);
  Json other = open(at("elsewhere/far.txt")).header["fingerprint"];
  EXPECT_EQ(other["serverSecond"], nullptr);
  ASSERT_EQ(save("two\n", meta(at("elsewhere/far.txt"), other)).kind, Reply::Kind::Json);
  EXPECT_EQ(reads_of("elsewhere/far.txt"), 2u);

  // A time at or past the known second: another tool's change within it would keep the stamp.
  Json near = open(at("near.txt")).header["fingerprint"];
  served.write("near.txt", "six\n");
  set_time("near.txt", now + 100);
  EXPECT_EQ(body(save("two\n", meta(at("near.txt"), near)))["rudi"], "ssh.conflict");
  EXPECT_EQ(reads_of("near.txt"), 2u);
  EXPECT_EQ(served.read("near.txt"), "six\n");
}

TEST_F(SshFilesTest, DragPrepareDownloadsIntoAFolderOfThisUser) {
  fs::create_directories(served.path() / "tree/empty");
  served.write("tree/inner.txt", "inner");
  served.write("one.txt", "one");
  Json paths = Json::array({at("one.txt"), at("tree")});
  Json local = bridge->ok("ssh_drag_prepare", {{"id", "s"}, {"paths", paths}});
  ASSERT_TRUE(local.is_array()) << local.dump();
  ASSERT_EQ(local.size(), 2u);
  fs::path first = local[0].get<std::string>();
  EXPECT_EQ(first.filename(), "one.txt");
  EXPECT_EQ(read_all(first), "one");
  fs::path folder = local[1].get<std::string>();
  EXPECT_TRUE(fs::is_directory(folder / "empty"));
  EXPECT_EQ(read_all(folder / "inner.txt"), "inner");
  fs::path drag = first.parent_path().parent_path();
  EXPECT_EQ(drag.filename(), "uvo-code-drag-" + std::to_string(::geteuid()));
  struct stat st{};
  ASSERT_EQ(::lstat(drag.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Json missing = bridge->error("ssh_drag_prepare", {{"id", "s"}, {"paths", Json::array({at("nothing")})}});
  EXPECT_EQ(missing["rudi"], "ssh.sftp");
  // More than 200 MiB in the plan downloads nothing: the listing's sizes are enough to refuse.
  {
    std::ofstream(served.path() / "huge.bin").close();
    fs::resize_file(served.path() / "huge.bin", (200ULL << 20) + 1);
  }
  Json huge = bridge->error("ssh_drag_prepare", {{"id", "s"}, {"paths", Json::array({at("one.txt"), at("huge.bin")})}});
  EXPECT_EQ(huge["rudi"], "ssh.dragTooBig");
  EXPECT_EQ(huge["message"], "more than 200 MB");
  // Only the first call's folder is left.
  size_t calls = 0;
  for (auto& e : fs::directory_iterator(drag)) calls += e.is_directory();
  EXPECT_EQ(calls, 1u);
}

TEST_F(SshFilesTest, DragPrepareStreamsLargeFilesKeepsDatesAndGivesEachItemItsOwnSafePath) {
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 9));
  served.write("big.bin", big);
  served.write("a/same.txt", "from a");
  served.write("b/same.txt", "from b");
  served.write("odd:name.txt", "odd");
  timespec times[2] = {{1'400'000'100, 0}, {1'400'000'000, 0}};
  ::utimensat(AT_FDCWD, (served.path() / "big.bin").c_str(), times, 0);
  Json paths = Json::array({at("big.bin"), at("a/same.txt"), at("b/same.txt"), at("odd:name.txt")});
  Json local = bridge->ok("ssh_drag_prepare", {{"id", "s"}, {"paths", paths}});
  ASSERT_TRUE(local.is_array() && local.size() == 4u) << local.dump();
  EXPECT_EQ(read_all(local[0].get<std::string>()), big);
  struct stat st{};
  ASSERT_EQ(::stat(local[0].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'400'000'000);
  EXPECT_EQ(read_all(local[1].get<std::string>()), "from a");
  EXPECT_EQ(read_all(local[2].get<std::string>()), "from b");
  EXPECT_NE(local[1], local[2]);
  EXPECT_EQ(fs::path(local[3].get<std::string>()).filename(), "odd_name.txt");
  EXPECT_EQ(read_all(local[3].get<std::string>()), "odd");
}

TEST(DragFolder, ALinkOrAForeignFolderIsRefused) {
  TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path name = tmp.path() / ("uvo-code-drag-" + std::to_string(::geteuid()));
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", name);
  EXPECT_FALSE(drag_folder());
  fs::remove(name);
  fs::create_directory(name);
  if (::geteuid() == 0) {
    // Someone else's folder of that name is not used either.
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(drag_folder());
    ASSERT_EQ(::chown(name.c_str(), 0, 0), 0);
  }
  fs::permissions(name, fs::perms(0777));
  auto made = drag_folder();
  ASSERT_TRUE(made);
  EXPECT_EQ(uint32_t(fs::status(name).permissions()), 0700u);
  // An old call folder holding a link: the link goes, what it points to stays.
  fs::create_directory(name / "1");
  tmp.write("elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(tmp.path() / "elsewhere", name / "1" / "link");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(name / "1", old);
  fs::create_directory(name / "2");
  clear_old_drag_folders(name);
  EXPECT_FALSE(fs::exists(name / "1"));
  EXPECT_TRUE(fs::exists(name / "2"));
  EXPECT_EQ(tmp.read("elsewhere/keep.txt"), "keep");
  saved ? ::setenv("TMPDIR", keep.c_str(), 1) : ::unsetenv("TMPDIR");
}

// A server whose login shell takes two seconds to start (a heavy ~/.bashrc), with the external
// SFTP program that sshd starts through that shell, as distributions install it.
class SlowLoginShellTest : public SshFilesTest {
 protected:
  testing_support::SshdOptions server_options() override {
    return {.sftp = testing_support::SftpServer::External, .shell = testing_support::LoginShell::SlowBash};
  }
};

TEST_F(SlowLoginShellTest, ListsOpensSavesAndFindsThroughASlowLoginShell) {
  served.write("a.txt", "first needle\n");
  Json listing = bridge->ok("ssh_list", {{"id", "s"}, {"path", served.path().string()}});
  ASSERT_TRUE(listing.is_array()) << listing.dump();
  ASSERT_EQ(listing.size(), 1u);
  Opened opened = open(at("a.txt"));
  EXPECT_EQ(opened.text, "first needle\n");
  Reply saved = save("second needle\n", meta(at("a.txt"), opened.header["fingerprint"]));
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
  EXPECT_EQ(read_all(served.path() / "a.txt"), "second needle\n");

  // A search runs a command on the server, started through the same slow shell.
  const uint64_t channel = 7;
  Json request = {{"pattern", "needle"}, {"regex", false}, {"caseSensitive", true}, {"wholeWord", false},
                  {"masks", Json::array()}, {"roots", {"ssh://s" + served.path().string()}},
                  {"filters", {{"folderExcludes", Json::array()}, {"fileExcludes", Json::array()},
                               {"showHidden", false}, {"useGitignore", false}}},
                  {"maxResults", 100}, {"maxFileSize", nullptr}};
  Json id = bridge->ok("find_in_files", {{"request", request}, {"channel", channel}});
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  auto records = bridge->channel_records_until(channel, testing_support::search_batch_json, [](const std::vector<Json>& m) {
    return !m.empty() && m.back()["kind"] != "batch";
  });
  std::vector<std::string> found;
  for (const Json& record : records)
    if (record["kind"] == "batch")
      for (const Json& m : record["matches"]) found.push_back(m["text"]);
  EXPECT_EQ(found, std::vector<std::string>{"second needle"});
  // The slow start-up file really ran: for the SFTP program and for the search at least.
  std::string runs = read_all(server->home() / ".rc-runs");
  EXPECT_GE(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
}

// The server's SFTP program is killed (a memory limit, an administrator) while the connection
// stays: the session is seen lost within seconds, and connecting again (what the window does
// then) opens a new SFTP channel on the same connection, so the next save goes through.
class ExternalSftpFilesTest : public SshFilesTest {
 protected:
  testing_support::SshdOptions server_options() override { return {.sftp = testing_support::SftpServer::External}; }
};

TEST_F(ExternalSftpFilesTest, AKilledSftpProgramIsNoticedAndTheNextSaveGoesThrough) {
  served.write("a.txt", "one\n");
  Opened opened = open(at("a.txt"));
  Reply saved = save("two\n", meta(at("a.txt"), opened.header["fingerprint"]));
  ASSERT_EQ(saved.kind, Reply::Kind::Json) << saved.body;
  // A tab opened last: answers to its reads ahead of the file's end may still be on their way
  // when the program ends, and no request waits for them.
  std::string lines;
  for (int i = 0; i < 4000; ++i) lines += "line " + std::to_string(i) + " of a longer file\n";
  served.write("b.txt", lines);
  Opened b = open(at("b.txt"));
  EXPECT_EQ(b.text, lines) << b.header.dump();
  auto programs = server->sftp_servers();
  ASSERT_FALSE(programs.empty());
  for (pid_t p : programs) ::kill(p, SIGKILL);
  // A hang's limit, far above the watcher's few seconds.
  auto status = bridge->events("ssh-status", 2, std::chrono::seconds(60));
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(Json::parse(status[1]), (Json{{"id", "s"}, {"status", "lost"}}));
  Json again = bridge->ok("ssh_connect", {{"spec", spec()}});
  ASSERT_FALSE(again.contains("failed")) << again.dump();
  Reply resaved = save("three\n", meta(at("a.txt"), body(saved)["fingerprint"]));
  ASSERT_EQ(resaved.kind, Reply::Kind::Json) << resaved.body;
  EXPECT_EQ(read_all(served.path() / "a.txt"), "three\n");
}

// A server whose login shell prints a greeting for every command: the external SFTP program,
// started through it, cannot start, and the connection says why.
class PrintingLoginShellTest : public SshFilesTest {
 protected:
  testing_support::SshdOptions server_options() override {
    return {.sftp = testing_support::SftpServer::External, .shell = testing_support::LoginShell::PrintingBash};
  }
  bool connect_at_start() override { return false; }
};

TEST_F(PrintingLoginShellTest, TheConnectionSaysTheLoginShellPrintedText) {
  Reply r = bridge->call("ssh_connect", Payload::json(dump_json(Json{{"spec", spec()}})));
  ASSERT_EQ(r.kind, Reply::Kind::Error) << r.body;
  EXPECT_NE(r.body.find("login shell printed text (\\\"Welcome to the box\\\"), so SFTP could not start"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("Bad packet length"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace uvo
