#include "shell/desktop/desktop_shell.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <link.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json/dump.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "shell/browser/brotli_decode.hpp"
#include "shell/desktop/absent_fonts.hpp"
#include "shell/desktop/builtin_page.hpp"
#include "shell/desktop/dialog_labels.hpp"
#include "shell/desktop/file_drag.hpp"
#include "shell/desktop/gtk_clipboard.hpp"
#include "shell/desktop/ipc_request.hpp"
#include "shell/desktop/push_batch.hpp"
#include "shell/desktop/snapshot.hpp"
#include "shell/desktop/status_icon.hpp"
#include "shell/desktop/window_state.hpp"
#include "shell/events.hpp"
#include "shell/parsed_payload.hpp"
#include "shell/runtime.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kScheme = "uvo";
constexpr std::string_view kOrigin = "uvo://localhost";
constexpr std::string_view kPagePrefix = "uvo://localhost/";
constexpr int kResizeEdge = 5;  // pixels along the border that resize the frameless window
constexpr guint kSnapshotDelayMs = 500;
constexpr int kSnapshotAttempts = 40;
// The event that tells a page which files another program dropped on it.
constexpr std::string_view kFileDropEvent = "uvo:file-drop";
// How long a page may take to take up a close request before the window closes without it.
constexpr guint kCloseAnswerMs = 3000;
// How long a window's page waits for the font check (see absent_fonts.hpp) before going without.
constexpr std::chrono::milliseconds kAbsentFontsWait{100};
// The page's handshake: true when its close handler took the request (it then destroys the window
// itself, or keeps it open when the user cancels); false when it has none.
constexpr std::string_view kCloseScript =
    "typeof window.__uvo_close_request === 'function' ? window.__uvo_close_request() === true : "
    "false";

// Runs fn on the GLib main loop at its next turn, from any thread.
void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

class GlibMainLoop : public MainLoop {
 public:
  explicit GlibMainLoop(GMainLoop* loop) : loop_(loop) {}
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }
  void quit(int code) override {
    code_ = code;
    g_main_loop_quit(loop_);
  }
  int code() const { return code_; }

 private:
  GMainLoop* loop_;
  std::atomic<int> code_{0};
};

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(kPagePrefix);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::string body,
            const std::vector<std::pair<std::string, std::string>>& extra = {
                {"Cache-Control", "no-store"}}) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The type also goes into the headers: set alone, the page's fetch sees no content-type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : extra)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers one call by finishing its scheme request on the main loop.
class SchemeResponder : public Responder {
 public:
  // `report`: the command's name, printed with the answer's status (the shell's test aid).
  SchemeResponder(WebKitURISchemeRequest* request, std::optional<std::string> report)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), report_(std::move(report)) {}
  ~SchemeResponder() override {
    if (request_) send(Reply::bridge_text("the command ended without an answer"));
  }
  void send(Reply reply) override {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (!request) return;
    post_to_main([request, reply = std::move(reply), report = std::move(report_)]() mutable {
      int status = reply.kind == Reply::Kind::Error ? 400 : 200;
      if (report) {
        std::printf("uvo-desktop: ipc %s %d\n", report->c_str(), status);
        std::fflush(stdout);
      }
      std::string_view type =
          reply.kind == Reply::Kind::Bytes ? "application/octet-stream" : "application/json";
      finish(request, status, type, std::move(reply.body));
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
  std::optional<std::string> report_;
};

// A call's body as it is read: no command ever sees half of one, nor more than it takes.
struct BodyRead {
  std::string body;
  bool failed = false;  // the stream could not be read
  bool over = false;    // longer than the command's limit; reading stopped there
};

// The main loop reads a body only this far; the rest of a longer one is read on the command pool.
constexpr size_t kBodyReadOnLoop = 64 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;

// Reads on until the stream ends, fails or passes `limit`, or `bound` more bytes are read; true
// when the read is over.
bool read_body(GInputStream* stream, BodyRead& read, uint64_t limit, uint64_t bound) {
  for (uint64_t taken = 0; taken < bound;) {
    size_t at = read.body.size();
    // One byte past the limit is enough to know the body is over it.
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBodyPiece, limit - at + 1));
    read.body.resize(at + want);
    gssize n = g_input_stream_read(stream, read.body.data() + at, want, nullptr, nullptr);
    read.body.resize(at + static_cast<size_t>(std::max<gssize>(n, 0)));
    if (n < 0) return read.failed = true;
    if (n == 0) return true;
    if (read.body.size() > limit) return read.over = true;
    taken += static_cast<uint64_t>(n);
  }
  return false;
}

// A body over the command's limit, refused with the bridge's failure text.
void refuse_body(WebKitURISchemeRequest* request, const Reply& refusal) {
  finish(request, 413, "application/json", refusal.body);
}

// Hands a call whose body is read to the dispatcher, or answers why it cannot be.
void route_read(Dispatcher& dispatcher, WebKitURISchemeRequest* request, Invocation inv, BodyRead read,
                uint64_t limit, std::optional<std::string> report) {
  if (read.failed) return finish(request, 500, "text/plain; charset=utf-8", "cannot read the request body");
  if (read.over) return refuse_body(request, Dispatcher::too_large(inv.command, limit, true));
  inv.payload.bytes = std::move(read.body);
  inv.responder = std::make_shared<SchemeResponder>(request, std::move(report));
  dispatcher.route(std::move(inv));
}

std::vector<std::pair<std::string, std::string>> request_headers(WebKitURISchemeRequest* request) {
  std::vector<std::pair<std::string, std::string>> out;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(name,
                                                                                             value);
        },
        &out);
  }
  return out;
}

GdkRGBA rgba_from(uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xff) / 255.0, ((rgba >> 16) & 0xff) / 255.0,
                 ((rgba >> 8) & 0xff) / 255.0, (rgba & 0xff) / 255.0};
}

std::string json_text(const Json& value) {
  return dump_json(value);
}

}  // namespace

