// The browser transport over real loopback sockets: calls, replies, pushes and refusals.
#include "shell/browser/browser_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/command.hpp"
#include "shell/orderly_end.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::atomic<int> g_runs{0};

std::string version() {
  ++g_runs;
  return "0.8.3";
}
Binary bytes_reply() {
  ++g_runs;
  return Binary{std::string("\x04\x00\x00\x00{}ab\xff", 9)};
}
Json save(RawText<"x-meta"> raw) {
  ++g_runs;
  return Json{{"length", raw.text.size()}, {"meta", raw.header.value_or("")}};
}
int stream(Channel channel, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 10 == 9) {
      channel.send_bytes(std::string(1, static_cast<char>(i)));
    } else {
      channel.send_json(std::to_string(i));
    }
  }
  return count;
}
std::string notify(App& app, std::optional<std::string> target) {
  app.events().emit(target ? EventTarget::to(*target) : EventTarget::all(), "test-event",
                    Json{{"to", target.value_or("all")}}.dump());
  return "sent";
}

// A listing's worth of JSON: well past the size from which answers go compressed.
Json big_list(int count) {
  Json out = Json::array();
  for (int i = 0; i < count; ++i) out.push_back({{"name", "entry-" + std::to_string(i)}, {"isDir", false}});
  return out;
}

