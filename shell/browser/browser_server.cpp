#include "shell/browser/browser_server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include <charconv>

#include "core/text/percent.hpp"
#include "platform/system.hpp"
#include "shell/browser/brotli_decode.hpp"

namespace uvo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A body of anything but a call (pages, sockets), at most; a call's follows from its command.
constexpr uint64_t kMaxOtherBody = 64 * 1024;
constexpr uint32_t kMaxHeader = 64 * 1024;
// A body that has started must arrive, and an answer must be taken, within this time.
constexpr std::chrono::seconds kTransferLimit{600};
// Connections of one address that have not shown the token, at most: a quarter of the open-file
// limit, within these bounds. Past it the one whose request began longest ago is closed for a new
// one, whatever it is doing (a header, a body, an answer the client does not take); connections
// that showed the token are never counted. The page and a slow sender share
// 127.0.0.1, so the cap must hold more half-sent headers than a local user can open and renew
// quickly: each one closed for the cap comes back at once and pushes out the next, the page's
// own new connection among them.
constexpr size_t kMinUntokenedPerClient = 64;
constexpr size_t kMaxUntokenedPerClient = 4096;
// A connection that has not shown the token sends each header, and each body, whole within this
// time, and takes each answer within it.
constexpr std::chrono::seconds kUntokenedLimit{5};
// Out of descriptors: the accept loop waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::string_view kIpcPrefix = "/__ipc/";
constexpr std::string_view kWsPath = "/__ws";
constexpr std::string_view kTokenProtocolPrefix = "uvo-token.";
constexpr std::string_view kStreamPath = "/__stream";
// What a window's push stream keeps for a resume until the page confirms it, at most; a page
// that confirms nothing for this long has its stream given up, and starts a fresh one.
constexpr size_t kMaxRetained = size_t{64} << 20;
// Bytes handed to the socket by one write, at most (always at least one frame).
constexpr size_t kMaxStreamWrite = size_t{4} << 20;

bool same_secret(std::string_view given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// The value of `key` in a query string ("a=1&window=w-2"), percent-decoded.
std::string query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Commands a page may send on its push socket, as "name\n{arguments}", without an answer: an
// acknowledgement of terminal output that waits its turn among HTTP calls holds the output back,
// and a key typed into a terminal that waits for an HTTP round trip reaches the shell late (its
// echo with it). A socket's calls run one after the other, so keys keep their order.
bool socket_command(std::string_view command) { return command == "terminal_ack" || command == "terminal_write"; }
// The page's receipt on its push socket: "push_seen\n<count>", the frames of its push stream it
// has read from the start; the stream forgets those.
constexpr std::string_view kPushSeen = "push_seen";
constexpr size_t kMaxSocketCall = 4096;

// The answer of a call from a push socket, which nobody waits for; once the call is done (its
// answer given, or the invocation dropped) the socket's next call may run.
class SocketCallDone : public Responder {
 public:
  explicit SocketCallDone(std::function<void()> done) : done_(std::move(done)) {}
  ~SocketCallDone() override { done_(); }
  void send(Reply) override {}

 private:
  std::function<void()> done_;
};

// Calls read from one push socket and not yet done; above this the socket is not read on.
constexpr size_t kMaxSocketCallsQueued = 256;
// Channel messages of at most this size also go on the page's socket; at most this many wait.
constexpr size_t kSocketCopyBytes = 4096;
constexpr size_t kMaxSocketCopiesQueued = 64;
// The name a page gives its socket and its stream (random), at most.
constexpr size_t kMaxPageName = 64;

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 128) return false;
  for (char c : label)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' || c == '/'))
      return false;
  return true;
}

// Lets replies from runtime threads reach the server's loop, and drops them once it is gone.
class HttpSession;

struct LoopGate {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  // The connections whose command has not answered yet, held here and not by the answer: a
  // command may answer on a thread of the pool after the server has ended, and a connection let
  // go there would close its socket through a loop that no longer exists. The loop's thread lets
  // each go once its answer is handed on; the server's end lets the rest go while its loop exists.
  std::map<uint64_t, std::shared_ptr<HttpSession>> waiting;
  uint64_t next_waiting = 0;

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::move(fn));
  }
  uint64_t hold(std::shared_ptr<HttpSession> session) {
    std::lock_guard lock(mutex);
    waiting.emplace(++next_waiting, std::move(session));
    return next_waiting;
  }
  // The held connection, no longer held (loop thread); null once the server has ended.
  std::shared_ptr<HttpSession> release(uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    auto session = std::move(it->second);
    waiting.erase(it);
    return session;
  }
};

class WsSession;
class PushLog;

// One address's connections that have not shown the token (io thread only, but for the count,
// which a connection's end lowers): how many are open, and each one's latest request in the
// order they began. Entries of connections that since began another request, showed the token
// or ended are passed over, so finding the one that began longest ago costs no scan.
struct UntokenedClient {
  std::atomic<size_t> open{0};
  std::deque<std::pair<std::weak_ptr<HttpSession>, uint64_t>> requests;  // (connection, its request)

