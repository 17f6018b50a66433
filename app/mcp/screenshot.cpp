/*
 * Gets a picture of a window's page as encoded text, blocking the calling thread until it arrives
 * or a wait runs out. Control goes to the window loop twice: first to measure the window, then to
 * hand over a snapshot request built from that measure. The picture comes back later through a
 * callback, which fills a slot shared with the waiting thread.
 */
#include "app/mcp/screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app/mcp/window_calls.hpp"

namespace uvo {
namespace {

constexpr double kLongestSide = 1568;
constexpr auto kCaptureWait = std::chrono::seconds(15);

std::unexpected<CommandError> agent_failure(const std::string& text) { return fail("agent", text, text); }

// Whoever answers first (the shell's snapshot, or nobody before the wait ends) decides.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until an answer comes; the inner value is then the image text or the snapshot's error
  // text.
  std::optional<std::expected<std::string, std::string>> answer;
};

}  // namespace

// Only the shape is checked here. Zero or negative sizes pass and are turned down later by
// capture_screenshot.
std::expected<Rect, std::string> Rect::read(const Json& value) {
  Rect r;
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected("a rectangle is four numbers");
    for (const auto& v : value)
      if (!v.is_number()) return std::unexpected("a rectangle is four numbers");
    r.x = value[0].get<double>();
    r.y = value[1].get<double>();
    r.width = value[2].get<double>();
    r.height = value[3].get<double>();
    return r;
  }
  if (!value.is_object()) return std::unexpected(json_invalid_type(value, "a rectangle"));
  double* fields[] = {&r.x, &r.y, &r.width, &r.height};
  const char* names[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = value.find(names[i]);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + names[i] + "`");
    if (!it->is_number()) return std::unexpected(json_invalid_type(*it, "f64"));
    *fields[i] = it->get<double>();
  }
  return r;
}

// A 1200 x 800 area at device scale 2 is 2400 pixels wide, so the factor is 1568 / 2400, about
// 0.65. At 700 x 500 the ratio is 1.12, cut to 1: small areas are not enlarged.
double capture_scale(const Rect& rect, double device_scale) {
  return std::min(1.0, kLongestSide / (std::max(rect.width, rect.height) * device_scale));
}

Result<std::string> capture_screenshot(App& app, const std::string& label, const std::optional<Rect>& rect,
                                       bool png) {
  struct Measure {
    bool exists = false;
    bool takes = false;
    std::optional<std::pair<int, int>> inner;
    double scale = 1.0;
  };
  auto measured = on_window_loop<Measure>(app, [label](WindowManager& w) {
    Measure m;
    m.exists = w.has_window(label);
    m.takes = w.takes_snapshots();
    if (!m.exists) return m;
    m.inner = w.inner_size(label);
    m.scale = w.scale_factor(label).value_or(1.0);
    return m;
  });
  if (!measured) return agent_failure("the window did not answer");
  // Browser mode: the page is a tab of the user's browser, which this process cannot photograph.
  if (!measured->takes)
    return agent_failure("Screenshots need the desktop window: in browser mode Uvo Rudi cannot take a picture of "
                         "the browser's page.");
  if (!measured->exists) return agent_failure("No window `" + label + "`.");
  if (!measured->inner) return agent_failure("the size of the window is not known");

  // The inner size is divided by the scale to get CSS pixels: 2880 x 1800 at scale 2 gives 1440 x
  // 900.
  Rect area = rect.value_or(Rect{0, 0, measured->inner->first / measured->scale,
                                 measured->inner->second / measured->scale});
  if (area.width < 1 || area.height < 1) return agent_failure("That area has no size on screen now.");

  WindowManager::Snapshot request{area.x, area.y, area.width, area.height,
                                  capture_scale(area, measured->scale), png};
  if (!std::isfinite(request.scale)) request.scale = 1;
  // Shared with the callback, which may run after this function has timed out and returned; a slot
  // on the stack would be gone by then.
  auto slot = std::make_shared<AnswerSlot>();
  auto handed = on_window_loop<bool>(app, [label, request, slot](WindowManager& w) {
    w.snapshot(label, request, [slot](std::expected<std::string, std::string> result) {
      {
        std::lock_guard lock(slot->mutex);
        if (slot->answer) return;
        slot->answer = std::move(result);
      }
      slot->cv.notify_all();
    });
    return true;
  });
  if (!handed) return agent_failure("the window did not answer");

  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, kCaptureWait, [&] { return slot->answer.has_value(); }))
    return agent_failure("Screenshot took too long.");
  if (!*slot->answer) return agent_failure("Screenshot failed: " + slot->answer->error());
  // Moving the text out leaves the optional engaged, so a second callback still finds an answer
  // and returns without writing.
  return std::move(**slot->answer);
}

}  // namespace uvo
