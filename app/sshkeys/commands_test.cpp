#include "app/sshkeys/commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/sshkeys/bitvise.hpp"
#include "core/sshkeys/wire.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::CommandBridge;
using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A test's own HOME, data folder and key folder; the server's SFTP starts in "remote", whose
// .ssh/authorized_keys sshd reads beside the file that lets the session's own key in.
class SshKeysCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;

  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "UVO_RUDI_SSH_DIR"}) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("UVO_RUDI_SSH_DIR", (dir / "keys").c_str(), 1);
    std::filesystem::create_directories(dir / "home" / ".ssh");
    std::filesystem::create_directories(dir / "remote");
    make_key_pair(dir / "session", "ed25519");
    dir.write("session_keys", dir.read("session.pub"));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

  // The login user's home on the server is the test's "remote" folder.
  testing_support::SshdOptions server_config(bool reads_remote_keys) {
    std::string files = (dir / "session_keys").string();
    if (reads_remote_keys) files += " " + (dir / "remote" / ".ssh" / "authorized_keys").string();
    return {.config = {"Match all", "AuthorizedKeysFile " + files}, .home = dir / "remote"};
  }

  Json spec_for(const Sshd& server, const std::string& id) {
    return Json{{"id", id},       {"name", "Box " + id},         {"host", "127.0.0.1"},
                {"port", server.port()}, {"user", testing_support::current_user()}, {"auth", "key"},
                {"keyPath", (dir / "session").string()}};
  }

  void connect(CommandBridge& bridge, const std::vector<const Sshd*>& servers) {
    std::string text;
    for (const Sshd* s : servers)
      text += "[127.0.0.1]:" + std::to_string(s->port()) + " " + s->host_public_key() + "\n";
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", text);
    int n = 0;
    for (const Sshd* s : servers) {
      Json reply = bridge.ok("ssh_connect", {{"spec", spec_for(*s, "c" + std::to_string(++n))}});
      ASSERT_FALSE(reply.contains("failed")) << reply.dump();
    }
  }

  std::string remote_keys() { return dir.read("remote/.ssh/authorized_keys"); }
};

TEST_F(SshKeysCommandsTest, InstallAppendsOnceProvesAndRecordsThePlace) {
  Sshd server(server_config(true));
  CommandBridge bridge;
  connect(bridge, {&server});
  Json key = bridge.ok("ssh_key_generate", {{"name", "work"}, {"passphrase", nullptr}, {"comment", "me\nyou"}});
  ASSERT_EQ(key["path"], (dir / "keys" / "work").string()) << key.dump();
  std::string line = key["public"];
  Json args = {{"spec", spec_for(server, "c1")}, {"keyPath", key["path"]}, {"passphrase", nullptr},
               {"keepPassphrase", false}};

  EXPECT_EQ(bridge.ok("ssh_key_install", args), (Json{{"added", true}}));
  EXPECT_EQ(remote_keys(), line + "\n");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(mode_of(dir / "remote" / ".ssh"), 0700u);
  EXPECT_EQ(mode_of(dir / "remote" / ".ssh" / "authorized_keys"), 0600u);
  Json places = bridge.ok("ssh_key_places", Json::object());
  ASSERT_EQ(places[key["fingerprint"].get<std::string>()].size(), 1u) << places.dump();
  EXPECT_EQ(places[key["fingerprint"].get<std::string>()][0]["connection"], "c1");

  // Present already (with options and another comment): nothing is written.
  std::string other = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDother x";
  auto pair = line.substr(0, line.rfind(' '));
  dir.write("remote/.ssh/authorized_keys", other + "\nfrom=\"127.0.0.1\" " + pair + " old comment\r\n");
  EXPECT_EQ(bridge.ok("ssh_key_install", args), (Json{{"added", false}}));
  EXPECT_EQ(remote_keys(), other + "\nfrom=\"127.0.0.1\" " + pair + " old comment\r\n");

  // A last line without a line feed gets exactly one before the new key; the other key stays.
  dir.write("remote/.ssh/authorized_keys", other);
  EXPECT_EQ(bridge.ok("ssh_key_install", args), (Json{{"added", true}}));
  EXPECT_EQ(remote_keys(), other + "\n" + line + "\n");

  // The check confirms the place, and removes it once the file no longer holds the key.
  EXPECT_EQ(bridge.ok("ssh_key_check", {{"keyPath", key["path"]}}), Json::array({"c1"}));
  dir.write("remote/.ssh/authorized_keys", other + "\n");
  EXPECT_EQ(bridge.ok("ssh_key_check", {{"keyPath", key["path"]}}), Json::array({"c1"}));
  EXPECT_FALSE(bridge.ok("ssh_key_places", Json::object()).contains(key["fingerprint"].get<std::string>()));
}