struct PressRecord {
  guint button = 0;
  gint x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct DesktopWindow {
  DesktopShell::Impl* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* background = nullptr;
  std::shared_ptr<PushScripts> sink;
  PressRecord last_press;  // for dragging the window from the page's title bar
  bool cursor_on_edge = false;
  WindowState normal;  // size and position while neither maximized nor full screen
  bool maximized = false, minimized = false, fullscreen = false;
  std::string theme = "dark";
  bool reported_shown = false;
  // The close handshake: a page that crashed or does not answer must never keep the window open.
  bool page_gone = false;
  GCancellable* close_cancel = nullptr;  // the handshake's script, while it runs
  guint close_timer = 0;
};

class DesktopHost : public ShellHost {
 public:
  explicit DesktopHost(DesktopShell::Impl& shell) : shell_(shell) {}
  void plugin_call(Invocation& invocation, std::string_view plugin,
                   std::string_view command) override;

 private:
  void window_call(Invocation& invocation, DesktopWindow& w, std::string_view command,
                   const Json& args);
  void file_dialog(Invocation& invocation, DesktopWindow& w, bool save, const Json& args);
  void restart(Invocation& invocation);
  DesktopShell::Impl& shell_;
};

struct DesktopShell::Impl {
  Impl(App& a, Dispatcher& d, const AssetSource* s, Options o)
      : app(a), dispatcher(d), assets(s ? s : &builtin), options(std::move(o)), host(*this) {
    loop = g_main_loop_new(nullptr, FALSE);
    main_loop = std::make_unique<GlibMainLoop>(loop);
    // Ready long before the first page is asked for: the window is made first.
    try {
      absent_fonts_found = std::async(std::launch::async, [] { return absent_font_families(kPageStackFamilies); });
    } catch (const std::system_error&) {
      // Without a thread the pages keep their whole stacks.
    }
    app.set_main_loop(main_loop.get());
    app.set_clipboard(&clipboard);
  }
  ~Impl();

  App& app;
  Dispatcher& dispatcher;
  GtkTextClipboard clipboard;
  BuiltinPage builtin;
  const AssetSource* assets;
  Options options;
  DesktopHost host;
  GMainLoop* loop = nullptr;
  std::unique_ptr<GlibMainLoop> main_loop;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<DesktopWindow>> windows;
  // The page's font families this system lacks, told to every page (see absent_fonts.hpp).
  std::future<std::vector<std::string>> absent_fonts_found;
  std::optional<std::vector<std::string>> absent_fonts;

  std::expected<void, std::string> make_context();
  std::expected<void, std::string> open_window(const WindowConfig& config);
  DesktopWindow* by_view(WebKitWebView* view) {
    for (auto& [label, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }
  DesktopWindow* by_label(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  std::filesystem::path state_file() const {
    auto dir = app_data_dir();
    return dir ? *dir / kWindowStateFile : std::filesystem::path();
  }

  void serve(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request, std::string_view path);
  void window_destroyed(DesktopWindow* w);
  void report(const std::string& label, WindowEventKind kind) { app.window_event(WindowEvent{label, kind}); }
  void probe_shown(DesktopWindow* w);
  void probe_snapshot(const std::string& label, int attempt);
  void probe_drawn(DesktopWindow& w);
  Result<void> save_states();
  bool close_requested(DesktopWindow* w);
  void end_close_handshake(DesktopWindow* w);
};

namespace {

// The resize edge under the pointer of a frameless window, if any.
std::optional<GdkWindowEdge> edge_at(DesktopWindow& w, double x, double y) {
  if (!gtk_window_get_resizable(w.window) || w.maximized || w.fullscreen) return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
  bool left = x < kResizeEdge, right = x >= width - kResizeEdge;
  bool top = y < kResizeEdge, bottom = y >= height - kResizeEdge;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_for(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    default:
      return "e-resize";
  }
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  w.last_press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                  event->time};
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (auto edge = edge_at(w, event->x, event->y)) {
    gtk_window_begin_resize_drag(w.window, *edge, static_cast<gint>(event->button),
                                 w.last_press.x_root, w.last_press.y_root, event->time);
    return TRUE;
  }
  return FALSE;
}

// A drag asked for after the button went up would leave the window stuck to the pointer.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  if (event->button == w.last_press.button) w.last_press.button = 0;
  return FALSE;
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  auto edge = (event->state & GDK_BUTTON1_MASK) ? std::nullopt : edge_at(w, event->x, event->y);
  if (edge) {
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), cursor_for(*edge));
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor) g_object_unref(cursor);
    w.cursor_on_edge = true;
    return TRUE;
  }
  if (w.cursor_on_edge) {
    gdk_window_set_cursor(gdk_window, nullptr);
    w.cursor_on_edge = false;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The page never leaves the application's origin and opens no windows of its own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  w.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  w.minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w.fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  // Minimizing and restoring are what the start-up handlers know as a resize.
  w.shell->report(w.label, WindowEventKind::Resized);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  w.shell->report(w.label, WindowEventKind::FocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  w.shell->report(w.label, WindowEventKind::FocusLost);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& w = *static_cast<DesktopWindow*>(data);
  if (!w.maximized && !w.fullscreen) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w.window, &width, &height);
    gtk_window_get_position(w.window, &x, &y);
    w.normal.width = width;
    w.normal.height = height;
    w.normal.x = x;
    w.normal.y = y;
  }
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  w->shell->probe_shown(w);
  return FALSE;
}

// Milliseconds since the kernel started this process (its start time is in clock ticks since
// boot), so that probe lines place each step of start-up from the very beginning.
long ms_since_process_start() {
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (!stat) return -1;
  char text[1024];
  size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[n] = '\0';
  // The name in parentheses may hold spaces: fields are counted after its closing one.
  const char* at = std::strrchr(text, ')');
  unsigned long long start_ticks = 0;
  for (int field = 2; at && field < 22; ++field) at = std::strchr(at + 1, ' ');
  if (!at || std::sscanf(at + 1, "%llu", &start_ticks) != 1) return -1;
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  return long(now.tv_sec * 1000 + now.tv_nsec / 1000000) - long(start_ticks * 1000 / ticks);
}

