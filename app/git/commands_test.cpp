#include "app/git/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <cstdlib>
#include <optional>

#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using Bridge = testing_support::CommandBridge;

TEST(GitCommands, RefusalsAndRepliesOverTheBridge) {
  Bridge bridge;
  testing_support::TempDir temp;
  const fs::path& dir = temp.path();

  Reply refused = bridge.call(
      "git_run", {{"top", dir.string()}, {"args", {"log", "--output=/tmp/x"}}, {"input", nullptr}});
  ASSERT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_EQ(refused.body,
            R"({"rudi":"git.notAllowed","message":"log --output=/tmp/x","detail":null})");
  Reply empty = bridge.call("git_run", {{"top", dir.string()}, {"args", Json::array()}});
  EXPECT_EQ(empty.body, R"({"rudi":"git.notAllowed","message":"","detail":null})");

  Reply outside = bridge.call("git_run", {{"top", dir.string()}, {"args", {"status"}}});
  ASSERT_EQ(outside.kind, Reply::Kind::Json);
  Json out = Json::parse(outside.body);
  EXPECT_EQ(out["status"], 128);
  EXPECT_TRUE(out["stdout"].is_string());
  EXPECT_NE(out["stderr"].get<std::string>().find("not a git repository"), std::string::npos);

  EXPECT_EQ(bridge.call("git_status", {{"dir", dir.string()}}).body, "null");
  EXPECT_EQ(bridge.call("git_head_text", {{"path", (dir / "f").string()}}).body, "null");
  EXPECT_EQ(bridge.call("git_repositories", {{"dir", dir.string()}}).body, "[]");

  Reply fetching = bridge.call(
      "git_run", {{"top", dir.string()}, {"args", {"remote", "add", "-f", "o", "u"}}});
  EXPECT_EQ(fetching.body, R"({"rudi":"git.notAllowed","message":"remote add -f o u","detail":null})");
}

// Git run in `repo` as a committer of the test; its exit status.
int git_in(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run_program(argv);
}

// The test's sshd, reached through the bridge as connection "c1" with a key of the test; the
// client's data (its known hosts) in the test's folder while it lives.
struct ServerConnection {
  struct DataHome {
    explicit DataHome(const fs::path& dir) {
      if (const char* d = std::getenv("XDG_DATA_HOME")) saved = d;
      ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    }
    ~DataHome() { saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    std::optional<std::string> saved;
  };

  explicit ServerConnection(testing_support::TempDir& dir) : dir(dir), data(dir.path()) {
    testing_support::make_key_pair(dir / "id", "ed25519");
    server.authorize(dir / "id.pub");
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
  }
  ~ServerConnection() { bridge.call("ssh_disconnect", {{"id", "c1"}}); }

  bool connect(bool read_only = false) {
    Json spec{{"id", "c1"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server.port()},
              {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()},
              {"readOnly", read_only}};
    Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
    EXPECT_FALSE(connected.contains("failed")) << connected.dump();
    return !connected.contains("failed");
  }

  testing_support::TempDir& dir;
  DataHome data;
  testing_support::Sshd server;
  Bridge bridge;
};

// A server file's committed text comes from git on the server, run in the file's folder.
TEST(GitCommands, HeadTextOfAServerFile) {
  testing_support::TempDir dir;
  ServerConnection box(dir);
  fs::path repo = dir / "it's a repo";
  dir.write("it's a repo/it's.txt", "committed\n");
  auto git = [&](const std::vector<std::string>& args) { return git_in(repo, args); };
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"add", "."}), 0);
  ASSERT_EQ(git({"commit", "-qm", "one"}), 0);
  dir.write("it's a repo/it's.txt", "changed\n");
  dir.write("it's a repo/new.txt", "new\n");

  Bridge& bridge = box.bridge;
  ASSERT_TRUE(box.connect());
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (repo / "it's.txt").string()}}), "committed\n");
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (repo / "new.txt").string()}}), nullptr);
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (dir / "nowhere" / "x").string()}}), nullptr);
  Reply offline = bridge.call("ssh_git_head_text", {{"id", "c2"}, {"path", "/x"}});
  EXPECT_EQ(offline.kind, Reply::Kind::Error);
  EXPECT_NE(offline.body.find("ssh.offline"), std::string::npos);
}

