/*
 * Turns a provider id into what a request needs: a base address, a header style and a key. An id
 * from the table takes its address from there or from the context's override, while a "custom:" id
 * must bring an address that passes `scheme_and_host` and, for plain http, `local_host`. After a
 * refused request, `provider_error_message` picks the most readable text out of the body and maps
 * the status to a failure code. Nothing is kept between calls.
 */
#include "core/ai/provider.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/ai/text.hpp"
#include "core/json/parse.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace {

struct Builtin {
  std::string_view id;
  std::string_view base;
  bool bearer;
};

constexpr std::array<Builtin, 4> kBuiltins = {{
    {"anthropic", "https://api.anthropic.com/v1", false},
    {"openai", "https://api.openai.com/v1", true},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", true},
    {"xai", "https://api.x.ai/v1", true},
}};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Scheme and host of an absolute URL ("scheme://[userinfo@]host[:port][/...]"), host lower-cased
// and without IPv6 brackets; nothing when it does not have that shape.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower_ascii(url.substr(0, colon));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  return std::make_pair(scheme, lower_ascii(host));
}

// Expects the form `scheme_and_host` returns: lower case, no brackets. Names are not looked up.
// `ntohl` gives the address in host order, so shifting leaves its leading bits: 0xAC140101 >> 20
// is 0xAC1 and matches 0xAC100000 with 12 bits, while 0xAC200001 gives 0xAC2 and does not.
bool local_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".local")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xA9FE0000, 16) ||
           in(0xC0A80000, 16);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    // The mask drops the lowest bit of the first byte, so both 0xFC and 0xFD count as local.
    return std::equal(v6.s6_addr, v6.s6_addr + 16, loopback.s6_addr) || (v6.s6_addr[0] & 0xFE) == 0xFC;
  }
  return false;
}

}  // namespace

Result<ProviderEndpoint> provider_base(const AiContext& context, std::string_view provider_id,
                                       const std::optional<std::string>& base) {
  for (const Builtin& b : kBuiltins) {
    if (b.id != provider_id) continue;
    // An override is used as it stands, without the trimming a custom address gets, so it has to
    // come without a trailing slash.
    auto over = context.builtin_bases.find(provider_id);
    return ProviderEndpoint{over != context.builtin_bases.end() ? over->second : std::string(b.base),
                            b.bearer};
  }
  if (!provider_id.starts_with("custom:")) {
    std::string text = "unknown provider " + std::string(provider_id);
    return fail("agent.api", text, text);
  }
  std::string_view given = trim_unicode_space(base ? std::string_view(*base) : std::string_view());
  while (given.ends_with("/")) given.remove_suffix(1);
  std::string text(given);
  auto parts = scheme_and_host(given);
  if (parts && (parts->first == "https" || (parts->first == "http" && local_host(parts->second))))
    return ProviderEndpoint{text, true};
  return fail("agent.api.badBase", text, text);
}

// Reading, listing and storing keys all build the name here, so a change would orphan the keys
// already stored. "custom:abc" gives "ai/custom/abc/key".
std::string api_key_entry(std::string_view provider_id) {
  std::string id(provider_id);
  std::replace(id.begin(), id.end(), ':', '/');
  return "ai/" + id + "/key";
}

Result<std::string> provider_key(const AiContext& context, std::string_view provider_id) {
  std::optional<std::string> key;
  if (context.keys.get) key = context.keys.get(api_key_entry(provider_id));
  if (!key || key->empty()) return fail("agent.api.noKey", "no key", "no key");
  return std::move(*key);
}

std::vector<std::string> provider_auth_headers(bool bearer, std::string_view key) {
  if (bearer) return {"Authorization: Bearer " + std::string(key)};
  return {"x-api-key: " + std::string(key), std::string("anthropic-version: ") + kAnthropicVersion};
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only the text is folded, so the needle has to be lower case already. Bytes outside A to Z
// compare as they are.
size_t find_folded(std::string_view text, std::string_view lower_needle, size_t from = 0) {
  if (lower_needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + lower_needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower_needle.size() && ascii_lower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

// A proxy's or server's error page is markup, not the provider's words: it is named as such,
// with its title when it has one, so the chat shows one sentence instead of the page.
std::optional<std::string> html_page_message(std::string_view text) {
  std::string_view head = trim_unicode_space_start(text).substr(0, 65536);
  if (!head.starts_with('<') || (find_folded(head.substr(0, 512), "<html") == std::string_view::npos &&
                                 find_folded(head.substr(0, 512), "<!doctype html") == std::string_view::npos))
    return std::nullopt;
  std::string message = "a web page instead of an answer";
  size_t open = find_folded(head, "<title");
  // A missing piece carries npos on to `end`, and the title is left out. The search for ">" steps
  // over attributes in the tag.
  size_t start = open == std::string_view::npos ? open : head.find('>', open);
  size_t end = start == std::string_view::npos ? start : find_folded(head, "</title", start);
  if (end != std::string_view::npos) {
    std::string title;
    // Runs of white space become one space and leading ones vanish, so a title broken over several
    // indented lines reads as one.
    for (char c : head.substr(start + 1, end - start - 1)) {
      bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (!space) title.push_back(c);
      else if (!title.empty() && title.back() != ' ') title.push_back(' ');
    }
    while (!title.empty() && title.back() == ' ') title.pop_back();
    if (!title.empty()) message += " (\"" + std::string(first_scalars(title, 120)) + "\")";
  }
  return message;
}

}  // namespace

CommandError provider_error_message(uint16_t status, std::string_view body) {
  std::string text = utf8_lossy(body);
  std::optional<std::string> message;
  // Set once a pointer exists, even with a value that is not text. {"error":{"message":5}} then
  // skips the plain members and falls to the page check and the first 400 characters, while
  // {"error":"busy"} has no such pointer and yields "busy" below.
  bool decided = false;
  if (auto parsed = parse_json(text)) try {
    for (const char* pointer : {"/error/message", "/0/error/message"}) {
      auto ptr = nlohmann::ordered_json::json_pointer(pointer);
      if (!parsed->contains(ptr)) continue;
      const auto& value = parsed->at(ptr);
      if (value.is_string()) message = value.get<std::string>();
      decided = true;
      break;
    }
    if (!decided && parsed->is_object()) {
      for (const char* member : {"message", "error"}) {
        auto it = parsed->find(member);
        if (it == parsed->end()) continue;
        if (it->is_string()) message = it->get<std::string>();
        // The first member present decides: a "message" that is not text keeps "error" from being
        // tried.
        break;
      }
    }
  } catch (const nlohmann::json::exception&) {
    message.reset();
  }
  if (!message) message = html_page_message(text);
  if (!message) message = std::string(first_scalars(text, 400));
  const char* code = status == 401 || status == 403 ? "agent.api.badKey"
                     : status == 402                ? "agent.api.credit"
                     : status == 429                ? "agent.api.limit"
                                                    : "agent.api.refused";
  return command_error(code, *message, "HTTP " + std::to_string(status) + ": " + *message);
}

}  // namespace uvo
