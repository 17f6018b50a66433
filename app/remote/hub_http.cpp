/*
 * Sends POST requests to the pairing hub and sorts what can go wrong into two kinds of error. Both
 * kinds of request go through post, which builds a client for the one request and reports only a
 * failure to get an answer. The JSON request turns a status outside 200 to 299 into an error,
 * while the upload hands the status and body back for its caller to judge.
 */
#include "app/remote/hub_http.hpp"

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "platform/utf8.hpp"

namespace uvo::remote {
namespace {

// 16 MiB, that is 16,777,216 bytes.
constexpr uint64_t kMaxAnswerBytes = 16 << 20;

// Puts any transport error under one code; an error without a detail gets its message as the
// detail.
CommandError network(const CommandError& error) {
  return command_error("remote.network", error.message, error.detail.value_or(error.message));
}

// A body that is not JSON becomes null, which callers notice with is_object.
Json parse_body(const std::string& text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// An HTTP error status is still a result here; only a missing answer is an error.
Result<HttpAnswer> post(const HubHttp& http, const std::string& url, std::vector<std::string> headers,
                        std::string body) {
  auto client = hub_http_client(http);
  if (!client) return std::unexpected(client.error());
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.headers.push_back("User-Agent: " + http.user_agent);
  request.body = std::move(body);
  request.max_body = kMaxAnswerBytes;
  auto answer = client->fetch(request);
  if (!answer) return std::unexpected(network(answer.error()));
  answer->body = utf8_lossy(answer->body);
  return answer;
}

}  // namespace

Result<HttpClient> hub_http_client(const HubHttp& http) {
  HttpOptions options{std::nullopt, 30, http.extra_ca_file};
  // The executor token and sealed data go nowhere but to an https address.
  options.https_only = true;
  auto client = HttpClient::create(std::move(options));
  if (!client) return std::unexpected(network(client.error()));
  return client;
}

// With status 410, an error object whose rudi is "expired" and whose message is "gone" gives
// "expired: gone", and the detail puts "HTTP 410: " before it. An error that is a plain string
// serves as the code. Without a message field the whole body is the message, and without a code
// the code is "refused".
CommandError hub_refusal(long status, const std::string& body_text) {
  Json body = parse_body(body_text);
  std::string code = "refused";
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end()) {
      const Json* taken = &*error;
      if (error->is_object())
        if (auto c = error->find("rudi"); c != error->end()) taken = &*c;
      if (taken->is_string()) code = taken->get<std::string>();
    }
  }
  std::string message = body_text;
  const Json* nested = nullptr;
  if (body.is_object())
    if (auto error = body.find("error"); error != body.end() && error->is_object())
      if (auto m = error->find("message"); m != error->end() && m->is_string()) nested = &*m;
  if (nested) {
    message = nested->get<std::string>();
  } else if (body.is_object()) {
    if (auto m = body.find("message"); m != body.end() && m->is_string()) message = m->get<std::string>();
  }
  std::string text = code + ": " + message;
  return command_error("remote.refused", text, "HTTP " + std::to_string(status) + ": " + text);
}

Result<Json> remote_hub_request(const HubHttp& http, const std::string& url,
                                const std::optional<std::string>& authorization, const Json& body) {
  std::vector<std::string> headers{"content-type: application/json"};
  if (authorization) headers.push_back("Authorization: " + *authorization);
  auto answer = post(http, url, std::move(headers), dump_json(body));
  if (!answer) return std::unexpected(answer.error());
  // A 2xx body that is not JSON is a success holding null.
  if (answer->status >= 200 && answer->status <= 299) return parse_body(answer->body);
  return std::unexpected(hub_refusal(answer->status, answer->body));
}

Result<std::pair<long, Json>> hub_upload(const HubHttp& http, const std::string& url,
                                         const std::string& authorization, std::string bytes) {
  auto answer = post(http, url, {"Authorization: " + authorization, "content-type: application/octet-stream"},
                     std::move(bytes));
  if (!answer) return std::unexpected(answer.error());
  return std::make_pair(answer->status, parse_body(answer->body));
}

}  // namespace uvo::remote