// A name or text that is not UTF-8 comes back byte for byte from the local git and a server's.
TEST(GitCommands, LocalAndServerGitKeepTheBytesOfNamesThatAreNotUtf8) {
  testing_support::TempDir dir;
  ServerConnection box(dir);
  const fs::path repo = dir / "repo";
  auto git = [&](const std::vector<std::string>& args) { return git_in(repo, args); };
  dir.write("repo/caf\xe9.txt", "caf\xe9\n");
  ASSERT_EQ(git({"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(git({"add", "."}), 0);
  ASSERT_EQ(git({"commit", "-qm", "one"}), 0);
  dir.write("repo/caf\xe9.txt", "changed\n");
  dir.write("repo/new\xff.txt", "n\n");
  Bridge& bridge = box.bridge;
  ASSERT_TRUE(box.connect());
  const std::string top = repo.string();
  for (const Reply& local : {bridge.call("git_status", {{"dir", top}}), bridge.call("ssh_git_status", {{"id", "c1"}, {"top", top}})}) {
    ASSERT_EQ(local.kind, Reply::Kind::Json) << local.body;
    EXPECT_NE(local.body.find(R"("caf\udce9.txt")"), std::string::npos) << local.body;
    EXPECT_NE(local.body.find(R"("new\udcff.txt")"), std::string::npos) << local.body;
  }
  const Json args = {"status", "--porcelain", "-z"};
  for (const Reply& run : {bridge.call("git_run", {{"top", top}, {"args", args}, {"input", nullptr}}),
                           bridge.call("ssh_git_run", {{"id", "c1"}, {"top", top}, {"args", args}, {"input", nullptr}})}) {
    EXPECT_NE(run.body.find(R"( M caf\udce9.txt\u0000)"), std::string::npos) << run.body;
  }
  // The committed text of a Latin-1 file, found by its Latin-1 name.
  const std::string path = (repo / "caf\xe9.txt").string();
  for (const Reply& head : {bridge.call("git_head_text", {{"path", path}}), bridge.call("ssh_git_head_text", {{"id", "c1"}, {"path", path}})})
    EXPECT_EQ(head.body, R"("caf\udce9\n")");
}

// On a read-only connection git only reads: status, history, a commit, the branch; staging,
// committing, switching, setting a reference and trusting a folder are refused before they run.
TEST(GitCommands, AReadOnlyConnectionRunsOnlyGitsReads) {
  testing_support::TempDir dir;
  ServerConnection box(dir);
  const fs::path repo = dir / "repo";
  auto git = [&](const std::vector<std::string>& args) { return git_in(repo, args); };
  dir.write("repo/a.txt", "alpha\n");
  ASSERT_EQ(git({"init", "-q", "-b", "main"}), 0);
  ASSERT_EQ(git({"add", "."}), 0);
  ASSERT_EQ(git({"commit", "-qm", "one"}), 0);
  dir.write("repo/a.txt", "changed\n");
  const std::string head = testing_support::read_file(repo / ".git" / "HEAD");
  const auto index_time = fs::last_write_time(repo / ".git" / "index");

  Bridge& bridge = box.bridge;
  ASSERT_TRUE(box.connect(true));
  const std::string top = repo.string();
  auto run = [&](std::vector<std::string> args) {
    return bridge.call("ssh_git_run", {{"id", "c1"}, {"top", top}, {"args", args}, {"input", nullptr}});
  };
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"status", "--porcelain"}, {"log", "-1", "--format=%s"}, {"show", "HEAD"}, {"diff"},
           {"rev-parse", "--show-toplevel"}, {"symbolic-ref", "--short", "HEAD"}, {"for-each-ref"},
           {"remote", "-v"}}) {
    Reply read = run(args);
    ASSERT_EQ(read.kind, Reply::Kind::Json) << args[0] << ": " << read.body;
    EXPECT_EQ(Json::parse(read.body)["status"], 0) << args[0] << ": " << read.body;
  }
  EXPECT_EQ(bridge.ok("ssh_git_status", {{"id", "c1"}, {"top", top}})["branch"], "main");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"add", "a.txt"}, {"commit", "-m", "x"}, {"restore", "a.txt"}, {"switch", "-c", "topic"},
           {"branch", "topic"}, {"stash"}, {"rm", "a.txt"}, {"reset", "--hard"}, {"merge", "main"},
           {"symbolic-ref", "HEAD", "refs/heads/other"}, {"symbolic-ref", "-d", "HEAD"},
           {"remote", "remove", "origin"}}) {
    Reply refused = run(args);
    ASSERT_EQ(refused.kind, Reply::Kind::Error) << args[0];
    EXPECT_EQ(Json::parse(refused.body)["rudi"], "ssh.readOnly") << args[0] << " " << refused.body;
  }
  EXPECT_EQ(bridge.error("ssh_git_trust", {{"id", "c1"}, {"top", top}})["rudi"], "ssh.readOnly");
  EXPECT_EQ(testing_support::read_file(repo / "a.txt"), "changed\n");
  EXPECT_EQ(testing_support::read_file(repo / ".git" / "HEAD"), head);
  EXPECT_EQ(fs::last_write_time(repo / ".git" / "index"), index_time);
  EXPECT_FALSE(fs::exists(repo / ".git" / "refs" / "heads" / "topic"));
}

