/*
 * Runs the ssh commands through a CommandBridge against sshd servers started by the tests, and
 * calls the session, prompter and secret functions directly where a command would hide the result.
 * A typical test authorizes a key, records the host key or leaves it out, connects, and then reads
 * the prompt and status events. The number passed to events() counts from the first event of that
 * name, so a later wait asks for one more than before. A call that asks a question blocks until it
 * is answered, so it runs on a second thread while the test answers.
 */
#include "app/ssh/commands.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/ssh/connect.hpp"
#include "app/ssh/prompter.hpp"
#include "app/startup/windows.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/transport.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/proc_files.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

using testing_support::CommandBridge;
using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::TempDir;

// HOME and XDG_DATA_HOME of the test's own, so known_hosts files are the test's.
class SshCommandsTest : public ::testing::Test {
 protected:
  // Holds HOME, the data folder and the key pair "id" that spec_for names.
  TempDir dir;
  // Empty means the variable was not set; TearDown then unsets it instead of leaving an empty
  // value.
  std::optional<std::string> saved_home, saved_data;

  void SetUp() override {
    // Copied into a string before the setenv calls below, which may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    std::filesystem::create_directories(dir / "home" / ".ssh");
  }
  void TearDown() override {
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }

  // The connection record as the page would send it. Its keyPath is the pair that key_for makes,
  // so key_for has to run before the connect. There is no "unattended" member, so an unknown host
  // key leads to a question unless the test adds it.
  Json spec_for(const Sshd& server, const std::string& id) {
    return Json{{"id", id},
                {"name", "Box " + id},
                {"host", "127.0.0.1"},
                {"port", server.port()},
                {"user", testing_support::current_user()},
                {"auth", "key"},
                {"keyPath", (dir / "id").string()}};
  }
  // Makes the pair once per test and has every listed server accept it, so the same key opens a
  // jump host and its target.
  void key_for(std::initializer_list<const Sshd*> servers) {
    if (!std::filesystem::exists(dir / "id")) make_key_pair(dir / "id", "ed25519");
    for (const Sshd* s : servers) s->authorize(dir / "id.pub");
  }
  // Records the servers' own host keys, so connecting to them raises no question. The
  // "[host]:port" form is how known_hosts names a server on a port other than 22; it keeps several
  // servers on one address apart.
  void known(std::initializer_list<const Sshd*> servers) {
    std::string text;
    for (const Sshd* s : servers)
      text += "[127.0.0.1]:" + std::to_string(s->port()) + " " + s->host_public_key() + "\n";
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", text);
  }
  // Connects `bridge` to `server` as "s" with nothing asked and waits for its connected status;
  // gives the connection's details to connect again with.
  Json connect_unattended(const Sshd& server, CommandBridge& bridge) {
    key_for({&server});
    known({&server});
    Json spec = spec_for(server, "s");
    // If the host key were not recorded, the connect would now fail at once instead of waiting for
    // an answer that nobody gives.
    spec["unattended"] = true;
    bridge.ok("ssh_connect", {{"spec", spec}});
    // This "connected" is status event 1, so callers wait for 2 to see what happens next.
    EXPECT_EQ(bridge.events("ssh-status", 1, std::chrono::seconds(60)).size(), 1u);
    return spec;
  }
};

