// The text commands over the real bridge: the program in browser mode, called over HTTP on
// 127.0.0.1 as the page calls it (raw body + percent-encoded "x-meta", binary replies).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct HttpReply {
  int status = 0;
  std::string body;
};

class Program {
 public:
  explicit Program(const fs::path& home) {
    std::string binary = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "--browser", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The address line: http://127.0.0.1:PORT/#token=TOKEN
    std::string seen;
    char buf[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && seen.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    out_ = out[0];
    auto port_at = seen.find("127.0.0.1:");
    auto token_at = seen.find("#token=");
    if (port_at == std::string::npos || token_at == std::string::npos) return;
    port_ = std::stoi(seen.substr(port_at + 10));
    token_ = seen.substr(token_at + 7);
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return port_ > 0 && !token_.empty(); }

  HttpReply post(const std::string& command, const std::string& body, bool raw,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return reply;
    }
    std::string req = "POST /__ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nx-uvo-token: " + token_ + "\r\nContent-Type: " +
                      (raw ? "application/octet-stream" : "application/json") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto head_end = all.find("\r\n\r\n");
    if (all.size() < 12 || head_end == std::string::npos) return reply;
    reply.status = std::stoi(all.substr(9, 3));
    reply.body = all.substr(head_end + 4);
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string token_;
};

std::string uri_component(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::pair<Json, std::string> split_text_reply(const std::string& body) {
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return {Json::parse(body.substr(4, n)), body.substr(4 + n)};
}

TEST(TextBridge, OpenChangeDetectAndSaveOverHttp) {
  if (::access((std::string(UVO_BINARY_DIR) + "/uvo-rudi").c_str(), X_OK) != 0)
    GTEST_SKIP() << "the program is not built in this tree";
  testing_support::TempDir home;
  Program program(home.path());
  ASSERT_TRUE(program.ready()) << "the program printed no address";

  fs::path file = home / "caf\xC3\xA9.txt";
  home.write(file.filename(), "\xEF\xBB\xBFline one\r\nline two\r\n");

  HttpReply opened = program.post("text_open", Json{{"path", file.string()}}.dump(), false);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto [header, text] = split_text_reply(opened.body);
  EXPECT_EQ(header["name"], "caf\u00E9.txt");
  EXPECT_EQ(header["encoding"], "utf-8");
  EXPECT_EQ(header["bom"], true);
  EXPECT_EQ(header["lineEnding"], "crlf");
  EXPECT_EQ(text, "line one\r\nline two\r\n");

  Json changed_args = {{"path", file.string()}, {"expected", header["fingerprint"]}};
  EXPECT_EQ(program.post("text_changed", changed_args.dump(), false).body, "false");

  Json meta = {{"path", file.string()}, {"encoding", header["encoding"]}, {"bom", true},
               {"lineEnding", "crlf"}, {"expected", header["fingerprint"]}};
  HttpReply saved = program.post("text_save", "line one\nline 2 \u20AC\n", true,
                                 {{"x-meta", uri_component(meta.dump())}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFline one\r\nline 2 \u20AC\r\n");
  Json reply = Json::parse(saved.body);
  EXPECT_EQ(reply["name"], "caf\u00E9.txt");
  EXPECT_EQ(program.post("text_changed", changed_args.dump(), false).body, "true");

  // The old fingerprint no longer matches: refused, the file as the first save left it.
  HttpReply conflict = program.post("text_save", "other\n", true, {{"x-meta", uri_component(meta.dump())}});
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(Json::parse(conflict.body)["rudi"], "save.originalChanged");
  HttpReply missing = program.post("text_save", "other\n", true);
  EXPECT_EQ(Json::parse(missing.body)["message"], "missing x-meta");
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFline one\r\nline 2 \u20AC\r\n");

  // The JSON form, with the new fingerprint.
  meta["expected"] = reply["fingerprint"];
  HttpReply json_form = program.post("text_save", Json{{"text", "json\n"}, {"x-meta", meta.dump()}}.dump(), false);
  ASSERT_EQ(json_form.status, 200) << json_form.body;
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFjson\r\n");
}

}  // namespace
}  // namespace uvo
