#include "app/mcp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/mcp/endpoint.hpp"
#include "app/mcp/tools.hpp"
#include "core/json/dump.hpp"
#include "shell/runtime.hpp"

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

// Bodies up to this size are parsed on the I/O thread (a fraction of a millisecond).
constexpr size_t kInlineBodyLimit = 64 * 1024;

using Clock = std::chrono::steady_clock;

class Connection;

}  // namespace

// The MCP server's own threads: one runs the I/O of every connection as asynchronous tasks, and
// an elastic pool of its own runs the requests (a tool call may wait minutes for a window). No
// number of clients takes a thread of the command pool, and connections outlive a restart of the
// listener on another port.
class McpService {
 public:
  McpService(App& app, std::shared_ptr<McpShared> shared, McpConnectionLimits limits)
      : app_(app),
        shared_(std::move(shared)),
        limits_(limits),
        guard_(asio::make_work_guard(io_)),
        requests_(Runtime::Options{.workers = 1, .max_blocking = std::max<size_t>(limits.cap, 1)}) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~McpService() { stop(); }

  // Takes an accepted socket; it is served on the service's thread.
  void adopt(int fd);
  // Closes every connection and waits for the requests running now to end.
  void stop();

  App& app() { return app_; }
  McpShared& shared() { return *shared_; }
  const McpConnectionLimits& limits() const { return limits_; }
  Runtime& requests() { return requests_; }
  asio::io_context& io() { return io_; }

  // On the service's thread only: counts a new connection; false when it is refused.
  bool opened(const std::shared_ptr<Connection>& connection);

 private:
  App& app_;
  std::shared_ptr<McpShared> shared_;
  McpConnectionLimits limits_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Connection>> open_;  // on the service's thread only
  Runtime requests_;
};

namespace {

// One connection: HTTP/1.1 (and 1.0) requests one at a time, each judged and answered on the
// service's request pool while the connection only waits on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(McpService& service, tcp::socket socket) : service_(service), stream_(std::move(socket)) {}

  void start() { await_request(); }