TEST_F(SshCommandsTest, ConnectAsksAboutAnUnknownKeyAndRegistersTheSession) {
  Sshd server;
  key_for({&server});
  CommandBridge bridge;
  Json spec = spec_for(server, "c1");
  // The command returns only after its question is answered, so it needs its own thread; called
  // here directly it would block the test before the answer below.
  auto reply = std::async(std::launch::async, [&] { return bridge.ok("ssh_connect", {{"spec", spec}}); });

  auto prompts = bridge.events("ssh-prompt", 1);
  ASSERT_EQ(prompts.size(), 1u);
  Json prompt = Json::parse(prompts[0]);
  EXPECT_EQ(prompt["kind"], "host");
  // Question numbers start at 1 for a new bridge, which is why the answer below can name 1
  // outright.
  EXPECT_EQ(prompt["id"], 1);
  EXPECT_EQ(prompt["connection"], "c1");
  EXPECT_EQ(prompt["name"], "Box c1");
  EXPECT_EQ(prompt["server"], "127.0.0.1");
  EXPECT_EQ(prompt["port"], server.port());
  EXPECT_EQ(prompt["algorithm"], "ssh-ed25519");
  // Members in ascending order of their names.
  std::vector<std::string> keys;
  for (auto it = prompt.begin(); it != prompt.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // A handler that returns nothing replies with null.
  EXPECT_EQ(bridge.ok("ssh_answer", {{"id", 1}, {"answer", "remember"}}), nullptr);

  Json connected = reply.get();
  ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  // The reply carries the same fingerprint the user was shown and accepted.
  EXPECT_EQ(connected["hostKey"], prompt["fingerprint"]);
  EXPECT_TRUE(connected["home"].is_string() && !connected["home"].get<std::string>().empty());
  auto status = bridge.events("ssh-status", 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(Json::parse(status[0]), (Json{{"id", "c1"}, {"status", "connected"}}));
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array({"c1"}));

  // Connecting a live id answers from the session: no new connection, no event.
  EXPECT_EQ(bridge.ok("ssh_connect", {{"spec", spec}}), connected);
  // Asks for a second event that must not come: the wait runs its full 300 ms and the list still
  // holds just the first.
  EXPECT_EQ(bridge.events("ssh-status", 2, std::chrono::milliseconds(300)).size(), 1u);

  EXPECT_EQ(bridge.ok("ssh_disconnect", {{"id", "c1"}}), nullptr);
  status = bridge.events("ssh-status", 2);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(Json::parse(status[1])["status"], "disconnected");
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array());
  // Looking up an id that is gone gives an error, not an empty session: a code for the page, a
  // readable message, and the bare id as detail.
  auto offline = ssh_session(bridge.app().state<Ssh>(), "c1");
  ASSERT_FALSE(offline);
  EXPECT_STREQ(offline.error().rudi, "ssh.offline");
  EXPECT_EQ(offline.error().message, "not connected: c1");
  EXPECT_EQ(offline.error().detail, "c1");
  // The watcher says nothing about a session the user disconnected.
  EXPECT_EQ(bridge.events("ssh-status", 3, std::chrono::milliseconds(3500)).size(), 2u);
  // An unknown id still gets its "disconnected".
  EXPECT_EQ(bridge.ok("ssh_disconnect", {{"id", "never"}}), nullptr);
  // Two events came from c1, so the one for the unknown id is the third.
  EXPECT_EQ(bridge.events("ssh-status", 3).size(), 3u);
}

TEST_F(SshCommandsTest, ConnectGoesThroughTheJumpHost) {
  Sshd jump, target;
  key_for({&jump, &target});
  // Both host keys are recorded because an unattended connect cannot ask about either of them.
  known({&jump, &target});
  CommandBridge bridge;
  Json spec = spec_for(target, "t");
  // A hop is a complete connection record nested under "jump", with its own id, host, port and
  // key.
  spec["jump"] = spec_for(jump, "j");
  spec["unattended"] = true;
  Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
  ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  // Only the target becomes a session; the hop's id "j" is not listed.
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array({"t"}));
  auto session = ssh_session(bridge.app().state<Ssh>(), "t");
  ASSERT_TRUE(session);
  // The target's client holds the client of the hop it was reached through.
  EXPECT_TRUE((*session)->client->jump);
}

TEST_F(SshCommandsTest, ConnectFollowsAChainOfJumpHostsHopByHop) {
  Sshd first, second, target;
  // With this sshd option the server accepts a login but opens no forwarded connection, which is
  // what reaching the next hop needs.
  Sshd closed({"DisableForwarding yes"});
  key_for({&first, &second, &target, &closed});
  known({&first, &second, &target, &closed});
  CommandBridge bridge;
  Json spec = spec_for(target, "t");
  // The nesting runs backwards from the target: t is reached through j2, and j2 through j1, so the
  // connection is built in the order j1, j2, t.
  spec["jump"] = spec_for(second, "j2");
  spec["jump"]["jump"] = spec_for(first, "j1");
  spec["unattended"] = true;
  bridge.ok("ssh_connect", {{"spec", spec}});
  auto session = ssh_session(bridge.app().state<Ssh>(), "t");
  ASSERT_TRUE(session);
  ASSERT_TRUE((*session)->client->jump);
  // Two levels of jump prove that both hops are in use; a chain cut to its nearest hop would stop
  // after one.
  EXPECT_TRUE((*session)->client->jump->jump);
  // The first hop is really gone through: one that forwards nothing stops the chain.
  Json blocked = spec_for(target, "b");
  // The same target and second hop as above, with only the first hop exchanged, so a failure can
  // come only from there.
  blocked["jump"] = spec_for(second, "k2");
  blocked["jump"]["jump"] = spec_for(closed, "k1");
  blocked["unattended"] = true;
  EXPECT_TRUE(bridge.error("ssh_connect", {{"spec", blocked}}).contains("rudi"));
}

TEST_F(SshCommandsTest, UnattendedConnectNeverAsks) {
  Sshd server;
  // The host key is authorized for login but not recorded with known(), which in an attended
  // connect would raise the question.
  key_for({&server});
  CommandBridge bridge;
  Json spec = spec_for(server, "u");
  spec["unattended"] = true;
  Json error = bridge.error("ssh_connect", {{"spec", spec}});
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error["rudi"], "ssh.hostKeyRejected");
  // No events are expected, so these waits run to their limits, which are kept short. The command
  // has already returned by now.
  EXPECT_TRUE(bridge.events("ssh-prompt", 1, std::chrono::milliseconds(200)).empty());
  EXPECT_TRUE(bridge.events("ssh-status", 1, std::chrono::milliseconds(10)).empty());
}

