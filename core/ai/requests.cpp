/*
 * Carries out the provider commands: streaming a chat answer, checking and storing a key, listing
 * models, and making and saving images. The network commands share a path: `provider_base` gives
 * the address, a key comes from the store or the caller, and `client_for` makes the client. A
 * streamed chat adds two parts: `DataLines` cuts the pieces into lines for `emit`, and
 * `ApiRequests` maps a request id to the signal that `cancel` raises. `save_generated_image`
 * stands apart and works on the disk alone.
 */
#include "core/ai/requests.hpp"

#include <filesystem>
#include <set>

#include "core/ai/text.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/text/base64.hpp"
#include "platform/atomic_write.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// --- Lines of a streamed answer ----------------------------------------------------------

namespace {

// A body without one "data:" line is kept up to this size: a provider that answered with one
// JSON document instead of a stream is handed on whole at the end.
constexpr size_t kWholeAnswerLimit = 4u << 20;

}  // namespace

// The first data line settles that the answer is a stream: what was gathered is dropped, and later
// lines of other kinds, such as "event: x" or blank ones, are skipped. Until then other lines are
// gathered for `finish`, in case they form one JSON document.
void DataLines::take(std::string_view text) {
  if (text.starts_with("data:")) {
    data_seen_ = true;
    other_.clear();
    emit_(std::string(trim_unicode_space_start(text.substr(5))));
    return;
  }
  if (data_seen_ || other_full_) return;
  // The 1 is for the line break put back below. Past the limit the gathered text is given up
  // rather than cut, because part of a document would not parse; later data lines are still
  // emitted.
  if (other_.size() + text.size() + 1 > kWholeAnswerLimit) {
    other_full_ = true;
    other_.clear();
    return;
  }
  other_.append(text);
  other_.push_back('\n');
}

// Pieces may end anywhere, even inside a UTF-8 character, so decoding waits for a whole line.
// `searched_` marks how much of the leftover holds no line break: after "data: a" it is 7, and
// with the next piece "b\n" the search starts at index 7 and finds the break at 8. Without it a
// long line in small pieces would be scanned from its start each time.
bool DataLines::feed(std::string_view bytes) {
  if (overlong_) return false;
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', std::max(start, searched_))) != std::string::npos; start = nl + 1) {
    std::string text = utf8_lossy(std::string_view(pending_).substr(start, nl + 1 - start));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    take(text);
  }
  pending_.erase(0, start);
  searched_ = pending_.size();
  // Only the unfinished rest is measured, after the complete lines are handed on. Once over the
  // limit, every later call returns false at once, so the caller can end the request.
  if (pending_.size() > max_line_) {
    overlong_ = true;
    pending_.clear();
    searched_ = 0;
    return false;
  }
  return true;
}

// Takes a last line that came without a line break. It is for an answer that ended well: the
// caller skips it after a cancel or a failure, so half a line is not passed on.
void DataLines::finish() {
  if (!pending_.empty()) {
    std::string text = utf8_lossy(pending_);
    pending_.clear();
    searched_ = 0;
    take(trim_unicode_space(text));
  }
  if (data_seen_ || other_.empty()) return;
  // Not a stream: one JSON document (an answer that was not streamed) goes on as one line.
  auto whole = parse_json(other_);
  other_.clear();
  if (whole && whole->is_object()) emit_(dump_json(*whole));
}

// --- The table of running requests --------------------------------------------------------

std::shared_ptr<CancelSignal> ApiRequests::start(const std::string& id) {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mutex_);
  // A new id gets an empty slot here. Raising under the table's lock cannot deadlock, because the
  // signal takes only its own lock and does not come back to the table.
  auto& slot = running_[id];
  // The older request under a reused id ends as cancelled.
  if (slot) slot->raise();
  slot = signal;
  return signal;
}

// The comparison protects a reused id: when an older request finishes after a newer one has taken
// its slot, the newer signal stays and can still be cancelled.
void ApiRequests::end(const std::string& id, const std::shared_ptr<CancelSignal>& signal) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(id);
  if (it != running_.end() && it->second == signal) running_.erase(it);
}

// An unknown id is ignored, as when the request has just finished. The later `end` of the
// cancelled request finds no entry of its own and does nothing.
void ApiRequests::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(id);
  if (it == running_.end()) return;
  it->second->raise();
  running_.erase(it);
}

// --- Requests ------------------------------------------------------------------------------