  void began_request(const std::shared_ptr<HttpSession>& session, uint64_t request);
  // Takes the counted connection whose latest request began longest ago out of the queue; null
  // when none is counted.
  std::shared_ptr<HttpSession> take_oldest();
};

}  // namespace

struct BrowserServer::Impl {
  Impl(App& a, Dispatcher& d, const AssetSource* s, Options o)
      : app(a), dispatcher(d), assets(s), options(std::move(o)), acceptor(io),
        gate(std::make_shared<LoopGate>()) {
    token = options.token.empty() ? random_token_hex() : options.token;
    gate->io = &io;
  }
  ~Impl();

  App& app;
  Dispatcher& dispatcher;
  const AssetSource* assets;
  Options options;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::atomic<int> exit_code{0};
  std::shared_ptr<LoopGate> gate;
  std::vector<std::pair<std::string, std::weak_ptr<WsSession>>> sockets;
  std::map<std::string, std::shared_ptr<PushLog>> logs;  // io thread only
  asio::steady_timer accept_pause{io};
  // Per client address, its connections that have not shown the token (io thread only).
  std::map<asio::ip::address, std::shared_ptr<UntokenedClient>> untokened;
  size_t untokened_sweep_at = 64;  // addresses kept before those without connections are forgotten
  size_t max_untokened = std::clamp<uint64_t>(open_file_limit().value_or(1024) / 4, kMinUntokenedPerClient,
                                              kMaxUntokenedPerClient);

  std::string own_host() const { return fmt::format("127.0.0.1:{}", port); }

  bool host_allowed(std::string_view host) const {
    return host == own_host() || host == fmt::format("localhost:{}", port);
  }
  bool origin_allowed(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }

  void accept();
  // Counts a new connection of `client`; false when it is refused.
  bool admit(const asio::ip::address& client, const std::shared_ptr<HttpSession>& session);
};

namespace {

class MainLoopOnIo : public MainLoop {
 public:
  MainLoopOnIo(asio::io_context& io, std::atomic<int>& code) : io_(io), code_(code) {}
  void post(std::function<void()> fn) override { asio::post(io_, std::move(fn)); }
  void quit(int code) override {
    code_ = code;
    io_.stop();
  }

 private:
  asio::io_context& io_;
  std::atomic<int>& code_;
};

// One push as a message: the envelope's start, the body, the envelope's end. A JSON body is sent
// as it came, between its envelope's two halves, rather than copied into one string.
struct Frame {
  bool text;
  std::string head, body, tail;
  size_t size() const { return head.size() + body.size() + tail.size(); }
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

void put_u32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Text messages are JSON records; a binary one is u32 LE header length, JSON header, the bytes.
Frame encode_push(Push push) {
  Frame frame;
  switch (push.kind) {
    case Push::Kind::Event:
      frame.text = true;
      frame.head = fmt::format(R"({{"event":{},"payload":)", quote(push.event));
      frame.body = push.body.empty() ? std::string("null") : std::move(push.body);
      frame.tail = "}";
      break;
    case Push::Kind::ChannelJson:
      frame.text = true;
      frame.head = fmt::format(R"({{"channel":{},"seq":{},"message":)", push.channel, push.seq);
      frame.body = push.body.empty() ? std::string("null") : std::move(push.body);
      frame.tail = "}";
      break;
    case Push::Kind::ChannelBytes: {
      frame.text = false;
      std::string header = fmt::format(R"({{"channel":{},"seq":{}}})", push.channel, push.seq);
      put_u32(frame.head, static_cast<uint32_t>(header.size()));
      frame.head += header;
      frame.body = std::move(push.body);
      break;
    }
  }
  return frame;
}

// One window's pushes on a streamed HTTP response (GET /__stream): the page's receive path for
// a streamed fetch costs far less than for WebSocket messages, which bounds terminal output.
// Each frame is u32 LE length, then 't' and a text message or 'b' and a binary one, as on the
// push socket. Frames are numbered from the stream's start and kept until the page confirms
// them (push_seen on its socket, or the `from` of a resumed stream), so a stream that drops is
// resumed with nothing lost and nothing twice. Lives on the server's loop; deliver() posts there.
class PushLog : public std::enable_shared_from_this<PushLog>, public PushSink {
 public:
  PushLog(BrowserServer::Impl* server, std::string window)
      : server_(server), window_(std::move(window)), grace_(server->io) {}