TEST_F(SshCommandsTest, ChangedKeyFailsWithTheNewKeysDetails) {
  Sshd server, other;
  key_for({&server});
  // The key recorded for this server's address is another server's.
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
            "[127.0.0.1]:" + std::to_string(server.port()) + " " + other.host_public_key() + "\n");
  CommandBridge bridge;
  // This connect is attended, yet a changed key fails without a question: the user is asked about
  // an unknown key, not about one that contradicts the record.
  Json error = bridge.error("ssh_connect", {{"spec", spec_for(server, "x")}});
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error["rudi"], "ssh.hostKeyChanged");
  // rfind with position 0 tests for a prefix: the detail begins with the algorithm and the
  // fingerprint.
  EXPECT_EQ(error["detail"].get<std::string>().rfind("ssh-ed25519 SHA256:", 0), 0u);
  EXPECT_TRUE(bridge.events("ssh-prompt", 1, std::chrono::milliseconds(200)).empty());
}

TEST_F(SshCommandsTest, ServerWithoutSftpIsNotRegistered) {
  Sshd server({"#no-sftp"});
  key_for({&server});
  known({&server});
  CommandBridge bridge;
  // The login itself can succeed here; the missing SFTP is what fails the command. The checks
  // below make sure that such a half-usable connection is neither listed nor announced as
  // connected.
  Json error = bridge.error("ssh_connect", {{"spec", spec_for(server, "n")}});
  ASSERT_TRUE(error.is_object());
  EXPECT_EQ(error["rudi"], "ssh.sftp");
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array());
  EXPECT_TRUE(bridge.events("ssh-status", 1, std::chrono::milliseconds(10)).empty());
}

TEST_F(SshCommandsTest, StoppedServerIsReportedLostExactlyOnce) {
  Sshd server;
  key_for({&server});
  known({&server});
  CommandBridge bridge;
  Ssh& state = bridge.app().state<Ssh>();
  // The shortest keepalive the connection record allows is 5 s; the rule is the same at 0.5 s.
  ConnectRequest request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.user = testing_support::current_user();
  request.key_path = (dir / "id").string();
  request.keepalive = std::chrono::milliseconds(500);
  auto app_path = app_known_hosts_path();
  ASSERT_TRUE(app_path);
  ConnSpec spec;
  // The prompter needs a record to describe its questions; the host key is recorded, so none is
  // asked and the id is enough.
  spec.id = "s";
  auto prompter = std::make_shared<WindowPrompter>(bridge.app(), "main", spec, state.prompts, true);
  auto opened = open_ssh_transport(prompter, nullptr, request, known_hosts_files(*app_path));
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  auto session = std::make_shared<SshSession>();
  session->client = opened->client;
  session->home = "/";
  {
    // The id must be in the map before the watcher starts, since the loss is expected to take it
    // out again. The lock is released before watch_session is called.
    std::lock_guard lock(state.sessions_mutex);
    state.sessions["s"] = session;
  }
  watch_session(bridge.app(), session, "s");
  // Drops the test's own reference, so that the session object is not kept alive from here after
  // it is lost.
  session.reset();

  // The server falls silent instead of ending the connection, so the loss has to be found through
  // unanswered keepalives.
  server.pause();
  auto lost = bridge.events("ssh-status", 1, testing_support::kHangLimit);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(Json::parse(lost[0]), (Json{{"id", "s"}, {"status", "lost"}}));
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array());
  EXPECT_FALSE(ssh_session(state, "s"));
  // Leaves the watcher 3.5 s in which a second report of the same loss would show up.
  EXPECT_EQ(bridge.events("ssh-status", 2, std::chrono::milliseconds(3500)).size(), 1u);
}