TEST_F(SshKeysCommandsTest, AFileThatCannotBeLookedAtIsNeverReplaced) {
  Sshd server(server_config(true));
  CommandBridge bridge;
  connect(bridge, {&server});
  Json key = bridge.ok("ssh_key_generate", {{"name", "k"}, {"passphrase", nullptr}, {"comment", ""}});
  std::filesystem::create_directories(dir / "remote" / ".ssh");
  // A link to a name longer than a file name may be: looking at it fails with something other
  // than "no such file".
  std::filesystem::create_symlink(std::string(300, 'x'), dir / "remote" / ".ssh" / "authorized_keys");
  Json args = {{"spec", spec_for(server, "c1")}, {"keyPath", key["path"]}, {"passphrase", nullptr},
               {"keepPassphrase", false}};
  Json refused = bridge.error("ssh_key_install", args);
  ASSERT_TRUE(refused.is_object()) << "the install went through";
  EXPECT_EQ(refused["rudi"], "ssh.sftp");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "remote" / ".ssh" / "authorized_keys"));
  // The check leaves such a server out rather than calling the key missing there.
  EXPECT_EQ(bridge.ok("ssh_key_check", {{"keyPath", key["path"]}}), Json::array());
}

TEST_F(SshKeysCommandsTest, ARefusedKeyStaysWrittenButNoPlaceIsRecorded) {
  Sshd server(server_config(false));
  CommandBridge bridge;
  connect(bridge, {&server});
  Json key = bridge.ok("ssh_key_generate", {{"name", "k"}, {"passphrase", "pass phrase"}, {"comment", "c"}});
  EXPECT_EQ(key["encrypted"], true);
  Json args = {{"spec", spec_for(server, "c1")}, {"keyPath", key["path"]}, {"passphrase", "pass phrase"},
               {"keepPassphrase", false}};
  Json refused = bridge.error("ssh_key_install", args);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused["rudi"], "ssh.keyRefused");
  EXPECT_EQ(remote_keys(), key["public"].get<std::string>() + "\n");
  EXPECT_EQ(bridge.ok("ssh_key_places", Json::object()), Json::object());
  // Offline connections are refused before anything is read.
  args["spec"]["id"] = "gone";
  EXPECT_EQ(bridge.error("ssh_key_install", args)["rudi"], "ssh.offline");
}

TEST_F(SshKeysCommandsTest, ListsGeneratesAndExportsKeys) {
  CommandBridge bridge;
  EXPECT_EQ(bridge.ok("ssh_keys_list", Json::object()), Json::array());
  Json made = bridge.ok("ssh_key_generate", {{"name", "id_ed25519"}, {"passphrase", ""}, {"comment", "c"}});
  EXPECT_EQ(made["encrypted"], false);
  std::vector<std::string> keys;
  for (auto it = made.begin(); it != made.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "public", "algorithm", "fingerprint", "comment", "encrypted"}));
  EXPECT_EQ(bridge.ok("ssh_keys_list", Json::object()), Json::array({made}));
  EXPECT_EQ(bridge.error("ssh_key_generate", {{"name", "id_ed25519"}, {"passphrase", nullptr}, {"comment", ""}})["rudi"],
            "ssh.keyExists");
  EXPECT_EQ(bridge.error("ssh_key_generate", {{"name", ".x"}, {"passphrase", nullptr}, {"comment", ""}})["rudi"],
            "ssh.keyName");

  dir.write("target.ppk", "old content");
  EXPECT_EQ(bridge.ok("ssh_key_export_ppk",
                      {{"keyPath", made["path"]}, {"passphrase", nullptr}, {"target", (dir / "target.ppk").string()}}),
            nullptr);
  EXPECT_TRUE(dir.read("target.ppk").starts_with("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n"));
  EXPECT_EQ(mode_of(dir / "target.ppk"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "target.ppk.uvo-code-tmp"));

  // A lost race: the export's own temporary name is taken, by a file or by a link planted to
  // catch the key. Nothing is written through it, and the target keeps its content.
  std::string exported = dir.read("target.ppk");
  dir.write("elsewhere", "someone else's");
  for (bool link : {false, true}) {
    auto temp = dir / "target.ppk.uvo-code-tmp";
    if (link)
      std::filesystem::create_symlink(dir / "elsewhere", temp);
    else
      dir.write("target.ppk.uvo-code-tmp", "another export");
    Json lost = bridge.error("ssh_key_export_ppk",
                             {{"keyPath", made["path"]}, {"passphrase", nullptr}, {"target", (dir / "target.ppk").string()}});
    EXPECT_EQ(lost["rudi"], "ssh.keyExists") << link;
    EXPECT_EQ(dir.read("target.ppk"), exported);
    EXPECT_EQ(dir.read("elsewhere"), "someone else's");
    if (!link) EXPECT_EQ(dir.read("target.ppk.uvo-code-tmp"), "another export");
    std::filesystem::remove(temp);
  }

  make_key_pair(dir / "locked", "ed25519", "secret phrase");
  Json locked = bridge.error("ssh_key_export_ppk",
                             {{"keyPath", (dir / "locked").string()}, {"passphrase", nullptr}, {"target", (dir / "l.ppk").string()}});
  EXPECT_EQ(locked["rudi"], "ssh.key");
  EXPECT_NE(locked["message"].get<std::string>().find("encrypted"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "l.ppk"));
}

