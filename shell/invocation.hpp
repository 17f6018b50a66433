#pragma once
// One call of a command as a transport delivers it: the name, the payload (JSON text or raw
// bytes), the request's headers, the calling window's label and the responder that answers it
// exactly once. Transports build it; the dispatcher moves it, whole, to the command's handler.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo {

struct ParsedPayload;  // shell/parsed_payload.hpp

struct Payload {
  enum class Kind { Json, Raw };
  Kind kind = Kind::Json;
  std::string bytes;  // JSON text for Kind::Json (empty means no arguments), the body for Kind::Raw
  std::shared_ptr<ParsedPayload> parsed;  // the JSON text's value once parsed

  static Payload json(std::string text) { return {Kind::Json, std::move(text), nullptr}; }
  static Payload raw(std::string body) { return {Kind::Raw, std::move(body), nullptr}; }
};

// Header names are stored in lower case; lookups compare case-insensitively.
class Headers {
 public:
  void add(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// How a command answered. JSON texts are already serialised; raw bytes are a binary reply.
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind;
  std::string body;

  static Reply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Reply bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  // A failure: a CommandError object or the bridge's own JSON string.
  static Reply error(std::string json_text) { return {Kind::Error, std::move(json_text)}; }
  // A failure text of the bridge itself (unknown command, arguments not taken), as a JSON string.
  static Reply bridge_text(std::string_view text);
};

// The transport's side of one call; send() is called exactly once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void send(Reply reply) = 0;
};

struct Invocation {
  std::string command;
  Payload payload;
  Headers headers;
  std::string window;  // the calling window's label
  std::shared_ptr<Responder> responder;
  // Let go of with the invocation (and whatever it was moved into): for work that is due only
  // once the command is done with its payload.
  std::shared_ptr<const void> on_end;

  void answer(Reply reply) {
    if (auto r = std::exchange(responder, nullptr)) r->send(std::move(reply));
  }
};

}  // namespace uvo
