// The real program as the user starts it: a second start hands its arguments to the running
// editor, and a waiting start blocks until the editor releases its marker.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Takes one byte per read so that nothing after the newline is lost from the pipe. The 100 ms poll
// slices let the loop check the limit while the child is silent. A newline, the end of the output
// and the limit all return what was gathered so far, so an empty string can mean that nothing
// came.
std::string read_line(int fd, std::chrono::milliseconds limit = testing_support::kHangLimit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// The child's end, if it comes within `limit`.
std::optional<ExitStatus> wait_exit(JobChild& child, std::chrono::milliseconds limit = testing_support::kHangLimit) {
  std::optional<ExitStatus> status;
  // The condition stores each result of try_wait, so the exit status is kept when the wait ends;
  // at the limit it is still null. A short limit therefore also serves to show that a process is
  // still running.
  testing_support::eventually([&] { return (status = child.try_wait()).has_value(); }, limit);
  return status;
}

// A port of 0 means that the start failed or printed no address.
struct Editor {
  JobChild process;
  uint16_t port = 0;
  std::string token;
};

// Gives each test its own home, runtime and temporary folders. Programs started in one test share
// them; those of other tests do not.
class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    UVO_REQUIRE_PROGRAM();
    char tmpl[] = "/tmp/uvo-start-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
    for (const char* sub : {"run", "tmp", "work/sub"}) fs::create_directories(dir_ / sub);
    // The XDG rules ask for a runtime folder that its owner alone can enter.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    // A detached editor started by a waiting process: found by its unique marker argument.
    for (const auto& marker : detached_markers_) kill_by_argument(marker);
    // TearDown also runs when SetUp stopped early; dir_ is then empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  ProcessCommand program(std::vector<std::string> args) {
    ProcessCommand c;
    c.program = testing_support::program_path();
    c.args = std::move(args);
    // TMPDIR decides where run_wait_mode puts its marker, so the tests can look for it in
    // dir_/tmp.
    c.env = {{"HOME", dir_.string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_DATA_HOME", (dir_ / "data").string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"TMPDIR", (dir_ / "tmp").string()}};
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    c.cwd = dir_ / "work";
    c.stdin_mode = Stdio::Null;
    c.stdout_mode = Stdio::Pipe;
    return c;
  }

  // Starts the program and reads the address the editor prints.
  Editor start(std::vector<std::string> args) {
    Editor e;
    auto child = spawn_in_job(program(std::move(args)));
    EXPECT_TRUE(child);
    if (!child) return e;
    e.process = std::move(*child);
    std::string address = read_line(e.process.stdout_fd());
    // Offset 7 is past the colon of the http scheme, so the search finds the one before the port.
    // With that colon at 16 and the slash at 21, the port is the 4 characters from 17.
    auto colon = address.find(':', 7);
    auto slash = address.find('/', colon);
    auto token = address.find("#token=");
    EXPECT_NE(token, std::string::npos) << "no address: " << address;
    // Leaves before stoi, which throws on text without digits, and keeps the port at 0.
    if (token == std::string::npos) return e;
    e.port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1)));
    e.token = address.substr(token + 7);
    return e;
  }

  static nlohmann::json call(const Editor& e, const std::string& command, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port));
    http::request<http::string_body> req(http::verb::post, "/__ipc/" + command, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(e.port));
    req.set("x-uvo-token", e.token);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    // Sets Content-Length from the body, so it comes after the body is filled in.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200) << command << ": " << res.body();
    return nlohmann::json::parse(res.body());
  }

  // Sends SIGKILL to each process whose command line contains the text, so the argument has to be
  // unique; a marker name holds the waiting process's id and a time in nanoseconds. The zero bytes
  // between arguments do not stop the search, because cmdline is read whole into a std::string.
  void kill_by_argument(const std::string& argument) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* d = ::readdir(proc)) {
      pid_t pid = std::atoi(d->d_name);
      // Names that are not numbers give 0. They must be skipped, since kill with pid 0 signals the
      // caller's whole process group.
      if (pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + d->d_name + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(f)), {});
      if (cmdline.find(argument) != std::string::npos) ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
  }

  fs::path dir_;
  std::vector<std::string> detached_markers_;
};

class PushSocket {
 public:
  PushSocket(const Editor& e) : socket_(io_) {
    socket_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port));
    timeval tv{10, 0};
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The decorator runs when the handshake request is built, so it has to be set before
    // handshake().
    socket_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "uvo, uvo-token." + e.token);
    }));
    socket_.handshake("127.0.0.1:" + std::to_string(e.port), "/__ws?window=main");
  }

  // The next event of that name (others are skipped).
  nlohmann::json next(const std::string& event) {
    // Events skipped here are gone, so callers ask for them in the order they arrive. After 20
    // messages or a failed read the result is JSON null, which the tests tell apart with
    // is_object().
    for (int i = 0; i < 20; ++i) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      socket_.read(buffer, ec);
      if (ec) break;
      auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      if (message.value("event", "") == event) return message["payload"];
    }
    return nullptr;
  }

 private:
  // Declared before socket_, which is built from it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> socket_;
};