void probe_timing(const char* step) {
  std::printf("uvo-desktop: timing %s %ld ms\n", step, ms_since_process_start());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) probe_timing("page committed");
  if (event != WEBKIT_LOAD_FINISHED) return;
  probe_timing("page loaded");
  std::printf("uvo-desktop: loaded %s\n", webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  return w->shell->close_requested(w) ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  w->page_gone = true;
  std::printf("uvo-desktop: page ended %s\n", w->label.c_str());
  std::fflush(stdout);
  // A close already waiting for the page's answer will not get one.
  if (w->close_cancel) {
    w->shell->end_close_handshake(w);
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<DesktopWindow*>(data);
  std::string label = w->label;
  DesktopShell::Impl* shell = w->shell;
  shell->window_destroyed(w);
  shell->report(label, WindowEventKind::Destroyed);
}

// A GPU the web engine could draw with: a render node this user may open (or the device of a driver
// that keeps its nodes outside /dev/dri). Without one the engine's hardware path runs on a software
// GL, which only adds work; under X the first frame of a window shown that way reached the screen
// 1-1.5 s after the window, which stood empty meanwhile.
bool has_render_node() {
  if (access("/dev/nvidiactl", R_OK | W_OK) == 0) return true;
  std::error_code error;
  std::filesystem::directory_iterator it("/dev/dri", error), end;
  for (; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD") &&
        access(it->path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

bool gpu_present() {
  static const bool gpu = has_render_node();
  return gpu;
}

// Without a GPU the engine's renderer that hands frames over as DMA buffers only costs start-up
// time: the web context first sets up two EGL displays on the software GL (100-150 ms on the main
// thread, before the web process can start), and the views draw without the hardware path anyway.
// Without that renderer, the one EGL display left is set up after the web process is started,
// while it loads. Set here only when the user set nothing.
constexpr const char* kNoDmabufRenderer = "WEBKIT_DISABLE_DMABUF_RENDERER";
bool engine_switch_set = false;

// The engine's speech voice is linked first into this program (see the build) so that the lookups
// of its 31,000 references to itself end at the front of the scope; the engine's web and network
// processes load the same libraries, and preloaded the voice saves them the same ~40 ms of their
// start, the web process's being on the way to the first paint. Empty when the voice is not here.
std::string engine_voice_path() {
#ifdef UVO_ENGINE_VOICE
  void* handle = dlopen(UVO_ENGINE_VOICE, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) return {};
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0] == '/')
    path = map->l_name;
  dlclose(handle);
  return path;
#else
  return {};
#endif
}
// Without a GPU the engine's web process draws through Mesa's software driver, which it loads
// once its page is under way: the driver and the LLVM behind it, whose own references are then
// looked up through the whole scope of the engine's ~190 libraries, on the way to the first paint.
// Preloaded, the driver's libraries sit near the front and the page commits ~50 ms sooner.
// Mesa takes drivers from the first folder of LIBGL_DRIVERS_PATH, else from "dri" next to the
// distribution's libraries; where the driver is not found, nothing is preloaded.
std::string software_driver_path() {
  Dl_info engine{};
  if (!dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &engine) || !engine.dli_fname) return {};
  std::string folder = std::filesystem::path(engine.dli_fname).parent_path().string() + "/dri";
  if (const char* chosen = g_getenv("LIBGL_DRIVERS_PATH"); chosen && *chosen)
    folder = std::string_view(chosen).substr(0, std::string_view(chosen).find(':'));
  std::string driver = folder + "/swrast_dri.so";
  return access(driver.c_str(), R_OK) == 0 ? driver : std::string();
}

constexpr const char* kPreload = "LD_PRELOAD";
bool preload_set = false;
std::string preload_voice;
std::string preload_driver;

// The list goes in in two steps, each by giving the entry a new value (made while the program had
// one thread, so nothing in the environment moves under a concurrent getenv): the voice just
// before the engine starts its first processes, the driver just before the first page is asked
// for, for the web process only (the network process, started with the first view, draws
// nothing). Until then the entry is empty, so what GTK's start may launch preloads nothing.
void preload_for_engine(bool with_driver) {
  if (!preload_set) return;
  std::string list = preload_voice;
  if (with_driver && !preload_driver.empty()) list += (list.empty() ? "" : " ") + preload_driver;
  g_setenv(kPreload, list.c_str(), TRUE);
}

// Other threads run by now. The entries were appended to the environment when they were set (the
// preload first) and are taken out last first, so taking them out moves no other entry under a
// concurrent getenv. The engine read them when its first web process started; later windows' web
// processes draw the same way without them.
void take_engine_switches_out() {
  if (std::exchange(engine_switch_set, false)) g_unsetenv(kNoDmabufRenderer);
  // Children started later (and the engine's later web processes) get the user's environment.
  if (std::exchange(preload_set, false)) g_unsetenv(kPreload);
}

void set_background(DesktopWindow& w, GdkRGBA color) {
  webkit_web_view_set_background_color(w.view, &color);
  char* text = gdk_rgba_to_string(&color);
  std::string css = std::string("window { background-color: ") + text + "; }";
  g_free(text);
  gtk_css_provider_load_from_data(w.background, css.c_str(), -1, nullptr);
}

}  // namespace

