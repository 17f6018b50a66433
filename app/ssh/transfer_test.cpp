// The transfer commands through a real sshd: a job with its progress channel in each direction,
// cancellation (also while the job's sessions are still opening), the failures the engine
// answers, and the conflict pre-check.
#include "app/ssh/transfer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>

#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::TempDir;

// Each test gets a real sshd of its own, a home and data folder inside `dir`, and two live
// connections, "s" and "t", to that one server. `served` is used as the server's side and `local`
// as the client's. Both lie on this machine, so a test can plant files and read results directly,
// without going through the commands it is testing.
class SshTransferTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir served;
  TempDir local;
  // An empty optional means the variable was not set before the test, so TearDown unsets it again
  // instead of leaving it as an empty string.
  std::optional<std::string> saved_home, saved_data;
  std::unique_ptr<Sshd> server;
  std::unique_ptr<CommandBridge> bridge;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // HOME now points into the fresh `dir`, where nothing exists yet, so the folder has to be made
    // here.
    fs::create_directories(dir / "home" / ".ssh");
    server = std::make_unique<Sshd>(server_options());
    make_key_pair(dir / "id", "ed25519");
    server->authorize(dir / "id.pub");
    // The host key is known before the first connect, so connecting does not depend on anyone
    // accepting it. Brackets with a port are the known_hosts form for a server that is not on port
    // 22.
    dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(server->port()) + " " + server->host_public_key() + "\n");
    bridge = std::make_unique<CommandBridge>();
    // Two ids for the same server let a "between" transfer run from "s" to "t" while its result
    // still lands in `served`, where the test can read it.
    for (const char* id : {"s", "t"}) {
      Json spec{{"id", id}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server->port()},
                {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()},
                {"unattended", true}};
      // `ssh_connect` can answer successfully and still carry a "failed" member, so passing `ok`
      // is not enough. A fatal failure in SetUp makes gtest skip the test body, while TearDown
      // still runs.
      Json connected = bridge->ok("ssh_connect", {{"spec", spec}});
      ASSERT_FALSE(connected.contains("failed")) << connected.dump();
    }
  }
  // Called from SetUp and not from a constructor, so an override in a derived fixture is reached.
  // `dir` already exists by then and the server does not, so an override may write files that the
  // server needs when it starts.
  virtual testing_support::SshdOptions server_options() { return {}; }
  void TearDown() override {
    // The bridge's app holds the sessions, so it goes before the server they talk to. The
    // environment is put back last, when neither is left to read it.
    bridge.reset();
    server.reset();
    saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
    saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }

  // Builds a request from "s" that overwrites on conflict. Members of `extra` are laid over the
  // defaults: `{"onConflict", "skip"}` replaces "overwrite", while "options" and
  // "targetConnection", which have no default here, are added. A test that passes neither
  // therefore also covers a request without them.
  Json args(const std::string& job, const std::string& direction, std::vector<std::string> sources,
            const std::string& target, uint64_t channel, Json extra = Json::object()) {
    Json a{{"job", job}, {"connection", "s"}, {"direction", direction}, {"sources", sources},
           {"target", target}, {"onConflict", "overwrite"}, {"progress", channel}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    return a;
  }
};