namespace {

// The body as the provider gets it: compact, each object's members in name order.
std::string compact_sorted(const Json& body) {
  // The ordered body is copied into the plain json type, whose objects are kept in a map sorted by
  // key. {"b":1,"a":2} goes out as {"a":2,"b":1}; arrays keep their order.
  return dump_json(nlohmann::json(body));
}

struct Prepared {
  ProviderEndpoint endpoint;
  HttpClient client;
};

// Leaves `https_only` off, since a custom provider on a local host may use plain http. The timeout
// is in seconds, and the chat stream passes 0 for no total limit.
Result<HttpClient> client_for(const AiContext& context, const ProviderCall& call, long timeout) {
  return HttpClient::create(HttpOptions{call.proxy, timeout, context.extra_ca_file});
}

HttpRequest post_json(const ProviderEndpoint& endpoint, std::string_view key, std::string url,
                      const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = provider_auth_headers(endpoint.bearer, key);
  request.headers.push_back("content-type: application/json");
  request.body = compact_sorted(body);
  return request;
}

bool refused(long status) { return status < 200 || status > 299; }

}  // namespace

Result<void> stream_provider_request(const AiContext& context, ApiRequests& requests,
                                     const std::string& id, const ProviderCall& call,
                                     const std::string& path, const Json& body,
                                     const std::function<void(std::string)>& emit) {
  // The path is joined to the base address, so only these two are let through.
  if (path != "chat/completions" && path != "messages")
    return fail("agent.api", "unknown path", "unknown path");
  auto endpoint = provider_base(context, call.provider_id, call.base);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto key = provider_key(context, call.provider_id);
  if (!key) return std::unexpected(key.error());
  auto client = client_for(context, call, 0);
  if (!client) return std::unexpected(client.error());

  // Registered only after the checks that can fail without a request, so those returns leave
  // nothing in the table.
  auto signal = requests.start(id);
  // Removes the entry on each way out below. It holds references, so it has to be declared after
  // `signal`, which is then destroyed later.
  struct Unregister {
    ApiRequests& requests;
    const std::string& id;
    const std::shared_ptr<CancelSignal>& signal;
    ~Unregister() { requests.end(id, signal); }
  } unregister{requests, id, signal};

  DataLines lines(emit);
  HttpRequest request = post_json(*endpoint, *key, endpoint->base + "/" + path, body);
  request.max_body = kRefusalBodyLimit;
  bool overlong = false;
  auto answer = client->stream(
      request, [&](std::string_view piece) { return lines.feed(piece) || (overlong = true, false); }, *signal);
  // Has to come before the look at `answer`: a false from `feed` comes back from the client as a
  // plain write error, which would hide the real reason.
  if (overlong) {
    std::string text = "a line of the answer is longer than " + std::to_string(kStreamLineLimit >> 20) + " MiB";
    return fail("agent.api.network", text, text);
  }
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return {};  // cancelled: a partial last line is not handed on
  if (refused((*answer)->status))
    return std::unexpected(provider_error_message(uint16_t((*answer)->status), (*answer)->body));
  lines.finish();
  return {};
}

// --- Keys and model lists -----------------------------------------------------------------

Json provider_keys(const AiContext& context, const std::vector<std::string>& custom) {
  Json map = Json::object();
  auto note = [&](const std::string& id) {
    std::optional<std::string> key;
    if (context.keys.get) key = context.keys.get(api_key_entry(id));
    map[id] = key && !key->empty();
  };
  for (const char* id : {"anthropic", "openai", "gemini", "xai"}) note(id);
  for (const auto& id : custom)
    if (id.starts_with("custom:")) note(id);
  return map;
}

namespace {

std::optional<Json> model_info(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id_it = element.find("id");
  if (id_it == element.end() || !id_it->is_string()) return std::nullopt;
  std::string_view id = id_it->get_ref<const std::string&>();
  while (id.starts_with("models/")) id.remove_prefix(7);
  std::string name(id);
  if (auto n = element.find("display_name"); n != element.end() && n->is_string()) name = n->get<std::string>();
  std::optional<bool> image;
  if (auto caps = element.find("capabilities"); caps != element.end() && caps->is_object())
    if (auto gen = caps->find("image_generation"); gen != caps->end() && gen->is_boolean())
      image = gen->get<bool>();
  // The name decides only when the provider gave no flag: an explicit false stands even for an id
  // like "dall-e-3". Without a flag, "grok-2-image" counts as an image model and "grok-4" does
  // not.
  if (!image) {
    std::string lower(id);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    image = lower.starts_with("gpt-image") || lower.starts_with("dall-e") || lower.starts_with("imagen") ||
            lower.starts_with("imagem-") ||
            (lower.starts_with("grok") && lower.find("image") != std::string::npos);
  }
  Json model = Json::object();
  model["id"] = std::string(id);
  model["name"] = std::move(name);
  model["image"] = *image;
  return model;
}

}  // namespace