std::string gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  std::string out;
  char piece[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int state = Z_OK;
  while (state == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    state = inflate(&z, Z_NO_FLUSH);
    out.append(piece, sizeof piece - z.avail_out);
  }
  inflateEnd(&z);
  return state == Z_STREAM_END ? out : std::string();
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A command that runs until it is let go, and says when it has begun.
std::mutex g_held_mutex;
std::condition_variable g_held_changed;
bool g_held_running = false;
bool g_held_released = false;
std::string held() {
  std::unique_lock lock(g_held_mutex);
  g_held_running = true;
  g_held_changed.notify_all();
  g_held_changed.wait(lock, [] { return g_held_released; });
  return "late";
}
// Whether `held` began before the hang limit.
bool held_began() {
  std::unique_lock lock(g_held_mutex);
  return g_held_changed.wait_for(lock, testing_support::kHangLimit, [] { return g_held_running; });
}
void let_held_go() {
  {
    std::lock_guard lock(g_held_mutex);
    g_held_released = true;
  }
  g_held_changed.notify_all();
}

std::mutex g_ack_mutex;
std::condition_variable g_acks_changed;
std::vector<std::string> g_acks;  // "window:id:bytes"
void ack(CallingWindow window, uint32_t id, uint64_t bytes) {
  {
    std::lock_guard lock(g_ack_mutex);
    g_acks.push_back(window.label + ":" + std::to_string(id) + ":" + std::to_string(bytes));
  }
  g_acks_changed.notify_all();
}
// Typed input runs as `held` does while this is set.
std::atomic<bool> g_hold_input{false};
void write_input(CallingWindow window, uint32_t id, std::string data) {
  if (g_hold_input) (void)held();
  {
    std::lock_guard lock(g_ack_mutex);
    g_acks.push_back(window.label + ":" + std::to_string(id) + ":" + data);
  }
  g_acks_changed.notify_all();
}
std::vector<std::string> acks_seen() {
  std::lock_guard lock(g_ack_mutex);
  return g_acks;
}
// Whether `count` acknowledgements and inputs have been taken, heard as each comes.
bool acks_reach(size_t count) {
  std::unique_lock lock(g_ack_mutex);
  return g_acks_changed.wait_for(lock, testing_support::kHangLimit, [&] { return g_acks.size() >= count; });
}

class BrowserServerTest : public testing::Test {
 protected:
  void SetUp() override {
    g_runs = 0;
    table.declare("core_version", CommandKind::Sync);
    table.declare("bytes_reply", CommandKind::Async);
    table.declare("text_save", CommandKind::Async);
    table.declare("stream_many", CommandKind::Async);
    table.declare("notify_win", CommandKind::Sync);
    table.declare("terminal_ack", CommandKind::Async);
    table.declare("big_list", CommandKind::Async);
    table.bind("big_list", command(&big_list, "count"));
    table.declare("held", CommandKind::Async);
    table.bind("held", command(&held));
    g_held_running = g_held_released = false;
    g_hold_input = false;
    table.declare("terminal_write", CommandKind::Async);
    table.declare("small_args", CommandKind::Sync, true);
    table.bind("small_args", command(&version));
    table.bind("core_version", command(&version));
    table.bind("bytes_reply", command(&bytes_reply));
    table.bind("text_save", command(&save));
    table.bind("stream_many", command(&stream, "channel", "count"));
    table.bind("notify_win", command(&notify, "target"));
    table.bind("terminal_ack", command(&ack, "id", "bytes"));
    table.bind("terminal_write", command(&write_input, "id", "data"));
    g_acks.clear();
    BrowserServer::Options options;
    // Short enough for a test to wait out, long enough that a loaded machine resumes within it.
    options.resume_grace = std::chrono::seconds(3);
    server = std::make_unique<BrowserServer>(app, dispatcher, nullptr, options);
    ASSERT_TRUE(server->listen());
    port = server->port();
    loop = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    let_held_go();
    if (!server) return;
    server->stop();
    loop.join();
    server.reset();
  }

  struct Response {
    unsigned status;
    std::string body;
    std::string type;
    std::string encoding;
    std::string failed;  // the x-uvo-failed mark
  };

  Response request(http::verb verb, const std::string& target, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers, bool default_token = true) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (default_token) req.set("x-uvo-token", server->token());
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
            std::string(res[http::field::content_encoding]), std::string(res["x-uvo-failed"])};
  }

  Response ipc(const std::string& name, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request(http::verb::post, "/__ipc/" + name, std::move(body), std::move(headers));
  }

  // A window's push socket; the token travels as a subprotocol.
  std::unique_ptr<websocket::stream<tcp::socket>> open_socket(asio::io_context& io,
                                                              const std::string& window,
                                                              const std::string& token) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "uvo, uvo-token." + token);
    }));
    ws->handshake("127.0.0.1:" + std::to_string(port), "/__ws?window=" + window);
    return ws;
  }

  // A window's push stream read by hand: the answer's head, then frames (u32 LE length, frame).
  struct Stream {
    explicit Stream(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string buffer;
    unsigned status = 0;

    void fill(size_t want) {
      while (buffer.size() < want) {
        // A frame that never comes fails the test instead of holding it.
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) throw std::runtime_error("the stream went quiet");
        char piece[65536];
        size_t n = socket.read_some(asio::buffer(piece));
        buffer.append(piece, n);
      }
    }
    std::string frame() {
      fill(4);
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<uint8_t>(buffer[i])) << (8 * i);
      fill(4 + n);
      std::string out = buffer.substr(4, n);
      buffer.erase(0, 4 + n);
      return out;
    }
  };

  std::unique_ptr<Stream> open_stream(asio::io_context& io, const std::string& query,
                                      std::optional<std::string> token, const char* method = "GET") {
    auto stream = std::make_unique<Stream>(io);
    stream->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string req = std::string(method) + " /__stream" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\n";
    if (token) req += "x-uvo-token: " + *token + "\r\n";
    asio::write(stream->socket, asio::buffer(req + "\r\n"));
    while (stream->buffer.find("\r\n\r\n") == std::string::npos) stream->fill(stream->buffer.size() + 1);
    stream->status = std::stoi(stream->buffer.substr(9, 3));
    stream->buffer.erase(0, stream->buffer.find("\r\n\r\n") + 4);
    return stream;
  }

  // Waits until the hub knows the window, so pushes made next reach it.
  void await_attached(const std::string& window) {
    ASSERT_TRUE(testing_support::eventually([&] {
      auto windows = app.events().windows();
      return std::find(windows.begin(), windows.end(), window) != windows.end();
    })) << "window " << window << " never attached";
  }

  App app{AppConfig{}};
  CommandTable table;
  Dispatcher dispatcher{app, table};
  std::unique_ptr<BrowserServer> server;
  std::thread loop;
  uint16_t port = 0;
};