  // Waiting on the client (for a request, a body, or to take a reply) with nothing of its own
  // running, since when: such a connection makes no progress of ours, and may be closed for a
  // newcomer. A client that sends requests and never reads is no busier than an idle one.
  bool waits_on_client() const { return waits_on_client_; }
  Clock::time_point waiting_since() const { return waiting_since_; }
  // It has shown the current token in some request: an agent's, not just anybody's.
  bool authorized() const { return authorized_; }
  Clock::time_point opened_at() const { return opened_at_; }
  // Closed by us, its handlers perhaps not yet run: it holds no room under the cap.
  bool closed() const { return closed_; }
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.cancel();
  }

  ~Connection() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  const McpConnectionLimits& limits() const { return service_.limits(); }

  void wait_on_client() {
    waits_on_client_ = true;
    waiting_since_ = Clock::now();
  }

  void await_request() {
    wait_on_client();
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(first_ ? limits().head : limits().idle);
    size_t room = std::min<size_t>(8192, buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec || self->closed_) return;
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    first_ = false;
    head_parser_.emplace();
    head_parser_->header_limit(kHeadLimit);
    head_parser_->body_limit(boost::none);
    stream_.expires_after(limits().head);
    http::async_read_header(stream_, buffer_, *head_parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (closed_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == beast::error::timeout)
      return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse_head(431);
    if (ec) return refuse_head(400);

    auto& req = head_parser_->get();
    if (req.method_string() == "PRI" && req.target() == "*") return;  // an HTTP/2 preface: no reply
    if (req.version() != 10 && req.version() != 11) return refuse_head(400);
    if (req.target().size() > kTargetLimit) return refuse_head(414);
    size_t fields = 0;
    bool names_window = false;
    McpRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    beast::error_code local_ec;
    auto local = stream_.socket().local_endpoint(local_ec);
    if (!local_ec) head.port = local.port();
    for (const auto& field : req) {
      if (++fields > kFieldLimit) return refuse_head(431);
      names_window = names_window || beast::iequals(field.name_string(), kMcpWindowHeader);
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    // Path, token and method are judged here at once. A named window is looked up on the main
    // loop, which may be busy: that head waits on the request pool, not on the I/O thread.
    if (!names_window)
      return on_checked(mcp_check_head(service_.app(), service_.shared(), head, values_));
    waits_on_client_ = false;
    service_.requests().spawn_blocking([self = shared_from_this(), head = std::move(head)] {
      auto refusal = mcp_check_head(self->service_.app(), self->service_.shared(), head, self->values_);
      asio::post(self->service_.io(), [self, refusal = std::move(refusal)]() mutable {
        self->on_checked(std::move(refusal));
      });
    });
  }

  void on_checked(std::optional<McpReply> refusal) {
    if (closed_) return;
    authorized_ = authorized_ || values_.authorized;
    if (refusal) {
      if (keep_alive_ && !drain_unread_body()) keep_alive_ = false;
      return reply(*refusal);
    }
    // A declared length past the limit can never be taken: refused before its bytes come.
    if (auto length = head_parser_->content_length(); length && *length > kMcpBodyLimit) {
      keep_alive_ = false;
      return reply(McpReply{413});
    }
    if (beast::iequals(head_parser_->get()[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, version_);
      stream_.expires_after(limits().transfer);
      http::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec && !self->closed_) self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    wait_on_client();
    body_parser_.emplace(std::move(*head_parser_));
    head_parser_.reset();
    body_parser_->body_limit(kMcpBodyLimit);
    stream_.expires_after(limits().transfer);
    http::async_read(stream_, buffer_, *body_parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->closed_ || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == http::error::end_of_stream || ec == asio::error::connection_reset)
        return;
      if (ec) {
        self->keep_alive_ = false;
        return self->reply(McpReply{413});
      }
      self->handle_body();
    });
  }

  // A short body is read here, and a message that waits on nothing (a ping, say) is answered
  // here too; the others, and long bodies, are read and answered on the request pool.
  void handle_body() {
    const std::string& body = body_parser_->get().body();
    waits_on_client_ = false;
    if (body.size() > kInlineBodyLimit) {
      service_.requests().spawn_blocking([self = shared_from_this()] {
        self->answer_off_thread(mcp_handle_body(self->service_.app(), self->service_.shared(),
                                                self->body_parser_->get().body(), self->values_));
      });
      return;
    }
    auto message = mcp_parse_body(body);
    if (!message) return reply(message.error());
    if (mcp_answers_at_once(*message))
      return reply(mcp_handle_message(service_.app(), service_.shared(), *message, values_));
    // A call that may wait on a window takes its place here: past the limit it is answered at
    // once and takes no thread of the pool.
    std::shared_ptr<McpWindowWait> place;
    if (mcp_waits_on_window(*message)) {
      place = std::make_shared<McpWindowWait>(service_.shared());
      if (!place->taken()) return reply(mcp_busy_reply(service_.shared(), *message, values_));
      values_.window_place = true;
    }
    service_.requests().spawn_blocking([self = shared_from_this(), message = std::move(*message), place]() mutable {
      McpReply answer = mcp_handle_message(self->service_.app(), self->service_.shared(), message, self->values_);
      place.reset();
      self->answer_off_thread(answer);
    });
  }

  // From the request pool. The answer is serialized here, on the request's own thread: a tool's
  // reply of many megabytes never holds up the I/O of the other connections.
  void answer_off_thread(const McpReply& answer) {
    auto response = std::make_shared<Response>(to_response(answer, version_));
    set_persistence(*response, keep_alive_);
    asio::post(service_.io(), [self = shared_from_this(), response = std::move(response)] {
      if (!self->closed_) self->send(std::move(*response));
    });
  }

  void reply(const McpReply& answer) {
    Response response = to_response(answer, version_);
    set_persistence(response, keep_alive_);
    send(std::move(response));
  }

  void send(Response response) {
    response_ = std::move(response);
    wait_on_client();
    stream_.expires_after(limits().transfer);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->body_parser_.reset();
      self->values_ = {};
      if (ec || self->closed_ || !self->keep_alive_) return;
      self->await_request();
    });
  }

  // A head the server refuses itself: an empty reply, then the connection closes.
  void refuse_head(int status) {
    response_ = Response{static_cast<http::status>(status), 11};
    response_.set("date", http_date());
    response_.set("content-length", "0");
    set_persistence(response_, false);
    keep_alive_ = false;
    wait_on_client();
    stream_.expires_after(limits().transfer);
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, size_t) {});
  }

  // A refused request's body is skipped when it has already arrived whole; otherwise the
  // connection cannot carry another request and closes after the reply.
  bool drain_unread_body() {
    auto& parser = *head_parser_;
    if (parser.is_done()) return true;
    if (parser.chunked()) return false;
    auto length = parser.content_length();
    if (!length || *length == 0) return true;
    if (buffer_.size() < *length) return false;
    buffer_.consume(static_cast<size_t>(*length));
    return true;
  }

  McpService& service_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeadLimit};
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::optional<http::response<http::empty_body>> continue_;
  Response response_;
  McpRequestValues values_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool first_ = true;
  bool waits_on_client_ = true;
  bool closed_ = false;
  bool authorized_ = false;
  const Clock::time_point opened_at_ = Clock::now();
  Clock::time_point waiting_since_ = Clock::now();
};

}  // namespace

