/*
 * Converts window states to and from one JSON object whose keys are window labels. Reading and
 * saving both start from read_file_json, which gives an empty object for whatever it cannot use,
 * so a reader gets no entries and a save starts afresh. Saving then lays the given entries over
 * what was read and writes the whole object back.
 */
#include "shell/desktop/window_state.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "platform/file_io.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

constexpr uint64_t kMaxStateFile = 1 << 20;
constexpr int kMaxExtent = 1 << 16;

std::optional<WindowState> state_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto int_at = [&](const char* key) -> std::optional<int> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<int64_t>();
    // Checked on the 64-bit value before the cast narrows it: 65536 passes, 65537 counts as
    // absent.
    if (v < -kMaxExtent || v > kMaxExtent) return std::nullopt;
    return static_cast<int>(v);
  };
  auto bool_at = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  WindowState s;
  auto width = int_at("width"), height = int_at("height");
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  s.width = *width;
  s.height = *height;
  s.x = int_at("x");
  s.y = int_at("y");
  // A position needs both halves: with x 5 and no usable y, both are cleared.
  if (!s.x || !s.y) s.x = s.y = std::nullopt;
  s.maximized = bool_at("maximized");
  s.decorations = bool_at("decorations");
  s.fullscreen = bool_at("fullscreen");
  return s;
}

Json state_to_json(const WindowState& s) {
  Json j = Json::object();
  j["width"] = s.width;
  j["height"] = s.height;
  if (s.x && s.y) {
    j["x"] = *s.x;
    j["y"] = *s.y;
  }
  j["maximized"] = s.maximized;
  j["decorations"] = s.decorations;
  j["fullscreen"] = s.fullscreen;
  return j;
}

Json read_file_json(const std::filesystem::path& file) {
  auto text = read_regular_file(file, kMaxStateFile);
  if (!text) return Json::object();
  auto j = parse_json(*text);
  // Text can parse and still not be an object, such as [1,2]; that too becomes an empty object, so
  // callers can iterate and assign by key.
  return j && j->is_object() ? std::move(*j) : Json::object();
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
  WindowStates out;
  const Json j = read_file_json(file);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (auto s = state_from_json(it.value())) out.emplace(it.key(), *s);
  return out;
}

Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  Json j = read_file_json(file);
  // Replaces a label's whole entry. Labels not in `states` keep their JSON as it was read, even an
  // entry that state_from_json would reject.
  for (const auto& [label, state] : states) j[label] = state_to_json(state);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("io", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  std::string text = dump_json_pretty(j);
  GError* error = nullptr;
  // Written beside the file, flushed, then renamed over it.
  if (!g_file_set_contents_full(file.c_str(), text.data(), static_cast<gssize>(text.size()),
                                static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                   G_FILE_SET_CONTENTS_DURABLE),
                                0600, &error)) {
    // Copied first, because g_error_free releases the text it points to.
    std::string message = error->message;
    g_error_free(error);
    return fail("io", message);
  }
  return {};
}

}  // namespace uvo