TEST_F(BrowserServerTest, AnswersJsonBinaryAndRawBodyCalls) {
  Response r = ipc("core_version", "{}", {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.type, "application/json");
  EXPECT_EQ(r.body, R"("0.8.3")");

  r = ipc("bytes_reply", "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.type, "application/octet-stream");
  EXPECT_EQ(r.body, std::string("\x04\x00\x00\x00{}ab\xff", 9));

  std::string text(300000, 'x');
  r = ipc("text_save", text,
          {{"content-type", "application/octet-stream"}, {"x-meta", "%7B%22path%22%3A%22%2Fa%22%7D"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"length":300000,"meta":"%7B%22path%22%3A%22%2Fa%22%7D"})");

  r = ipc("nope", "{}");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"("Command nope not found")");
  // Percent-encoded names are decoded before routing, then compared exactly.
  EXPECT_EQ(ipc("core%5Fversion", "{}").body, R"("0.8.3")");
}

// The page asks for failures as marked answers, which the browser does not log as errors; a
// script that does not ask gets the 400.
TEST_F(BrowserServerTest, AFailureIsAMarkedAnswerWhereThePageAsksForIt) {
  Response r = ipc("nope", "{}", {{"x-uvo-failure", "answer"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.failed, "1");
  EXPECT_EQ(r.body, R"("Command nope not found")");
  r = ipc("core_version", "{}", {{"x-uvo-failure", "answer"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.failed, "");
  EXPECT_EQ(r.body, R"("0.8.3")");
  r = ipc("nope", "{}", {{"x-uvo-failure", "something else"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.failed, "");
}

// Large JSON answers go gzip-compressed to a client that takes gzip, and only then; small ones and
// bytes never do.
TEST_F(BrowserServerTest, CompressesLargeJsonAnswersForClientsThatTakeGzip) {
  std::string whole = big_list(20000).dump();
  struct Case {
    const char* accept;
    int count;
    bool packed;
  } cases[] = {
      {"gzip, deflate, br", 20000, true},
      {"deflate, gzip;q=0.5", 20000, true},
      {"gzip;q=0", 20000, false},
      {"deflate, br", 20000, false},
      {"", 20000, false},
      {"gzip", 3, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
    if (*c.accept) headers.emplace_back("accept-encoding", c.accept);
    Response r = ipc("big_list", R"({"count":)" + std::to_string(c.count) + "}", headers);
    ASSERT_EQ(r.status, 200u) << c.accept;
    EXPECT_EQ(r.type, "application/json");
    EXPECT_EQ(r.encoding, c.packed ? "gzip" : "") << c.accept;
    std::string body = c.packed ? gunzip(r.body) : r.body;
    EXPECT_EQ(body, c.count == 20000 ? whole : big_list(c.count).dump()) << c.accept;
    if (c.packed) EXPECT_LT(r.body.size(), whole.size() / 5);
  }
  Response bytes = ipc("bytes_reply", "", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(bytes.encoding, "");
}

TEST_F(BrowserServerTest, RefusesCallsWithoutTokenOrFromElsewhere) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool with_token;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", {}, false, 401},
      {"wrong token", {{"x-uvo-token", std::string(64, '0')}}, false, 401},
      {"token as a cookie", {{"cookie", "x-uvo-token=" + server->token()}}, false, 401},
      {"foreign origin", {{"origin", "http://evil.example"}}, true, 403},
      {"origin on another port", {{"origin", "http://127.0.0.1:1"}}, true, 403},
      {"wrong host", {{"host", "evil.example:" + std::to_string(port)}}, true, 421},
      {"host on another port", {{"host", "127.0.0.1:1"}}, true, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = request(http::verb::post, "/__ipc/core_version", "{}", c.headers, c.with_token);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(g_runs, 0);
  // Our own origin is fine.
  Response ok = request(http::verb::post, "/__ipc/core_version", "{}",
                        {{"origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(ok.status, 200u);
  // Static files need no token (there are none here, so: not found rather than refused).
  EXPECT_EQ(request(http::verb::get, "/", "", {}, false).status, 404u);
}

TEST_F(BrowserServerTest, JudgesTheHeaderBeforeTheBody) {
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
    std::string text;  // the answer's body, when it matters
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string token = "x-uvo-token: " + server->token() + "\r\n";
  const std::string two_mib = "Content-Length: 2097152\r\n\r\n";
  const Case cases[] = {
      {"no token", "POST /__ipc/core_version HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", 401},
      {"JSON over its limit", "POST /__ipc/core_version HTTP/1.1\r\n" + host + token +
                                  "Content-Length: 1073741824\r\n\r\n", 413,
       R"("command core_version failed: a payload of 1073741824 bytes is larger than its arguments can be")"},
      {"raw body to a command without one",
       "POST /__ipc/core_version HTTP/1.1\r\n" + host + token +
           "Content-Type: application/octet-stream\r\nContent-Length: 1073741824\r\n\r\n", 413},
      {"a raw text over its limit",
       "POST /__ipc/text_save HTTP/1.1\r\n" + host + token +
           "Content-Type: application/octet-stream\r\nContent-Length: 2147483649\r\n\r\n", 413},
      {"small arguments", "POST /__ipc/small_args HTTP/1.1\r\n" + host + token + two_mib, 413,
       R"("command small_args failed: a payload of 2097152 bytes is larger than its arguments can be")"},
      {"no such command", "POST /__ipc/no_such HTTP/1.1\r\n" + host + token + two_mib, 413},
      {"a shell command", "POST /__ipc/plugin%3Apath%7Cjoin HTTP/1.1\r\n" + host + token + two_mib, 413},
      {"a bad window label", "POST /__ipc/core_version HTTP/1.1\r\n" + host + token +
                                 "x-uvo-window: ../main\r\nContent-Length: 2\r\n\r\n", 400},
      {"a page with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", 413, "body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the header is sent: the answer comes without waiting for the body.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(c.head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.keep_alive());
    if (!c.text.empty()) EXPECT_EQ(res.body(), c.text);
  }
  EXPECT_EQ(g_runs, 0);
  // A raw-body save may be large, a call with small arguments takes them up to its limit, and a
  // good label is taken.
  Response r = ipc("text_save", std::string(3 << 20, 'x'), {{"content-type", "application/octet-stream"}});
  EXPECT_EQ(r.status, 200u);
  std::string args = R"({"a":")" + std::string(Dispatcher::kSmallPayloadLimit - 8, 'x') + R"("})";
  EXPECT_EQ(ipc("small_args", args).status, 200u);
  EXPECT_EQ(ipc("core_version", "{}", {{"x-uvo-window", "w-3"}}).status, 200u);
}

TEST_F(BrowserServerTest, AChunkedBodyIsJudgedByItsRunningTotal) {
  const std::string head = "POST /__ipc/small_args HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nx-uvo-token: " + server->token() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string args = R"({"a":")" + std::string(Dispatcher::kSmallPayloadLimit - 8, 'x') + R"("})";
  const std::string whole = chunk(args.substr(0, 1000)) + chunk(args.substr(1000));
  struct Case {
    const char* what;
    std::string chunks;
    unsigned status;
  };
  const Case cases[] = {
      {"up to the limit", whole + "0\r\n\r\n", 200},
      // Refused once the next chunk would pass the limit, before its bytes come.
      {"one byte past it", whole + "1\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(head + c.chunks));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 413)
      EXPECT_EQ(res.body(), R"("command small_args failed: a payload of more than 1048576 bytes is larger than its arguments can be")");
  }
  EXPECT_EQ(g_runs, 1);
}

TEST_F(BrowserServerTest, AClientThatAwaitsTheGoAheadHearsItOnceTheHeadIsTaken) {
  const std::string head = "POST /__ipc/text_save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\n";
  const std::string body(2 << 20, 'x');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto connected = [&](asio::io_context& io) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  };
  {
    asio::io_context io;
    tcp::socket socket = connected(io);
    asio::write(socket, asio::buffer(head + "x-uvo-token: " + server->token() + "\r\n" + length));
    // Only against a hang: a server that never answers the head fails here instead of waiting.
    pollfd answered{socket.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 60000), 1) << "no answer to the head";
    std::string interim;
    beast::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    asio::write(socket, asio::buffer(body));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
  // A head that is refused gets the refusal, never the go-ahead.
  asio::io_context io;
  tcp::socket socket = connected(io);
  asio::write(socket, asio::buffer(head + length));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 401u);
}

TEST_F(BrowserServerTest, PushSocketNeedsTheToken) {
  asio::io_context io;
  EXPECT_THROW(open_socket(io, "main", std::string(64, 'f')), beast::system_error);
  EXPECT_THROW(open_socket(io, "main", ""), beast::system_error);
  EXPECT_TRUE(app.events().windows().empty());
}

TEST_F(BrowserServerTest, EventsReachOnlyTheirTarget) {
  asio::io_context io;
  auto main_ws = open_socket(io, "main", server->token());
  auto other_ws = open_socket(io, "w-2", server->token());
  await_attached("main");
  await_attached("w-2");

  EXPECT_EQ(ipc("notify_win", R"({"target":"w-2"})").body, R"("sent")");
  EXPECT_EQ(ipc("notify_win", "{}").body, R"("sent")");

  auto read_text = [](websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  };
  auto event = [](const char* to) {
    return std::string(R"({"event":"test-event","payload":{"to":")") + to + "\"}}";
  };
  // w-2 gets both; main's first push is the one sent to all.
  EXPECT_EQ(read_text(*other_ws), event("w-2"));
  EXPECT_EQ(read_text(*other_ws), event("all"));
  EXPECT_EQ(read_text(*main_ws), event("all"));
}

// Acknowledgements and typed input ride the push socket without an answer; nothing else may be
// called there, and a broken or oversized message is dropped while the socket stays usable.
TEST_F(BrowserServerTest, PushSocketTakesOnlyAnswerlessCalls) {
  asio::io_context io;
  auto ws = open_socket(io, "w-3", server->token());
  await_attached("w-3");
  ws->text(true);
  ws->write(asio::buffer(std::string("core_version\n{}")));
  ws->write(asio::buffer(std::string("terminal_ack {\"id\":1,\"bytes\":1}")));
  ws->write(asio::buffer(std::string("terminal_ack\n{\"id\":")));
  ws->write(asio::buffer("terminal_ack\n{\"id\":9,\"bytes\":1,\"pad\":\"" + std::string(5000, 'x') + "\"}"));
  ws->binary(true);
  ws->write(asio::buffer(std::string("terminal_ack\n{\"id\":8,\"bytes\":1}")));
  ws->text(true);
  ws->write(asio::buffer(std::string("terminal_ack\n{\"id\":2,\"bytes\":131072}")));
  // Typed input rides there too, in the order it was sent.
  for (std::string key : {"a", "b", "c"})
    ws->write(asio::buffer("terminal_write\n{\"id\":4,\"data\":\"" + key + "\"}"));
  EXPECT_TRUE(acks_reach(4)) << "the socket's calls were not all taken";
  EXPECT_EQ(acks_seen(), (std::vector<std::string>{"w-3:2:131072", "w-3:4:a", "w-3:4:b", "w-3:4:c"}));
  EXPECT_EQ(g_runs.load(), 0);
  EXPECT_EQ(ipc("core_version", "").body, R"("0.8.3")");
}

TEST_F(BrowserServerTest, ChannelMessagesArriveInOrderWithSequenceNumbers) {
  asio::io_context io;
  auto ws = open_socket(io, "main", server->token());
  await_attached("main");
  const int count = 200;
  EXPECT_EQ(ipc("stream_many", R"({"channel":7,"count":200})").body, "200");
  for (int i = 0; i < count; ++i) {
    beast::flat_buffer buffer;
    ws->read(buffer);
    std::string frame = beast::buffers_to_string(buffer.data());
    if (i % 10 == 9) {
      ASSERT_FALSE(ws->got_text());
      uint32_t n = static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8;
      EXPECT_EQ(frame.substr(4, n), R"({"channel":7,"seq":)" + std::to_string(i) + "}");
      EXPECT_EQ(frame.substr(4 + n), std::string(1, static_cast<char>(i)));
    } else {
      ASSERT_TRUE(ws->got_text());
      EXPECT_EQ(frame, R"({"channel":7,"seq":)" + std::to_string(i) + R"(,"message":)" +
                           std::to_string(i) + "}");
    }
  }
}

// The push stream is judged as the calls are: the token in its header, GET only, a sound window
// label and frame number; a refused stream attaches nothing.
TEST_F(BrowserServerTest, PushStreamNeedsTheToken) {
  asio::io_context io;
  struct Case {
    std::string query;
    std::optional<std::string> token;
    const char* method;
    unsigned status;
  };
  std::string good = server->token();
  for (const Case& c : std::vector<Case>{
           {"?window=main", std::nullopt, "GET", 401},
           {"?window=main", std::string(good.size(), 'f'), "GET", 401},
           {"?window=main", "", "GET", 401},
           {"?window=main", good, "POST", 405},
           {"?window=a%20b", good, "GET", 400},
           {"?window=main&from=x1", good, "GET", 400},
           {"?window=main&from=0", good, "GET", 410},  // nothing to resume
       }) {
    EXPECT_EQ(open_stream(io, c.query, c.token, c.method)->status, c.status) << c.query << " " << c.method;
  }
  EXPECT_TRUE(app.events().windows().empty());
}

std::string channel_text(int channel, int seq, const std::string& message) {
  return "t{\"channel\":" + std::to_string(channel) + ",\"seq\":" + std::to_string(seq) + ",\"message\":" + message + "}";
}

// Every push of the window, text and bytes, in one ordered stream; the socket opened for the
// stream's page carries calls only.
TEST_F(BrowserServerTest, PushStreamFramesEveryPushInOrder) {
  asio::io_context io;
  auto stream = open_stream(io, "?window=main", server->token());
  ASSERT_EQ(stream->status, 200u);
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->set_option(websocket::stream_base::decorator([token = server->token()](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, "uvo, uvo-token." + token);
  }));
  ws->handshake("127.0.0.1:" + std::to_string(port), "/__ws?window=main&pushes=stream");
  std::string big(3 << 20, 'z');  // more than one write's worth
  EXPECT_EQ(ipc("stream_many", R"({"channel":7,"count":20})").body, "20");
  app.events().send_channel("main", 8, 0, true, big);
  EXPECT_EQ(ipc("notify_win", R"({"target":"main"})").body, R"("sent")");
  for (int i = 0; i < 20; ++i) {
    std::string frame = stream->frame();
    if (i % 10 == 9) {
      std::string header = "{\"channel\":7,\"seq\":" + std::to_string(i) + "}";
      EXPECT_EQ(frame, "b" + std::string(1, char(header.size())) + std::string(3, '\0') + header + char(i));
    } else {
      EXPECT_EQ(frame, channel_text(7, i, std::to_string(i)));
    }
  }
  std::string header = R"({"channel":8,"seq":0})";
  EXPECT_EQ(stream->frame(), "b" + std::string(1, char(header.size())) + std::string(3, '\0') + header + big);
  EXPECT_EQ(stream->frame(), R"(t{"event":"test-event","payload":{"to":"main"}})");
  EXPECT_EQ(app.events().windows(), std::vector<std::string>{"main"});
}

// A stream that dropped resumes from the page's count: nothing lost, nothing twice. What the page
// confirmed is forgotten; a page loaded afresh replaces the stream, and the earlier page is told.
TEST_F(BrowserServerTest, PushStreamResumesWithNothingLostOrTwice) {
  asio::io_context io;
  auto first = open_stream(io, "?window=w-4", server->token());
  ASSERT_EQ(first->status, 200u);
  EXPECT_EQ(ipc("stream_many", R"({"channel":3,"count":8})", {{"x-uvo-window", "w-4"}}).body, "8");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first->frame(), channel_text(3, i, std::to_string(i)));
  first.reset();

  auto second = open_stream(io, "?window=w-4&from=3", server->token());
  ASSERT_EQ(second->status, 200u);
  for (int i = 3; i < 8; ++i) EXPECT_EQ(second->frame(), channel_text(3, i, std::to_string(i)));
  app.events().send_channel("w-4", 3, 8, false, "\"later\"");
  EXPECT_EQ(second->frame(), channel_text(3, 8, "\"later\""));

  auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->set_option(websocket::stream_base::decorator([token = server->token()](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, "uvo, uvo-token." + token);
  }));
  ws->handshake("127.0.0.1:" + std::to_string(port), "/__ws?window=w-4&pushes=stream");
  ws->text(true);
  ws->write(asio::buffer(std::string("push_seen\n7")));
  // The socket's messages are taken in order: once this one is, so is the receipt.
  ws->write(asio::buffer(std::string("terminal_ack\n{\"id\":1,\"bytes\":1}")));
  ASSERT_TRUE(acks_reach(1)) << "the acknowledgement after the receipt was never taken";
  // Confirmed frames are gone: a resume before them is refused, one after them still works.
  EXPECT_EQ(open_stream(io, "?window=w-4&from=6", server->token())->status, 410u);
  auto third = open_stream(io, "?window=w-4&from=8", server->token());
  ASSERT_EQ(third->status, 200u);
  EXPECT_EQ(third->frame(), channel_text(3, 8, "\"later\""));
  EXPECT_EQ(open_stream(io, "?window=w-4&from=10", server->token())->status, 410u);

  auto fresh = open_stream(io, "?window=w-4", server->token());
  ASSERT_EQ(fresh->status, 200u);
  EXPECT_EQ(third->frame(), "x");
  app.events().send_channel("w-4", 5, 0, false, "1");
  EXPECT_EQ(fresh->frame(), channel_text(5, 0, "1"));

  // While its stream is down the window is not listed as connected, yet its pushes are kept for
  // the resume; a page that goes without resuming leaves nothing kept for it.
  fresh.reset();
  auto listed = [&] {
    auto windows = app.events().windows();
    return std::find(windows.begin(), windows.end(), "w-4") != windows.end();
  };
  EXPECT_TRUE(testing_support::eventually([&] { return !listed(); })) << "the window stayed listed without its stream";
  EXPECT_FALSE(listed());
  app.events().send_channel("w-4", 5, 1, false, "2");
  auto back = open_stream(io, "?window=w-4&from=1", server->token());
  ASSERT_EQ(back->status, 200u);
  EXPECT_TRUE(listed());
  EXPECT_EQ(back->frame(), channel_text(5, 1, "2"));
  // Given up once the grace has run out: the window's sink leaves the hub, and with it what its
  // page subscribed to (asked without resuming the stream, which would start the grace again).
  app.events().listened("w-4", "gone-probe");
  back.reset();
  const auto kept = [&] {
    return app.events().wait_listening("w-4", "gone-probe", std::chrono::steady_clock::now());
  };
  EXPECT_TRUE(testing_support::eventually([&] { return !kept(); })) << "the stream was kept past its grace";
  EXPECT_EQ(open_stream(io, "?window=w-4&from=2", server->token())->status, 410u);
}

}  // namespace

// An end from outside waits for the pages that listen, but not for one that has gone (its
// browser closed) without answering: the loop ends without waiting out the bound for it.
TEST_F(BrowserServerTest, AnEndFromOutsideDoesNotWaitForAPageThatHasGone) {
  asio::io_context io;
  auto ws = open_socket(io, "main", server->token());
  await_attached("main");
  app.events().listened("main", kEndRequestedEvent);
  testing::internal::CaptureStderr();
  app.main_loop()->post([this] { app.orderly_end().begin(app, 0); });
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_NE(beast::buffers_to_string(buffer.data()).find(kEndRequestedEvent), std::string::npos);
  ws->next_layer().close();
  loop.join();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("the end came before"), std::string::npos) << said;
  server.reset();
}

// A command still running when the server ends answers later on a thread of the pool: its
// connection closed with the server, and the answer touches nothing of the server that is gone.
TEST_F(BrowserServerTest, ACommandThatAnswersAfterTheServerEndedTouchesNothingOfIt) {
  auto asked = std::async(std::launch::async, [&] {
    try {
      return ipc("held", "{}").status;
    } catch (const std::exception&) {
      return 0u;  // the connection ended without an answer
    }
  });
  ASSERT_TRUE(held_began());
  server->stop();
  loop.join();
  server.reset();
  // The client is not left waiting on a connection of a server that has ended.
  ASSERT_EQ(asked.wait_for(testing_support::kHangLimit), std::future_status::ready);
  EXPECT_EQ(asked.get(), 0u);
  let_held_go();
  // The pool's end waits for the command, whose answer then goes nowhere.
}

// Likewise a call from a push socket: once it ends, the socket's next call would be started
// through the server's loop, which is gone.
TEST_F(BrowserServerTest, ASocketCallThatEndsAfterTheServerEndedTouchesNothingOfIt) {
  g_hold_input = true;
  asio::io_context io;
  auto ws = open_socket(io, "w-5", server->token());
  await_attached("w-5");
  ws->text(true);
  ws->write(asio::buffer(std::string("terminal_write\n{\"id\":1,\"data\":\"a\"}")));
  ASSERT_TRUE(held_began());
  server->stop();
  loop.join();
  server.reset();
  let_held_go();
  // The pool's end waits for the call; its end then goes nowhere.
}

}  // namespace uvo
