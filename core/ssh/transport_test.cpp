#include "core/ssh/transport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "core/ssh/exec.hpp"
#include "core/sftp/read_handle.hpp"
#include "core/sftp/sftp.hpp"
#include "core/terminal/ssh_shell.hpp"
#include "core/text/base64.hpp"
#include "tests/support/ssh_script_server.hpp"
#include "tests/support/sshd.hpp"
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

using testing_support::make_key_pair;
using testing_support::Sshd;
using testing_support::TempDir;

// Answers questions from a script and records them.
class ScriptedPrompter : public SshPrompter {
 public:
  std::deque<HostKeyDecision> host_answers;
  std::deque<std::optional<std::string>> secret_answers;
  std::deque<std::optional<std::vector<std::string>>> keyboard_answers;
  std::vector<std::string> asked;  // "host", "secret:<retry>", "passphrase:<retry>", "keyboard:<n>"

  HostKeyDecision ask_host_key(const std::string&, uint16_t, const HostKeyInfo&) override {
    asked.push_back("host");
    if (host_answers.empty()) return HostKeyDecision::Reject;
    auto a = host_answers.front();
    host_answers.pop_front();
    return a;
  }
  std::optional<std::string> ask_secret(const std::optional<std::string>& key_path, bool retry) override {
    asked.push_back(std::string(key_path ? "passphrase:" : "secret:") + (retry ? "retry" : "first"));
    if (secret_answers.empty()) return std::nullopt;
    auto a = secret_answers.front();
    secret_answers.pop_front();
    return a;
  }
  std::optional<std::vector<std::string>> ask_keyboard(const std::string&, const std::string&,
                                                       const std::vector<KeyboardPrompt>& prompts) override {
    asked.push_back("keyboard:" + std::to_string(prompts.size()));
    if (keyboard_answers.empty()) return std::nullopt;
    auto a = keyboard_answers.front();
    keyboard_answers.pop_front();
    return a;
  }
};

class SshTransportTest : public ::testing::Test {
 protected:
  TempDir home;
  KnownHostsFiles files{home / "app_known_hosts", home / "user_known_hosts"};

  ConnectRequest request_for(const Sshd& server) {
    ConnectRequest r;
    r.host = "127.0.0.1";
    r.port = server.port();
    r.user = testing_support::current_user();
    return r;
  }
  // Records the server's host key as known in the program's file.
  void trust(const Sshd& server) {
    home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " +
                                      server.host_public_key() + "\n");
  }
  // A login by key to a server that knows it and is known: its connection, or null (and the
  // test's failure) when the login did not go through.
  std::shared_ptr<SshConnection> key_login(Sshd& server) {
    if (!std::filesystem::exists(home / "id")) make_key_pair(home / "id", "ed25519");
    server.authorize(home / "id.pub");
    trust(server);
    auto request = request_for(server);
    request.key_path = (home / "id").string();
    auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
    EXPECT_TRUE(opened) << (opened ? "" : ssh_error_text(opened.error()));
    return opened ? opened->client->handle : nullptr;
  }
};

