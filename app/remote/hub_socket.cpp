/*
 * Keeps one window's WebSocket connection to the hub alive on a thread of its own. An attempt
 * resolves the name, connects, shakes hands for TLS and WebSocket and sends the token; then a read
 * loop, a silence check and a single-file writer run side by side. A failure leads through the
 * back-off wait to a new attempt, and a raised stop drains the queue before closing. Other threads
 * touch only the shared link state, whose wake function posts work to this thread. A generation
 * number, raised with each attempt, wait and end, lets handlers of an old connection recognise
 * themselves and return.
 */
#include "app/remote/hub_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <random>

#include "core/remote/hub_messages.hpp"

namespace uvo::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Address {
  std::string host;  // without brackets
  std::string port = "443";
  std::string target = "/";
  std::string host_header;
};

// Splits a wss address by hand. An authority of [v6]:8443 followed by /ws gives host v6, port
// 8443, target /ws and the host header [v6]:8443, brackets and port kept. Without a port or a path
// the defaults of Address stay. An empty host or port, or text after the bracket that is not a
// port, gives nothing.
std::optional<Address> parse_address(std::string_view url) {
  if (!url.starts_with("wss://")) return std::nullopt;
  url.remove_prefix(6);
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Address a;
  if (slash != std::string_view::npos) a.target = std::string(url.substr(slash));
  a.host_header = std::string(authority);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) a.port = std::string(rest.substr(1));
    else if (!rest.empty()) return std::nullopt;
  } else {
    // When no colon is found, substr up to npos takes the whole authority as the host.
    size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) a.port = std::string(authority.substr(colon + 1));
  }
  if (a.host.empty() || a.port.empty()) return std::nullopt;
  return a;
}

// One window's task: every handler runs on the task's own single-threaded io_context.
class HubSocket : public std::enable_shared_from_this<HubSocket> {
 public:
  explicit HubSocket(HubSocketArgs args)
      : args_(std::move(args)), resolver_(io_), check_(io_), backoff_timer_(io_), tls_(ssl::context::tls_client) {
    tls_.set_default_verify_paths();
    if (!args_.extra_ca_file.empty()) {
      boost::system::error_code ec;
      tls_.load_verify_file(args_.extra_ca_file, ec);
    }
    tls_.set_verify_mode(ssl::verify_peer);
  }

  void run() {
    {
      std::lock_guard lock(args_.link->mutex);
      // Commands call this from their own threads, so it only posts. Run directly, on_link would
      // touch the socket from a foreign thread, and would deadlock if the caller held the link's
      // mutex.
      args_.link->wake = [this] { asio::post(io_, [this] { on_link(); }); };
    }
    asio::post(io_, [this] { attempt(); });
    // Returns once no handler or timer is pending, which end brings about by cancelling them all.
    io_.run();
    std::lock_guard lock(args_.link->mutex);
    // The wake function points to this object, so it must be gone before run returns and the
    // object is destroyed. The flag tells the sending side that nobody reads the queue any more.
    args_.link->wake = nullptr;
    args_.link->receiver_gone = true;
  }

 private:
  enum class Phase { Connecting, Connected, Waiting, Draining, Ended };

  void status(std::string_view state, std::optional<std::string> message = std::nullopt) {
    args_.events->send_status(status_event(state, message));
  }