// Runs one small tree through all three directions in turn. Each step uses what the step before
// left on the server, so their order matters.
TEST_F(SshTransferTest, UploadAndDownloadAnswerTheSummaryAndStreamProgress) {
  // 13 bytes here and 6 in app.css make the 19 bytes expected in the summary. The two folders
  // counted are `site` itself and `site/css`.
  local.write("site/index.php", "<?php echo 1;");
  local.write("site/css/app.css", "body{}");
  Json up = bridge->ok("ssh_transfer", args("t1", "upload", {(local / "site").string()}, served.path().string(), 7,
                                            {{"options", {{"limitKbps", 0}, {"keepDates", true}, {"resume", true}}}}));
  ASSERT_FALSE(up.contains("failed")) << up.dump();
  // Compared as text, so the order of the members and any extra member count as well as the
  // values.
  EXPECT_EQ(up.dump(), Json({{"files", 2}, {"folders", 2}, {"bytes", 19}, {"skipped", 0},
                             {"targets", {(served / "site").string()}}, {"leftOut", Json::array()}})
                           .dump());
  EXPECT_EQ(served.read("site/css/app.css"), "body{}");
  // The progress is awaited on its own channel, up to the record that counts both files, instead
  // of being assumed complete once the command has answered.
  auto records = bridge->channel_until(7, [](const std::vector<Json>& m) {
    return !m.empty() && m.back()["filesDone"] == 2;
  });
  ASSERT_FALSE(records.empty());
  std::vector<std::string> keys;
  // Walks the record in its own order, so the check fails if a member is renamed, added or moved.
  for (auto it = records.front().begin(); it != records.front().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filesTotal", "filesDone", "bytesTotal", "bytesDone", "current"}));
  EXPECT_EQ(records.back()["bytesDone"], 19);

  fs::create_directories(local / "back");
  // The trailing slash does not mean "the contents of": the folder still arrives as `back/site`. A
  // null "options" is accepted just like an absent one.
  Json down = bridge->ok("ssh_transfer", args("t2", "download", {(served / "site").string() + "/"},
                                              (local / "back").string(), 8, {{"options", nullptr}}));
  ASSERT_FALSE(down.contains("failed")) << down.dump();
  EXPECT_EQ(down["files"], 2);
  EXPECT_EQ(local.read("back/site/index.php"), "<?php echo 1;");

  // The target is an existing folder, so the file goes into it under its own name. The source is
  // read through "s" and the copy written through "t".
  Json between = bridge->ok("ssh_transfer", args("t3", "between", {(served / "site" / "index.php").string()},
                                                 (served / "site" / "css").string(), 9, {{"targetConnection", "t"}}));
  ASSERT_FALSE(between.contains("failed")) << between.dump();
  EXPECT_EQ(served.read("site/css/index.php"), "<?php echo 1;");
}

// With the external SFTP program distributions install and with sshd's built-in one.
class SshTransferBothTest : public SshTransferTest, public ::testing::WithParamInterface<testing_support::SftpServer> {
 protected:
  // gtest sets the parameter before SetUp runs, so the base fixture's call to this method already
  // gets the right SFTP server.
  testing_support::SshdOptions server_options() override { return {.sftp = GetParam()}; }
};

// Every test of this suite runs once for each entry of `kBothSftpServers`, and the label becomes
// part of the test's name, so a failure shows which server it came from.
INSTANTIATE_TEST_SUITE_P(Sftp, SshTransferBothTest,
                         ::testing::ValuesIn(testing_support::kBothSftpServers),
                         [](const auto& param) { return testing_support::sftp_server_label(param.param); });

TEST_P(SshTransferBothTest, NamesThatAreNotUtf8KeepTheirBytesBothWays) {
  // Two names that would read alike were their odd bytes replaced.
  local.write("latin/caf\xE9.txt", "e");
  // E8 and E9 each open a three-byte sequence in UTF-8, and the dot after them cannot continue it,
  // so both names are invalid as UTF-8. They differ in that one byte alone.
  local.write("latin/caf\xE8.txt", "f");
  // The hex escape ends at the "v", which is not a hex digit. A letter from a to f in that place
  // would be swallowed into the escape.
  local.write("na\xEFve.txt", "n");
  const std::string target = served.path().string();
  Json up = bridge->ok("ssh_transfer", args("t1", "upload", {(local / "latin").string(), (local / "na\xEFve.txt").string()},
                                            target, 7));
  ASSERT_FALSE(up.contains("failed")) << up.dump();
  // The answer names one target per source, in the order of the sources. A folder counts as one
  // target, whatever it holds.
  EXPECT_EQ(up["targets"], Json::array({(served / "latin").string(), (served / "na\xEFve.txt").string()}));
  EXPECT_EQ(served.read("latin/caf\xE9.txt"), "e");
  EXPECT_EQ(served.read("latin/caf\xE8.txt"), "f");
  EXPECT_EQ(served.read("na\xEFve.txt"), "n");
  // Had both odd bytes been replaced by the same character, the second file would have taken the
  // first one's place and one entry would be left.
  EXPECT_EQ(std::distance(fs::directory_iterator(served / "latin"), fs::directory_iterator()), 2);

  // The pre-check has to carry the odd byte in both directions: to find the file on the server,
  // and to give back a name that the caller can match with its source.
  Json check = bridge->ok("ssh_transfer_check", {{"connection", "s"}, {"direction", "upload"},
                                                 {"sources", {(local / "na\xEFve.txt").string()}},
                                                 {"target", target}, {"targetConnection", nullptr}});
  EXPECT_EQ(check, Json::array({"na\xEFve.txt"}));

  fs::create_directories(local / "back");
  // The way back reads the names from the server's folder listing instead of from the request,
  // which is another place where bytes could be lost.
  Json down = bridge->ok("ssh_transfer", args("t2", "download", {(served / "latin").string()}, (local / "back").string(), 8));
  ASSERT_FALSE(down.contains("failed")) << down.dump();
  EXPECT_EQ(local.read("back/latin/caf\xE9.txt"), "e");
  EXPECT_EQ(local.read("back/latin/caf\xE8.txt"), "f");
}

// OpenSSH's sftp-server behind a relay that refuses every STAT of a temporary copy's name with
// "Permission denied", as a server does when the partial file cannot be looked at; the rest
// passes through untouched, whole packets each way.
constexpr const char* kRefusingRelay = R"(import os, struct, subprocess, sys, threading
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
lock = threading.Lock()

def exact(stream, n):
    data = b""
    while len(data) < n:
        piece = stream.read(n - len(data))
        if not piece:
            return None
        data += piece
    return data

def packets(stream):
    while True:
        head = exact(stream, 4)
        body = head and exact(stream, struct.unpack(">I", head)[0])
        if body is None:
            return
        yield head + body

def to_client(packet):
    with lock:
        sys.stdout.buffer.write(packet)
        sys.stdout.buffer.flush()

def answers():
    for packet in packets(server.stdout):
        to_client(packet)
    os._exit(0)

threading.Thread(target=answers, daemon=True).start()
for packet in packets(sys.stdin.buffer):
    if packet[4] == 17:
        size = struct.unpack(">I", packet[9:13])[0]
        if packet[13:13 + size].endswith(b".uvo-code-tmp"):
            text = b"Permission denied"
            body = bytes([101]) + packet[5:9] + struct.pack(">II", 3, len(text)) + text + struct.pack(">I", 0)
            to_client(struct.pack(">I", len(body)) + body)
            continue
    server.stdin.write(packet)
server.stdin.close()
server.wait()
)";