// The processes below the test server's listener whose command name is `name` ("sftp-server"),
// or all of them: what serves the open connections.
std::vector<pid_t> served_by(const Sshd& server, const std::string& name = "") {
  std::ifstream pid_file(server.folder() / "sshd.pid");
  pid_t listener = 0;
  pid_file >> listener;
  // A process's stat names its parent, not its children, so one pass over /proc collects every
  // parent and name first and the tree is searched afterwards.
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string id = entry.path().filename();
    // Only entries that start with a digit are processes. The cast is needed because isdigit is
    // undefined for negative char values.
    if (id.empty() || !std::isdigit(static_cast<unsigned char>(id[0]))) continue;
    std::string stat = testing_support::proc_file_text(entry.path() / "stat");
    // The command name stands in parentheses and may contain spaces or parentheses itself, so its
    // end is the last ")" in the text and not the first.
    size_t open = stat.find('('), close = stat.rfind(')');
    // A process can end during the scan; text without both parentheses, such as an empty one, is
    // passed over.
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = pid_t(std::stoi(id));
    names[pid] = stat.substr(open + 1, close - open - 1);
    // From ")" the parent's number is four characters on, after a space, the one-letter state and
    // another space. In "812 (sftp-server) S 790" that skips ") S " and atoi reads 790.
    parents[pid] = pid_t(std::atoi(stat.c_str() + close + 4));
  }
  // The listener starts the search but is not put into found, so killing everything returned
  // leaves the server able to take new connections.
  std::vector<pid_t> below = {listener}, found;
  // The list grows while it is walked, so it is indexed: push_back may move the elements and would
  // invalidate an iterator. With listener 700, its child 710 and grandchild 711, below becomes
  // 700, 710, 711, and the loop ends when no process adds a child.
  for (size_t i = 0; i < below.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == below[i]) {
        // Every descendant is followed, whatever its name; otherwise an sftp-server below an sshd
        // process would not be reached. The name only decides what is returned.
        below.push_back(pid);
        if (name.empty() || names[pid] == name) found.push_back(pid);
      }
  return found;
}

// With the external SFTP program, whose end leaves the SSH connection up, and with the built-in
// one: either end makes the session lost, reported once, and a new connect serves again.
TEST_F(SshCommandsTest, ASessionWhoseSftpProgramOrConnectionEndedIsLostAndConnectsAgain) {
  for (bool external : {true, false}) {
    SCOPED_TRACE(external ? "sftp-server" : "internal-sftp");
    testing_support::SshdOptions options;
    options.sftp = external ? testing_support::SftpServer::External : testing_support::SftpServer::Internal;
    Sshd server(options);
    CommandBridge bridge;
    Json spec = connect_unattended(server, bridge);
    std::string folder = server.folder().string();
    ASSERT_TRUE(bridge.ok("ssh_list", {{"id", "s"}, {"path", folder}}).is_array());

    // The external program can be killed by its name while the connection's sshd processes go on.
    // The internal one has no process of its own name, so everything that serves the connection is
    // killed.
    auto victims = served_by(server, external ? "sftp-server" : "");
    ASSERT_FALSE(victims.empty());
    for (pid_t pid : victims) ::kill(pid, SIGKILL);
    // The first request after the end fails with the channel's reason, never an empty answer.
    Json failed = bridge.error("ssh_list", {{"id", "s"}, {"path", folder}});
    EXPECT_TRUE(failed.contains("rudi")) << failed.dump();
    // Event 1 was the "connected" from connect_unattended.
    auto statuses = bridge.events("ssh-status", 2);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(Json::parse(statuses[1]), (Json{{"id", "s"}, {"status", "lost"}}));
    EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array());
    // The first failure took the session out of the map, so from now on the id itself is unknown
    // and the error is the offline one.
    EXPECT_EQ(bridge.error("ssh_list", {{"id", "s"}, {"path", folder}})["rudi"], "ssh.offline");

    bridge.ok("ssh_connect", {{"spec", spec}});
    EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array({"s"}));
    EXPECT_TRUE(bridge.ok("ssh_list", {{"id", "s"}, {"path", folder}}).is_array());

    // Uploads work again: the pre-check names the file that is there (the page's "already
    // there" question), which the copy then leaves alone when told to skip it; a new name lands.
    const std::string target = (server.folder() / "up").string();
    // The server runs on this machine, so the test prepares and reads the remote folder as
    // ordinary files.
    std::filesystem::create_directories(target);
    dir.write("up/kept.txt", "mine");
    dir.write("up/new.txt", "new");
    // The contents differ on purpose of the check: "theirs" must still be there after the upload,
    // where an overwrite would leave "mine".
    std::ofstream(target + "/kept.txt") << "theirs";
    const Json sources = Json::array({(dir / "up/kept.txt").string(), (dir / "up/new.txt").string()});
    Json check = bridge.ok("ssh_transfer_check", {{"connection", "s"}, {"direction", "upload"}, {"sources", sources},
                                                  {"target", target}, {"targetConnection", nullptr}});
    // Only the conflicting name is returned, without its folder; new.txt has no counterpart and is
    // not mentioned.
    EXPECT_EQ(check, Json::array({"kept.txt"}));
    Json up = bridge.ok("ssh_transfer", {{"job", "after"}, {"connection", "s"}, {"direction", "upload"},
                                         {"sources", sources}, {"target", target}, {"onConflict", "skip"},
                                         {"progress", 9}});
    ASSERT_FALSE(up.contains("failed")) << up.dump();
    // Two sources went in, but a skipped file is not counted as copied.
    EXPECT_EQ(up["files"], 1) << up.dump();
    EXPECT_EQ(testing_support::read_file(target + "/kept.txt"), "theirs");
    EXPECT_EQ(testing_support::read_file(target + "/new.txt"), "new");
  }
}