std::expected<void, std::string> DesktopShell::Impl::make_context() {
  auto local = local_data_dir();
  if (!local) return std::unexpected("no local data folder: " + local.error().text());
  auto data = (*local / "webview" / "data").string();
  auto cache = (*local / "webview" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer impl) {
        static_cast<Impl*>(impl)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return {};
}

std::expected<void, std::string> DesktopShell::Impl::open_window(const WindowConfig& config) {
  if (windows.count(config.label))
    return std::unexpected("a window labelled " + config.label + " exists");
  if (!options.probe_dir.empty()) probe_timing(("window asked " + config.label).c_str());
  const bool first = !context;
  if (first) {
    preload_for_engine(false);
    if (auto made = make_context(); !made) return made;
  }

  auto owned = std::make_unique<DesktopWindow>();
  DesktopWindow& w = *owned;
  w.shell = this;
  w.label = config.label;
  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, config.title.c_str());
  gtk_window_set_decorated(w.window, config.decorations);
  gtk_window_set_resizable(w.window, config.resizable);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  w.normal.width = config.width;
  w.normal.height = config.height;

  WindowStates saved = read_window_states(state_file());
  if (auto it = saved.find(config.label); it != saved.end()) {
    const WindowState& s = it->second;
    w.normal = s;
    gtk_window_set_decorated(w.window, s.decorations);
    if (s.x && s.y) gtk_window_move(w.window, *s.x, *s.y);
    if (s.maximized) gtk_window_maximize(w.window);
    if (s.fullscreen) gtk_window_fullscreen(w.window);
  }
  gtk_window_set_default_size(w.window, std::max(w.normal.width, config.min_width),
                              std::max(w.normal.height, config.min_height));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Fontconfig's first load scans the fonts when its caches are missing; a page does not wait
  // long for it and keeps its whole stacks, and later windows take the answer.
  if (!absent_fonts && absent_fonts_found.valid() &&
      absent_fonts_found.wait_for(kAbsentFontsWait) == std::future_status::ready) {
    absent_fonts.emplace();
    try {
      absent_fonts = absent_fonts_found.get();
    } catch (const std::exception&) {
      // The pages keep their whole stacks.
    }
  }
  // The page cannot read the user's language choice itself: the engine names only LC_CTYPE's
  // locale, so "C.UTF-8" would read as a language called "C" and LANGUAGE would not count.
  Json presence = {{"kind", "desktop"},
                   {"label", config.label},
                   {"language", system_message_language()},
                   {"absentFonts", absent_fonts ? *absent_fonts : std::vector<std::string>()}};
  std::string script = "window.__UVO_SHELL__ = Object.freeze(" + json_text(presence) + ");";
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, !options.probe_dir.empty());
  if (!gpu_present())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  w.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  w.background = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)),
                                 GTK_STYLE_PROVIDER(w.background),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  set_background(w, rgba_from(config.background_rgba));

  g_signal_connect(w.view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) { return TRUE; }),
                   nullptr);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_button_release), &w);
  g_signal_connect(w.view, "motion-notify-event", G_CALLBACK(on_motion), &w);
  if (!options.probe_dir.empty())
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), &w);
  g_signal_connect(w.window, "map-event", G_CALLBACK(on_map), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  enable_file_drag_source(GTK_WIDGET(w.window));
  // The page gets the point in physical pixels, like the system's own drop events.
  accept_file_drops(
      GTK_WIDGET(w.view), [this, label = w.label](std::vector<std::string> paths, int x, int y) {
        DesktopWindow* at = by_label(label);
        if (!at) return;
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(at->view));
        Json drop = {{"type", "drop"},
                     {"paths", std::move(paths)},
                     {"position", {{"x", x * scale}, {"y", y * scale}}}};
        app.events().emit(EventTarget::to(label), std::string(kFileDropEvent), json_text(drop));
      });

  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  // Realized while hidden: the web view makes its drawing surface while the page loads, so the
  // first frame after the page asks to be shown does not wait for it.
  gtk_widget_realize(GTK_WIDGET(w.window));

  WebKitWebView* view = w.view;
  w.sink = std::make_shared<PushScripts>(
      app.runtime(),
      PushScripts::Hooks{.post_to_main = post_to_main,
                         .evaluate =
                             [view](const std::string& text) {
                               webkit_web_view_evaluate_javascript(
                                   view, text.c_str(), static_cast<gssize>(text.size()),
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
                             },
                         .encode = {}});
  app.events().attach(w.label, w.sink);
  windows.emplace(w.label, std::move(owned));

  std::string url(kPagePrefix);
  if (config.url != "index.html") url += config.url;
  if (!options.probe_dir.empty()) probe_timing(("load asked " + w.label).c_str());
  if (first) preload_for_engine(true);
  webkit_web_view_load_uri(w.view, url.c_str());
  // The engine has read its switches and started its processes.
  if (first) take_engine_switches_out();
  // The windows' own theme is dark; native dialogs follow it. GTK reads its theme again for this,
  // so it is set while the web process starts, not before the page is asked for.
  if (first) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (config.visible) gtk_widget_show(GTK_WIDGET(w.window));
  return {};
}

namespace {

// What the handshake's script and timer need after the window may have gone: they look the window
// up again by label and generation.
struct CloseProbe {
  DesktopShell::Impl* shell;
  std::string label;
  GCancellable* cancel;
};

}  // namespace

// A close request from the window manager or gtk_window_close: the page gets the chance to save and
// ask first. Answers whether the close is held back for the page.
bool DesktopShell::Impl::close_requested(DesktopWindow* w) {
  if (w->page_gone || !webkit_web_view_get_is_web_process_responsive(w->view)) return false;
  if (w->close_cancel) return true;  // the page is still asked; a second request waits with it
  w->close_cancel = g_cancellable_new();
  auto* asked = new CloseProbe{this, w->label, w->close_cancel};
  webkit_web_view_evaluate_javascript(
      w->view, kCloseScript.data(), static_cast<gssize>(kCloseScript.size()), nullptr, nullptr,
      w->close_cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CloseProbe> probe(static_cast<CloseProbe*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool cancelled = g_cancellable_is_cancelled(probe->cancel);
        g_object_unref(probe->cancel);
        bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (cancelled) return;
        DesktopWindow* win = probe->shell->by_label(probe->label);
        if (!win || win->close_cancel != probe->cancel) return;
        probe->shell->end_close_handshake(win);
        // No handler, or a script that failed: nothing on the page will close the window.
        if (!taken) gtk_widget_destroy(GTK_WIDGET(win->window));
      },
      asked);
  g_object_ref(w->close_cancel);  // held by the probe
  auto* timer = new CloseProbe{this, w->label, w->close_cancel};
  g_object_ref(timer->cancel);
  w->close_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseAnswerMs,
      [](gpointer data) -> gboolean {
        auto* held = static_cast<CloseProbe*>(data);
        DesktopWindow* win = held->shell->by_label(held->label);
        if (win && win->close_cancel == held->cancel) {
          // The page did not answer: it hangs. The window closes without it.
          win->close_timer = 0;
          held->shell->end_close_handshake(win);
          std::printf("uvo-desktop: close without the page %s\n", held->label.c_str());
          std::fflush(stdout);
          gtk_widget_destroy(GTK_WIDGET(win->window));
        }
        return G_SOURCE_REMOVE;
      },
      timer,
      [](gpointer data) {
        auto* held = static_cast<CloseProbe*>(data);
        g_object_unref(held->cancel);
        delete held;
      });
  return true;
}

void DesktopShell::Impl::end_close_handshake(DesktopWindow* w) {
  if (w->close_timer) g_source_remove(std::exchange(w->close_timer, 0));
  if (GCancellable* cancel = std::exchange(w->close_cancel, nullptr)) {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
  }
}

void DesktopShell::Impl::window_destroyed(DesktopWindow* w) {
  auto it = windows.find(w->label);
  if (it == windows.end() || it->second.get() != w) return;
  end_close_handshake(w);
  app.events().detach(w->label, w->sink.get());
  w->sink->stop();
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_object_unref(w->background);
  windows.erase(it);
  if (windows.empty()) main_loop->quit(0);
}

void DesktopShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) return finish(request, 404, "text/plain; charset=utf-8", "not found");
  std::string_view rest = std::string_view(uri).substr(kOrigin.size());
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));

  DesktopWindow* w = by_view(webkit_uri_scheme_request_get_web_view(request));
  if (path.starts_with(kIpcPathPrefix)) {
    // Only a window of ours that shows the application's page reaches the bridge.
    if (!w || !is_own_page(webkit_web_view_get_uri(w->view)))
      return finish(request, 403, "text/plain; charset=utf-8", "not the application's page");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    auto built = ipc_invocation(method ? method : "GET", path, request_headers(request), {}, w->label);
    if (!built)
      return finish(request, built.error().status, "text/plain; charset=utf-8", built.error().text);
    // The body is judged by its command's limit before it is held: by the length it announces,
    // then by what arrives.
    uint64_t limit = dispatcher.payload_limit(built->command, built->payload.kind == Payload::Kind::Raw);
    if (auto announced = announced_length(built->headers); announced && *announced > limit)
      return refuse_body(request, Dispatcher::too_large(built->command, *announced));
    std::optional<std::string> report;
    if (!options.probe_dir.empty()) report = built->command;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    BodyRead read;
    if (!stream || read_body(stream, read, limit, kBodyReadOnLoop)) {
      if (stream) g_object_unref(stream);
      return route_read(dispatcher, request, std::move(*built), std::move(read), limit, std::move(report));
    }
    // A long body: read on the command pool. The stream and the request go back to the main
    // loop, where the web engine's objects are let go.
    g_object_ref(request);
    auto call = std::make_shared<Invocation>(std::move(*built));
    app.runtime().spawn_blocking([&dispatcher = dispatcher, request, stream, call, limit, report,
                                  read = std::move(read)]() mutable {
      read_body(stream, read, limit, UINT64_MAX);
      post_to_main([&dispatcher, request, stream, call, limit, report = std::move(report),
                    read = std::move(read)]() mutable {
        g_object_unref(stream);
        route_read(dispatcher, request, std::move(*call), std::move(read), limit, std::move(report));
        g_object_unref(request);
      });
    });
    return;
  }
  if (!w)
    return finish(request, 403, "text/plain; charset=utf-8", "not a window of the application");
  serve_asset(request, path);
}

void DesktopShell::Impl::serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
  std::optional<Asset> asset = assets->find(path.empty() ? "/" : path);
  if (!asset) return finish(request, 500, "text/plain", "asset not found: " + std::string(path));
  std::string body;
  if (asset->brotli) {
    auto plain = brotli_decode(asset->bytes);
    if (!plain) return finish(request, 500, "text/plain", "damaged asset: " + std::string(path));
    body = std::move(*plain);
  } else {
    body = std::string(asset->bytes);
  }
  std::string csp = app.config().csp_for(std::string(kOrigin));
  // Scripts of the page are admitted from the own origin and, when inline, by hash only.
  if (auto hashes = assets->script_hashes(); !hashes.empty())
    csp += "; script-src 'self' " + hashes;
  finish(request, 200, asset->mime_type, std::move(body),
         {{"Content-Security-Policy", csp},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control",
           asset->mime_type == "text/html" ? "no-store" : "max-age=31536000, immutable"}});
}

void DesktopShell::Impl::probe_shown(DesktopWindow* w) {
  if (options.probe_dir.empty() || w->reported_shown) return;
  w->reported_shown = true;
  probe_timing(("shown " + w->label).c_str());
  std::printf("uvo-desktop: shown %s\n", w->label.c_str());
  std::fflush(stdout);
  probe_snapshot(w->label, 0);
  probe_drawn(*w);
}

namespace {

// Distinct colours on a few rows of what the X server shows of the window, up to `enough`: the
// window's background alone is one; the page drawn has text and panels.
int screen_colours(GdkWindow* window, int enough) {
  const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  if (width <= 0 || height <= 0) return 0;
  std::vector<uint32_t> seen;
  for (int row = 1; row < 10 && static_cast<int>(seen.size()) < enough; ++row) {
    GdkPixbuf* line = gdk_pixbuf_get_from_window(window, 0, height * row / 10, width, 1);
    if (!line) continue;
    const guchar* px = gdk_pixbuf_read_pixels(line);
    const int step = gdk_pixbuf_get_n_channels(line);
    for (int x = 0; x < gdk_pixbuf_get_width(line) && static_cast<int>(seen.size()) < enough; ++x) {
      const guchar* p = px + static_cast<size_t>(x) * step;
      uint32_t colour = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      if (std::find(seen.begin(), seen.end(), colour) == seen.end()) seen.push_back(colour);
    }
    g_object_unref(line);
  }
  return static_cast<int>(seen.size());
}

// A surface of one colour: the web view has not drawn the page yet.
bool one_colour(cairo_surface_t* surface) {
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  if (!data || width <= 0 || height <= 0) return true;
  const uint32_t first = *reinterpret_cast<const uint32_t*>(data);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x)
      if (row[x] != first) return false;
  }
  return true;
}

}  // namespace

// The probe's line for the moment the shown window's pixels on the screen hold the page, which a
// page's own "painted" cannot see: the engine may put its frame on the screen later. Looked at after
// each frame GTK paints into the window, until the page is there.
void DesktopShell::Impl::probe_drawn(DesktopWindow& w) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkFrameClock* clock = window ? gdk_window_get_frame_clock(window) : nullptr;
  if (!clock) return;
  struct Watch {
    GdkWindow* window;
    std::string label;
    gulong handler = 0;
  };
  auto* watch = new Watch{window, w.label};
  watch->handler = g_signal_connect_data(
      clock, "after-paint",
      G_CALLBACK(+[](GdkFrameClock* painted, gpointer data) {
        auto* seen = static_cast<Watch*>(data);
        if (!gdk_window_is_viewable(seen->window) || screen_colours(seen->window, 4) < 4) return;
        probe_timing(("drawn " + seen->label).c_str());
        std::printf("uvo-desktop: drawn %s\n", seen->label.c_str());
        std::fflush(stdout);
        g_signal_handler_disconnect(painted, seen->handler);
      }),
      watch, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags(0));
}