// The cipher each way is the first of ours the server takes: AES-GCM on a processor with AES
// instructions, ChaCha20-Poly1305 on one without, and the others still reach a server that
// takes only them. A name libssh does not know would be dropped from the list without a word.
TEST_F(SshTransportTest, SessionCipherIsOursFirstThatTheServerTakes) {
  const std::string ours = session_cipher_order(processor_has_aes());
  const std::string first = ours.substr(0, ours.find(','));
  EXPECT_EQ(first, processor_has_aes() ? "aes256-gcm@openssh.com" : "chacha20-poly1305@openssh.com");
  struct Case {
    std::vector<std::string> config;
    std::string expected;
  };
  const Case cases[] = {
      {{}, first},
      {{"Ciphers chacha20-poly1305@openssh.com"}, "chacha20-poly1305@openssh.com"},
      {{"Ciphers aes128-gcm@openssh.com"}, "aes128-gcm@openssh.com"},
      {{"Ciphers aes256-gcm@openssh.com,aes128-ctr"}, "aes256-gcm@openssh.com"},
      {{"Ciphers aes128-ctr"}, "aes128-ctr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.empty() ? "default" : c.config[0]);
    Sshd server(c.config);
    auto connection = key_login(server);
    ASSERT_TRUE(connection);
    auto [out, in] = connection->run([](ssh_session s) {
      return std::pair<std::string, std::string>(ssh_get_cipher_out(s), ssh_get_cipher_in(s));
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(in, c.expected);
    ssh_close_session(*connection);
  }
}

TEST_F(SshTransportTest, KeyFileLoginRunsCommandsAndReportsTheirStreamsAndStatus) {
  Sshd server;
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  trust(server);
  auto prompter = std::make_shared<ScriptedPrompter>();
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  auto opened = open_ssh_transport(prompter, nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_TRUE(prompter->asked.empty());
  EXPECT_FALSE(opened->outcome.passphrase);
  ASSERT_TRUE(opened->client->host_key);
  EXPECT_EQ(opened->client->host_key->algorithm, "ssh-ed25519");

  // Both streams whole, each on its own, and the status.
  auto out = ssh_exec(*opened->client->handle, "head -c 3000000 /dev/zero; printf err >&2; exit 3");
  ASSERT_TRUE(out) << ssh_error_text(out.error());
  EXPECT_EQ(out->stdout_bytes, std::string(3000000, '\0'));
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_EQ(out->exit, 3u);
  auto zero = ssh_exec(*opened->client->handle, "exit 0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->exit, 0u);
  auto killed = ssh_exec(*opened->client->handle, "printf before; kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->stdout_bytes, "before");
  EXPECT_FALSE(killed->exit);

  auto sftp = sftp::sftp_open(opened->client->handle);
  ASSERT_TRUE(sftp) << ssh_error_text(sftp.error());
  auto home_dir = sftp::sftp_home(**sftp);
  ASSERT_TRUE(home_dir);
  EXPECT_FALSE(home_dir->empty());
}

// Bytes that do not compress, the same for the same seed (xorshift).
std::string noise(size_t size, uint64_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    data[i] = char(seed);
  }
  return data;
}

// Many readers at once on one connection: several threads on the shared SFTP session, sessions
// on channels of their own and a command, each reading whole. A look by any of them takes from
// the socket what belongs to the others; each must still get all of its bytes.
TEST_F(SshTransportTest, ConcurrentReadersOnOneConnectionEachGetTheirWholeStream) {
  Sshd server;
  auto connection = key_login(server);
  ASSERT_TRUE(connection);

  const std::string data = noise(6u << 20, 88172645463325252ULL);
  home.write("big.bin", data);
  const std::string path = (home / "big.bin").string();

  auto shared = sftp::sftp_open(connection);
  ASSERT_TRUE(shared) << ssh_error_text(shared.error());
  std::vector<std::shared_ptr<sftp::Sftp>> own;
  for (int i = 0; i < 2; ++i) {
    auto stream = sftp::open_channel_stream(connection);
    ASSERT_TRUE(stream);
    auto started = sftp::sftp_start(std::move(*stream), {});
    ASSERT_TRUE(started) << ssh_error_text(started.error());
    own.push_back(*started);
  }

  std::atomic<int> failures{0};
  auto whole_reads = [&](sftp::Sftp& files, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      auto got = sftp::sftp_read_file(files, path);
      if (!got || *got != data) ++failures;
    }
  };
  // Blocks at scattered offsets through one open handle, as a large document reads them.
  auto block_reads = [&](std::shared_ptr<sftp::Sftp> files, uint64_t seed) {
    auto handle = sftp::ReadHandle::open(files, path);
    if (!handle) {
      ++failures;
      return;
    }
    for (int r = 0; r < 24; ++r) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const uint64_t at = (seed >> 20) % data.size();
      const uint32_t length = uint32_t(std::min<uint64_t>(1u << 20, data.size() - at));
      auto got = (*handle)->read(at, length);
      if (!got || *got != data.substr(at, length)) ++failures;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(whole_reads, std::ref(**shared), 3);
  for (int i = 0; i < 2; ++i) readers.emplace_back(block_reads, *shared, uint64_t(i + 1));
  for (auto& files : own) readers.emplace_back(block_reads, files, uint64_t(7));
  readers.emplace_back([&] {
    for (int r = 0; r < 4; ++r) {
      auto out = ssh_exec(*connection, "head -c 2000000 /dev/zero");
      if (!out || out->stdout_bytes.size() != 2000000) ++failures;
    }
  });
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& files : own) sftp::sftp_close(files);
  sftp::sftp_close(*shared);
}

// Answers that come in faster than they are read are held by the stream up to its bound; the
// rest waits in libssh, against the channel's window, and is still handed over whole and in order.
TEST_F(SshTransportTest, AReaderFarBehindStillGetsEveryAnswerInOrder) {
  Sshd server;
  auto connection = key_login(server);
  ASSERT_TRUE(connection);
  const std::string data = noise(12u << 20, 0x9E3779B97F4A7C15ULL);
  home.write("behind.bin", data);
  auto files = sftp::sftp_open(connection);
  ASSERT_TRUE(files) << ssh_error_text(files.error());
  sftp::Client& c = *(*files)->main;
  sftp::Writer open;
  open.str((home / "behind.bin").string()).u32(sftp::kOpenRead).attrs(std::nullopt);
  auto opened = c.call(sftp::kOpen, open.bytes());
  ASSERT_TRUE(opened && opened->type == sftp::kHandle);
  sftp::Reader handle_reader(opened->body);
  std::string_view handle;
  ASSERT_TRUE(handle_reader.str(handle));
  // Every READ of the file sent at once, none of the answers read yet.
  std::vector<sftp::Client::Pending> asked;
  for (uint64_t at = 0; at < data.size(); at += c.read_length()) {
    sftp::Writer read;
    read.str(handle).u64(at).u32(c.read_length());
    auto sent = c.send(sftp::kRead, read.bytes());
    ASSERT_TRUE(sent);
    asked.push_back(*sent);
  }
  // Until more has come off the socket than the stream holds (8 MiB): the rest is in libssh.
  ASSERT_TRUE(testing_support::eventually([&] {
    return connection->run([&](ssh_session) { return connection->bytes_received(); }) >= (8u << 20) + (256u << 10);
  })) << "the server's answers did not come past what the stream holds";
  std::string got;
  for (const auto& p : asked) {
    auto reply = c.wait(p);
    ASSERT_TRUE(reply && reply->type == sftp::kData);
    sftp::Reader r(reply->body);
    std::string_view bytes;
    ASSERT_TRUE(r.str(bytes));
    got.append(bytes);
  }
  EXPECT_TRUE(got == data);
  sftp::sftp_close(*files);
}


namespace uvo {
namespace {

using testing_support::KeyboardRound;
using testing_support::ScriptedSshServer;
using testing_support::ServerScript;
using testing_support::SshAgent;

TEST_F(SshTransportTest, ExecStopsAtTheOutputCapAndOnCancel) {
  Sshd server;
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  trust(server);
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  auto& handle = *opened->client->handle;

  auto within = ssh_exec(handle, "printf 0123456789; exit 0", {nullptr, 10});
  ASSERT_TRUE(within) << ssh_error_text(within.error());
  EXPECT_EQ(within->stdout_bytes, "0123456789");
  EXPECT_EQ(within->exit, 0u);

  auto over = ssh_exec(handle, "printf 0123456789; exit 0", {nullptr, 9});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, SshError::Kind::Protocol);

  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto started = std::chrono::steady_clock::now();
  auto cancelled = ssh_exec(handle, "sleep 600", {&cancel, 0});
  raiser.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The connection goes on after a cancelled command.
  EXPECT_TRUE(is_alive(*opened->client));
}

TEST_F(SshTransportTest, EncryptedKeyAsksForItsPassphraseAtMostThreeTimes) {
  Sshd server;
  make_key_pair(home / "locked", "ed25519", "right horse");
  server.authorize(home / "locked.pub");
  trust(server);
  auto request = request_for(server);
  request.key_path = (home / "locked").string();

  auto prompter = std::make_shared<ScriptedPrompter>();
  prompter->secret_answers = {"wrong", "right horse"};
  auto opened = open_ssh_transport(prompter, nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_EQ(prompter->asked, (std::vector<std::string>{"passphrase:first", "passphrase:retry"}));
  EXPECT_EQ(opened->outcome.passphrase, "right horse");

  // A stored passphrase that opens the key asks nothing.
  auto quiet = std::make_shared<ScriptedPrompter>();
  request.passphrase = "right horse";
  ASSERT_TRUE(open_ssh_transport(quiet, nullptr, request, files));
  EXPECT_TRUE(quiet->asked.empty());

  // A wrong stored passphrase: the first question already says "retry"; three wrong answers end
  // with the key failure, whose texts carry none of the passphrases.
  auto wrong = std::make_shared<ScriptedPrompter>();
  wrong->secret_answers = {"bad one", "bad two", "bad three"};
  request.passphrase = "stored bad";
  auto failed = open_ssh_transport(wrong, nullptr, request, files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SshError::Kind::Key);
  EXPECT_EQ(wrong->asked, (std::vector<std::string>{"passphrase:retry", "passphrase:retry", "passphrase:retry"}));
  CommandError e = ssh_error_key(failed.error());
  for (const char* secret : {"bad one", "bad two", "bad three", "stored bad"}) {
    EXPECT_EQ(e.message.find(secret), std::string::npos);
    EXPECT_EQ(e.detail.value_or("").find(secret), std::string::npos);
  }

  // Dismissing the question cancels the login.
  auto dismiss = std::make_shared<ScriptedPrompter>();
  request.passphrase.reset();
  auto cancelled = open_ssh_transport(dismiss, nullptr, request, files);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
}

// A server with an Ed25519 and an RSA host key, of which only the RSA one is recorded: the RSA
// key is asked for, as OpenSSH's client does, and no changed-key refusal comes; the login serves
// files with either SFTP program.
TEST_F(SshTransportTest, OnlyTheRecordedRsaHostKeyIsEnoughOnAServerWithSeveral) {
  make_key_pair(home / "host_rsa", "rsa");
  make_key_pair(home / "id", "ed25519");
  std::string line = home.read("host_rsa.pub");
  std::istringstream words(line);
  std::string type, data;
  words >> type >> data;
  for (auto sftp : testing_support::kBothSftpServers) {
    SCOPED_TRACE(testing_support::sftp_server_label(sftp));
    Sshd server({.config = {"HostKey " + (home / "host_rsa").string()}, .sftp = sftp});
    server.authorize(home / "id.pub");
    home.write("user_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + type + " " + data + "\n");
    auto request = request_for(server);
    request.key_path = (home / "id").string();
    auto prompter = std::make_shared<ScriptedPrompter>();
    auto opened = open_ssh_transport(prompter, nullptr, request, files);
    ASSERT_TRUE(opened) << ssh_error_text(opened.error());
    EXPECT_TRUE(prompter->asked.empty());
    ASSERT_TRUE(opened->client->host_key);
    EXPECT_EQ(opened->client->host_key->algorithm, "ssh-rsa");
    auto sftp_session = sftp::sftp_open(opened->client->handle);
    ASSERT_TRUE(sftp_session) << ssh_error_text(sftp_session.error());
    EXPECT_TRUE(sftp::sftp_home(**sftp_session));
  }
}

// PuTTY's key files, as PuTTY's own puttygen writes them, log in like OpenSSH's, and the login
// serves files with either SFTP program.
TEST_F(SshTransportTest, PuttyKeyFilesLogInOfEveryKindWithOrWithoutPassphrase) {
  struct Case {
    testing_support::SftpServer sftp;
    const char* type;
    const char* passphrase;
  };
  using enum testing_support::SftpServer;
  for (Case c : {Case{External, "ed25519", ""}, Case{External, "rsa", ""}, Case{External, "ecdsa", "ppk words"},
                 Case{Internal, "ed25519", ""}, Case{Internal, "rsa", "ppk words"}}) {
    SCOPED_TRACE(std::string(c.type) + " " + testing_support::sftp_server_label(c.sftp));
    Sshd server({.sftp = c.sftp});
    trust(server);
    auto base = home / (std::string("putty_") + c.type + "_" + testing_support::sftp_server_label(c.sftp));
    make_key_pair(base, c.type);
    server.authorize(base.string() + ".pub");
    std::vector<std::string> argv = {"/usr/bin/puttygen", base.string(), "-O", "private", "-o", base.string() + ".ppk"};
    if (*c.passphrase) {
      home.write("words", c.passphrase);
      argv.insert(argv.end(), {"--new-passphrase", (home / "words").string()});
    }
    ASSERT_EQ(testing_support::run_program(argv), 0);
    auto request = request_for(server);
    request.key_path = base.string() + ".ppk";
    auto prompter = std::make_shared<ScriptedPrompter>();
    if (*c.passphrase) prompter->secret_answers = {"not it", c.passphrase};
    auto opened = open_ssh_transport(prompter, nullptr, request, files);
    ASSERT_TRUE(opened) << ssh_error_text(opened.error());
    if (*c.passphrase) {
      EXPECT_EQ(prompter->asked, (std::vector<std::string>{"passphrase:first", "passphrase:retry"}));
      EXPECT_EQ(opened->outcome.passphrase, c.passphrase);
    } else {
      EXPECT_TRUE(prompter->asked.empty());
    }
    auto sftp_session = sftp::sftp_open(opened->client->handle);
    ASSERT_TRUE(sftp_session) << ssh_error_text(sftp_session.error());
    EXPECT_TRUE(sftp::sftp_home(**sftp_session));
  }
}

TEST_F(SshTransportTest, UnknownHostIsPutToTheUserAndRememberedOnlyWhenAsked) {
  Sshd server;
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  auto request = request_for(server);
  request.key_path = (home / "id").string();

  auto once = std::make_shared<ScriptedPrompter>();
  once->host_answers = {HostKeyDecision::Once};
  ASSERT_TRUE(open_ssh_transport(once, nullptr, request, files));
  EXPECT_EQ(once->asked, std::vector<std::string>{"host"});
  EXPECT_FALSE(std::filesystem::exists(files.app));

  auto reject = std::make_shared<ScriptedPrompter>();
  auto refused = open_ssh_transport(reject, nullptr, request, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SshError::Kind::HostKeyRejected);

  auto remember = std::make_shared<ScriptedPrompter>();
  remember->host_answers = {HostKeyDecision::Remember};
  ASSERT_TRUE(open_ssh_transport(remember, nullptr, request, files));
  auto recorded = known_host_keys(files, "127.0.0.1", server.port());
  ASSERT_EQ(recorded.blobs.size(), 1u);

  auto later = std::make_shared<ScriptedPrompter>();
  ASSERT_TRUE(open_ssh_transport(later, nullptr, request, files));
  EXPECT_TRUE(later->asked.empty());
}

TEST_F(SshTransportTest, ChangedOrDoubtfulHostKeyIsRefusedWithoutAQuestion) {
  Sshd server;
  make_key_pair(home / "id", "ed25519");
  make_key_pair(home / "other", "ed25519");
  server.authorize(home / "id.pub");
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
  std::istringstream other(home.read("other.pub"));
  std::string type, data;
  other >> type >> data;

  struct Case {
    const char* name;
    std::string app_file, user_file;
  };
  const Case cases[] = {
      {"another key recorded", host + " " + type + " " + data + "\n", ""},
      {"the user's file lists the host with a broken key", "", host + " ssh-ed25519 !!!notbase64\n"},
      // The server's own key, but on a line that cannot be read as text.
      {"the user's line for the host is not UTF-8", "", host + " " + server.host_public_key() + " caf\xe9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write("app_known_hosts", c.app_file);
    home.write("user_known_hosts", c.user_file);
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->host_answers = {HostKeyDecision::Once};
    auto result = open_ssh_transport(prompter, nullptr, request, files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SshError::Kind::HostKeyChanged);
    EXPECT_EQ(result.error().text, "ssh-ed25519");
    EXPECT_EQ(result.error().fingerprint, host_key_info(*base64_decode(server.host_public_key().substr(12))).fingerprint);
    EXPECT_TRUE(prompter->asked.empty());
  }
}

TEST_F(SshTransportTest, AgentKeysLogIn) {
  Sshd server;
  SshAgent agent;
  make_key_pair(home / "agent_key", "ed25519");
  server.authorize(home / "agent_key.pub");
  agent.add(home / "agent_key");
  trust(server);
  const char* before = std::getenv("SSH_AUTH_SOCK");
  std::string saved = before ? before : "";
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  auto request = request_for(server);
  request.use_agent = true;
  auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  if (before) ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  else ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_TRUE(opened->outcome.agent);
}

TEST_F(SshTransportTest, TargetIsReachedThroughAJumpHostsChannel) {
  Sshd jump_server, target;
  make_key_pair(home / "id", "ed25519");
  jump_server.authorize(home / "id.pub");
  target.authorize(home / "id.pub");
  home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(jump_server.port()) + " " +
                                    jump_server.host_public_key() + "\n[127.0.0.1]:" +
                                    std::to_string(target.port()) + " " + target.host_public_key() + "\n");
  auto jump_request = request_for(jump_server);
  jump_request.key_path = (home / "id").string();
  auto jump = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, jump_request, files);
  ASSERT_TRUE(jump) << ssh_error_text(jump.error());

  auto request = request_for(target);
  request.key_path = (home / "id").string();
  auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), jump->client, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_EQ(opened->client->jump, jump->client);
  auto sftp = sftp::sftp_open(opened->client->handle);
  ASSERT_TRUE(sftp) << ssh_error_text(sftp.error());
  EXPECT_TRUE(sftp::sftp_home(**sftp));

  // The end of the jump host's connection ends the target's.
  jump->client->handle->disconnect();
  EXPECT_TRUE(testing_support::eventually([&] { return !is_alive(*opened->client); }))
      << "the target's connection outlived the jump host's";
  EXPECT_FALSE(is_alive(*opened->client));
}

TEST_F(SshTransportTest, StoppedServerEndsTheSessionAfterThreeUnansweredKeepalives) {
  Sshd server;
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  trust(server);
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  // A running sshd answers within the misses tolerated (six seconds), however loaded the machine.
  request.keepalive = std::chrono::seconds(2);
  auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  // Answered keepalives keep it up: more of them than the misses tolerated, each a packet in (one
  // more for a message of the server's own after the login).
  SshConnection& connection = *opened->client->handle;
  auto packets = [&] { return connection.run([&](ssh_session) { return connection.packets_received(); }); };
  const uint64_t before = packets();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !is_alive(*opened->client) || packets() >= before + kKeepaliveMisses + 2; }));
  ASSERT_TRUE(is_alive(*opened->client));
  server.pause();
  auto paused = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing_support::eventually([&] { return !is_alive(*opened->client); }))
      << "the session outlived the stopped server";
  auto took = std::chrono::steady_clock::now() - paused;
  EXPECT_FALSE(is_alive(*opened->client));
  // Three keepalives unanswered are tolerated; the fourth interval ends it, so the end comes a
  // few intervals after the stop. No lower bound: on a loaded machine keepalives sent just before
  // the stop may already have gone unanswered. The upper bound only tells this end from the TCP
  // stack's, which takes many minutes.
  EXPECT_LE(took, std::chrono::seconds(60));
  EXPECT_EQ(opened->client->handle->end_reason(), "Keepalive timeout");
}

TEST_F(SshTransportTest, PasswordAttemptsStartWithTheStoredPassword) {
  ScriptedSshServer server({.password = true, .good_password = "open sesame"});
  home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
  ConnectRequest request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.user = "someone";

  auto right = std::make_shared<ScriptedPrompter>();
  request.password = "open sesame";
  auto opened = open_ssh_transport(right, nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_TRUE(right->asked.empty());
  EXPECT_EQ(opened->outcome.password, "open sesame");

  auto retry = std::make_shared<ScriptedPrompter>();
  retry->secret_answers = {"open sesame"};
  request.password = "stale";
  opened = open_ssh_transport(retry, nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_EQ(retry->asked, std::vector<std::string>{"secret:retry"});
  EXPECT_EQ(opened->outcome.password, "open sesame");

  auto wrong = std::make_shared<ScriptedPrompter>();
  wrong->secret_answers = {"first wrong", "second wrong", "third wrong"};
  request.password.reset();
  auto refused = open_ssh_transport(wrong, nullptr, request, files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SshError::Kind::Auth);
  EXPECT_EQ(wrong->asked, (std::vector<std::string>{"secret:first", "secret:retry", "secret:retry"}));
  // The failure's texts carry none of the passwords tried.
  CommandError e = ssh_error_key(refused.error());
  for (const char* secret : {"first wrong", "second wrong", "third wrong"}) {
    EXPECT_EQ(e.message.find(secret), std::string::npos);
    EXPECT_EQ(e.detail.value_or("").find(secret), std::string::npos);
    EXPECT_EQ(ssh_error_text(refused.error()).find(secret), std::string::npos);
  }

  auto dismissed = std::make_shared<ScriptedPrompter>();
  dismissed->secret_answers = {"a", std::nullopt};
  auto cancelled = open_ssh_transport(dismissed, nullptr, request, files);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
  EXPECT_EQ(dismissed->asked.size(), 2u);
}

// A server that takes passwords both ways (PAM's keyboard-interactive question, then the password
// method): a password refused by one method makes the next question, by either, say so.
TEST_F(SshTransportTest, ARefusedPasswordIsFlaggedOnTheNextQuestionWhateverTheMethod) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::optional<std::string>> typed;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"typed into the keyboard question, asked again by the password method", std::nullopt, {"wrong", "pw"},
       {"secret:first", "secret:retry"}},
      {"a stored one refused by the password method, asked by the keyboard question", "stale", {"pw"},
       {"secret:retry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSshServer server({.password = true,
                              .good_password = "pw",
                              .keyboard = true,
                              .rounds = {{"", "", {{"Password: ", false}}, {"pw"}}}});
    home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
    ConnectRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.user = "someone";
    request.password = c.stored;
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->secret_answers = {c.typed.begin(), c.typed.end()};
    auto opened = open_ssh_transport(prompter, nullptr, request, files);
    ASSERT_TRUE(opened) << ssh_error_text(opened.error());
    EXPECT_EQ(opened->outcome.password, "pw");
    EXPECT_EQ(prompter->asked, c.asked);
  }
}