void McpService::adopt(int fd) {
  asio::post(io_, [this, fd] {
    {
      std::lock_guard lock(shared_->connections_mutex);
      if (shared_->closing) {
        ::close(fd);
        return;
      }
    }
    tcp::socket socket(io_);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    // An answer goes out whole at once, not held back until the client acknowledges the last one.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    if (opened(connection)) connection->start();
  });
}

bool McpService::opened(const std::shared_ptr<Connection>& connection) {
  // A connection closed for an earlier newcomer lives on until its cancelled handlers run, which
  // in a burst of accepts come after every adopt already queued: it is no longer counted, or
  // the whole burst would pick it again and close nobody.
  std::erase_if(open_, [](const std::weak_ptr<Connection>& weak) {
    auto c = weak.lock();
    return !c || c->closed();
  });
  if (open_.size() >= limits_.cap) {
    // Room is made by the oldest connection that never showed the token (anybody on this machine
    // can open those), and only when none is left by the authorized one that has waited on its
    // client the longest. With every authorized connection's request running, the newcomer
    // waits for none.
    auto ranks_before = [](const Connection& a, const Connection& b) {
      if (a.authorized() != b.authorized()) return !a.authorized();
      return a.authorized() ? a.waiting_since() < b.waiting_since() : a.opened_at() < b.opened_at();
    };
    std::shared_ptr<Connection> chosen;
    size_t at = 0;
    for (size_t i = 0; i < open_.size(); ++i) {
      auto c = open_[i].lock();
      if (!c || (c->authorized() && !c->waits_on_client())) continue;
      if (!chosen || ranks_before(*c, *chosen)) {
        chosen = std::move(c);
        at = i;
      }
    }
    if (!chosen) return false;
    chosen->close();
    open_.erase(open_.begin() + static_cast<ptrdiff_t>(at));
  }
  open_.push_back(connection);
  return true;
}

void McpService::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  asio::post(io_, [this] {
    for (const auto& weak : open_)
      if (auto c = weak.lock()) c->close();
    guard_.reset();
  });
  thread_.join();
}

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

  void accept_loop(const std::shared_ptr<McpService>& service) {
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
      service->adopt(fd);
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
  // The system's largest queue, as the page's server has: past a short queue a burst of clients
  // loses its connection requests, which come back a second or more later out of their order,
  // and the cap would then close the wrong ones as the oldest.
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(impl->listen_fd, SOMAXCONN) < 0)
    return std::unexpected(os_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) impl->port = ntohs(addr.sin_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(os_error(errno));
  return std::make_shared<McpListener>(std::move(impl));
}

void McpListener::start(std::shared_ptr<McpService> service) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped || impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, service = std::move(service)] { impl->accept_loop(service); });
}

std::shared_ptr<McpService> mcp_service(App& app, Mcp& mcp) {
  std::lock_guard lock(mcp.mutex);
  if (!mcp.service) mcp.service = std::make_shared<McpService>(app, mcp.shared, mcp.limits);
  return mcp.service;
}

void mcp_end_service(Mcp& mcp) {
  std::shared_ptr<McpService> service;
  {
    std::lock_guard lock(mcp.mutex);
    service.swap(mcp.service);
  }
  if (service) service->stop();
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