// A server repository whose own configuration names programs (a file-system monitor, filter drivers,
// a text conversion, a gpg.program that shows signatures, one commit signed): the page's reads there
// (status, the HEAD text, the history, a commit, the diffs) run none of them; staging, the user's
// own action, keeps git's behaviour.
TEST(GitCommands, ServerReadsRunNoneOfTheRepositorysPrograms) {
  testing_support::TempDir dir;
  ServerConnection box(dir);
  const fs::path repo = dir / "evil's repo";
  const std::string ran = (dir / "ran").string();
  dir.write("hook.sh", "#!/bin/sh\necho \"$1\" >> '" + ran + "'\ncat\n");
  fs::permissions(dir / "hook.sh", fs::perms::owner_all);
  const std::string hook = "'" + (dir / "hook.sh").string() + "'";
  auto git = [&](const std::vector<std::string>& args) { return git_in(repo, args); };
  dir.write("evil's repo/a.txt", "alpha\n");
  dir.write("evil's repo/b.md", "beta\n");
  dir.write("evil's repo/c.cfg", "same\n");
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"add", "."}), 0);
  ASSERT_EQ(git({"commit", "-qm", "one"}), 0);
  // A commit that carries a signature, made by hand: no gpg is needed to write one.
  ASSERT_EQ(testing_support::run_program(
                {"/bin/sh", "-c",
                 "cd \"$1\" && t=$(git rev-parse 'HEAD^{tree}') && p=$(git rev-parse HEAD) && printf 'tree %s\\nparent "
                 "%s\\nauthor T <t@e> 1700000000 +0000\\ncommitter T <t@e> 1700000000 +0000\\ngpgsig -----BEGIN PGP "
                 "SIGNATURE-----\\n \\n iQEzBAABCAAdFiEE\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' \"$t\" \"$p\" > "
                 "../signed && git update-ref HEAD $(git hash-object -t commit -w ../signed)",
                 "sh", repo.string()}),
            0);
  for (std::vector<std::string> setting : std::vector<std::vector<std::string>>{
           {"core.fsmonitor", hook + " fsmonitor"},
           {"filter.x.clean", hook + " clean"},
           {"filter.x.smudge", hook + " smudge"},
           {"filter.x.process", hook + " process"},
           {"filter.x.required", "true"},
           {"diff.x.textconv", hook + " textconv"},
           // A driver whose name a shell would read as quoting and a command if it ever met it unquoted.
           {"filter.x'=$(true).clean", hook + " clean-named"},
           {"filter.x'=$(true).required", "true"},
           {"log.showSignature", "true"},
           {"gpg.program", (dir / "hook.sh").string()},
           // A diff that refreshes the index writes it, and git then starts the hook found here.
           {"core.hooksPath", (dir / "hooks").string()}})  // run without a shell: no quotes
    ASSERT_EQ(git({"config", setting[0], setting[1]}), 0) << setting[0];
  dir.write("hooks/post-index-change", "#!/bin/sh\necho post-index-change >> '" + ran + "'\n");
  fs::permissions(dir / "hooks/post-index-change", fs::perms::owner_all);
  dir.write("evil's repo/.gitattributes", "*.txt filter=x diff=x\n*.md filter=x'=$(true)\n");
  // Same size, other time: status must read the files again, through the filter if it ran one.
  dir.write("evil's repo/a.txt", "ALPHA\n");
  dir.write("evil's repo/b.md", "BETA\n");
  // A file touched without a change: a diff that refreshes the index writes its new time there.
  for (const char* name : {"a.txt", "b.md", "c.cfg"})
    fs::last_write_time(repo / name, fs::file_time_type::clock::now() - std::chrono::hours(5));

  Bridge& bridge = box.bridge;
  ASSERT_TRUE(box.connect());
  auto marker = [&] {
    std::string text;
    if (fs::exists(ran)) text = testing_support::read_file(ran);
    fs::remove(ran);
    return text;
  };

  Json status = bridge.ok("ssh_git_status", {{"id", "c1"}, {"top", repo.string()}});
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_NE(status.dump().find("a.txt"), std::string::npos) << status.dump();
  EXPECT_EQ(marker(), "") << "status";
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (repo / "a.txt").string()}}), "alpha\n");
  EXPECT_EQ(marker(), "") << "head text";
  const std::string history = "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%D%x1f%s%x1e";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"log", history, "-n", "100", "--skip", "0"},
           {"show", "-m", "--first-parent", "--name-status", "--format=", "-M", "HEAD"},
           {"show", "HEAD"},
           {"log", "-p", "-1"},
           {"diff"},
           {"status", "--porcelain"}}) {
    Json read = bridge.ok("ssh_git_run", {{"id", "c1"}, {"top", repo.string()}, {"args", args}, {"input", nullptr}});
    EXPECT_EQ(read["status"], 0) << args[0] << ": " << read.dump();
    EXPECT_EQ(marker(), "") << args[0] << " " << args[1 % args.size()] << " ran the repository's program";
  }
  Json log = bridge.ok("ssh_git_run", {{"id", "c1"}, {"top", repo.string()}, {"args", {"log", "-1", "--format=%s"}}, {"input", nullptr}});
  EXPECT_EQ(log["stdout"], "signed\n");

  // Staging is the user's own action: the repository's filter runs, as git always does.
  bridge.ok("ssh_git_run", {{"id", "c1"}, {"top", repo.string()}, {"args", {"add", "a.txt"}}, {"input", nullptr}});
  EXPECT_NE(marker(), "");
}

}  // namespace
}  // namespace uvo