KeyboardRound code_round(int n) {
  return {"", "", {{"Code " + std::to_string(n) + ": ", true}}, {std::to_string(n)}};
}

TEST_F(SshTransportTest, KeyboardInteractiveRoundsAreAnswered) {
  struct Case {
    const char* name;
    std::vector<KeyboardRound> rounds;
    std::optional<std::string> stored;
    std::vector<std::optional<std::vector<std::string>>> keyboard;
    std::vector<std::optional<std::string>> secrets;
    bool logged_in;
    std::vector<std::string> asked;
    std::optional<std::string> reported;
  };
  std::vector<KeyboardRound> eight, nine;
  std::vector<std::optional<std::vector<std::string>>> eight_answers, nine_answers;
  for (int i = 1; i <= 9; ++i) {
    if (i <= 8) eight.push_back(code_round(i)), eight_answers.push_back(std::vector<std::string>{std::to_string(i)});
    nine.push_back(code_round(i));
    nine_answers.push_back(std::vector<std::string>{std::to_string(i)});
  }
  const std::vector<Case> cases = {
      {"a password question takes the stored password", {{"", "", {{"Password: ", false}}, {"pw"}}}, "pw", {}, {}, true, {}, "pw"},
      {"Senha counts as a password question", {{"", "", {{"SENHA: ", false}}, {"pw"}}}, std::nullopt, {}, {"pw"}, true, {"secret:first"}, "pw"},
      {"a wrong stored password asks again with retry", {{"", "", {{"Password: ", false}}, {}}, {"", "", {{"Password: ", false}}, {"pw"}}}, "old", {}, {"pw"}, true, {"secret:retry"}, "pw"},
      {"a code question shows the form", {{"Check", "Type the code", {{"Verification code: ", false}}, {"123"}}}, "pw", {std::vector<std::string>{"123"}}, {}, true, {"keyboard:1"}, std::nullopt},
      {"two prompts show the form", {{"", "", {{"Password: ", false}, {"Code: ", true}}, {"pw", "9"}}}, "pw", {std::vector<std::string>{"pw", "9"}}, {}, true, {"keyboard:2"}, std::nullopt},
      {"a round without prompts is answered at once", {{"", "just so you know", {}, {}}, {"", "", {{"Password: ", false}}, {"pw"}}}, "pw", {}, {}, true, {}, "pw"},
      {"success after the eighth set of answers counts", eight, std::nullopt, eight_answers, {}, true, std::vector<std::string>(8, "keyboard:1"), std::nullopt},
      {"a ninth round is not answered", nine, std::nullopt, nine_answers, {}, false, std::vector<std::string>(8, "keyboard:1"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSshServer server({.keyboard = true, .rounds = c.rounds});
    home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
    ConnectRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.user = "someone";
    request.password = c.stored;
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->keyboard_answers = {c.keyboard.begin(), c.keyboard.end()};
    prompter->secret_answers = {c.secrets.begin(), c.secrets.end()};
    auto opened = open_ssh_transport(prompter, nullptr, request, files);
    EXPECT_EQ(opened.has_value(), c.logged_in);
    if (!opened) EXPECT_EQ(opened.error().kind, SshError::Kind::Auth);
    else EXPECT_EQ(opened->outcome.password, c.reported);
    EXPECT_EQ(prompter->asked, c.asked);
  }
}

TEST_F(SshTransportTest, KeyOnlyLoginRefusesAServerThatNeedsNoLogin) {
  ScriptedSshServer server({.accept_none = true});
  home.write("app_known_hosts", "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
  ConnectRequest request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.user = "someone";
  auto plain = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  ASSERT_TRUE(plain);
  request.key_only = true;
  auto key_only = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().kind, SshError::Kind::Auth);
}

// A reach limit that a loaded machine's handshake with the test's server keeps well within.
constexpr std::chrono::milliseconds kPatientReach = std::chrono::seconds(10);

// A prompter that takes its time over the host key.
class SlowPrompter : public ScriptedPrompter {
 public:
  HostKeyDecision ask_host_key(const std::string& h, uint16_t p, const HostKeyInfo& k) override {
    // Longer than the whole reach limit: the decision outlasts it whenever it is asked.
    std::this_thread::sleep_for(kPatientReach + std::chrono::seconds(1));
    return ScriptedPrompter::ask_host_key(h, p, k);
  }
};

TEST_F(SshTransportTest, HandshakeIsBoundedButTheHostKeyDecisionIsNot) {
  // A server that takes the connection and never says a word.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(listener, 4);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ConnectRequest silent;
  silent.host = "127.0.0.1";
  silent.port = ntohs(a.sin_port);
  silent.user = "someone";
  silent.reach_limit = std::chrono::milliseconds(700);
  auto started = std::chrono::steady_clock::now();
  auto result = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, silent, files);
  auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SshError::Kind::Connect) << ssh_error_text(result.error());
  EXPECT_LT(took, std::chrono::seconds(60));  // a hang, were the limit not kept

  Sshd server;
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  request.reach_limit = kPatientReach;
  auto slow = std::make_shared<SlowPrompter>();
  slow->host_answers = {HostKeyDecision::Once};
  auto opened = open_ssh_transport(slow, nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
}

TEST(SshReach, RefusedPortIsAConnectFailureWithTheSystemsText) {
  TempDir home;
  ConnectRequest request;
  request.host = "127.0.0.1";
  request.port = testing_support::free_port();
  request.user = "someone";
  auto result = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request,
                                   {home / "a", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, SshError::Kind::Connect);
  EXPECT_NE(result.error().text.find("refused"), std::string::npos) << result.error().text;
}

}  // namespace
}  // namespace uvo

