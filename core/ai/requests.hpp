#pragma once
// The provider commands' work: streamed requests (every "data:" line of the answer handed on as
// it arrives, cancellable by id), keys checked by a model listing before they are stored, model
// lists, and generated images.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/http.hpp"
#include "core/ai/provider.hpp"

namespace uvo {

// The most that one answer body gathered whole may hold: a page of a model list, an image
// answer (base64 inside JSON), an image fetched from its address, a streamed request's refusal.
inline constexpr uint64_t kModelListBodyLimit = 8u << 20;
inline constexpr uint64_t kImageAnswerLimit = 64u << 20;
inline constexpr uint64_t kImageFetchLimit = 32u << 20;
inline constexpr uint64_t kRefusalBodyLimit = 1u << 20;
// The longest line of a streamed answer: far above any real event, it only stops a server that
// never sends a line feed from filling the memory.
inline constexpr size_t kStreamLineLimit = 16u << 20;

// Cuts an answer's bytes into lines (before decoding, so a character split between two reads
// stays whole) and hands on the payload of every "data:" line.
class DataLines {
 public:
  explicit DataLines(std::function<void(std::string)> emit, size_t max_line = kStreamLineLimit)
      : emit_(std::move(emit)), max_line_(max_line) {}
  // False once a line grows past the limit; nothing more is taken then.
  bool feed(std::string_view bytes);
  // The end of the body: a last line without a line feed counts too. A body that held no
  // "data:" line but is one JSON object is handed on as one line (a non-streamed answer).
  void finish();

 private:
  void take(std::string_view line);

  std::function<void(std::string)> emit_;
  size_t max_line_;
  bool overlong_ = false;
  bool data_seen_ = false;
  bool other_full_ = false;
  std::string other_;  // the lines before any "data:" line, while they fit
  std::string pending_;
  size_t searched_ = 0;  // pending_ holds no line feed before this: a long line is read once
};

// The running provider requests by id, each with its cancel signal.
class ApiRequests {
 public:
  // Registers a request; one still running under the id is cancelled.
  std::shared_ptr<CancelSignal> start(const std::string& id);
  // Removes the request's own entry (a newer request under the same id keeps its own).
  void end(const std::string& id, const std::shared_ptr<CancelSignal>& signal);
  // Raises the signal of the running request; an unknown id changes nothing.
  void cancel(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CancelSignal>> running_;
};

struct ProviderCall {
  std::string provider_id;
  std::optional<std::string> base;
  std::optional<std::string> proxy;
};

// POSTs `body` (compact, members in name order) to "messages" or "chat/completions" and hands
// every "data:" payload to `emit` in order. Succeeds at the end of the body and on a cancel.
Result<void> stream_provider_request(const AiContext& context, ApiRequests& requests,
                                     const std::string& id, const ProviderCall& call,
                                     const std::string& path, const nlohmann::ordered_json& body,
                                     const std::function<void(std::string)>& emit);

// {"anthropic": bool, "openai": ..., "gemini": ..., "xai": ..., and each "custom:" id given}.
nlohmann::ordered_json provider_keys(const AiContext& context, const std::vector<std::string>& custom);

// The models of a provider, as [{"id", "name", "image"}] in the provider's order.
Result<nlohmann::ordered_json> list_provider_models(const AiContext& context, const ProviderCall& call,
                                                    const std::string& key);

// Checks the key by listing the models, then stores it; answers the list.
Result<nlohmann::ordered_json> set_provider_key(const AiContext& context, const ProviderCall& call,
                                                const std::string& key);

// The models listed with the stored key.
Result<nlohmann::ordered_json> provider_models(const AiContext& context, const ProviderCall& call);

// The images of an "images/generations" answer as [{"data": base64, "mime"}].
Result<nlohmann::ordered_json> generate_images(const AiContext& context, const ProviderCall& call,
                                               const nlohmann::ordered_json& body);

// The image type named by an image's first bytes: png (also for anything unknown), jpeg, webp, gif.
std::string_view sniff_image_mime(std::string_view bytes);

// Standard base64 with its padding required and nothing but the alphabet inside; nothing else.
std::optional<std::string> decode_strict_base64(std::string_view text);

struct ImageFolders {
  std::optional<std::string> dir;             // the user's folder, when set
  std::optional<std::string> program_folder;  // the folder of the executable
  std::optional<std::string> pictures;        // the user's pictures folder
};

// Writes a generated image (base64) under a name made safe, never over an existing file, and
// answers the file's path.
Result<std::string> save_generated_image(std::string_view data, std::string_view name,
                                         const ImageFolders& folders);

}  // namespace uvo