// Puts the relay between sshd and the real SFTP server. It refuses by packet type and by the end
// of the name, so a STAT of the destination file itself is still answered, and opening, writing or
// renaming the temporary copy still works. What the test sees is thus the effect of that single
// refused lookup.
class SshTransferRefusedStatTest : public SshTransferTest {
 protected:
  testing_support::SshdOptions server_options() override {
    // The script must be on disk before sshd starts sessions. It is, because SetUp evaluates this
    // method before it constructs the server.
    dir.write("relay.py", kRefusingRelay);
    return {.config = {"Subsystem sftp /usr/bin/python3 " + (dir / "relay.py").string()}};
  }
};

// Covers the same upload twice, first with resume and then without. The first must change nothing
// on the server, as the second starts from the files it left.
TEST_F(SshTransferRefusedStatTest, AResumedUploadWhosePartialFileCannotBeLookedAtStopsWithTheReason) {
  // Longer than the source: written over from the start, its tail would stay behind the new bytes.
  const std::string kept = "a partial copy longer than the source";
  local.write("a.txt", "new");
  served.write("a.txt", "old");
  // The temporary copy carries the destination's name with a dot before it and `.uvo-code-tmp`
  // after it. Planting one stands for an earlier upload that was broken off.
  served.write(".a.txt.uvo-code-tmp", kept);
  Json refused = bridge->error("ssh_transfer", args("r1", "upload", {(local / "a.txt").string()}, served.path().string(), 5,
                                                    {{"options", {{"resume", true}}}}));
  EXPECT_EQ(refused["rudi"], "ssh.sftp") << refused.dump();
  // The message has to name both the destination and the partial copy, and to pass on the server's
  // own reason, which here is the text the relay sends.
  EXPECT_EQ(refused["message"], "sftp: " + (served / "a.txt").string() + ": cannot resume, as its partial copy " +
                                    (served / ".a.txt.uvo-code-tmp").string() + " cannot be looked at (Permission denied)");
  // Neither file may have changed: the old destination is still whole, and the partial copy keeps
  // its full length.
  EXPECT_EQ(served.read("a.txt"), "old");
  EXPECT_EQ(served.read(".a.txt.uvo-code-tmp"), kept);

  // Not resuming, the partial file is not looked at: it is cut back and the upload goes through.
  Json done = bridge->ok("ssh_transfer", args("r2", "upload", {(local / "a.txt").string()}, served.path().string(), 6));
  ASSERT_FALSE(done.contains("failed")) << done.dump();
  EXPECT_EQ(served.read("a.txt"), "new");
  EXPECT_FALSE(fs::exists(served / ".a.txt.uvo-code-tmp"));
}