// An external SFTP program started through a slow login shell: the start is waited for as long
// as the start limit allows, past the time-out of one request, and a start that takes longer
// than that limit says what is slow.
TEST_F(SshTransportTest, SftpWaitsForAServerProgramBehindASlowLoginShell) {
  Sshd server(testing_support::SshdOptions{.sftp = testing_support::SftpServer::External,
                                            .shell = testing_support::LoginShell::SlowBash});
  make_key_pair(home / "id", "ed25519");
  server.authorize(home / "id.pub");
  trust(server);
  // The login shell takes longer than the usual slow one here, so that one request's limit can
  // stay under it and still leave a loaded machine's answers seconds of room.
  std::ofstream(server.home() / ".bashrc") << "sleep 6\n";
  auto request = request_for(server);
  request.key_path = (home / "id").string();
  auto opened = open_ssh_transport(std::make_shared<ScriptedPrompter>(), nullptr, request, files);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());

  sftp::Settings patient;
  patient.timeout = std::chrono::seconds(5);
  patient.start_timeout = std::chrono::seconds(60);
  auto sftp = sftp::sftp_open(opened->client->handle, patient);
  ASSERT_TRUE(sftp) << ssh_error_text(sftp.error());
  EXPECT_TRUE((*sftp)->rename_channel);
  EXPECT_TRUE(sftp::sftp_home(**sftp));
  sftp::sftp_close(*sftp);

  sftp::Settings hasty;
  hasty.start_timeout = std::chrono::milliseconds(400);
  auto late = sftp::sftp_open(opened->client->handle, hasty);
  ASSERT_FALSE(late);
  EXPECT_EQ(ssh_error_text(late.error()),
            "sftp: the server's SFTP program did not start within 1 s; its login shell may be slow");
}