TEST_F(SshKeysCommandsTest, ImportsTheOpenSshConfiguration) {
  CommandBridge bridge;
  EXPECT_EQ(bridge.ok("ssh_import_openssh", Json::object()), Json::parse(R"({"hosts":[],"notes":[]})"));
  // A key that is not there is skipped, as OpenSSH skips it; a Match exec is not run, and told.
  dir.write("home/.ssh/b", "key");
  dir.write("home/.ssh/config", "Host web\n  HostName 10.1.2.3\n  User deploy\n  ProxyJump bastion\n"
                                "  IdentityFile ~/.ssh/missing\nHost bastion\n  Port 2200\n  IdentityFile ~/.ssh/b\n"
                                "Match exec \"test -e ~/vpn\"\n  User vpn\n");
  EXPECT_EQ(bridge.ok("ssh_import_openssh", Json::object()),
            Json::parse(R"({"hosts":[{"name":"web","host":"10.1.2.3","port":22,"user":"deploy","identityFile":null,"jump":"bastion"},
                            {"name":"bastion","host":"bastion","port":2200,"user":"","identityFile":"~/.ssh/b","jump":null}],
                            "notes":[{"criterion":"exec","match":"exec \"test -e ~/vpn\""}]})"));
  // A byte that is not UTF-8, in a comment or in a name, keeps every host; the name travels as
  // its bytes (the lone-surrogate form on the bridge).
  dir.write("home/.ssh/config", "# caf\xe9\nHost web\n  User deploy\nHost caf\xe9\n  HostName h\xe9.example\n");
  Reply reply = bridge.call("ssh_import_openssh", Json::object());
  ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.body;
  EXPECT_NE(reply.body.find(R"("name":"caf\udce9")"), std::string::npos) << reply.body;
  Json hosts = CommandBridge::parsed(reply.body)["hosts"];
  ASSERT_EQ(hosts.size(), 2u) << reply.body;
  EXPECT_EQ(hosts[0]["name"], "web");
  EXPECT_EQ(hosts[1]["name"], "caf\xe9");
  EXPECT_EQ(hosts[1]["host"], "h\xe9.example");
}

std::string bitvise_profile(const std::string& host, uint32_t port, const std::string& user) {
  std::string section;
  put_string(section, host);
  put_u32(section, port);
  section += '\0';
  put_string(section, "");
  put_string(section, "");
  section += std::string("\0\0", 2);
  put_string(section, user);
  std::string out;
  put_string(out, "Tunnelier 8.61");
  put_u32(out, 2);
  put_u32(out, uint32_t(section.size()));
  for (int i = 0; i < 4; ++i) put_u32(out, 0);
  return out + "ab" + section;
}