Result<Json> list_provider_models(const AiContext& context, const ProviderCall& call, const std::string& key) {
  auto endpoint = provider_base(context, call.provider_id, call.base);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto client = client_for(context, call, 30);
  if (!client) return std::unexpected(client.error());
  Json models = Json::array();
  std::optional<std::string> after;
  std::set<std::string> seen;  // continuation ids already asked for
  // Ten pages at most, so a provider that keeps answering `has_more` with new ids cannot hold the
  // loop forever. Whatever was gathered by then is returned.
  for (int count = 0; count < 10; ++count) {
    HttpRequest request;
    request.url = endpoint->base + "/models";
    if (!endpoint->bearer) request.url += "?limit=1000" + (after ? "&after_id=" + *after : std::string());
    request.headers = provider_auth_headers(endpoint->bearer, key);
    request.max_body = kModelListBodyLimit;
    auto answer = client->fetch(request);
    if (!answer) return std::unexpected(answer.error());
    long status = answer->status;
    // These statuses are read as having no list rather than as a bad key; `set_provider_key`
    // accepts that for custom providers.
    if (status == 404 || status == 405 || status == 501) {
      std::string text = "HTTP " + std::to_string(status);
      return fail("agent.api.noList", text, text);
    }
    if (refused(status)) return std::unexpected(provider_error_message(uint16_t(status), answer->body));
    auto parsed = parse_json(answer->body);
    if (!parsed) return fail("agent.api.noList", "not JSON", "not JSON");
    if (!parsed->is_object()) break;
    if (auto data = parsed->find("data"); data != parsed->end() && data->is_array())
      for (const auto& element : *data)
        if (auto model = model_info(element)) models.push_back(std::move(*model));
    auto more = parsed->find("has_more");
    auto last = parsed->find("last_id");
    if (more == parsed->end() || !more->is_boolean() || !more->get<bool>() || last == parsed->end() ||
        !last->is_string())
      break;
    // A bearer-style request carries no continuation, so it would only fetch the same page
    // again; an Anthropic-style id seen before would too.
    if (endpoint->bearer || !seen.insert(last->get<std::string>()).second) break;
    after = last->get<std::string>();
  }
  return models;
}

// The key is tried by listing models before it is stored, so a key the provider refuses leaves the
// stored one in place.
Result<Json> set_provider_key(const AiContext& context, const ProviderCall& call, const std::string& key) {
  std::string_view trimmed = trim_unicode_space(key);
  if (trimmed.empty() || holds_unicode_space(trimmed))
    return fail("agent.api.badKey", "empty or with spaces", "empty or with spaces");
  std::string clean(trimmed);
  auto models = list_provider_models(context, call, clean);
  if (!models) {
    // A custom provider may have no model list. Its key is then stored untested and an empty list
    // returned, while a built-in provider with the same result fails.
    bool custom = call.provider_id.starts_with("custom:");
    if (!custom || std::string_view(models.error().rudi) != "agent.api.noList")
      return std::unexpected(models.error());
    models = Json::array();
  }
  if (context.keys.set && !context.keys.set(api_key_entry(call.provider_id), clean))
    return fail("agent.api.keyNotKept", "the key is too long to keep", "the key is too long to keep");
  return models;
}

Result<Json> provider_models(const AiContext& context, const ProviderCall& call) {
  auto key = provider_key(context, call.provider_id);
  if (!key) return std::unexpected(key.error());
  return list_provider_models(context, call, *key);
}

// --- Images -------------------------------------------------------------------------------

std::string_view sniff_image_mime(std::string_view bytes) {
  // Only the leading bytes are looked at, and anything unknown counts as PNG. WebP needs 12 bytes,
  // because four bytes of length stand between "RIFF" and "WEBP".
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8)
    return "image/jpeg";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (bytes.starts_with("GIF")) return "image/gif";
  return "image/png";
}

// Rejects line breaks and missing padding before decoding. "=" may stand only in the last two
// places: "QQ==" passes, while "Q===" fails at index 1, since 1 + 2 is below 4. Callers trim the
// outer white space first.
std::optional<std::string> decode_strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/';
    if (!alphabet && !(c == '=' && i + 2 >= text.size())) return std::nullopt;
  }
  return base64_decode(text);
}