// Only the external SFTP program ends, the connection stays: the reconnect opens a new SFTP
// channel on it, so a command running on the connection finishes and listings work again.
TEST_F(SshCommandsTest, AReconnectAfterOnlyTheSftpProgramEndedKeepsTheConnectionAndWhatRunsOnIt) {
  testing_support::SshdOptions options;
  options.sftp = testing_support::SftpServer::External;
  Sshd server(options);
  CommandBridge bridge;
  Json spec = connect_unattended(server, bridge);
  std::string folder = server.folder().string();
  std::ofstream(folder + "/listed.txt") << "x";
  ASSERT_TRUE(bridge.ok("ssh_list", {{"id", "s"}, {"path", folder}}).is_array());
  Ssh& state = bridge.app().state<Ssh>();
  auto before = ssh_session(state, "s");
  ASSERT_TRUE(before.has_value());
  // Client and shell are remembered here to be compared after the reconnect: the same ones mean
  // that the connection was reused.
  auto client = (*before)->client;
  auto shell = (*before)->shell;
  // The three seconds of sleep are meant to span the kill and the reconnect. Were the connection
  // replaced, the command's closing output would not arrive.
  auto running = std::async(std::launch::async, [client] {
    return ssh_exec(*client->handle, "sleep 3; echo survived");
  });
  // Gives the command time to start on the server before the SFTP program is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto victims = served_by(server, "sftp-server");
  ASSERT_FALSE(victims.empty());
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  EXPECT_TRUE(bridge.error("ssh_list", {{"id", "s"}, {"path", folder}}).contains("rudi"));
  // The request before this one met the broken channel and ended the session; this one no longer
  // finds it.
  EXPECT_EQ(bridge.error("ssh_list", {{"id", "s"}, {"path", folder}})["rudi"], "ssh.offline");

  bridge.ok("ssh_connect", {{"spec", spec}});
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array({"s"}));
  Json listed = bridge.ok("ssh_list", {{"id", "s"}, {"path", folder}});
  ASSERT_TRUE(listed.is_array());
  // Checks for a known file, since an empty array would also pass as a listing.
  EXPECT_NE(listed.dump().find("listed.txt"), std::string::npos) << listed.dump();
  auto after = ssh_session(state, "s");
  ASSERT_TRUE(after.has_value());
  // Same client and same shell: only the SFTP channel was opened anew.
  EXPECT_EQ((*after)->client, client);
  EXPECT_EQ((*after)->shell, shell);
  auto out = running.get();
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->stdout_bytes, "survived\n");
  // Beyond letting the old command finish, the kept connection must still accept new ones.
  auto again = ssh_exec(*client->handle, "echo still");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->stdout_bytes, "still\n");
}

// Asks one question on a thread of its own; the answer is read after the event is answered.
template <class F>
auto ask_async(F&& ask) {
  // The async policy is required: with the default one the call might be put off until get(),
  // while the tests wait for the question's event before they call get().
  return std::async(std::launch::async, std::forward<F>(ask));
}