// The probe's picture of a window shown: taken again while the web view has drawn nothing yet (on
// a busy machine the page's first paint can come well after the window is shown).
void DesktopShell::Impl::probe_snapshot(const std::string& label, int attempt) {
  struct Job {
    Impl* impl;
    std::string label;
    int attempt;
  };
  g_timeout_add_once(
      kSnapshotDelayMs,
      [](gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        DesktopWindow* win = job->impl->by_label(job->label);
        if (!win) return;
        webkit_web_view_get_snapshot(
            win->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer taken) {
              std::unique_ptr<Job> shot(static_cast<Job*>(taken));
              GError* error = nullptr;
              cairo_surface_t* surface =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
              if (!surface) {
                std::printf("uvo-desktop: snapshot %s failed: %s\n", shot->label.c_str(), error->message);
                g_error_free(error);
              } else if (shot->attempt < kSnapshotAttempts && one_colour(surface)) {
                cairo_surface_destroy(surface);
                shot->impl->probe_snapshot(shot->label, shot->attempt + 1);
                return;
              } else {
                auto file = std::filesystem::path(shot->impl->options.probe_dir) / (shot->label + ".png");
                cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
                cairo_surface_destroy(surface);
                if (status == CAIRO_STATUS_SUCCESS)
                  std::printf("uvo-desktop: snapshot %s %s\n", shot->label.c_str(), file.c_str());
                else
                  std::printf("uvo-desktop: snapshot %s failed: %s\n", shot->label.c_str(),
                              cairo_status_to_string(status));
              }
              std::fflush(stdout);
            },
            job.release());
      },
      new Job{this, label, attempt});
}

Result<void> DesktopShell::Impl::save_states() {
  auto file = state_file();
  if (file.empty()) return fail("io", "no application data folder");
  WindowStates states;
  for (auto& [label, w] : windows) {
    WindowState s = w->normal;
    s.maximized = w->maximized;
    s.fullscreen = w->fullscreen;
    s.decorations = gtk_window_get_decorated(w->window);
    states[label] = s;
  }
  return save_window_states(file, states);
}

DesktopShell::Impl::~Impl() {
  std::vector<GtkWindow*> open;
  for (auto& [label, w] : windows) {
    app.events().detach(label, w->sink.get());
    w->sink->stop();
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_object_unref(w->background);
    open.push_back(w->window);
  }
  windows.clear();
  for (GtkWindow* window : open) gtk_widget_destroy(GTK_WIDGET(window));
  if (context) g_object_unref(context);
  if (app.clipboard() == &clipboard) app.set_clipboard(nullptr);
  app.orderly_end().finish();
  app.set_main_loop(nullptr);
  g_main_loop_unref(loop);
}

// ---- the host: window operations, dialogs, restart, window state ----

namespace {

Json args_of(Invocation& invocation) {
  ParsedPayload* parsed = parsed_payload(invocation.payload);
  if (!parsed || !parsed->value || !parsed->value->is_object()) return Json::object();
  return std::move(*parsed->value);
}

void answer_json(Invocation& invocation, const Json& value) {
  invocation.answer(Reply::json(json_text(value)));
}

void answer_error(Invocation& invocation, std::string_view text) {
  invocation.answer(Reply::bridge_text(text));
}

// A colour as the page passes it: [r, g, b, a?] or {r, g, b, a?} with bytes, or "#rrggbb(aa)".
std::optional<GdkRGBA> color_arg(const Json& value) {
  auto byte = [](const Json& v) -> std::optional<double> {
    if (!v.is_number()) return std::nullopt;
    double d = v.get<double>();
    if (d < 0 || d > 255) return std::nullopt;
    return d / 255.0;
  };
  std::optional<double> r, g, b, a = 1.0;
  if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    r = byte(value[0]), g = byte(value[1]), b = byte(value[2]);
    if (value.size() == 4) a = byte(value[3]);
  } else if (value.is_object()) {
    r = byte(value.value("r", Json())), g = byte(value.value("g", Json())),
    b = byte(value.value("b", Json()));
    if (value.contains("a")) a = byte(value["a"]);
  } else if (value.is_string()) {
    GdkRGBA parsed;
    if (gdk_rgba_parse(&parsed, value.get<std::string>().c_str())) return parsed;
    return std::nullopt;
  }
  if (!r || !g || !b || !a) return std::nullopt;
  return GdkRGBA{*r, *g, *b, *a};
}

Json size_json(int width, int height, int scale) {
  return {{"width", width * scale}, {"height", height * scale}};
}

GdkMonitor* primary_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  return monitor ? monitor : gdk_display_get_monitor(display, 0);
}

// A monitor in physical pixels, as the page's window module describes one.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  auto position = [&](const GdkRectangle& r) {
    return Json{{"x", r.x * scale}, {"y", r.y * scale}};
  };
  return {{"name", model ? Json(model) : Json(nullptr)},
          {"size", size_json(area.width, area.height, scale)},
          {"position", position(area)},
          {"workArea",
           {{"position", position(work)}, {"size", size_json(work.width, work.height, scale)}}},
          {"scaleFactor", scale}};
}

}  // namespace

void DesktopHost::plugin_call(Invocation& invocation, std::string_view plugin,
                              std::string_view command) {
  Json args = args_of(invocation);
  std::string label = invocation.window;
  if (auto it = args.find("label"); it != args.end() && it->is_string())
    label = it->get<std::string>();
  DesktopWindow* w = shell_.by_label(label);

  if (plugin == "process" && command == "restart") return restart(invocation);
  if (plugin == "window-state" && command == "save_window_state") {
    auto saved = shell_.save_states();
    if (!saved) return invocation.answer(Reply::error(json_text(Json(saved.error()))));
    return answer_json(invocation, nullptr);
  }
  if (plugin == "window" && command == "get_all_windows") {
    Json labels = Json::array();
    for (auto& [l, win] : shell_.windows) labels.push_back(l);
    return answer_json(invocation, labels);
  }
  if (plugin == "webview" && command == "get_all_webviews") {
    Json views = Json::array();
    for (auto& [l, win] : shell_.windows) views.push_back({{"label", l}, {"windowLabel", l}});
    return answer_json(invocation, views);
  }
  if (plugin == "window" || plugin == "webview" || plugin == "dialog") {
    if (!w) return answer_error(invocation, "window not found");
    if (plugin == "dialog" && (command == "open" || command == "save"))
      return file_dialog(invocation, *w, command == "save", args);
    if (plugin == "window") return window_call(invocation, *w, command, args);
    // Each window holds one web view that fills it.
    if (command == "webview_size") return window_call(invocation, *w, "inner_size", args);
    if (command == "webview_position") return answer_json(invocation, Json{{"x", 0}, {"y", 0}});
  }
  answer_error(invocation, "Command " + invocation.command + " not found");
}