Result<Json> generate_images(const AiContext& context, const ProviderCall& call, const Json& body) {
  auto endpoint = provider_base(context, call.provider_id, call.base);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (!endpoint->bearer) return fail("agent.api.refused", "no image models", "no image models");
  auto key = provider_key(context, call.provider_id);
  if (!key) return std::unexpected(key.error());
  auto client = client_for(context, call, 900);
  if (!client) return std::unexpected(client.error());
  HttpRequest generation = post_json(*endpoint, *key, endpoint->base + "/images/generations", body);
  generation.max_body = kImageAnswerLimit;
  auto answer = client->fetch(generation);
  if (!answer) return std::unexpected(answer.error());
  if (refused(answer->status))
    return std::unexpected(provider_error_message(uint16_t(answer->status), answer->body));
  auto parsed = parse_json(answer->body);
  if (!parsed) {
    std::string text = parsed.error().message();
    return fail("agent.api.refused", text, text);
  }
  Json images = Json::array();
  auto add = [&](const std::string& bytes) {
    Json image = Json::object();
    image["data"] = base64_encode(bytes);
    image["mime"] = std::string(sniff_image_mime(bytes));
    images.push_back(std::move(image));
  };
  if (parsed->is_object())
    if (auto data = parsed->find("data"); data != parsed->end() && data->is_array())
      for (const auto& element : *data) {
        if (!element.is_object()) continue;
        if (auto b64 = element.find("b64_json"); b64 != element.end() && b64->is_string()) {
          auto bytes = decode_strict_base64(trim_unicode_space(b64->get_ref<const std::string&>()));
          if (!bytes) return fail("agent.api.refused", "image data", "image data");
          add(*bytes);
        } else if (auto url = element.find("url"); url != element.end() && url->is_string()) {
          // Only web addresses are fetched: an answer must not make the editor read its own files.
          const std::string& address = url->get_ref<const std::string&>();
          std::string scheme = address.substr(0, address.find(':'));
          for (char& c : scheme)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
          if (scheme != "http" && scheme != "https") {
            std::string text = "an image address that is not http or https";
            return fail("agent.api.network", text, text);
          }
          // The request carries no authentication headers, so the key does not go to the image's
          // host.
          HttpRequest request;
          request.url = address;
          request.max_body = kImageFetchLimit;
          auto image = client->fetch(request);
          if (!image) return std::unexpected(image.error());
          add(image->body);
        }
      }
  if (images.empty()) return fail("agent.api.refused", "no image in the answer", "no image in the answer");
  return images;
}

namespace {

// Yields ASCII letters, digits, "-" and "_" only, so a name can add neither a folder nor an
// extension. Each other character becomes one "-", whatever its byte count: "Olá mundo!" turns
// into "Ol--mundo-", and the outer dashes are cut off.
std::string image_stem(std::string_view name) {
  std::string stem;
  std::string lossy = utf8_lossy(name);
  std::string_view cut = first_scalars(lossy, 80);
  for (size_t i = 0; i < cut.size();) {
    auto b = static_cast<unsigned char>(cut[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char c = cut[i];
    bool keep = len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_');
    stem += keep ? c : '-';
    i += len;
  }
  size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "imagem";
  return stem.substr(first, stem.find_last_not_of('-') + 1 - first);
}

std::string_view image_extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/gif") return "gif";
  return "png";
}

}  // namespace

// The folder is chosen in order: the given `dir`, then the program folder, then the pictures
// folder. A given `dir` that cannot be created is an error and does not fall back.
Result<std::string> save_generated_image(std::string_view data, std::string_view name,
                                         const ImageFolders& folders) {
  auto bytes = decode_strict_base64(trim_unicode_space(data));
  if (!bytes) return fail("io", "image data", "image data");
  std::string extension(image_extension(sniff_image_mime(*bytes)));
  std::string stem = image_stem(name);
  std::error_code ec;
  fs::path folder;
  std::string_view dir = folders.dir ? trim_unicode_space(*folders.dir) : std::string_view();
  if (!dir.empty()) {
    folder = fs::path(std::string(dir));
    fs::create_directories(folder, ec);
    if (ec) return fail(IoError::from_errno(ec.value()));
  } else {
    bool usable = false;
    if (folders.program_folder) {
      folder = fs::path(*folders.program_folder) / "imagens-geradas";
      fs::create_directories(folder, ec);
      // Creating a folder that already exists succeeds even without write rights, so a file is
      // written as a trial and removed again.
      if (!ec && write_file_atomically(folder / ".uvo-code-write-test", "", folder / ".uvo-code-write-test.tmp")) {
        fs::remove(folder / ".uvo-code-write-test", ec);
        usable = true;
      }
    }
    if (!usable) {
      if (!folders.pictures) return fail("io", "unknown path", "unknown path");
      folder = fs::path(*folders.pictures) / "Uvo Rudi";
      ec.clear();
      fs::create_directories(folder, ec);
      if (ec) return fail(IoError::from_errno(ec.value()));
    }
  }
  fs::path file = folder / (stem + "." + extension);
  // Taken names count up from 2: "cat.png", "cat-2.png", "cat-3.png". `symlink_status` looks at
  // the link itself, so a link whose target is gone still counts as taken.
  for (int n = 2; fs::symlink_status(file, ec).type() != fs::file_type::not_found; ++n)
    file = folder / (stem + "-" + std::to_string(n) + "." + extension);
  fs::path temp = file;
  temp += ".tmp";
  if (auto written = write_file_atomically(file, *bytes, temp); !written) return fail(written.error());
  return path_to_utf8_lossy(file);
}

}  // namespace uvo