TEST_F(SshCommandsTest, AnswersAreReadStrictly) {
  CommandBridge bridge;
  Ssh& state = bridge.app().state<Ssh>();
  ConnSpec spec;
  spec.id = "p";
  spec.name = "P";
  spec.host = "h";
  spec.user = "u";
  // The prompter is used directly, without a connect, so that the decision made from each answer
  // can be read.
  WindowPrompter prompter(bridge.app(), "main", spec, state.prompts, false);
  uint64_t next_id = 1;
  // Answers the open question and moves to the next number. Events are not used up by reading:
  // after three questions the list holds three, and the last is the open one.
  auto answer_next = [&](const Json& answer) {
    auto events = bridge.events("ssh-prompt", next_id);
    ASSERT_EQ(events.size(), next_id);
    EXPECT_EQ(Json::parse(events.back())["id"], next_id);
    EXPECT_EQ(bridge.ok("ssh_answer", {{"id", next_id}, {"answer", answer}}), nullptr);
    ++next_id;
  };
  // Only the exact strings "once" and "remember" accept a key. Other case, a leading space, a
  // number or null all reject it.
  const std::pair<Json, HostKeyDecision> host_cases[] = {
      {"once", HostKeyDecision::Once}, {"remember", HostKeyDecision::Remember},
      {"Once", HostKeyDecision::Reject}, {" remember", HostKeyDecision::Reject},
      {1, HostKeyDecision::Reject},     {nullptr, HostKeyDecision::Reject}};
  for (const auto& [answer, decision] : host_cases) {
    auto asked = ask_async([&] { return prompter.ask_host_key("h", 22, {"ssh-ed25519", "SHA256:x"}); });
    answer_next(answer);
    EXPECT_EQ(asked.get(), decision) << answer.dump();
  }
  // A secret is accepted only as an object whose "value" is a string. An empty string is a real
  // answer, different from nullopt; a number, a bare string or null gives no answer.
  const std::pair<Json, std::optional<std::string>> secret_cases[] = {
      {Json{{"value", "typed"}}, "typed"},
      {Json{{"value", ""}, {"save", true}}, ""},
      {Json{{"value", 5}, {"save", true}}, std::nullopt},
      {"typed", std::nullopt},
      {nullptr, std::nullopt}};
  for (const auto& [answer, value] : secret_cases) {
    auto asked = ask_async([&] { return prompter.ask_secret(std::nullopt, false); });
    answer_next(answer);
    EXPECT_EQ(asked.get(), value) << answer.dump();
  }
  // These questions fill the password and leave the passphrase empty. Of the five answers the
  // first two were valid, and the three refused ones after them did not clear what the second had
  // left.
  auto [password, passphrase] = prompter.take_answers();
  ASSERT_TRUE(password);
  EXPECT_EQ(password->value, "");  // the last valid answer
  EXPECT_TRUE(password->save);
  EXPECT_FALSE(passphrase);

  auto keyboard = ask_async([&] {
    return prompter.ask_keyboard("t", "i", {{"A: ", true}, {"B: ", false}});
  });
  // Looks at the question's text first; answer_next then finds the same event again and answers
  // it.
  auto events = bridge.events("ssh-prompt", next_id);
  Json kb = Json::parse(events.back());
  EXPECT_EQ(kb["prompts"], Json::parse(R"([{"echo":true,"text":"A: "},{"echo":false,"text":"B: "}])"));
  answer_next(Json::array({"a", 2}));
  // The number 2 is not a string and becomes an empty entry instead of being dropped, so each
  // answer keeps the position of its prompt.
  EXPECT_EQ(keyboard.get(), (std::vector<std::string>{"a", ""}));

  // Unknown and repeated numbers change nothing; a number that is not one is refused.
  EXPECT_EQ(bridge.ok("ssh_answer", {{"id", 999}, {"answer", "once"}}), nullptr);
  EXPECT_EQ(bridge.ok("ssh_answer", {{"id", 1}, {"answer", "once"}}), nullptr);
  EXPECT_FALSE(bridge.error("ssh_answer", {{"id", "one"}, {"answer", "once"}}).is_null());
}

