/*
 * Runs a request over libcurl and turns its end into an answer, nothing after a cancel, or a
 * failure code. `fetch` is `stream` without a receiver and with a signal of its own. `stream`
 * drives an easy handle inside a multi handle; libcurl calls back into `on_body` and
 * `on_progress`, which record what happened in a shared `Transfer`, and the outcome is worked out
 * from that record once the loop ends. A `CancelSignal` holds the multi handle only between
 * `attach` and `detach`, so another thread can wake the wait.
 */
#include "core/ai/http.hpp"

#include <curl/curl.h>

#include <chrono>

#include "core/net/proxy.hpp"

namespace uvo {

// The flag is set before the wakeup, so the loop in `stream` sees it when its wait returns. With
// no handle attached yet the flag alone is enough, because the loop reads it after its first
// perform. The lock keeps the handle alive during the wakeup, since `detach` waits for it.
void CancelSignal::raise() {
  raised_.store(true);
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CancelSignal::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
}

// Has to run before the multi handle is freed; a later `raise` then finds null and only sets the
// flag.
void CancelSignal::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

namespace {

constexpr const char* kUserAgent = "Uvo Rudi/0.8.3";

bool holds_control(std::string_view header) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
  // as below 0x20. A tab (0x09) is refused too.
  for (char c : header)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  const CancelSignal* cancel = nullptr;
  bool status_known = false;
  bool refused = false;  // a status outside 200 to 299: the body is gathered, not streamed
  uint64_t max_body = 0;
  bool too_large = false;
  std::string body;
  // The stall watch: when bytes last moved, and whether the watch ended the transfer.
  long stall_seconds = 0;
  // Starts below any real sum, so the first progress call counts as movement and restarts the
  // clock.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at;
  bool stalled = false;
};

// Sent and received bytes are summed, so a long upload counts as movement: from 0 + 500 to 0 + 900
// the sum changes and the clock restarts. With a limit of 60, a sum unchanged for 60 seconds ends
// the transfer.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  (void)down_total, (void)up_total;
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down_now + up_now != t->moved) {
    t->moved = down_now + up_now;
    t->moved_at = now;
    return 0;
  }
  if (now - t->moved_at >= std::chrono::seconds(t->stall_seconds)) {
    t->stalled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Returning anything but the piece's size makes libcurl stop with a write error; the flags in
// `Transfer` tell some of the reasons apart later. The status is read once, at the first piece.
// `max_body` binds the gathered body only: with a limit of 10 and 8 bytes held, a piece of 3 is
// dropped whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status_known = true;
    t->refused = status < 200 || status > 299;
  }
  if (t->cancel && t->cancel->raised()) return 0;  // nothing more after a cancel
  if (t->refused || !t->on_piece) {
    if (t->max_body && t->body.size() + n > t->max_body) {
      t->too_large = true;
      return 0;  // ends the transfer with a write error
    }
    t->body.append(data, n);
    return n;
  }
  return (*t->on_piece)(std::string_view(data, n)) ? n : 0;
}

std::once_flag curl_ready;

}  // namespace

Result<HttpClient> HttpClient::create(HttpOptions options) {
  auto proxy = proxy_address(options.proxy);
  if (!proxy) return fail("agent.api.network", proxy.error(), proxy.error());
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return HttpClient(std::move(options), std::move(*proxy));
}

Result<HttpAnswer> HttpClient::fetch(const HttpRequest& request) const {
  // Nothing raises this signal, so a successful result holds an answer and can be dereferenced
  // twice below.
  CancelSignal never;
  auto answer = stream(request, {}, never);
  if (!answer) return std::unexpected(answer.error());
  return std::move(**answer);
}

Result<std::optional<HttpAnswer>> HttpClient::stream(
    const HttpRequest& request, const std::function<bool(std::string_view)>& on_piece,
    CancelSignal& cancel) const {
  auto network = [](const std::string& text) { return fail("agent.api.network", text, text); };
  for (const auto& header : request.headers)
    if (holds_control(header))
      return network("a header value holds a line break or another control character");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return network("cannot create an HTTPS client");
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  transfer.easy = c;
  transfer.on_piece = on_piece ? &on_piece : nullptr;
  transfer.cancel = &cancel;
  transfer.max_body = request.max_body;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Never file://, never another scheme, also after a redirect.
  const char* schemes = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  if (options_.timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options_.timeout_seconds);
  if (options_.stall_seconds > 0) {
    transfer.stall_seconds = options_.stall_seconds;
    transfer.moved_at = std::chrono::steady_clock::now();
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (!options_.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.extra_ca_file.c_str());
  if (proxy_) curl_easy_setopt(c, CURLOPT_PROXY, proxy_->c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  auto add = [&](const std::string& header) {
    // The append returns the list's head, the same pointer from the second header on. Releasing
    // first keeps `reset` from freeing the list it is about to hold.
    if (curl_slist* l = curl_slist_append(headers.get(), header.c_str())) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& header : request.headers) add(header);
  if (request.body) {
    add("Expect:");  // no 100-continue round trip
    // libcurl does not copy these bytes, so `request.body` has to stay unchanged until the loop
    // ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), c);
  cancel.attach(multi.get());
  bool cancelled = false;
  std::string multi_error;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    // Also while a refusal's body is read: a server dripping it must not outlast the cancel.
    if (cancel.raised()) {
      cancelled = true;
      break;
    }
    if (!running) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
  }
  cancel.detach();
  CURLcode result = CURLE_OK;
  int left = 0;
  // The result has to be read before the handle is removed, which discards its messages.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  curl_multi_remove_handle(multi.get(), c);
  if (cancelled) return std::optional<HttpAnswer>();
  if (!multi_error.empty()) return network(multi_error);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A refusal whose body breaks off is still a refusal, with what came of its text; one over the
  // limit carries none (a piece of it would be read as the whole).
  if (result != CURLE_OK && transfer.refused)
    return std::optional<HttpAnswer>(HttpAnswer{status, transfer.too_large ? std::string() : std::move(transfer.body)});
  if (transfer.too_large)
    return network("the answer is larger than " + std::to_string(request.max_body >> 20) + " MiB");
  if (transfer.stalled)
    return network("no data arrived for " + std::to_string(transfer.stall_seconds) + " seconds");
  std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
  // The connection was there and the answer begun: the provider ended it early.
  bool cut_off = result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR || result == CURLE_HTTP2_STREAM;
  // A 200 answer that stops short of its announced length ends here. A connection lost before a
  // status line leaves the status at 0 and is an ordinary network failure.
  if (result != CURLE_OK && cut_off && status >= 200 && status <= 299) return fail("agent.api.cutOff", why, why);
  if (result != CURLE_OK) return network(why);
  return std::optional<HttpAnswer>(HttpAnswer{status, std::move(transfer.body)});
}

}  // namespace uvo