  void deliver(Push push) override {
    bool channel = push.kind != Push::Kind::Event;
    Frame frame = encode_push(std::move(push));
    // A small message of a channel (a key's echo) also goes on the page's socket, which the
    // browser hands to the page sooner than a streamed response's bytes; the page takes
    // whichever copy comes first by the channel's numbering. The stream keeps every message,
    // so nothing depends on the socket.
    std::optional<Frame> copy;
    if (channel && frame.size() <= kSocketCopyBytes) copy = frame;
    std::string prefix;
    put_u32(prefix, static_cast<uint32_t>(frame.size() + 1));
    prefix.push_back(frame.text ? 't' : 'b');
    frame.head.insert(0, prefix);
    asio::post(io(), [self = shared_from_this(), f = std::move(frame), copy = std::move(copy)]() mutable {
      if (copy) self->copy_to_socket(std::move(*copy));
      self->append(std::move(f));
    });
  }

  bool connected() const override { return connected_.load(); }

  uint64_t first() const { return first_; }
  uint64_t next() const { return first_ + frames_.size(); }

  // The page has read the frames before `count`.
  void confirm(uint64_t count) {
    uint64_t keep_from = std::min(count, conn_ ? conn_->cursor : next());
    while (first_ < keep_from && !frames_.empty()) {
      retained_ -= frames_.front().size();
      frames_.pop_front();
      ++first_;
    }
  }

  // A connection takes over from frame `from` (first() <= from <= next()); an earlier one ends.
  void take(tcp::socket socket, uint64_t from, unsigned version, std::string page) {
    page_ = std::move(page);
    drop_connection();
    grace_.cancel();
    conn_ = std::make_shared<Conn>(std::move(socket));
    connected_ = true;
    conn_->cursor = from;
    confirm(from);
    conn_->header = fmt::format(
        "HTTP/{}.{} 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        version / 10, version % 10);
    watch_end();
    pump();
  }

  // Ends the connection and forgets everything (the stream was given up).
  void close() {
    drop_connection();
    frames_.clear();
    retained_ = 0;
  }

  // The window's stream started afresh from another page (a reload, a second tab): this one's
  // page is told so by an 'x' frame after what it was being sent, and does not resume.
  void retire() {
    retired_ = true;
    connected_ = false;
    if (conn_ && !conn_->writing) finish();
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string header;  // until written
    std::array<char, 1> probe{};
    uint64_t cursor = 0;
    bool writing = false;
  };

  asio::io_context& io() { return server_->io; }

  void copy_to_socket(Frame frame);

  void append(Frame frame) {
    if (retired_) return;
    retained_ += frame.size();
    frames_.push_back(std::move(frame));
    if (retained_ > kMaxRetained) return give_up();
    pump();
  }

  // Nothing confirmed for too long: the window's pushes are dropped from here on, as they are
  // for a window without a connection, and a resume is refused so the page starts afresh.
  void give_up() {
    close();
    server_->app.events().detach(window_, this);
    auto it = server_->logs.find(window_);
    if (it != server_->logs.end() && it->second.get() == this) server_->logs.erase(it);
  }

  // The page sends nothing after its request: a read that ends is the page gone (or the stream
  // broken), seen at once rather than at the next push.
  void watch_end() {
    auto conn = conn_;
    conn->socket.async_read_some(asio::buffer(conn->probe), [self = shared_from_this(), conn](beast::error_code, size_t) {
      if (self->conn_ == conn) self->lost();
    });
  }

  // The connection failed: the page may resume within the grace time, else the stream goes.
  void lost() {
    drop_connection();
    grace_.expires_after(server_->options.resume_grace);
    grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->conn_ && !self->retired_) self->give_up();
    });
  }

  void drop_connection() {
    connected_ = false;
    if (!conn_) return;
    beast::error_code ignored;
    // Closing cancels its write before any frame it points at can be forgotten.
    conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn_->socket.close(ignored);
    conn_.reset();
  }

  void finish() {
    static const std::string kRetired("\x01\x00\x00\x00x", 5);
    conn_->writing = true;
    std::vector<asio::const_buffer> pieces;
    if (!conn_->header.empty()) pieces.push_back(asio::buffer(conn_->header));
    pieces.push_back(asio::buffer(kRetired));
    asio::async_write(conn_->socket, pieces, [self = shared_from_this(), conn = conn_](beast::error_code, size_t) {
      if (self->conn_ == conn) self->drop_connection();
    });
  }

  void pump() {
    if (!conn_ || conn_->writing) return;
    if (retired_) return finish();
    std::vector<asio::const_buffer> pieces;
    if (!conn_->header.empty()) pieces.push_back(asio::buffer(conn_->header));
    size_t bytes = 0, count = 0;
    for (uint64_t at = conn_->cursor; at < next() && (count == 0 || bytes < kMaxStreamWrite); ++at, ++count) {
      const Frame& f = frames_[at - first_];
      for (const std::string* piece : {&f.head, &f.body, &f.tail})
        if (!piece->empty()) pieces.push_back(asio::buffer(*piece));
      bytes += f.size();
    }
    if (pieces.empty()) return;
    conn_->writing = true;
    asio::async_write(conn_->socket, pieces,
                      [self = shared_from_this(), conn = conn_, count](beast::error_code ec, size_t) {
                        if (self->conn_ != conn) return;
                        conn->writing = false;
                        if (ec) return self->lost();
                        conn->header.clear();
                        conn->cursor += count;
                        self->pump();
                      });
  }