TEST_F(SshCommandsTest, QuestionsAreWithdrawnWhenTheirWindowClosesOrTheirAttemptEnds) {
  CommandBridge bridge;
  // The bridge has to listen for this second window as well, or the question sent there would not
  // be seen.
  bridge.listen("w-2");
  Ssh& state = bridge.app().state<Ssh>();
  ConnSpec spec;
  spec.id = "p";
  WindowPrompter in_other(bridge.app(), "w-2", spec, state.prompts, false);
  auto asked = ask_async([&] { return in_other.ask_host_key("h", 22, {"ssh-ed25519", "SHA256:x"}); });
  ASSERT_EQ(bridge.events("ssh-prompt", 1, std::chrono::seconds(60), "w-2").size(), 1u);
  // Goes the way of a real closing: the event runs the hook that bind_ssh_commands added, which
  // withdraws the questions of that label.
  on_window_event(bridge.app(), {"w-2", WindowEventKind::Destroyed});
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A host key question that ends without an answer counts as a refusal.
  EXPECT_EQ(asked.get(), HostKeyDecision::Reject);

  // Atomic because the test changes it while the question is pending on another thread.
  std::atomic<bool> attempt_alive{true};
  WindowPrompter in_main(bridge.app(), "main", spec, state.prompts, false);
  // The predicate must be looked at again while the question waits: clearing the flag below wakes
  // nobody.
  in_main.set_attempt_alive([&] { return attempt_alive.load(); });
  auto secret = ask_async([&] { return in_main.ask_secret(std::nullopt, false); });
  // Events are counted per window, so the question in w-2 does not matter here and this is the
  // first one for the main window.
  auto events = bridge.events("ssh-prompt", 1);
  ASSERT_EQ(events.size(), 1u);
  // The number is read from the event because an earlier question has already been numbered.
  const uint64_t id = Json::parse(events[0])["id"];
  attempt_alive = false;
  ASSERT_EQ(secret.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(secret.get());
  auto withdrawn = bridge.events("ssh-prompt-withdrawn", 1);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(Json::parse(withdrawn[0])["id"], id);
  // A late answer finds nothing.
  EXPECT_EQ(bridge.ok("ssh_answer", {{"id", id}, {"answer", Json{{"value", "x"}}}}), nullptr);
  // The late value must not be kept either, or it could be taken for something the user typed in
  // time.
  EXPECT_FALSE(in_main.take_answers().first);
}

TEST_F(SshCommandsTest, KeyOnlyLoginTestAcceptsOnlyTheGivenKey) {
  Sshd server;
  key_for({&server});
  known({&server});
  // This pair is never authorized on the server.
  make_key_pair(dir / "stranger", "ed25519");
  CommandBridge bridge;
  Ssh& state = bridge.app().state<Ssh>();
  auto spec = ConnSpec::read(spec_for(server, "k"));
  ASSERT_TRUE(spec);
  EXPECT_TRUE(ssh_try_key(bridge.app(), "main", state, *spec, dir / "id", std::nullopt, false));
  // The record's own keyPath still names the accepted pair, so a refusal shows that only the key
  // passed in is tried, with no falling back to the record's.
  auto refused = ssh_try_key(bridge.app(), "main", state, *spec, dir / "stranger", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().rudi, "ssh.keyRefused");
  EXPECT_EQ(refused.error().message, "the server did not accept the key");
  // Nothing of the test stays: no session, no event.
  EXPECT_EQ(bridge.ok("ssh_live", Json::object()), Json::array());
  EXPECT_TRUE(bridge.events("ssh-status", 1, std::chrono::milliseconds(10)).empty());
  // No key places have been saved in the test's data folder, which reads as an empty object.
  EXPECT_EQ(bridge.ok("ssh_key_places", Json::object()), Json::object());
}

// Repository `name` in `dir`, whose commits wait in their pre-commit hook, after making the file
// "started-<name>", until the file "release" exists (a minute at most).
void waiting_repository(const TempDir& dir, const std::string& name) {
  const std::string repo = (dir / name).string();
  ASSERT_EQ(testing_support::run_program({"/usr/bin/git", "init", "-q", repo}), 0);
  // HOME is the test's own and holds no git configuration, so the repository carries the identity
  // that a commit needs.
  ASSERT_EQ(testing_support::run_program({"/usr/bin/git", "-C", repo, "config", "user.name", "T"}), 0);
  ASSERT_EQ(testing_support::run_program({"/usr/bin/git", "-C", repo, "config", "user.email", "t@127.0.0.1"}), 0);
  const std::string hook = name + "/.git/hooks/pre-commit";
  // The hook first makes its marker, so the test can tell that it is running. It then checks for
  // "release" every 0.05 s, at most 1200 times, which is 60 s, so a forgotten hook ends by itself.
  dir.write(hook, "#!/bin/sh\n: > '" + (dir / ("started-" + name)).string() + "'\nn=0\nwhile [ ! -e '" +
                      (dir / "release").string() + "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\n");
  // Git runs a hook only if the file is executable.
  std::filesystem::permissions(dir / hook, std::filesystem::perms::owner_all);
}

// On a command pool of two threads, connections waiting for the user's answer and git runs
// waiting in a hook, more of them than the pool has threads: another command is answered meanwhile.
TEST_F(SshCommandsTest, ConnectionsAskingTheUserAndGitRunsInAHookLeaveTheCommandPoolFree) {
  Sshd server;
  key_for({&server});
  // Five lasting jobs against two pool threads: if each held a thread while it waits, none would
  // be left for the quick command.
  constexpr size_t kConnections = 3, kCommits = 2;
  for (size_t i = 0; i < kCommits; ++i) waiting_repository(dir, "repo" + std::to_string(i));
  CommandBridge bridge(generated_context(), Runtime::Options{.max_blocking = 2});
  // The order matters for the loops at the end: entries 0 to 2 are the connections, 3 and 4 the
  // commits.
  std::vector<std::future<Reply>> lasting;
  for (size_t i = 0; i < kConnections; ++i)
    lasting.push_back(std::async(std::launch::async, [&bridge, spec = spec_for(server, "c" + std::to_string(i))] {
      return bridge.call("ssh_connect", {{"spec", spec}});
    }));
  for (size_t i = 0; i < kCommits; ++i) {
    Json args = {{"top", (dir / ("repo" + std::to_string(i))).string()},
                 {"args", {"commit", "--allow-empty", "-q", "-m", "waits"}}};
    // The arguments are copied into the thread, as args is gone after this round of the loop;
    // bridge outlives them all and is taken by reference.
    lasting.push_back(std::async(std::launch::async, [&bridge, args] { return bridge.call("git_run", args); }));
  }
  // Every connection waits for the answer to its host key question, every commit in its hook.
  EXPECT_EQ(bridge.events("ssh-prompt", kConnections).size(), kConnections);
  // All five must be waiting before the quick command is sent, otherwise its answer would prove
  // nothing.
  for (size_t i = 0; i < kCommits; ++i)
    EXPECT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir / ("started-repo" + std::to_string(i))); }))
        << "commit " << i << " never reached its hook";

  // The others wait for answers that never come: a starved pool is a hang, caught at the hang limit.
  Reply quick = bridge.call("fs_exists", Payload::json(dump_json(Json{{"paths", {dir.path().string()}}})));
  EXPECT_EQ(quick.kind, Reply::Kind::Json) << quick.body;
  EXPECT_EQ(quick.body, "[true]");
  // Other jobs of the program (the quick command's own, start-up work) end soon; the lasting ones never.
  EXPECT_TRUE(testing_support::eventually([&] { return bridge.app().runtime().blocking_running() == 0; }))
      << bridge.app().runtime().blocking_running() << " jobs still ran besides the lasting ones";
  // A count of zero while five commands are unfinished shows that waiting for a user or for git is
  // not counted as a blocking job.
  EXPECT_EQ(bridge.app().runtime().blocking_running(), 0u);

  // The questions are withdrawn (as when their window closes) and the hooks let go.
  withdraw_window_prompts(*bridge.app().state<Ssh>().prompts, "main");
  // Each hook sees the file on its next check and lets its commit finish.
  dir.write("release", "");
  for (size_t i = 0; i < kConnections; ++i) {
    Reply refused = lasting[i].get();
    ASSERT_EQ(refused.kind, Reply::Kind::Error) << refused.body;
    // A withdrawn question ends in the same error as an unattended connect to an unknown host.
    EXPECT_EQ(CommandBridge::parsed(refused.body)["rudi"], "ssh.hostKeyRejected");
  }
  for (size_t i = kConnections; i < lasting.size(); ++i) {
    Reply committed = lasting[i].get();
    ASSERT_EQ(committed.kind, Reply::Kind::Json) << committed.body;
    // Status 0 shows that the commit really went through after its wait, and was not just cut off.
    EXPECT_EQ(CommandBridge::parsed(committed.body)["status"], 0);
  }
}