// A flood in a server terminal reaches the page in batches: the channel brings a few KiB a packet,
// and a message for each would cost the page most of its time. Acknowledged as it arrives, the
// whole flood and what follows it come through.
TEST_F(SshTransportTest, AServerTerminalsFloodComesInBatchesAndWhole) {
  using namespace std::chrono_literals;
  Sshd server;
  std::shared_ptr<SshConnection> connection = key_login(server);
  ASSERT_TRUE(connection);
  struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    size_t messages = 0;
    size_t bytes = 0;
    size_t unacked = 0;
    std::string text;
  };
  auto received = std::make_shared<Received>();
  TerminalSinks sinks;
  sinks.output = [received](std::string chunk) {
    std::lock_guard lock(received->mutex);
    ++received->messages;
    received->bytes += chunk.size();
    received->unacked += chunk.size();
    // The flood is one letter: only the rest of the text is kept.
    std::erase(chunk, 'x');
    received->text += chunk;
    received->arrived.notify_all();
  };
  auto shell = open_ssh_shell(connection, 80, 24, std::nullopt, std::nullopt, sinks);
  ASSERT_TRUE(shell) << ssh_error_text(shell.error());
  constexpr size_t kFlood = 16'000'000;
  ASSERT_TRUE((*shell)->send("head -c " + std::to_string(kFlood) + " /dev/zero | tr '\\000' x; echo; echo FLOOD-$((40+2))\n"));
  size_t before_flood = 0;
  size_t messages_before = 0;
  std::unique_lock lock(received->mutex);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (received->text.find("FLOOD-42") == std::string::npos) {
    if (!before_flood && received->bytes > 0) {
      before_flood = received->bytes;
      messages_before = received->messages;
    }
    ASSERT_TRUE(received->arrived.wait_until(lock, deadline, [&] { return received->unacked > 0; }))
        << "the output stopped after " << received->bytes << " bytes";
    const size_t ack = std::exchange(received->unacked, 0);
    lock.unlock();
    (*shell)->ack(ack);
    lock.lock();
  }
  EXPECT_GE(received->bytes, kFlood);
  const size_t flood_messages = received->messages - messages_before;
  EXPECT_LT(flood_messages, kFlood / 16384) << "a flood of " << kFlood << " bytes came in " << flood_messages << " messages";
  lock.unlock();
  (*shell)->close();
}