  BrowserServer::Impl* server_;
  std::string window_;
  std::string page_;  // the page that holds the stream, as its socket names it too
  std::deque<Frame> frames_;  // numbered first_, first_ + 1, ...
  uint64_t first_ = 0;
  size_t retained_ = 0;
  std::shared_ptr<Conn> conn_;
  bool retired_ = false;
  std::atomic<bool> connected_{false};  // read by the hub from any thread
  asio::steady_timer grace_;
};

// One window's push socket; with "pushes=stream" it only takes the page's answerless calls, the
// pushes going on the window's stream.
class WsSession : public std::enable_shared_from_this<WsSession>, public PushSink {
 public:
  WsSession(tcp::socket socket, BrowserServer::Impl* server, std::string window, bool pushes, std::string page)
      : ws_(std::move(socket)), server_(server), window_(std::move(window)), page_(std::move(page)), pushes_(pushes) {}
  const std::string& window() const { return window_; }
  const std::string& page() const { return page_; }

  // A copy of a message of the window's stream (io thread only). A page that does not read its
  // socket loses copies, never memory: the stream carries them all.
  void copy(Frame frame) {
    if (pushes_ || closed_ || queue_.size() >= kMaxSocketCopiesQueued) return;
    queue_.push_back(std::move(frame));
    if (queue_.size() == 1) write_next();
  }

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "uvo");
    }));
    ws_.read_message_max(1 << 20);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (self->pushes_) self->server_->app.events().attach(self->window_, self);
      self->read();
    });
  }

  void deliver(Push push) override {
    // Called from any thread with the hub's lock held: only queue here.
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = encode_push(std::move(push))]() mutable {
      self->queue_.push_back(std::move(f));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void write_next() {
    if (closed_ || queue_.empty()) return;
    const Frame& f = queue_.front();
    ws_.text(f.text);
    std::array<asio::const_buffer, 3> pieces{asio::buffer(f.head), asio::buffer(f.body),
                                             asio::buffer(f.tail)};
    ws_.async_write(pieces,
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->close();
                      self->queue_.pop_front();
                      self->write_next();
                    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      if (self->ws_.got_text() && self->buffer_.size() <= kMaxSocketCall)
        self->take_call(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      // A page that sends faster than its calls run waits for them in its socket.
      if (self->calls_.size() < kMaxSocketCallsQueued) self->read();
      else self->reading_paused_ = true;
    });
  }

  // The socket's calls run in the order they came, each once the one before is done: typed
  // input reaches the terminal in the order it was sent.
  void queue_call(Invocation inv) {
    calls_.push_back(std::move(inv));
    if (!call_running_) run_next_call();
  }

  void run_next_call() {
    if (calls_.empty()) {
      call_running_ = false;
      return;
    }
    call_running_ = true;
    Invocation inv = std::move(calls_.front());
    calls_.pop_front();
    std::weak_ptr<WsSession> weak = shared_from_this();
    // Through the gate: the call may end on a thread of the pool after the server, and its loop,
    // are gone.
    inv.responder = std::make_shared<SocketCallDone>([weak, gate = server_->gate] {
      gate->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->run_next_call();
        if (self->reading_paused_ && !self->closed_ && self->calls_.size() < kMaxSocketCallsQueued) {
          self->reading_paused_ = false;
          self->read();
        }
      });
    });
    server_->dispatcher.route(std::move(inv));
  }

  // Anything but a known answerless command is ignored; the arguments are read by the
  // dispatcher as those of an HTTP call are.
  void take_call(std::string message) {
    size_t newline = message.find('\n');
    if (newline == std::string::npos) return;
    std::string_view name = std::string_view(message).substr(0, newline);
    if (name == kPushSeen) return seen(std::string_view(message).substr(newline + 1));
    if (!socket_command(name)) return;
    Invocation inv;
    inv.command = message.substr(0, newline);
    inv.payload = Payload::json(message.substr(newline + 1));
    inv.window = window_;
    queue_call(std::move(inv));
  }

  void seen(std::string_view text) {
    uint64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size()) return;
    auto it = server_->logs.find(window_);
    if (it != server_->logs.end()) it->second->confirm(count);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (pushes_) server_->app.events().detach(window_, this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  BrowserServer::Impl* server_;
  std::string window_;
  std::string page_;
  bool pushes_;
  beast::flat_buffer buffer_;
  std::deque<Frame> queue_;
  std::deque<Invocation> calls_;
  bool call_running_ = false;
  bool reading_paused_ = false;
  bool closed_ = false;
};

void PushLog::copy_to_socket(Frame frame) {
  if (page_.empty() || retired_) return;
  for (auto& [window, weak] : server_->sockets) {
    auto socket = weak.lock();
    if (socket && window == window_ && socket->page() == page_) return socket->copy(std::move(frame));
  }
}