// Compares what was typed with what logged in; no server, window or stored secret is involved.
TEST(SshSecrets, OnlyTheAnswerThatLoggedInIsStoredOrDropped) {
  using C = SecretChange;
  struct Case {
    const char* name;
    std::optional<AnsweredSecret> password, passphrase;
    // Holds the password and the passphrase that logged in, if either did, and then a flag for a
    // login by other means.
    LoginOutcome outcome;
    C want_password, want_passphrase;
  };
  // An answer is acted on only if it equals the secret that logged in, and its save flag then
  // chooses Store or Delete. In the third row "typed" was to be saved but "stored" logged in, so
  // nothing changes. In the last row "pp" logged in with save off and is deleted, while the unused
  // "pw" is left alone despite its save flag.
  const Case cases[] = {
      {"typed, kept", AnsweredSecret{"pw", true}, std::nullopt, {"pw", std::nullopt, false}, C::Store, C::Keep},
      {"typed, not kept: an earlier one goes", AnsweredSecret{"pw", false}, std::nullopt, {"pw", std::nullopt, false}, C::Delete, C::Keep},
      {"the stored one logged in", AnsweredSecret{"typed", true}, std::nullopt, {"stored", std::nullopt, false}, C::Keep, C::Keep},
      {"nothing typed", std::nullopt, std::nullopt, {"pw", "pp", false}, C::Keep, C::Keep},
      {"another method logged in", AnsweredSecret{"pw", true}, std::nullopt, {std::nullopt, std::nullopt, true}, C::Keep, C::Keep},
      {"passphrase with its own choice", AnsweredSecret{"pw", true}, AnsweredSecret{"pp", false}, {std::nullopt, "pp", false}, C::Keep, C::Delete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretChanges got = secret_changes(c.password, c.passphrase, c.outcome);
    EXPECT_EQ(got.password, c.want_password);
    EXPECT_EQ(got.passphrase, c.want_passphrase);
  }
}

TEST_F(SshCommandsTest, ForgetHostKeyCountsTheLinesRemoved) {
  CommandBridge bridge;
  // On port 22 known_hosts names the host plainly, without brackets or port.
  const std::string line = "h ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n";
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", "\n" + line);
  dir.write("home/.ssh/known_hosts", line);
  // One line goes from the program's file and one from the user's; the blank line is not counted.
  EXPECT_EQ(bridge.ok("ssh_forget_host_key", {{"host", "h"}, {"port", 22}}), 2);
  // The user's file as it was before the removal is kept beside it under this name.
  EXPECT_EQ(dir.read("home/.ssh/known_hosts.uvo-rudi.old"), line);
  // With nothing left to remove the result is a count of 0, not an error.
  EXPECT_EQ(bridge.ok("ssh_forget_host_key", {{"host", "h"}, {"port", 22}}), 0);
}

}  // namespace
}  // namespace uvo