TEST_F(StartupProcess, LaterStartsReachTheRunningWindow) {
  Editor first = start({"--browser"});
  ASSERT_NE(first.port, 0);
  // Connected before the second start, so that its event finds a listener.
  PushSocket pushes(first);

  // A plain later start: its arguments, resolved against its own folder, and it ends at once.
  auto second = spawn_in_job(program({"--browser", "sub/a.ts:12:3", "sub"}));
  ASSERT_TRUE(second);
  auto ended = wait_exit(*second);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  nlohmann::json args = pushes.next("open-args");
  ASSERT_TRUE(args.is_object()) << "no open-args event";
  // The --browser switch is dropped by without_shell_options, which leaves two items.
  ASSERT_EQ(args["items"].size(), 2u);
  EXPECT_EQ(args["items"][0]["path"], (dir_ / "work" / "sub" / "a.ts").string());
  EXPECT_EQ(args["items"][0]["line"], 12);
  EXPECT_EQ(args["items"][0]["col"], 3);
  EXPECT_EQ(args["items"][0]["isDir"], false);
  EXPECT_EQ(args["items"][1]["isDir"], true);
  EXPECT_TRUE(args["waitToken"].is_null());

  // A waiting later start: its child hands over the marker, and the waiting process blocks
  // until the running editor releases it.
  auto waiter = spawn_in_job(program({"--wait", "--browser", "notes.md"}));
  ASSERT_TRUE(waiter);
  nlohmann::json waited = pushes.next("open-args");
  ASSERT_TRUE(waited.is_object()) << "no open-args event for the waiting start";
  ASSERT_TRUE(waited["waitToken"].is_string());
  std::string marker = waited["waitToken"];
  EXPECT_EQ(fs::path(marker).parent_path(), dir_ / "tmp");
  EXPECT_EQ(fs::path(marker).filename().string().rfind("uvo-code-wait-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The waiting process looks at the marker about every 250 ms, so 700 ms covers at least two
  // looks.
  EXPECT_FALSE(wait_exit(*waiter, 700ms)) << "the waiting process ended before the release";

  EXPECT_TRUE(call(first, "wait_done", nlohmann::json{{"token", marker}}.dump()).is_null());
  auto released = wait_exit(*waiter);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->code, 0);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(StartupProcess, WaitingStartOfTheEditorItself) {
  auto waiter = spawn_in_job(program({"--wait", "--browser", "a.ts:4"}));
  ASSERT_TRUE(waiter);
  // The editor is the waiting process's child; it inherits the output and prints its address.
  Editor editor;
  std::string address = read_line(waiter->stdout_fd());
  auto token = address.find("#token=");
  ASSERT_NE(token, std::string::npos) << address;
  auto colon = address.find(':', 7);
  editor.port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
  editor.token = address.substr(token + 7);

  nlohmann::json args = call(editor, "open_args", "{}");
  ASSERT_TRUE(args["waitToken"].is_string()) << args.dump();
  std::string marker = args["waitToken"];
  // Noted before the checks that follow: the editor carries the marker as an argument and outlives
  // the waiting process, so TearDown needs it even when the test stops early.
  detached_markers_.push_back(marker);
  EXPECT_EQ(args["items"][0]["path"], (dir_ / "work" / "a.ts").string());
  EXPECT_EQ(args["items"][0]["line"], 4);
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "wait");

  // A token outside the temporary folder removes nothing and the wait goes on.
  fs::path decoy = dir_ / "work" / "uvo-code-wait-decoy";
  // The name has the right prefix, so the folder check alone keeps this file.
  std::ofstream(decoy) << "x";
  call(editor, "wait_done", nlohmann::json{{"token", decoy.string()}}.dump());
  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_FALSE(wait_exit(*waiter, 500ms));

  call(editor, "wait_done", nlohmann::json{{"token", marker}}.dump());
  // The wait ends although the editor still runs: the loop looks for the marker before it asks
  // about the child.
  auto released = wait_exit(*waiter);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->code, 0);
}

// An editor that cannot start (its port is taken) would never release the marker: the waiting
// process ends with 1 and removes it instead of waiting forever.
TEST_F(StartupProcess, WaitingStartReleasedWhenTheEditorFails) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the acceptor holds it until the test ends, so the
  // editor cannot bind it.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(taken.local_endpoint().port());
  auto waiter = spawn_in_job(program({"--wait", "--browser", "--port", port, "a.ts"}));
  ASSERT_TRUE(waiter);
  auto ended = wait_exit(*waiter);
  ASSERT_TRUE(ended) << "the waiting process did not end";
  EXPECT_EQ(ended->code, 1);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // no marker left behind
}

}  // namespace
}  // namespace uvo