// The server's disk is a small file system of its own that an upload fills.
class SshTransferFullDiskTest : public SshTransferTest {
 protected:
  // `8 << 20` is 8 MiB, which gives the "8.0 MiB" in the expected message and the upper bound for
  // the bytes counted as sent.
  testing_support::SshdOptions server_options() override {
    return {.small_disk = dir / "disk", .small_disk_bytes = 8 << 20};
  }
  // Asks the server through `ssh_list` instead of reading the folder directly, so the answer is
  // what the server itself sees on its disk. It needs connection "s" to be live.
  std::vector<std::string> names_on_disk() {
    std::vector<std::string> names;
    for (const Json& e : bridge->ok("ssh_list", {{"id", "s"}, {"path", (dir / "disk").string()}}))
      names.push_back(e["name"]);
    return names;
  }
};

// Sends 12 MiB to a disk of 8 MiB, then a file of 6 MiB. The second would fit on the empty disk
// but not beside a partial copy that had filled it, so its success proves that the space was given
// back.
TEST_F(SshTransferFullDiskTest, AFullDiskIsNamedCountedAndLeftWithRoomAgain) {
  std::string big(12 << 20, '\0');
  // The fixed seed makes every run send the same bytes, so a failure can be repeated.
  std::mt19937 gen(7);
  for (auto& c : big) c = char(gen());
  local.write("big.bin", big);
  const std::string disk = (dir / "disk").string();
  // Resuming is on, as it is by default: a partial copy would stay for a later resume.
  Json refused = bridge->error("ssh_transfer", args("full", "upload", {(local / "big.bin").string()}, disk, 4,
                                                    {{"options", {{"resume", true}}}}));
  EXPECT_EQ(refused["rudi"], "ssh.sftp") << refused.dump();
  // The message gives the free space at the time of the failure and, in brackets, that from before
  // the upload, so a disk the upload filled itself can be told from one that was full already.
  EXPECT_EQ(refused["message"], "sftp: " + disk + "/big.bin: the server's disk is full: 0 B free of 8.0 MiB in " + disk +
                                    " (8.0 MiB before the upload)")
      << refused.dump();
  // The card's last record says what the server holds: the disk's worth, not nothing.
  auto records = bridge->channel_until(4, [](const std::vector<Json>& m) {
    // How much fits depends on what the file system takes for itself, so the count is held between
    // 4 MiB and 8 MiB and not to an exact figure. The total stays at the full 12 MiB of the
    // source.
    return !m.empty() && m.back()["bytesDone"].get<uint64_t>() >= (4u << 20);
  });
  ASSERT_FALSE(records.empty());
  EXPECT_LE(records.back()["bytesDone"].get<uint64_t>(), uint64_t(8) << 20);
  EXPECT_EQ(records.back()["bytesTotal"], 12 << 20);
  // The partial copy is gone, so the disk has room again: a file that fits goes up.
  EXPECT_EQ(names_on_disk(), std::vector<std::string>{});
  local.write("small.bin", big.substr(0, 6 << 20));
  Json done = bridge->ok("ssh_transfer", args("fits", "upload", {(local / "small.bin").string()}, disk, 5,
                                              {{"options", {{"resume", true}}}}));
  ASSERT_FALSE(done.contains("failed")) << done.dump();
  EXPECT_EQ(names_on_disk(), std::vector<std::string>{"small.bin"});
}

