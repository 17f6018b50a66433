#include "app/mcp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/mcp/endpoint.hpp"
#include "core/json/dump.hpp"

namespace uvo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The HTTP server's fixed settings.
constexpr size_t kHeadLimit = 417792;
constexpr size_t kFieldLimit = 100;
constexpr size_t kTargetLimit = 65534;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

using Response = http::response<http::string_body>;

// Header names go out in lower case.
Response to_response(const McpReply& reply, unsigned version) {
  Response res{static_cast<http::status>(reply.status), version};
  res.set("date", http_date());
  if (reply.body) {
    res.set("content-type", "application/json");
    res.body() = dump_json(*reply.body);
  }
  if (reply.session) res.set("mcp-session-id", *reply.session);
  if (reply.allow) res.set("allow", "POST, DELETE");
  res.set("content-length", std::to_string(res.body().size()));
  return res;
}

// Said in lower case like every other header name; the connection is closed by us, not by Beast.
void set_persistence(Response& res, bool keep_alive) {
  if (!keep_alive && res.version() == 11) res.set("connection", "close");
  if (keep_alive && res.version() == 10) res.set("connection", "keep-alive");
}

// A head the server refuses itself: an empty reply, then the connection closes.
void refuse_head(tcp::socket& socket, int status) {
  Response res{static_cast<http::status>(status), 11};
  res.set("date", http_date());
  res.set("content-length", "0");
  set_persistence(res, false);
  beast::error_code ec;
  http::write(socket, res, ec);
}

class Connection {
 public:
  Connection(App& app, std::shared_ptr<McpShared> shared, int fd)
      : app_(app), shared_(std::move(shared)), socket_(io_) {
    beast::error_code ec;
    socket_.assign(tcp::v4(), fd, ec);
  }

  void serve() {
    beast::flat_buffer buffer(kHeadLimit);
    for (;;) {
      http::request_parser<http::empty_body> head_parser;
      head_parser.header_limit(kHeadLimit);
      head_parser.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(socket_, buffer, head_parser, ec);
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
        return;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse_head(socket_, 431);
      if (ec) return refuse_head(socket_, 400);

      auto& req = head_parser.get();
      if (req.method_string() == "PRI" && req.target() == "*") return;  // an HTTP/2 preface: no reply
      if (req.version() != 10 && req.version() != 11) return refuse_head(socket_, 400);
      if (req.target().size() > kTargetLimit) return refuse_head(socket_, 414);
      size_t fields = 0;
      McpRequestHead head;
      head.method = std::string(req.method_string());
      head.target = std::string(req.target());
      for (const auto& field : req) {
        if (++fields > kFieldLimit) return refuse_head(socket_, 431);
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      bool keep_alive = req.keep_alive();
      unsigned version = req.version();

      McpRequestValues values;
      McpReply reply;
      bool body_read = false;
      if (auto refusal = mcp_check_head(app_, *shared_, head, values)) {
        reply = std::move(*refusal);
      } else {
        if (beast::iequals(req[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, version};
          http::write(socket_, go_on, ec);
          if (ec) return;
        }
        // A declared length past the limit can never be taken: refused before its bytes come.
        if (auto length = head_parser.content_length(); length && *length > kMcpBodyLimit) {
          McpReply too_large{413};
          Response res = to_response(too_large, version);
          set_persistence(res, false);
          http::write(socket_, res, ec);
          return;
        }
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(kMcpBodyLimit);
        http::read(socket_, buffer, body_parser, ec);
        if (ec) {
          reply = McpReply{413};
          keep_alive = false;
        } else {
          body_read = true;
          reply = mcp_handle_body(app_, *shared_, body_parser.get().body(), values);
        }
      }
      if (!body_read && keep_alive && !drain_unread_body(head_parser, buffer)) keep_alive = false;

      Response res = to_response(reply, version);
      set_persistence(res, keep_alive);
      http::write(socket_, res, ec);
      if (ec || !keep_alive) return;
    }
  }

  ~Connection() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // A refused request's body is skipped when it has already arrived whole; otherwise the
  // connection cannot carry another request and closes after the reply.
  static bool drain_unread_body(http::request_parser<http::empty_body>& parser, beast::flat_buffer& buffer) {
    if (parser.is_done()) return true;
    if (parser.chunked()) return false;
    auto length = parser.content_length();
    if (!length || *length == 0) return true;
    if (buffer.size() < *length) return false;
    buffer.consume(static_cast<size_t>(*length));
    return true;
  }

  App& app_;
  std::shared_ptr<McpShared> shared_;
  asio::io_context io_;
  tcp::socket socket_;
};

void serve_connection(App& app, std::shared_ptr<McpShared> shared, int fd) {
  {
    std::lock_guard lock(shared->connections_mutex);
    if (shared->closing) {
      ::close(fd);
      return;
    }
    shared->connections.insert(fd);
  }
  {
    Connection connection(app, shared, fd);
    connection.serve();
    // Forgotten before the descriptor closes, so the end of the application never shuts a
    // number that has been reused.
    std::lock_guard lock(shared->connections_mutex);
    shared->connections.erase(fd);
  }
}

}  // namespace

struct McpListener::Impl {
  int listen_fd = -1;
  int wake_fd = -1;
  uint16_t port = 0;
  std::mutex mutex;
  std::thread thread;
  bool stopped = false;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void accept_loop(App& app, std::shared_ptr<McpShared> shared) {
    for (;;) {
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors would wake the loop again at once; a short pause lets some close.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      app.runtime().spawn_blocking([&app, shared, fd] { serve_connection(app, shared, fd); });
    }
  }
};

McpListener::McpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpListener::~McpListener() { stop(); }

std::expected<std::shared_ptr<McpListener>, std::string> McpListener::bind(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return std::unexpected(os_error(errno));
  // Connections of an earlier run left in TIME_WAIT must not keep the port from a new start.
  int on = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(impl->listen_fd, 128) < 0)
    return std::unexpected(os_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) impl->port = ntohs(addr.sin_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(os_error(errno));
  return std::make_shared<McpListener>(std::move(impl));
}

void McpListener::start(App& app, std::shared_ptr<McpShared> shared) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped || impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, &app, shared = std::move(shared)] { impl->accept_loop(app, shared); });
}

void McpListener::stop() {
  std::thread thread;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
    thread.swap(impl_->thread);
  }
  if (thread.joinable()) thread.join();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

uint16_t McpListener::port() const { return impl_->port; }

}  // namespace uvo