class HttpSession;

// Answers one invocation by handing the reply back to the connection's thread.
// A large JSON answer goes to a page that takes gzip compressed, at the fastest level: a folder
// of 20,000 entries is megabytes of text that shrink twentyfold, and the browser carries every
// byte from its socket to the page more slowly than the compression costs.
constexpr size_t kCompressFrom = 64 * 1024;

std::optional<std::string> gzip_fast(std::string_view text) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) return std::nullopt;
  return out;
}

// Whether an Accept-Encoding value admits gzip: listed, and not with a weight of zero.
bool takes_gzip(std::string_view accept_encoding) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  for (size_t at = 0; at <= accept_encoding.size();) {
    size_t end = std::min(accept_encoding.find(',', at), accept_encoding.size());
    std::string_view item = accept_encoding.substr(at, end - at);
    size_t semi = item.find(';');
    if (trim(item.substr(0, semi)) == "gzip") {
      if (semi == std::string_view::npos) return true;
      std::string_view weight = trim(item.substr(semi + 1));
      if (!weight.starts_with("q=")) return true;
      weight.remove_prefix(2);
      // A weight of zero ("0", "0.0", "0.000") refuses it; anything else admits it.
      return weight.find_first_not_of("0.") != std::string_view::npos;
    }
    at = end + 1;
  }
  return false;
}

class HttpResponder : public Responder {
 public:
  HttpResponder(App& app, std::shared_ptr<HttpSession> session, std::shared_ptr<LoopGate> gate, unsigned version,
                bool keep_alive, bool gzip, bool failure_as_answer)
      : app_(app), gate_(std::move(gate)), session_(gate_->hold(std::move(session))), version_(version),
        keep_alive_(keep_alive), gzip_(gzip), failure_as_answer_(failure_as_answer) {}
  ~HttpResponder() override {
    if (!sent_) send(Reply::bridge_text("the command ended without an answer"));
  }
  void send(Reply reply) override;