TEST_F(SshTransferTest, FailuresOfTheEngine) {
  // The list of sources is empty, yet the missing connection is still reported: it is looked up
  // even when there is nothing to copy.
  Json offline = bridge->error("ssh_transfer", args("t1", "upload", {}, "/", 1, {{"connection", "gone"}}));
  EXPECT_EQ(offline["rudi"], "ssh.offline");
  EXPECT_EQ(offline["message"], "not connected: gone");
  // A "between" transfer without a target connection has its own message, and a null detail, as
  // there is no id to name.
  Json no_target = bridge->error("ssh_transfer", args("t2", "between", {}, "/", 1, {{"targetConnection", nullptr}}));
  EXPECT_EQ(no_target["rudi"], "ssh.offline");
  EXPECT_EQ(no_target["message"], "no target server");
  EXPECT_EQ(no_target["detail"], nullptr);
  // An upload has no use for a target connection, so the unknown id "gone" does no harm here. With
  // no sources the job succeeds and answers all zeros and empty lists.
  Json empty = bridge->ok("ssh_transfer", args("t3", "upload", {}, "/tmp", 1, {{"targetConnection", "gone"}}));
  EXPECT_EQ(empty.dump(), R"({"files":0,"folders":0,"bytes":0,"skipped":0,"targets":[],"leftOut":[]})");
  // Directions are matched by exact case. `call` is used because the refusal comes from reading
  // the arguments, and its body is searched as plain text instead of being parsed.
  Reply wrong_case = bridge->call("ssh_transfer", args("t4", "Upload", {}, "/", 1));
  EXPECT_EQ(wrong_case.kind, Reply::Kind::Error);
  EXPECT_NE(wrong_case.body.find("unknown variant `Upload`"), std::string::npos) << wrong_case.body;
  Reply bad_limit = bridge->call("ssh_transfer", args("t5", "upload", {}, "/", 1, {{"options", {{"limitKbps", -1}}}}));
  EXPECT_EQ(bad_limit.kind, Reply::Kind::Error);
  Reply string_options = bridge->call("ssh_transfer", args("t6", "upload", {}, "/", 1, {{"options", "fast"}}));
  EXPECT_EQ(string_options.kind, Reply::Kind::Error);
  // The connection is there, so this failure comes from the source itself and is reported as
  // "ssh.sftp", not as "ssh.offline".
  Json root = bridge->error("ssh_transfer", args("t7", "upload", {"/"}, served.path().string(), 1));
  EXPECT_EQ(root["rudi"], "ssh.sftp");
  // Cancelling a job that does not exist is no error, so a cancel that arrives after the job has
  // ended needs no special care from the caller.
  EXPECT_EQ(bridge->ok("ssh_transfer_cancel", {{"job", "nobody"}}), nullptr);
}

TEST_F(SshTransferTest, ACancelWhileTheSessionsAreOpeningIsKept) {
  local.write("a.txt", "a");
  // A stopped server holds the job in the opening of its sessions. Without the pause, a file of
  // one byte could be through before the cancel is sent.
  server->pause();
  // The call returns only when the job has ended, so it runs on a thread of its own while this one
  // sends the cancel.
  auto running = std::async(std::launch::async, [&] {
    return bridge->call("ssh_transfer", args("slow", "upload", {(local / "a.txt").string()}, served.path().string(), 3));
  });
  // The job is known from its start, before its sessions open: a cancel sent before then would
  // find no job to cancel, so the test waits for it to be there (the stopped server keeps it
  // opening) instead of for a fixed time.
  Ssh& state = bridge->app().state<Ssh>();
  ASSERT_TRUE(testing_support::eventually([&] {
    // The job's thread adds its entry while this one looks for it, so the map is read under its
    // mutex.
    std::lock_guard lock(state.jobs_mutex);
    return state.jobs.contains("slow");
  })) << "the transfer never started";
  EXPECT_EQ(bridge->ok("ssh_transfer_cancel", {{"job", "slow"}}), nullptr);
  // The server goes on only after the cancel has been answered. The job then finds its flag
  // already set, and no file may appear at the destination.
  server->resume();
  Reply r = running.get();
  ASSERT_EQ(r.kind, Reply::Kind::Error) << r.body;
  Json e = Json::parse(r.body);
  EXPECT_EQ(e["rudi"], "ssh.cancelled");
  EXPECT_EQ(e["message"], "cancelled");
  EXPECT_FALSE(fs::exists(served / "a.txt"));
}