  // Starts one connection. The hub and token are read from the table on each attempt, and a window
  // that has left the table ends the task.
  void attempt() {
    if (phase_ == Phase::Ended) return;
    std::string hub, token;
    {
      std::lock_guard lock(args_.remote->mutex);
      auto it = args_.remote->sessions.find(args_.window);
      if (it == args_.remote->sessions.end()) return end();
      hub = it->second.saved.hub;
      token = it->second.saved.executor_token;
    }
    // In this phase nothing can be sent, so on_link ends the task at once.
    if (stop_or_gone()) return on_link();
    phase_ = Phase::Connecting;
    status("connecting");
    auto address = parse_address(hub_socket_address(hub));
    if (!address) return failed("the hub's address cannot be used");
    address_ = *address;
    token_ = std::move(token);
    // A TLS stream cannot be used for a second connection, so each attempt builds a new one.
    ws_.emplace(io_, tls_);
    uint64_t generation = ++generation_;
    boost::system::error_code not_address;
    asio::ip::make_address(address_.host, not_address);
    // A name goes out as the server name; an address does not (verification checks it either way).
    if (not_address) SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), address_.host.c_str());
    ws_->next_layer().set_verify_callback(ssl::host_name_verification(address_.host));
    resolver_.async_resolve(address_.host, address_.port,
                            [this, generation](boost::system::error_code ec, tcp::resolver::results_type results) {
                              if (stale(generation)) return;
                              if (ec) return failed(ec.message());
                              // This one deadline covers both the TCP connect and the TLS
                              // handshake; it is lifted only after the latter.
                              beast::get_lowest_layer(*ws_).expires_after(std::chrono::seconds(30));
                              beast::get_lowest_layer(*ws_).async_connect(
                                  results, [this, generation](boost::system::error_code ec2, const tcp::endpoint&) {
                                    if (stale(generation)) return;
                                    if (ec2) return failed(ec2.message());
                                    tls_handshake(generation);
                                  });
                            });
  }

  void tls_handshake(uint64_t generation) {
    ws_->next_layer().async_handshake(ssl::stream_base::client, [this, generation](boost::system::error_code ec) {
      if (stale(generation)) return;
      if (ec) return failed(ec.message());
      // The TCP stream's own timer must be off before the WebSocket layer's timeouts take over.
      // Those limit the handshake to 30 seconds and leave idle time to tick.
      beast::get_lowest_layer(*ws_).expires_never();
      ws_->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
      // The standard handshake and nothing more: no user agent of the library's own.
      ws_->set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
      // A longer message fails the read and so drops the connection.
      ws_->read_message_max(kMaxHubFrameBytes);
      ws_->text(true);
      // A hub that keeps the line alive with WebSocket pings alone is not silent.
      ws_->control_callback([this, generation](websocket::frame_type, beast::string_view) {
        if (!stale(generation)) last_received_ = Clock::now();
      });
      ws_->async_handshake(address_.host_header, address_.target, [this, generation](boost::system::error_code ec2) {
        if (stale(generation)) return;
        if (ec2) return failed(ec2.message());
        connected(generation);
      });
    });
  }

  void connected(uint64_t generation) {
    phase_ = Phase::Connected;
    nlohmann::ordered_json auth = nlohmann::ordered_json::object();
    auth["since"] = nullptr;
    auth["token"] = token_;
    auth["type"] = "auth";
    // Goes in front because messages left from an earlier connection may still be waiting, and the
    // token has to reach the hub before them.
    writes_.push_front({auth.dump(), false});
    last_received_ = Clock::now();
    read(generation);
    tick(generation, true);
    on_link();
    pump(generation);
  }

  // Reads one message and starts itself again from the handler, so there is at most one read at a
  // time.
  void read(uint64_t generation) {
    buffer_.clear();
    ws_->async_read(buffer_, [this, generation](boost::system::error_code ec, size_t) {
      // While draining, only the close handshake decides the end.
      if (stale(generation) || phase_ == Phase::Draining) return;
      last_received_ = Clock::now();
      if (ec == websocket::error::closed) {
        auto reason = ws_->reason();
        // With these two codes the hub ends the session for good: the record is forgotten and the
        // task stops. Any other close leads to a reconnect.
        if (reason.code == 4001 || reason.code == 4004) {
          forget_session(args_.store, args_.window, *args_.remote);
          status("closed", std::string(reason.reason.c_str(), reason.reason.size()));
          return end();
        }
        return drop();
      }
      if (ec) return drop();
      if (ws_->got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        auto reply = handle_hub_text(args_.store, args_.window, *args_.remote, text);
        if (stale(generation)) return;  // the frame ended the session
        if (reply) {
          // A reply that cannot be written does not itself drop the connection.
          writes_.push_back({std::move(*reply), true});
          pump(generation);
        }
        if (text.find("\"ready\"") != std::string::npos) {
          // The back-off is reset here and not on connecting, so a hub that accepts connections
          // but drops them before this message is still retried at growing intervals.
          backoff_ = 1;
          status("online");
        }
      }
      read(generation);
    });
  }

  // Looks at the time since the last frame, at once and then every check period. With the
  // defaults, checks at 0, 10, 20 seconds and so on and a last frame at 5, the check at 60 sees 55
  // seconds and goes on, while the one at 70 sees 65 and drops the connection.
  void tick(uint64_t generation, bool first) {
    check_.expires_after(first ? std::chrono::milliseconds(0) : std::chrono::milliseconds(args_.check_period_ms));
    check_.async_wait([this, generation](boost::system::error_code ec) {
      if (ec || stale(generation) || phase_ == Phase::Draining) return;
      if (Clock::now() - last_received_ > std::chrono::milliseconds(args_.silence_limit_ms)) return drop();
      tick(generation, false);
    });
  }

  // Moves what commands queued into the writes, and reacts to the stop signal and the closed queue.
  void on_link() {
    if (phase_ == Phase::Ended || phase_ == Phase::Draining) return;
    bool stop, gone;
    std::deque<std::string> taken;
    {
      std::lock_guard lock(args_.link->mutex);
      stop = args_.link->stop_raised;
      gone = args_.link->sender_gone;
      // Until the connection stands, messages stay in the link's queue, where they wait for the
      // next one.
      if (phase_ == Phase::Connected) taken.swap(args_.link->outbound);
    }
    for (auto& m : taken) writes_.push_back({std::move(m), false});
    if (stop) {
      if (phase_ != Phase::Connected) return end();
      // Whatever is still queued goes out, then a close frame.
      phase_ = Phase::Draining;
      // The lock was released since the first look, so a message queued in between is picked up
      // here.
      std::lock_guard lock(args_.link->mutex);
      for (auto& m : args_.link->outbound) writes_.push_back({std::move(m), true});
      args_.link->outbound.clear();
      // From here on a failed write must not start a reconnect; the writer goes on to the close
      // frame.
      for (auto& w : writes_) w.ignore_failure = true;
      closing_ = true;
    } else if (gone) {
      // The sending side went away without a stop, so the task ends without draining.
      return end();
    }
    if (phase_ == Phase::Connected || phase_ == Phase::Draining) pump(generation_);
  }

  // Writes one message at a time, because a WebSocket stream allows only one pending write; the
  // handler calls pump again for the next. Calling it while a write runs does nothing.
  void pump(uint64_t generation) {
    if (writing_ || !ws_) return;
    if (writes_.empty()) {
      if (closing_) {
        // Left set, so that a later call cannot start a second close.
        writing_ = true;
        ws_->async_close(websocket::close_code::none, [this](boost::system::error_code) { end(); });
      }
      return;
    }
    writing_ = true;
    // The write refers to the text without copying it, so the message must stay in this member
    // until the handler runs.
    current_ = std::move(writes_.front());
    writes_.pop_front();
    ws_->async_write(asio::buffer(current_.text), [this, generation](boost::system::error_code ec, size_t) {
      writing_ = false;
      if (phase_ == Phase::Ended) return;
      if (phase_ != Phase::Draining && stale(generation)) return;
      if (ec && !current_.ignore_failure && phase_ == Phase::Connected) return drop();
      pump(generation);
    });
  }

  void failed(const std::string& message) {
    if (phase_ == Phase::Ended) return;
    status("offline", message);
    wait_backoff();
  }

  void drop() {
    if (phase_ == Phase::Ended) return;
    status("offline");
    wait_backoff();
  }

  // The common way from a lost or failed connection to the next attempt. Without a reset the waits
  // are 1, 2, 4, 8, 16 and then 30 seconds each time, since doubling 16 is cut to 30.
  void wait_backoff() {
    ++generation_;  // every handler of the old connection is stale from here on
    check_.cancel();
    writing_ = false;
    phase_ = Phase::Waiting;
    // Closed now, so that the old connection's handlers have all run by the time the wait ends.
    release();
    backoff_timer_.expires_after(std::chrono::seconds(backoff_));
    backoff_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || phase_ == Phase::Ended) return;
      backoff_ = std::min(backoff_ * 2, 30);
      attempt();
    });
    // Reacts to a stop that is already raised now and not only after the wait.
    on_link();
  }

  // Closes the TCP socket without a close handshake, so that pending operations finish with an
  // error. The stream object itself stays, because their handlers still have to run.
  void release() {
    if (ws_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
  }

  // The single way out, reached from several handlers, so a second call does nothing. The phase
  // and generation change first, which makes every handler still to come return early.
  void end() {
    if (phase_ == Phase::Ended) return;
    phase_ = Phase::Ended;
    ++generation_;
    resolver_.cancel();
    check_.cancel();
    backoff_timer_.cancel();
    release();
  }

  bool stale(uint64_t generation) const { return phase_ == Phase::Ended || generation != generation_; }

  bool stop_or_gone() {
    std::lock_guard lock(args_.link->mutex);
    return args_.link->stop_raised || args_.link->sender_gone;
  }

  struct Write {
    std::string text;
    bool ignore_failure = false;
  };

  HubSocketArgs args_;
  // Must be declared before the resolver, the timers and the stream, which are built on it and
  // have to be destroyed before it.
  asio::io_context io_;
  tcp::resolver resolver_;
  asio::steady_timer check_;
  asio::steady_timer backoff_timer_;
  ssl::context tls_;
  std::optional<Socket> ws_;
  beast::flat_buffer buffer_;
  Address address_;
  std::string token_;
  Phase phase_ = Phase::Connecting;
  uint64_t generation_ = 0;
  int backoff_ = 1;
  Clock::time_point last_received_;
  // Not cleared on a reconnect, so messages still waiting here go out on the next connection.
  std::deque<Write> writes_;
  Write current_;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

// A plain http text passes through unchanged, and parse_address then refuses it because it does
// not begin with wss.
std::string hub_socket_address(std::string_view hub) {
  std::string out;
  for (size_t i = 0; i < hub.size();) {
    if (hub.substr(i).starts_with("https://")) {
      out += "wss://";
      i += 8;
    } else {
      out.push_back(hub[i++]);
    }
  }
  return out + "/ws";
}

// Blocks until the task has ended. The shared pointer here keeps the object alive for its
// handlers, which hold only a plain pointer to it.
void run_hub_socket(HubSocketArgs args) {
  auto task = std::make_shared<HubSocket>(std::move(args));
  task->run();
}

}  // namespace uvo::remote
