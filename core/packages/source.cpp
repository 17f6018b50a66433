/*
 * Fetches a named file from a package source and builds the verified catalogue from two such
 * files. A fetch goes to libcurl for web addresses and to the file system for the rest, with the
 * same size limit on both ways. The catalogue's raw bytes are checked against their signature
 * before they are parsed, so unsigned JSON never reaches the parser.
 */
#include "core/packages/source.hpp"

#include "core/net/reason.hpp"

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/json/parse.hpp"
#include "core/net/proxy.hpp"
#include "core/packages/minisign.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

// State shared between one transfer and its write callback. With "cut" set, an oversized reply is
// returned shortened instead of failing; "too_large" records that the limit was passed, which
// curl's own result code does not tell.
struct Download {
  std::string body;
  uint64_t limit = 0;
  bool cut = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  size_t n = size * count;
  // Checked before appending, so the body never exceeds the limit, save for the single extra byte
  // of a cut reply.
  if (download->body.size() + n > download->limit) {
    download->too_large = true;
    // Keeps exactly one byte more than allowed, so the caller sees a wrong length. With a limit of
    // 10, 8 bytes held and 5 arriving, 3 are added, making 11.
    if (download->cut) download->body.append(data, download->limit + 1 - download->body.size());
    return 0;  // ends the transfer
  }
  download->body.append(data, n);
  return n;
}

Result<std::string> http_get(const std::string& address, const std::optional<std::string>& proxy,
                             const SourceOptions& options) {
  // The global set-up must run once and before the first handle is created; call_once makes
  // simultaneous first downloads wait for it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("packages.network", "cannot create an HTTPS client");
  CURL* c = curl.get();
  Download download;
  download.limit = options.max_bytes;
  download.cut = options.cut_at_limit;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Limits the first address and each redirect to web schemes, so a reply cannot send the client
  // on to a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A source that stops sending must not hold the command for ever.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up when the rate stays below 1 byte a second for 60 seconds; a slow but steady download
  // goes on.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // The deadline is a fixed moment, so successive requests with the same options share the
  // remaining time.
  if (options.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *options.deadline - std::chrono::steady_clock::now());
    // Zero has to be caught here, because curl takes a timeout of 0 as no timeout at all.
    if (left.count() <= 0)
      return fail("packages.network", address + ": no answer within " + options.deadline_text);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);
  if (!options.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  auto proxy_text = proxy_address(proxy);
  if (!proxy_text) return fail("packages.network", proxy_text.error());
  if (*proxy_text) curl_easy_setopt(c, CURLOPT_PROXY, (*proxy_text)->c_str());
  CURLcode code = curl_easy_perform(c);
  // Comes before the check of curl's code: the callback stopped the transfer itself, so curl
  // reports a write error that would hide the real cause.
  if (download.too_large && download.cut) return std::move(download.body);
  if (download.too_large)
    return fail("packages.network", address + ": the reply is larger than " +
                                        std::to_string(options.max_bytes) + " bytes");
  // The client's timer may fire a millisecond early.
  if (code == CURLE_OPERATION_TIMEDOUT && options.deadline &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= *options.deadline)
    return fail("packages.network", address + ": no answer within " + options.deadline_text);
  // The buffer holds the more specific text but may be empty; then the general text for the code
  // is used.
  if (code != CURLE_OK) {
    std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return fail("packages.network", address + ": " + text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // For curl a 404 is a completed transfer, so the status needs a check of its own.
  if (status < 200 || status > 299) {
    std::string phrase = http_reason_phrase(status);
    return fail("packages.network",
                address + ": " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase));
  }
  return std::move(download.body);
}

}  // namespace

Result<std::string> fetch_package_source(std::string_view source,
                                         const std::optional<std::string>& proxy,
                                         std::string_view name, const SourceOptions& options) {
  while (!source.empty() && source.back() == '/') source.remove_suffix(1);
  if (source.starts_with("https://") || source.starts_with("http://"))
    return http_get(std::string(source) + "/" + std::string(name), proxy, options);
  if (source.starts_with("file://")) source.remove_prefix(7);
  fs::path file = fs::path(std::string(source)) / std::string(name);
  std::error_code ec;
  if (options.cut_at_limit && fs::is_regular_file(file, ec) && fs::file_size(file, ec) > options.max_bytes)
    return std::string(options.max_bytes == 1 ? 2 : 1, '\0');  // any length but the expected one
  auto bytes = read_regular_file(file, options.max_bytes);
  if (!bytes) return fail("packages.network", file.string() + ": " + bytes.error().text());
  return std::move(*bytes);
}

Result<nlohmann::ordered_json> verify_catalog(std::string_view source,
                                              const std::optional<std::string>& proxy,
                                              std::string_view public_key,
                                              const SourceOptions& options) {
  auto index = fetch_package_source(source, proxy, "index.json", options);
  if (!index) return std::unexpected(index.error());
  auto signature = fetch_package_source(source, proxy, "index.json.sig", options);
  if (!signature) return std::unexpected(signature.error());
  // Only the signature text is repaired to valid UTF-8. The catalogue stays as received, since a
  // single replaced byte would break its verification.
  std::string signature_text = utf8_lossy(*signature);
  if (public_key.empty()) return fail("packages.signature", "no public key");
  if (auto verified = verify_minisign(public_key, signature_text, *index); !verified)
    return std::unexpected(verified.error());
  auto parsed = parse_json(*index);
  if (!parsed) {
    // The reader's words with the line and column of the fault, without its exception tag.
    std::string_view what = parsed.error().what;
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos)
      what.remove_prefix(end + 2);
    return fail("packages.invalid", what);
  }
  return std::move(*parsed);
}

}  // namespace uvo