// Unlike the test before it, this one cancels after data has begun to flow, so there is a
// temporary copy on the server to clean up.
TEST_F(SshTransferTest, CancelStopsARunningCopyAndRemovesItsTemporaryFile) {
  std::string big(24 << 20, '\0');
  std::mt19937 gen(1);
  for (auto& c : big) c = char(gen());
  local.write("big.bin", big);
  auto running = std::async(std::launch::async, [&] {
    // The rate limit stretches the copy of 24 MiB, so the cancel meets it while it is still
    // running.
    return bridge->call("ssh_transfer", args("big", "upload", {(local / "big.bin").string()}, served.path().string(), 4,
                                             {{"options", {{"limitKbps", 2048}, {"resume", true}}}}));
  });
  // A count above zero shows that the sessions are open and the copy has started. Cancelling
  // earlier would test the opening phase again.
  bridge->channel_until(4, [](const std::vector<Json>& m) { return !m.empty() && m.back()["bytesDone"] > 0; });
  EXPECT_EQ(bridge->ok("ssh_transfer_cancel", {{"job", "big"}}), nullptr);
  Reply r = running.get();
  ASSERT_EQ(r.kind, Reply::Kind::Error) << r.body;
  EXPECT_EQ(Json::parse(r.body)["rudi"], "ssh.cancelled");
  // Resume is on, yet a cancel must not leave the partial copy for later. That sets it apart from
  // an upload that is merely broken off.
  EXPECT_FALSE(fs::exists(served / ".big.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(served / "big.bin"));
}

// Needs no server: it works on a bare `Ssh` state. The second registration takes over the entry
// "j", so a cancel reaches the later job alone. The pointers let the test end the two in a chosen
// order, the earlier one first, which is the case where removing by name alone would drop the
// wrong entry.
TEST(TransferRegistrationTest, TwoJobsUnderOneIdKeepTheirOwnEntries) {
  Ssh state;
  auto first = std::make_unique<TransferRegistration>(state, "j");
  auto second = std::make_unique<TransferRegistration>(state, "j");
  cancel_transfer(state, "j");
  EXPECT_FALSE(first->flag());
  EXPECT_TRUE(second->flag());
  first.reset();  // the earlier job ends: the later one's entry stays
  ASSERT_EQ(state.jobs.count("j"), 1u);
  second.reset();
  EXPECT_EQ(state.jobs.count("j"), 0u);
}

// Goes through the check for each direction, then through names that cannot be looked at. The
// answer holds names and not full paths, in the order of the sources.
TEST_F(SshTransferTest, CheckNamesWhatExistsAtTheDestination) {
  // A file stands where a folder is to go. The kind does not matter to the check: whatever has the
  // name counts as existing. The slash after the source folder is not part of its name either.
  served.write("site", "a file where the folder goes");
  fs::create_directories(local / "site");
  local.write("new.txt", "n");
  Json up = bridge->ok("ssh_transfer_check", {{"connection", "s"}, {"direction", "upload"},
                                              {"sources", {(local / "site").string() + "/", (local / "new.txt").string()}},
                                              {"target", served.path().string()}, {"targetConnection", nullptr}});
  EXPECT_EQ(up, Json::array({"site"}));
  // "aux" is a reserved device name on Windows, and a download stores such a file with an
  // underscore in front. The check has to look for the name as it will be stored, or it would miss
  // this file.
  local.write("dl/_aux.txt", "x");
  fs::create_directories(local / "dl" / "site");
  // A download's destination is local, so the unknown connection "offline" does not matter.
  // `/srv/site/inner/..` comes down to `/srv/site`, so "site" is answered twice: one name for each
  // source that meets something, with repeats kept. `/srv/other` has no match and is left out.
  Json down = bridge->ok("ssh_transfer_check", {{"connection", "offline"}, {"direction", "download"},
                                                {"sources", {"/srv/aux.txt", "/srv/site/", "/srv/other", "/srv/site/inner/.."}},
                                                {"target", (local / "dl").string()}, {"targetConnection", nullptr}});
  EXPECT_EQ(down, Json::array({"_aux.txt", "site", "site"}));
  Json between = bridge->error("ssh_transfer_check", {{"connection", "s"}, {"direction", "between"},
                                                      {"sources", Json::array()}, {"target", "/"},
                                                      {"targetConnection", nullptr}});
  EXPECT_EQ(between["rudi"], "ssh.offline");

  // A name that cannot be looked at (longer than any file name may be) fails the check on
  // either side, rather than counting as absent.
  std::string too_long(300, 'n');
  Json refused_up = bridge->error("ssh_transfer_check", {{"connection", "s"}, {"direction", "upload"},
                                                         {"sources", {(local / too_long).string()}},
                                                         {"target", served.path().string()}, {"targetConnection", nullptr}});
  EXPECT_EQ(refused_up["rudi"], "ssh.sftp") << refused_up.dump();
  Json refused_down = bridge->error("ssh_transfer_check", {{"connection", "s"}, {"direction", "download"},
                                                           {"sources", {"/srv/" + too_long}},
                                                           {"target", (local / "dl").string()}, {"targetConnection", nullptr}});
  // This lookup fails on the local side, and the test asks merely that there is an error with a
  // kind, not which one.
  EXPECT_TRUE(refused_down.contains("rudi")) << refused_down.dump();
}

// A link at the destination is something there, dangling or not: the check names it, so the
// page asks before anything takes its place, and a skipping upload leaves it.
TEST_F(SshTransferTest, CheckNamesALinkAtTheDestinationEvenADanglingOne) {
  // Nothing exists at `nowhere`. A lookup that follows links would report `gone.txt` as absent,
  // and a write through the link would create `nowhere`.
  fs::create_symlink(served.path() / "nowhere", served.path() / "gone.txt");
  served.write("real.txt", "real");
  fs::create_symlink(served.path() / "real.txt", served.path() / "linked.txt");
  local.write("gone.txt", "mine");
  local.write("linked.txt", "mine");
  local.write("free.txt", "free");
  const std::vector<std::string> sources = {(local / "gone.txt").string(), (local / "linked.txt").string(),
                                            (local / "free.txt").string()};
  Json up = bridge->ok("ssh_transfer_check", {{"connection", "s"}, {"direction", "upload"}, {"sources", sources},
                                              {"target", served.path().string()}, {"targetConnection", nullptr}});
  EXPECT_EQ(up, Json::array({"gone.txt", "linked.txt"}));
  // Here "s" is the target, so the links are looked up there. The source lies in `local`, which
  // "t" can reach because the server runs on this machine.
  Json between = bridge->ok("ssh_transfer_check",
                            {{"connection", "t"}, {"direction", "between"}, {"sources", {(local / "gone.txt").string()}},
                             {"target", served.path().string()}, {"targetConnection", "s"}});
  EXPECT_EQ(between, Json::array({"gone.txt"}));

  Json done = bridge->ok("ssh_transfer", args("skip", "upload", sources, served.path().string(), 3,
                                              {{"onConflict", "skip"}}));
  ASSERT_FALSE(done.contains("failed")) << done.dump();
  EXPECT_TRUE(fs::is_symlink(served.path() / "gone.txt"));
  // Had the upload written through the dangling link, this file would now exist, even with the
  // link itself unchanged.
  EXPECT_FALSE(fs::exists(served.path() / "nowhere"));
  EXPECT_EQ(fs::read_symlink(served.path() / "linked.txt"), served.path() / "real.txt");
  EXPECT_EQ(served.read("real.txt"), "real");
  // Skipping applies to each file by itself: the one without a conflict still goes up.
  EXPECT_EQ(served.read("free.txt"), "free");
  // From another server the same.
  served.write("from/gone.txt", "other server");
  Json copied = bridge->ok("ssh_transfer", args("between", "between", {(served.path() / "from/gone.txt").string()}, served.path().string(),
                                                4, {{"connection", "t"}, {"targetConnection", "s"}, {"onConflict", "skip"}}));
  ASSERT_FALSE(copied.contains("failed")) << copied.dump();
  // The file left out is counted in the summary, so the caller can tell a skip from a copy
  // although both answer success.
  EXPECT_EQ(copied["skipped"], 1) << copied.dump();
  EXPECT_TRUE(fs::is_symlink(served.path() / "gone.txt"));
  EXPECT_FALSE(fs::exists(served.path() / "nowhere"));
}

}  // namespace
}  // namespace uvo