 private:
  App& app_;
  std::shared_ptr<LoopGate> gate_;
  uint64_t session_;  // the connection, held by the gate until the answer is handed to it
  unsigned version_;
  bool keep_alive_;
  bool gzip_;
  // The page asks for failures as answers marked by a header: the browser logs every 400 as an
  // error in its console, and a failed command (a background check that found no server) is an
  // ordinary outcome there. Scripts get the 400 as before.
  bool failure_as_answer_;
  bool sent_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, BrowserServer::Impl* server) : stream_(std::move(socket)), server_(server) {}

  void start() { read(); }

  ~HttpSession() { uncount(); }

  // For the per-client cap (io thread only): the connection counts against its address's cap
  // until it shows the token, ends, or is closed for the cap; `request` names one of its
  // requests, the current one until the next begins.
  void count_against(std::shared_ptr<UntokenedClient> client) {
    client_ = std::move(client);
    ++client_->open;
  }
  void uncount() {
    if (!client_) return;
    --client_->open;
    client_.reset();
  }
  bool current(uint64_t request) const { return client_ && requests_ == request; }
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.cancel();
  }

  void write(http::response<http::string_body> response) {
    auto res = std::make_shared<http::response<http::string_body>>(std::move(response));
    res->prepare_payload();
    stream_.expires_after(tokened_ ? kTransferLimit : kUntokenedLimit);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

 private:
  using Request = http::request<http::string_body>;

  void show_token() {
    tokened_ = true;
    uncount();
  }

  // The header first: Host, Origin and the token are judged before a byte of the body is read,
  // and the body's limit follows from what the request is.
  void read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // No limit while the header is read: the request's own is set, and an announced length
    // judged against it, once the header is judged.
    parser_->body_limit(boost::none);
    // An idle connection, and a header that does not arrive whole, end at the idle limit; much
    // sooner for a connection that never showed the token.
    auto limit = server_->options.idle_limit;
    if (!tokened_) limit = std::min<std::chrono::milliseconds>(limit, kUntokenedLimit);
    stream_.expires_after(limit);
    if (client_) client_->began_request(shared_from_this(), ++requests_);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop(ec);
      self->judge_header();
    });
  }

  void drop(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // A refusal ends the connection: the body it may still send is never read.
  void refuse(http::status status, std::string_view text) {
    auto res = plain(parser_->get(), status, text);
    res.keep_alive(false);
    write(std::move(res));
  }

  // A call's body over its command's limit: the bridge's failure text, as the page reads one.
  void refuse_body(const Reply& refusal) {
    if (command_.empty()) return refuse(http::status::payload_too_large, "body too large");
    auto res = plain(parser_->get(), http::status::payload_too_large, refusal.body);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    write(std::move(res));
  }

  void judge_header() {
    auto& s = *server_;
    const Request& req = parser_->get();
    if (!s.host_allowed(req[http::field::host])) return refuse(http::status::misdirected_request, "wrong host");
    if (auto origin = req.find(http::field::origin); origin != req.end() && !s.origin_allowed(origin->value()))
      return refuse(http::status::forbidden, "foreign origin");

    uint64_t limit = kMaxOtherBody;
    command_.clear();
    std::string_view path = req.target().substr(0, req.target().find('?'));
    if (path.starts_with(kIpcPrefix)) {
      auto token = req.find("x-uvo-token");
      if (token == req.end() || !same_secret(token->value(), s.token))
        return refuse(http::status::unauthorized, "missing or wrong token");
      show_token();
      if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "use POST");
      if (std::string_view window = req["x-uvo-window"]; !window.empty() && !valid_window_label(window))
        return refuse(http::status::bad_request, "bad window label");
      std::string_view type = req[http::field::content_type];
      command_ = percent_decode(path.substr(kIpcPrefix.size()));
      limit = s.dispatcher.payload_limit(command_, type.starts_with("application/octet-stream"));
    } else if (path == kStreamPath) {
      auto token = req.find("x-uvo-token");
      if (token == req.end() || !same_secret(token->value(), s.token))
        return refuse(http::status::unauthorized, "missing or wrong token");
      show_token();
      if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed, "use GET");
    }
    if (auto length = parser_->content_length(); length && *length > limit)
      return refuse_body(Dispatcher::too_large(command_, *length));
    // A body in chunks is judged by its running total.
    parser_->body_limit(limit);
    stream_.expires_after(tokened_ ? kTransferLimit : kUntokenedLimit);
    // A client that waits to hear the head was taken before it sends the body (curl past 1 MiB)
    // hears it now, rather than sending after a pause of its own.
    if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this(), limit](beast::error_code ec, size_t) {
                                 if (ec) return self->drop(ec);
                                 self->read_body(limit);
                               });
    }
    read_body(limit);
  }

  void read_body(uint64_t limit) {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), limit](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->refuse_body(Dispatcher::too_large(self->command_, limit, true));
      if (ec) return self->drop(ec);
      // The answer may take long (a search, a save); no time limit runs while it is made.
      self->stream_.expires_never();
      self->handle(self->parser_->release());
    });
  }

  http::response<http::string_body> plain(const Request& req, http::status status,
                                          std::string_view text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::string(text);
    return res;
  }

  void handle(Request req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query =
        target.find('?') == std::string_view::npos ? std::string_view() : target.substr(target.find('?') + 1);

    if (path.starts_with(kIpcPrefix)) return handle_ipc(std::move(req), path.substr(kIpcPrefix.size()));
    if (path == kWsPath) return handle_ws(std::move(req), query);
    if (path == kStreamPath) return handle_stream(req, query);
    return handle_asset(req, path);
  }

  // Host, Origin, token, method and window label were judged with the header.
  void handle_ipc(Request req, std::string_view name) {
    auto& s = *server_;
    Invocation inv;
    inv.command = percent_decode(name);
    std::string_view type = req[http::field::content_type];
    bool raw = type.starts_with("application/octet-stream");
    inv.payload = raw ? Payload::raw(std::move(req.body())) : Payload::json(std::move(req.body()));
    for (const auto& field : req) inv.headers.add(field.name_string(), std::string(field.value()));
    std::string window = std::string(req["x-uvo-window"]);
    inv.window = window.empty() ? "main" : window;
    inv.responder = std::make_shared<HttpResponder>(s.app, shared_from_this(), s.gate, req.version(), req.keep_alive(),
                                                    takes_gzip(req[http::field::accept_encoding]),
                                                    req["x-uvo-failure"] == "answer");
    s.dispatcher.route(std::move(inv));
  }

  void handle_ws(Request req, std::string_view query) {
    auto& s = *server_;
    if (!websocket::is_upgrade(req)) return write(plain(req, http::status::bad_request, "not a WebSocket upgrade"));
    bool token_ok = false, speaks_uvo = false;
    std::string_view protocols = req[http::field::sec_websocket_protocol];
    while (!protocols.empty()) {
      size_t comma = protocols.find(',');
      std::string_view p = protocols.substr(0, comma);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      if (p == "uvo") speaks_uvo = true;
      if (p.starts_with(kTokenProtocolPrefix) && same_secret(p.substr(kTokenProtocolPrefix.size()), s.token))
        token_ok = true;
      if (comma == std::string_view::npos) break;
      protocols.remove_prefix(comma + 1);
    }
    if (!token_ok || !speaks_uvo) return write(plain(req, http::status::unauthorized, "missing or wrong token"));
    show_token();
    std::string window = query_value(query, "window");
    if (window.empty()) window = "main";
    if (!valid_window_label(window)) return write(plain(req, http::status::bad_request, "bad window label"));
    bool pushes = query_value(query, "pushes") != "stream";
    std::string page = query_value(query, "page");
    if (page.size() > kMaxPageName) page.clear();
    auto ws = std::make_shared<WsSession>(stream_.release_socket(), server_, window, pushes, std::move(page));
    std::erase_if(s.sockets, [](const auto& entry) { return entry.second.expired(); });
    s.sockets.emplace_back(std::move(window), ws);
    ws->start(std::move(req));
  }

  // Token and method were judged with the header. Without `from` the window's stream starts
  // afresh (a page loaded); with it, a page that lost its stream resumes from that frame.
  void handle_stream(const Request& req, std::string_view query) {
    auto& s = *server_;
    std::string window = query_value(query, "window");
    if (window.empty()) window = "main";
    if (!valid_window_label(window)) return write(plain(req, http::status::bad_request, "bad window label"));
    std::string from_text = query_value(query, "from");
    std::shared_ptr<PushLog>& log = s.logs[window];
    uint64_t from = 0;
    if (!from_text.empty()) {
      auto [end, ec] = std::from_chars(from_text.data(), from_text.data() + from_text.size(), from);
      bool number = ec == std::errc() && end == from_text.data() + from_text.size();
      if (!number) return write(plain(req, http::status::bad_request, "bad frame number"));
      if (!log || from < log->first() || from > log->next()) {
        if (!log) s.logs.erase(window);
        return write(plain(req, http::status::gone, "the stream cannot resume there"));
      }
    } else {
      if (log) log->retire();
      log = std::make_shared<PushLog>(server_, window);
      s.app.events().attach(window, log);
    }
    // The stream is the connection's only answer from here on.
    stream_.expires_never();
    std::string page = query_value(query, "page");
    if (page.size() > kMaxPageName) page.clear();
    log->take(stream_.release_socket(), from, req.version(), std::move(page));
  }

  void handle_asset(const Request& req, std::string_view path) {
    auto& s = *server_;
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return write(plain(req, http::status::method_not_allowed, "method not allowed"));
    std::optional<Asset> asset = s.assets ? s.assets->find(path) : std::nullopt;
    if (!asset) return write(plain(req, http::status::not_found, "not found"));
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime_type);
    res.keep_alive(req.keep_alive());
    std::string csp = s.app.config().csp_for(fmt::format("http://127.0.0.1:{0} ws://127.0.0.1:{0}", s.port));
    if (auto hashes = s.assets->script_hashes(); !hashes.empty()) {
      // Inline scripts of the page are admitted by hash only.
      if (auto at = csp.find("default-src 'self'"); at != std::string::npos)
        csp += "; script-src 'self' " + hashes;
    }
    res.set("Content-Security-Policy", csp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, asset->mime_type == "text/html" ? "no-store" : "max-age=31536000, immutable");
    std::string_view accept = req[http::field::accept_encoding];
    if (asset->brotli && accept.find("br") != std::string_view::npos) {
      res.set(http::field::content_encoding, "br");
      res.body() = std::string(asset->bytes);
    } else if (asset->brotli) {
      auto plain_bytes = brotli_decode(asset->bytes);
      if (!plain_bytes) return write(plain(req, http::status::internal_server_error, "damaged asset"));
      res.body() = std::move(*plain_bytes);
    } else {
      res.body() = std::string(asset->bytes);
    }
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    }
    write(std::move(res));
  }

  beast::tcp_stream stream_;
  BrowserServer::Impl* server_;
  beast::flat_buffer buffer_;
  bool tokened_ = false;
  uint64_t requests_ = 0;
  std::shared_ptr<UntokenedClient> client_;  // while counted against its cap
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string command_;  // the command the request calls, while it is read; empty for other paths
};