// A command's, an SFTP channel's or a terminal's open waits for a server that does not answer without holding
// the connection: meanwhile the open SFTP session's look at its channel (which every command's
// session lookup makes) answers, and a disconnect ends the open at once. The server is stopped to
// keep the open waiting.
TEST_F(SshTransportTest, AnOpenWaitingOnAStoppedServerHoldsNothingElseAndEndsWithTheConnection) {
  using namespace std::chrono_literals;
  using Open = std::function<std::optional<SshError>(std::shared_ptr<SshConnection>)>;
  const std::vector<std::pair<const char*, Open>> opens = {
      {"exec", [](std::shared_ptr<SshConnection> c) -> std::optional<SshError> {
         auto ran = ssh_exec(*c, "echo hi");
         if (ran) return std::nullopt;
         return ran.error();
       }},
      {"sftp", [](std::shared_ptr<SshConnection> c) -> std::optional<SshError> {
         auto opened = sftp::open_channel_stream(c);
         if (opened) return std::nullopt;
         return opened.error();
       }},
      {"terminal", [](std::shared_ptr<SshConnection> c) -> std::optional<SshError> {
         auto opened = open_ssh_shell(c, 80, 24, std::nullopt, std::nullopt, {});
         if (opened) return std::nullopt;
         return opened.error();
       }},
  };
  for (const auto& [name, open] : opens) {
    SCOPED_TRACE(name);
    Sshd server;
    std::shared_ptr<SshConnection> connection = key_login(server);
    ASSERT_TRUE(connection);
    auto files_session = sftp::sftp_open(connection);
    ASSERT_TRUE(files_session) << ssh_error_text(files_session.error());

    server.pause();
    auto opening = std::async(std::launch::async, open, connection);
    ASSERT_EQ(opening.wait_for(500ms), std::future_status::timeout) << "the open did not wait for the server";
    auto looked = std::async(std::launch::async, [&] { return (*files_session)->main->broken(); });
    ASSERT_EQ(looked.wait_for(60s), std::future_status::ready) << "the waiting open holds the connection";
    EXPECT_FALSE(looked.get());

    const auto begun = std::chrono::steady_clock::now();
    auto closed = std::async(std::launch::async, [&] { connection->disconnect(); });
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    const std::optional<SshError> failure = opening.get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(ssh_error_text(*failure), "could not connect: the connection has ended");
    sftp::sftp_close(*files_session);
  }
}

}  // namespace
}  // namespace uvo
