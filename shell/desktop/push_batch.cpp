#include "shell/desktop/push_batch.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"

namespace uvo {
namespace {

std::string quoted(const std::string& text) {
  return dump_json(nlohmann::json(text));
}

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// Payloads are JSON texts made by the back end; an empty one stands for null.
const std::string& json_or_null(const std::string& text) {
  static const std::string null_text = "null";
  return text.empty() ? null_text : text;
}

}  // namespace

std::string push_batch_json(const std::vector<Push>& pushes) {
  std::string out = "[";
  for (const Push& push : pushes) {
    if (out.size() > 1) out += ',';
    switch (push.kind) {
      case Push::Kind::Event:
        out += "{\"event\":" + quoted(push.event) + ",\"payload\":" + json_or_null(push.body) + "}";
        break;
      case Push::Kind::ChannelJson:
        out += "{\"channel\":" + std::to_string(push.channel) +
               ",\"seq\":" + std::to_string(push.seq) + ",\"message\":" + json_or_null(push.body) +
               "}";
        break;
      case Push::Kind::ChannelBytes:
        out += "{\"channel\":" + std::to_string(push.channel) +
               ",\"seq\":" + std::to_string(push.seq) + ",\"bytes\":\"" + base64(push.body) + "\"}";
        break;
    }
  }
  return out + "]";
}

std::string push_batch_script(const std::vector<Push>& pushes) {
  return "window.__uvo_push && window.__uvo_push(" + push_batch_json(pushes) + ");";
}

}  // namespace uvo