// On the loop's thread: the held connection writes the answer (and keeps itself while it does).
void write_held(const std::shared_ptr<LoopGate>& gate, uint64_t id,
                std::shared_ptr<http::response<http::string_body>> out) {
  gate->post([gate, id, out] {
    if (auto session = gate->release(id)) session->write(std::move(*out));
  });
}

void HttpResponder::send(Reply reply) {
  if (sent_) return;
  sent_ = true;
  const bool failed = reply.kind == Reply::Kind::Error;
  http::response<http::string_body> res{failed && !failure_as_answer_ ? http::status::bad_request : http::status::ok,
                                        version_};
  if (failed && failure_as_answer_) res.set("x-uvo-failed", "1");
  res.set(http::field::content_type,
          reply.kind == Reply::Kind::Bytes ? "application/octet-stream" : "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep_alive_);
  auto out = std::make_shared<http::response<http::string_body>>(std::move(res));
  if (gzip_ && reply.kind == Reply::Kind::Json && reply.body.size() >= kCompressFrom) {
    // Compressed on the blocking pool: the answer may come from the main loop (a synchronous
    // command) or be handed to the server's own thread, and neither does work that grows with it.
    app_.runtime().spawn_blocking([session = session_, gate = gate_, out, body = std::move(reply.body)]() mutable {
      if (auto packed = gzip_fast(body)) {
        out->set(http::field::content_encoding, "gzip");
        out->body() = std::move(*packed);
      } else {
        out->body() = std::move(body);
      }
      write_held(gate, session, out);
    });
    return;
  }
  out->body() = std::move(reply.body);
  write_held(gate_, session_, out);
}

}  // namespace