void DesktopHost::window_call(Invocation& invocation, DesktopWindow& w, std::string_view command,
                              const Json& args) {
  GtkWindow* win = w.window;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  const Json value = args.contains("value") ? args["value"] : Json();
  auto done = [&] { answer_json(invocation, nullptr); };

  if (command == "show") {
    gtk_widget_show(GTK_WIDGET(win));
    gtk_window_present(win);
    return done();
  }
  if (command == "set_focus") {
    gtk_window_present(win);
    return done();
  }
  if (command == "close") {
    gtk_window_close(win);
    return done();
  }
  if (command == "destroy") {
    done();
    gtk_widget_destroy(GTK_WIDGET(win));
    return;
  }
  if (command == "minimize") {
    gtk_window_iconify(win);
    return done();
  }
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    if (w.maximized)
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return done();
  }
  if (command == "start_dragging") {
    if (w.last_press.button == 0) return answer_error(invocation, "no mouse button is pressed");
    gtk_window_begin_move_drag(win, static_cast<gint>(w.last_press.button), w.last_press.x_root,
                               w.last_press.y_root, w.last_press.time);
    return done();
  }
  if (command == "set_background_color") {
    const Json& color = args.contains("color") ? args["color"] : value;
    if (color.is_null()) {
      set_background(w, rgba_from(shell_.app.config().main_window.background_rgba));
      return done();
    }
    auto rgba = color_arg(color);
    if (!rgba) return answer_error(invocation, "invalid colour");
    set_background(w, *rgba);
    return done();
  }
  if (command == "set_title") {
    if (!value.is_string()) return answer_error(invocation, "the title must be a text");
    gtk_window_set_title(win, value.get<std::string>().c_str());
    return done();
  }
  if (command == "set_fullscreen") {
    if (!value.is_boolean()) return answer_error(invocation, "the value must be true or false");
    if (value.get<bool>())
      gtk_window_fullscreen(win);
    else
      gtk_window_unfullscreen(win);
    return done();
  }
  if (command == "set_theme") {
    if (!value.is_null() && value != "dark" && value != "light")
      return answer_error(invocation, "the theme must be dark, light or null");
    w.theme = value.is_null() ? "dark" : value.get<std::string>();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", w.theme == "dark",
                 nullptr);
    return done();
  }
  if (command == "request_user_attention") {
    gtk_window_set_urgency_hint(win, !value.is_null());
    return done();
  }

  // Getters.
  if (command == "is_maximized") return answer_json(invocation, w.maximized);
  if (command == "is_minimized") return answer_json(invocation, w.minimized);
  if (command == "is_fullscreen") return answer_json(invocation, w.fullscreen);
  if (command == "is_visible")
    return answer_json(invocation, static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
  if (command == "is_focused")
    return answer_json(invocation, static_cast<bool>(gtk_window_is_active(win)));
  if (command == "is_decorated")
    return answer_json(invocation, static_cast<bool>(gtk_window_get_decorated(win)));
  if (command == "is_resizable")
    return answer_json(invocation, static_cast<bool>(gtk_window_get_resizable(win)));
  if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
      command == "is_enabled")
    return answer_json(invocation, true);
  if (command == "is_always_on_top") return answer_json(invocation, false);
  if (command == "title")
    return answer_json(invocation,
                       std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
  if (command == "theme") return answer_json(invocation, w.theme);
  if (command == "scale_factor") return answer_json(invocation, scale);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win));
  if (command == "current_monitor") {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(win));
    return answer_json(
        invocation, monitor_json(gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                            : primary_monitor(display)));
  }
  if (command == "primary_monitor")
    return answer_json(invocation, monitor_json(primary_monitor(display)));
  if (command == "available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return answer_json(invocation, all);
  }
  if (command == "inner_size" || command == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return answer_json(invocation, size_json(width, height, scale));
  }
  if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return answer_json(invocation, Json{{"x", x * scale}, {"y", y * scale}});
  }
  answer_error(invocation, "Command " + invocation.command + " not found");
}

namespace {

struct DialogJob {
  Invocation invocation;
  bool save = false;
  bool multiple = false;
};

std::string text_or(const Json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

void DesktopHost::file_dialog(Invocation& invocation, DesktopWindow& w, bool save,
                              const Json& args) {
  const Json options =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  bool directory = options.value("directory", false);
  bool multiple = !save && options.value("multiple", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_or(options, "title");
  // The page names the buttons in its language; GTK's own words are the fallback.
  std::string accept = mnemonic_label(text_or(options, "acceptLabel"), save ? "_Save" : "_Open");
  std::string cancel = mnemonic_label(text_or(options, "cancelLabel"), "_Cancel");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), w.window, action,
                                  accept.c_str(), cancel.c_str());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
    for (const Json& f : *it) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_or(f, "name").c_str());
      if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
        for (const Json& e : *ext)
          if (e.is_string())
            gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  if (std::string start = text_or(options, "defaultPath"); !start.empty()) {
    std::filesystem::path p(start);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save)
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec))
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }

  auto* job = new DialogJob{std::move(invocation), save, multiple};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<DialogJob> done(static_cast<DialogJob*>(data));
                     GtkFileChooser* picked = GTK_FILE_CHOOSER(native);
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(picked);
                       Json paths = Json::array();
                       for (GSList* f = files; f; f = f->next) {
                         paths.push_back(path_text(static_cast<char*>(f->data)));
                         g_free(f->data);
                       }
                       g_slist_free(files);
                       if (done->multiple)
                         result = paths;
                       else if (!paths.empty())
                         result = paths[0];
                     }
                     answer_json(done->invocation, result);
                     g_object_unref(native);
                   }),
                   job);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void DesktopHost::restart(Invocation& invocation) {
  const auto& args = shell_.options.args;
  if (args.empty()) return answer_error(invocation, "the program's arguments are unknown");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The same program, arguments and process id; descriptors are close-on-exec, so nothing of
  // this process leaks into its successor.
  execv("/proc/self/exe", argv.data());
  answer_error(invocation, std::string("cannot restart: ") + std::strerror(errno) + " (os error " +
                               std::to_string(errno) + ")");
}

