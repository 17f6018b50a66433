/*
 * Puts text on the desktop clipboard and reads it back, from any thread. Both methods first ask
 * whether the calling thread owns the default main context. The owner calls GTK directly, because
 * blocking there for a turn of its own loop would only run into the timeout; other threads go
 * through on_main and block on a future.
 */
#include "shell/desktop/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace uvo {

namespace {

constexpr auto kWait = std::chrono::seconds(5);
constexpr const char* kNotPlaced =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// Runs fn on the main loop; fn gets a promise it fulfils (now or from a later callback).
template <class T>
std::optional<T> on_main(std::function<void(std::shared_ptr<std::promise<T>>)> fn) {
  // Shared, because fn or a later GTK callback may fulfil the promise after the waiter has given
  // up and left.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  struct Call {
    std::function<void(std::shared_ptr<std::promise<T>>)> fn;
    std::shared_ptr<std::promise<T>> promise;
  };
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->fn(call->promise);
        // Runs fn once; the destroy notify then deletes Call, so a callback that answers later
        // needs its own copy of the promise.
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(fn), promise}, [](gpointer data) { delete static_cast<Call*>(data); });
  if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

GtkClipboard* selection() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

}  // namespace

std::optional<std::string> GtkTextClipboard::write_text(const std::string& text) {
  // Captures a copy of the text, since the lambda can still run after a timed-out write_text has
  // returned.
  auto set = [text] {
    GtkClipboard* clipboard = selection();
    if (!clipboard) return false;
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks for the contents to be stored so that they can outlive this process.
    gtk_clipboard_store(clipboard);
    return true;
  };
  bool done;
  if (on_main_thread()) {
    done = set();
  } else {
    auto answer = on_main<bool>([set](auto promise) { promise->set_value(set()); });
    done = answer.value_or(false);
  }
  // The result is inverted: a string is the error, nullopt is success.
  if (!done) return std::string(kNotPlaced);
  return std::nullopt;
}

std::string GtkTextClipboard::read_text() {
  if (on_main_thread()) {
    GtkClipboard* clipboard = selection();
    // Runs the main loop until the text arrives, so other handlers can run inside this call.
    gchar* text = clipboard ? gtk_clipboard_wait_for_text(clipboard) : nullptr;
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  auto answer = on_main<std::string>([](auto promise) {
    GtkClipboard* clipboard = selection();
    if (!clipboard) return promise->set_value("");
    using Holder = std::shared_ptr<std::promise<std::string>>;
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // Frees the heap-held shared_ptr that travelled through the gpointer.
          std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
          (*holder)->set_value(text ? text : "");
        },
        new Holder(promise));
  });
  return answer.value_or("");
}

}  // namespace uvo