void BrowserServer::Impl::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or any other failure): pause instead of spinning on the error.
      accept_pause.expires_after(kAcceptBackoff);
      accept_pause.async_wait([this](beast::error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    beast::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    // Answers and pushes go out at once, not held back until the page acknowledges the last
    // segment (its delayed acknowledgement would add up to 40 ms to a small push after a big one).
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!peer_ec) {
      auto session = std::make_shared<HttpSession>(std::move(socket), this);
      if (admit(peer.address(), session)) session->start();
    }
    accept();
  });
}

void UntokenedClient::began_request(const std::shared_ptr<HttpSession>& session, uint64_t request) {
  // Entries that were passed over are dropped once they outnumber the open connections.
  if (requests.size() >= 2 * open + 64)
    std::erase_if(requests, [](const auto& entry) {
      auto s = entry.first.lock();
      return !s || !s->current(entry.second);
    });
  requests.emplace_back(session, request);
}

std::shared_ptr<HttpSession> UntokenedClient::take_oldest() {
  while (!requests.empty()) {
    auto [weak, request] = std::move(requests.front());
    requests.pop_front();
    if (auto s = weak.lock(); s && s->current(request)) return s;
  }
  return nullptr;
}

bool BrowserServer::Impl::admit(const asio::ip::address& address, const std::shared_ptr<HttpSession>& session) {
  // Addresses whose connections all ended are forgotten now and then, not at every accept.
  if (untokened.size() > untokened_sweep_at) {
    std::erase_if(untokened, [](const auto& entry) { return entry.second->open == 0; });
    untokened_sweep_at = std::max<size_t>(64, 2 * untokened.size());
  }
  // Every loopback address is this machine: they share one cap, or a user connecting from
  // 127.0.0.2, .3 … would get a cap each and together use up the descriptors.
  const asio::ip::address key = address.is_loopback() ? asio::ip::address(asio::ip::address_v4::loopback()) : address;
  auto& client = untokened[key];
  if (!client) client = std::make_shared<UntokenedClient>();
  if (client->open >= max_untokened) {
    // The page's own connections show the token at their first header and are never counted;
    // of the others, the one whose request began longest ago makes room, whatever its state:
    // every counted connection has its latest request queued, so one is always found.
    auto oldest = client->take_oldest();
    if (!oldest) return false;
    oldest->uncount();
    oldest->close();
  }
  session->count_against(client);
  return true;
}

BrowserServer::Impl::~Impl() {
  std::map<uint64_t, std::shared_ptr<HttpSession>> waiting;
  {
    std::lock_guard lock(gate->mutex);
    gate->io = nullptr;
    waiting.swap(gate->waiting);
  }
  // The connections still waiting for an answer close here, while the loop exists.
  waiting.clear();
  // After this no push can reach a socket of ours; the io_context then frees the sessions.
  for (auto& [window, weak] : sockets)
    if (auto ws = weak.lock()) app.events().detach(window, ws.get());
  for (auto& [window, log] : logs) app.events().detach(window, log.get());
}

BrowserServer::BrowserServer(App& app, Dispatcher& dispatcher, const AssetSource* assets, Options options)
    : impl_(std::make_unique<Impl>(app, dispatcher, assets, std::move(options))) {}

BrowserServer::~BrowserServer() = default;

std::expected<void, std::string> BrowserServer::listen() {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", impl_->options.port, ec.message()));
  impl_->port = impl_->acceptor.local_endpoint().port();
  return {};
}

uint16_t BrowserServer::port() const { return impl_->port; }
const std::string& BrowserServer::token() const { return impl_->token; }

std::string BrowserServer::address() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->token);
}

int BrowserServer::run() {
  MainLoopOnIo loop(impl_->io, impl_->exit_code);
  impl_->app.set_main_loop(&loop);
  impl_->accept();
  // Termination by signal leaves through the loop's end like any other quit, so the exit
  // handling runs; first the pages write what they hold (a second signal does not wait).
  asio::signal_set signals(impl_->io);
  std::function<void()> await_signal = [&] {
    signals.async_wait([&](beast::error_code ec, int) {
      if (ec) return;
      impl_->app.orderly_end().begin(impl_->app, 0);
      await_signal();
    });
  };
  if (impl_->options.quit_on_signals) {
    signals.add(SIGTERM);
    signals.add(SIGINT);
    signals.add(SIGHUP);
    await_signal();
  }
  auto guard = asio::make_work_guard(impl_->io);
  impl_->io.run();
  impl_->app.orderly_end().finish();
  impl_->app.set_main_loop(nullptr);
  return impl_->exit_code;
}

void BrowserServer::stop() { impl_->gate->post([impl = impl_.get()] { impl->io.stop(); }); }

}  // namespace uvo