// ---- the public face ----

void DesktopShell::set_engine_switches() {
  // A preload of the user's own stands alone.
  if (!g_getenv(kPreload)) {
    preload_voice = engine_voice_path();
    if (!gpu_present()) preload_driver = software_driver_path();
    if (!preload_voice.empty() || !preload_driver.empty()) preload_set = g_setenv(kPreload, "", FALSE);
  }
  if (gpu_present() || g_getenv(kNoDmabufRenderer)) return;
  engine_switch_set = g_setenv(kNoDmabufRenderer, "1", FALSE);
}

std::expected<void, std::string> DesktopShell::open_display() {
  // Minimizing and placing windows is invisible on Wayland, so X11 comes first.
  gdk_set_allowed_backends("x11,wayland,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("cannot open the display") +
                           (display ? std::string(" ") + display : ""));
  }
  return {};
}

namespace {

// The windows of the desktop shell as commands and start-up handlers see them (main loop only).
class DesktopWindows : public WindowManager {
 public:
  explicit DesktopWindows(DesktopShell::Impl& shell) : shell_(shell) {}
  bool has_window(const std::string& label) override { return shell_.by_label(label) != nullptr; }
  std::optional<bool> is_visible(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return std::nullopt;
    return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
  }
  std::optional<bool> is_minimized(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return std::nullopt;
    return w->minimized;
  }
  bool show(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
  }
  bool hide(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
  }
  bool unminimize(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_deiconify(w.window); });
  }
  bool set_focus(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_present(w.window); });
  }
  bool close(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_close(w.window); });
  }
  bool set_icon(const std::string& label, const WindowIcon& icon) override {
    GdkPixbuf* pixbuf = pixbuf_of({icon.width, icon.height, icon.rgba});
    if (!pixbuf) return false;
    bool done = with(label, [pixbuf](DesktopWindow& w) { gtk_window_set_icon(w.window, pixbuf); });
    g_object_unref(pixbuf);
    return done;
  }
  void set_webview_visible(const std::string& label, bool visible) override {
    with(label, [visible](DesktopWindow& w) { gtk_widget_set_visible(GTK_WIDGET(w.view), visible); });
  }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, w] : shell_.windows) out.push_back(label);
    return out;
  }
  std::optional<std::string> title(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return std::nullopt;
    const char* t = gtk_window_get_title(w->window);
    return std::string(t ? t : "");
  }
  std::optional<bool> is_maximized(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    return w ? std::optional<bool>(w->maximized) : std::nullopt;
  }
  std::optional<bool> is_fullscreen(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    return w ? std::optional<bool>(w->fullscreen) : std::nullopt;
  }
  std::optional<bool> is_focused(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    return w ? std::optional<bool>(gtk_window_is_active(w->window) != FALSE) : std::nullopt;
  }
  std::optional<std::pair<int, int>> inner_size(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    gtk_window_get_size(w->window, &width, &height);
    return std::pair{width * scale, height * scale};
  }
  std::optional<double> scale_factor(const std::string& label) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
  }
  bool minimize(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_iconify(w.window); });
  }
  bool maximize(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_maximize(w.window); });
  }
  bool unmaximize(const std::string& label) override {
    return with(label, [](DesktopWindow& w) { gtk_window_unmaximize(w.window); });
  }
  bool set_fullscreen(const std::string& label, bool on) override {
    return with(label, [on](DesktopWindow& w) {
      if (on)
        gtk_window_fullscreen(w.window);
      else
        gtk_window_unfullscreen(w.window);
    });
  }
  void save_window_state() override { (void)shell_.save_states(); }
  bool takes_snapshots() const override { return true; }
  void snapshot(const std::string& label, const Snapshot& request,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return done(std::unexpected("No window `" + label + "`."));
    snapshot_web_view(w->view, request, std::move(done));
  }
  std::expected<void, std::string> create_window(const WindowConfig& config, const std::string&) override {
    return shell_.open_window(config);
  }
  std::expected<void, std::string> drag_files_out(const std::string& label,
                                                  std::vector<std::string> paths) override {
    // After the command's answer; a window that closed meanwhile drags nothing. The URIs are
    // made here, off the main loop, which only hands them to GTK.
    auto uris = std::make_shared<FileUris>(file_uris(paths));
    if (!*uris) return {};
    post_to_main([&shell = shell_, label, uris] {
      if (DesktopWindow* w = shell.by_label(label))
        begin_file_drag(GTK_WIDGET(w->window), std::move(*uris), shell.app.config().default_icon);
    });
    return {};
  }

 private:
  template <class F>
  bool with(const std::string& label, F&& f) {
    DesktopWindow* w = shell_.by_label(label);
    if (!w) return false;
    f(*w);
    return true;
  }
  DesktopShell::Impl& shell_;
};

}  // namespace

DesktopShell::DesktopShell(App& app, Dispatcher& dispatcher, const AssetSource* assets,
                           Options options)
    : impl_(std::make_unique<Impl>(app, dispatcher, assets, std::move(options))),
      windows_(std::make_unique<DesktopWindows>(*impl_)) {
  impl_->app.set_window_manager(windows_.get());
}

DesktopShell::~DesktopShell() {
  if (impl_->app.window_manager() == windows_.get()) impl_->app.set_window_manager(nullptr);
}

std::expected<void, std::string> DesktopShell::open_main_window() {
  return impl_->open_window(impl_->app.config().main_window);
}

std::expected<void, std::string> DesktopShell::open_window(const WindowConfig& config) {
  return impl_->open_window(config);
}

ShellHost& DesktopShell::host() {
  return impl_->host;
}

int DesktopShell::run() {
  if (impl_->windows.empty()) return impl_->main_loop->code();
  // The page's calls are answered from here on: the set-up before holds them.
  if (!impl_->options.probe_dir.empty()) probe_timing("main loop runs");
  // Ended from outside (SIGTERM from the session's logout or a kill, Ctrl+C, the terminal
  // gone): the pages write what they hold first, then the loop ends as after a quit.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    signal_sources.push_back(g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
      App& app = *static_cast<App*>(data);
      app.orderly_end().begin(app, 0);
      return G_SOURCE_CONTINUE;
    }, &impl_->app));
  g_main_loop_run(impl_->loop);
  for (guint source : signal_sources) g_source_remove(source);
  return impl_->main_loop->code();
}

}  // namespace uvo