// sexec's stand-in records its arguments and runs the -cmd= line as the server would, with
// "remote" as the home folder.
TEST_F(SshKeysCommandsTest, BitviseInstallRunsSexecWithTheProfileThenProvesTheKey) {
  Sshd server(server_config(true));
  CommandBridge bridge;
  connect(bridge, {&server});
  std::string user = testing_support::current_user();
  dir.write("bitvise/server.tlp", bitvise_profile("127.0.0.1", server.port(), user));
  dir.write("bin/SEXEC.exe",
            "#!/bin/sh\nout=\"$(dirname \"$0\")/args\"\n: > \"$out\"\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> "
            "\"$out\"; done\ncode=$(cat \"$(dirname \"$0\")/exit\" 2>/dev/null || echo 0)\n[ \"$code\" = 0 ] || exit "
            "\"$code\"\nfor a in \"$@\"; do case \"$a\" in -cmd=*) HOME=" +
                (dir / "remote").string() + " sh -c \"${a#-cmd=}\" || exit 3;; esac; done\n");
  ::chmod((dir / "bin" / "SEXEC.exe").c_str(), 0755);
  Json key = bridge.ok("ssh_key_generate", {{"name", "bridge"}, {"passphrase", nullptr}, {"comment", "it's me"}});
  Json spec = spec_for(server, "new1");
  Json options = {{"spec", spec},
                  {"profilePath", (dir / "bitvise" / "server.tlp").string()},
                  {"keyPath", key["path"]},
                  {"keepPassphrase", false},
                  {"sexecPath", (dir / "bin" / "SEXEC.exe").string()}};
  EXPECT_EQ(bridge.ok("ssh_bitvise_install", {{"options", options}}), nullptr);
  std::string line = key["public"];
  std::vector<std::string> args;
  std::string recorded = dir.read("bin/args");
  for (size_t start = 0, end; (end = recorded.find('\0', start)) != std::string::npos; start = end + 1)
    args.push_back(recorded.substr(start, end - start));
  EXPECT_EQ(args, (std::vector<std::string>{"-profile=" + (dir / "bitvise" / "server.tlp").string(), "-host=127.0.0.1",
                                            "-port=" + std::to_string(server.port()), "-user=" + user, "-unat=y",
                                            "-exitZero", "-cmd=" + bitvise_remote_script(line)}));
  EXPECT_EQ(remote_keys(), "\n" + line + "\n");
  EXPECT_EQ(bridge.ok("ssh_key_places", Json::object())[key["fingerprint"].get<std::string>()][0]["connection"],
            "new1");
  // A second run appends nothing.
  EXPECT_EQ(bridge.ok("ssh_bitvise_install", {{"options", options}}), nullptr);
  EXPECT_EQ(remote_keys(), "\n" + line + "\n");

  struct Case {
    std::function<void(Json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[&](Json& o) { o["spec"]["jump"] = spec; }, "Bridge import requires a directly reachable host"},
      {[&](Json& o) { o["sexecPath"] = "bin/sexec.exe"; }, "Select sexec.exe from the Bitvise SSH Client installation"},
      {[&](Json& o) { o["sexecPath"] = (dir / "bin").string(); }, "Select sexec.exe from the Bitvise SSH Client installation"},
      {[&](Json& o) { o["spec"]["user"] = "Other"; },
       "Profile no longer matches the imported host, port and user, or requires obfuscated SSH"},
      {[&](Json&) { dir.write("bin/exit", "1"); },
       "Bitvise exit code 1. Open this profile in Bitvise, verify its host key and saved login, then retry."},
  };
  for (const auto& c : cases) {
    Json changed = options;
    c.change(changed);
    Json e = bridge.error("ssh_bitvise_install", {{"options", changed}});
    ASSERT_TRUE(e.is_object()) << c.message;
    EXPECT_EQ(e["rudi"], "ssh.bitvise");
    EXPECT_EQ(e["message"], c.message);
  }
  std::filesystem::remove(dir / "bin" / "exit");
  Json wrong = options;
  wrong["keyPath"] = (dir / "missing").string();
  EXPECT_EQ(bridge.error("ssh_bitvise_install", {{"options", wrong}})["rudi"], "ssh.key");
}

TEST_F(SshKeysCommandsTest, BitviseProfilesOfAFolder) {
  CommandBridge bridge;
  dir.write("p/web.tlp", bitvise_profile("web.example", 0, "root"));
  dir.write("p/broken.bscp", "x");
  EXPECT_EQ(bridge.ok("ssh_bitvise_profiles", {{"directory", (dir / "p").string()}}),
            Json::parse(R"([{"path":")" + (dir / "p" / "broken.bscp").string() +
                        R"(","name":"broken","host":"","port":22,"user":"","problem":"unsupported"},{"path":")" +
                        (dir / "p" / "web.tlp").string() +
                        R"(","name":"web","host":"web.example","port":22,"user":"root","problem":null}])"));
  EXPECT_EQ(bridge.error("ssh_bitvise_profiles", {{"directory", (dir / "none").string()}})["rudi"], "io");
}

}  // namespace
}  // namespace uvo
