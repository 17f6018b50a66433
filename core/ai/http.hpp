#pragma once
// The HTTPS client of the provider commands (libcurl): the product's user agent, a 20 s connect
// limit, the caller's total limit, the user's proxy (else the system's proxy variables), the
// system's certificates, redirects as the client follows them (at most 10), http and https only.
// Header values holding a control character are refused before anything is sent, so a key can
// never add a header of its own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

// The cancel signal of one running request: raised once, it wakes the request wherever it waits.
class CancelSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(); }

 private:
  friend class HttpClient;
  void attach(void* multi);
  void detach();
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;
};

struct HttpOptions {
  std::optional<std::string> proxy;
  long timeout_seconds = 0;  // 0: no total limit
  std::string extra_ca_file;  // a certificate trusted besides the system's (tests)
  // A transfer that moves no byte for this long fails; unlike the total limit, a slow but
  // moving download goes on. 0: none.
  long stall_seconds = 0;
  // https only, also after a redirect (a redirect to http fails before anything is sent there).
  bool https_only = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // A body gathered whole (any answer of `fetch`, a refusal of `stream`) larger than this ends
  // the request: "agent.api.network" for a 2xx answer, a refusal without its text otherwise.
  // 0: no limit.
  uint64_t max_body = 0;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Fails with "agent.api.network" when the proxy cannot be used or no client can be made.
  static Result<HttpClient> create(HttpOptions options);

  // The whole answer; "agent.api.network" when it cannot be sent or read, "agent.api.cutOff" when
  // a 2xx answer breaks off before its end.
  Result<HttpAnswer> fetch(const HttpRequest& request) const;

  // Streams a 2xx answer's body to `on_piece` as it arrives (false from it ends the request as
  // "agent.api.network"); any other status's body is read whole and returned, or as much of it
  // as came when it breaks off. Nothing when the signal was raised, also while a refusal is
  // being read (then nothing more is handed on).
  Result<std::optional<HttpAnswer>> stream(const HttpRequest& request,
                                           const std::function<bool(std::string_view)>& on_piece,
                                           CancelSignal& cancel) const;

 private:
  explicit HttpClient(HttpOptions options, std::optional<std::string> proxy)
      : options_(std::move(options)), proxy_(std::move(proxy)) {}
  HttpOptions options_;
  std::optional<std::string> proxy_;
};

}  // namespace uvo
