// The desktop shell in this process: what its page can and cannot do over the scheme, the order
// and shape of pushes, and the window operations of its host.
#include "shell/desktop/absent_fonts.hpp"
#include "shell/desktop/desktop_shell.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unistd.h>

#include "app/context.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"
#include "shell/desktop/window_state.hpp"
#include "tests/desktop/desktop_env.hpp"
#include "tests/support/proc_files.hpp"

// Last: Xlib defines macros (None, Status ...) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace uvo {
namespace {

using desktop_test::spin_until;
using Json = nlohmann::ordered_json;

// Compresses the whole text in one call, so the page's scripts can be served as compressed assets.
// The buffer starts at the library's upper bound for this input length and is cut to the real
// length afterwards.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  // Without this cut the zero bytes that fill the rest of the buffer would be served after the end
  // of the stream.
  out.resize(size);
  return out;
}

// Whether a file of the web engine's stores holds `text`, as UTF-8 or as UTF-16 (its local
// storage keeps values so).
bool engine_data_holds(std::string_view text) {
  // With no local data folder there is no store to look in, so the answer is false and a polling
  // caller simply goes on until its time is up.
  auto local = local_data_dir();
  if (!local) return false;
  std::string wide;
  // Puts a zero byte after each character, which gives little-endian UTF-16 for ASCII text alone:
  // "kept" becomes the eight bytes k 0 e 0 p 0 t 0. Search texts must therefore stay ASCII.
  for (char c : text) wide += {c, '\0'};
  std::error_code ec;
  // The engine may create and remove files during the walk, and the folder may not exist yet. With
  // the error code such a failure ends the loop and answers false, where the plain form would
  // throw out of the test's polling condition.
  for (auto it = std::filesystem::recursive_directory_iterator(*local / "webview" / "data", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Read whole and as bytes, since the value can sit anywhere inside a binary store file.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Whether a network process of the web engine that this process started still runs: the one of a
// context that went keeps its local storage open until it ends, and a context opened meanwhile finds
// the storage empty.
bool engine_network_process_runs() {
  // The kernel cuts the name in comm to 15 characters, so the process's full name would never
  // match and a prefix is compared. A process in state Z has already ended and closed its files,
  // and merely waits to be reaped, so it does not count as running.
  for (pid_t pid : testing_support::children_of(::getpid()))
    if (testing_support::proc_file_text("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitNetw") &&
        testing_support::process_stat(pid).state != 'Z')
      return true;
  return false;
}

// The inline script must be refused by the policy (its hash is not the admitted one).
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="UTF-8">
<script>window.__inlineRan = true;</script>
<script type="module" crossorigin src="/assets/probe.js"></script>
<link rel="modulepreload" crossorigin href="/assets/answer.js">
<link rel="stylesheet" crossorigin href="/assets/style.css">
</head><body style="background: #1e1f22"><div id="app">page</div></body></html>
)";

// Runs in the page as a module and gathers every finding in one object, which the report command
// delivers at the very end; a test that sees the report knows that all steps are over. The push
// handler is replaced before each command that pushes, so the two sets of batches stay apart. The
// byte formula here must stay equal to the one in push_large, because the page recomputes the
// expected bytes instead of receiving them twice.
constexpr std::string_view kProbe = R"(
const results = { shell: window.__UVO_SHELL__, inline: window.__inlineRan ? 'ran' : 'blocked' };
try { (0, eval)('1'); results.eval = 'ran'; } catch (e) { results.eval = 'blocked'; }

async function call(name, body, headers) {
  const res = await fetch('uvo://localhost/__ipc/' + encodeURIComponent(name), { method: 'POST', headers, body });
  const type = res.headers.get('content-type') ?? '';
  const data = type.startsWith('application/json') ? await res.json() : new Uint8Array(await res.arrayBuffer());
  return { status: res.status, type, data };
}
const json = { 'content-type': 'application/json' };

results.json = await call('echo_json', JSON.stringify({ text: 'é ☃' }), { ...json, 'x-meta': '%7B%22a%22%3A1%7D' });
const big = new Uint8Array(1 << 20);
for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 11)) & 255;
const raw = await call('echo_raw', big, { 'content-type': 'application/octet-stream' });
results.raw = { status: raw.status, type: raw.type, size: raw.data.length, same: raw.data.every((v, i) => v === big[i]) };
results.failure = await call('fails', '{}', json);
results.unknown = await call('no_such_command', '{}', json);
results.oversized = await call('small_args', JSON.stringify({ a: 'x'.repeat(2 << 20) }), json);
results.small = await call('small_args', JSON.stringify({ a: 'x'.repeat(100) }), json);
const page = await fetch('/');
results.page = { type: page.headers.get('content-type'), csp: page.headers.get('content-security-policy') };
results.route = (await (await fetch('/some/route')).text()).includes('probe.js');
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
try { await fetch('http://127.0.0.1:9/'); } catch (e) {}
await new Promise((r) => setTimeout(r, 50));
results.violations = violations;

const batches = [];
window.__uvo_push = (batch) => batches.push(batch);
await call('push_some', '{}', json);
for (let i = 0; i < 100 && batches.flat().length < 4; i++) await new Promise((r) => setTimeout(r, 20));
results.batches = batches;

// Large pushes made off the main loop: whole, in order, a long one in a script of its own.
const large = [];
window.__uvo_push = (batch) => large.push(batch);
await call('push_large', '{}', json);
for (let i = 0; i < 1500 && large.flat().length < 3; i++) await new Promise((r) => setTimeout(r, 20));
results.large = large.flat().map((p) => {
  if (p.bytes === undefined) return p;
  const text = atob(p.bytes);
  let same = true;
  for (let i = 0; i < text.length && same; i++) same = text.charCodeAt(i) === ((i * 7 + (i >> 11)) & 255);
  // The engine's own decoder, which the page takes where it has one, reads the same bytes.
  const engine = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64(p.bytes) : null;
  const engineSame = engine === null || (engine.length === text.length && engine.every((v, i) => v === text.charCodeAt(i)));
  return { channel: p.channel, seq: p.seq, size: text.length, same, engineSame };
});
results.largeAlone = large.some((batch) => batch.length === 1 && batch[0].bytes !== undefined);

results.worker = await new Promise((resolve) => {
  const worker = new Worker('/assets/worker.js', { type: 'module' });
  worker.onmessage = (e) => resolve(e.data);
  worker.onerror = () => resolve('failed');
});
results.styled = getComputedStyle(document.getElementById('app')).color;

// The page's own stacks drawn whole and without the families the shell found absent: the engine
// must pick the same font either way, here measured as the width of a text in each weight.
const stacks = ["system-ui, -apple-system, 'Segoe UI', Roboto, 'Helvetica Neue', Arial, sans-serif",
  "'Cascadia Rudi', Consolas, Menlo, 'DejaVu Sans Mono', monospace"];
const absent = new Set((window.__UVO_SHELL__?.absentFonts ?? []).map((f) => f.toLowerCase()));
const widths = (stack) => [400, 600, 700].map((weight) => {
  const span = document.createElement('span');
  span.style.cssText = `font: ${weight} 13px ${stack}; white-space: pre; position: absolute`;
  span.textContent = 'Buscar em tudo · Ir para arquivo 0123456789 WwMmIil {}[]';
  document.body.append(span);
  const width = span.getBoundingClientRect().width;
  span.remove();
  return width;
});
results.fonts = stacks.map((stack) => {
  const kept = stack.split(',').map((f) => f.trim()).filter((f) => !absent.has(f.replace(/['"]/g, '').toLowerCase())).join(', ');
  return { stack, kept, whole: widths(stack), without: widths(kept) };
});
results.stored = localStorage.getItem('uvo:probe');
localStorage.setItem('uvo:probe', 'kept');
results.opened = window.open('uvo://localhost/other') === null ? 'blocked' : 'opened';
location.href = 'http://127.0.0.1:9/away';
await new Promise((r) => setTimeout(r, 300));
results.location = location.href;
await call('report', JSON.stringify(results), json);
)";

// The text it posts back comes from an imported module, so the right answer shows that both the
// worker and its import were loaded through the shell's scheme.
constexpr std::string_view kWorker = R"(
import { answer } from '/assets/answer.js';
postMessage(answer);
)";

// Serves the probe page from memory. Paths it does not know get the HTML page, as a front end with
// its own routes needs; the probe checks this with /some/route.
class TestPage : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "/assets/style.css")
      return Asset{"#app { color: rgb(1, 2, 3); }", "text/css", false};
    if (path == "/assets/worker.js") return Asset{kWorker, "text/javascript", false};
    if (path == "/assets/answer.js")
      return Asset{"export const answer = 'module worker';", "text/javascript", false};
    // The last field is true for the assets whose bytes are brotli-compressed. Were it false here,
    // the page would be handed compressed bytes as its script and would never report.
    if (path == "/assets/probe.js") return Asset{probe_, "text/javascript", true};
    return Asset{kPage, "text/html", false};
  }
  // The shell puts this text into script-src of the page's policy, where the first test looks for
  // it.
  std::string script_hashes() const override {
    return "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  }

 private:
  // Compressed once when the page object is made, as find() is const and may be asked for the
  // script again.
  std::string probe_ = brotli(kProbe);
};

// Stands in for the bridge's responder and keeps the answer for the test. A command may answer
// from a worker thread while the test polls on the main loop, so both sides take the mutex.
class Captured : public Responder {
 public:
  void send(Reply r) override {
    std::lock_guard lock(mutex);
    reply = std::move(r);
  }
  std::mutex mutex;
  // Empty until the command answers, which is how a waiting test tells "no answer yet" from an
  // answer with an empty body.
  std::optional<Reply> reply;
};

class DesktopShellTest : public ::testing::Test {
 protected:
  // Commands are declared with their kind first and then bound to a function. Sync ones answer on
  // the main loop and Async ones on the blocking pool, so between them the bridge is exercised
  // from both kinds of thread.
  DesktopShellTest() : app(generated_context()), dispatcher(app, table) {
    table.declare("echo_json", CommandKind::Sync);
    table.declare("echo_raw", CommandKind::Async);
    table.declare("fails", CommandKind::Sync);
    table.declare("push_some", CommandKind::Sync);
    table.declare("push_large", CommandKind::Async);
    table.declare("report", CommandKind::Sync);
    table.declare("no_such_command", CommandKind::Sync);  // declared, never bound
    // The extra flag goes with the limit on the size of the arguments: the probe sends this
    // command 2 MiB, which must be refused before the function below runs, and then 100
    // characters, which must reach it.
    table.declare("small_args", CommandKind::Sync, true);
    table.bind("small_args", [](App&, Invocation& inv) { inv.answer(Reply::json("\"taken\"")); });
    table.bind("echo_json", [](App&, Invocation& inv) {
      // Sends back what the command itself saw, so the page can check how its body, window label
      // and header came across. Parsing with exceptions off turns a malformed body into a
      // discarded value instead of a throw.
      Json out = {{"kind", inv.payload.kind == Payload::Kind::Json ? "json" : "raw"},
                  {"body", Json::parse(inv.payload.bytes, nullptr, false)},
                  {"window", inv.window},
                  {"xmeta", inv.headers.get("x-meta").value_or("")}};
      inv.answer(Reply::json(out.dump()));
    });
    table.bind("echo_raw", [](App&, Invocation& inv) {
      // The payload kind follows from the request's content type. If the bytes arrived as anything
      // but raw, this text comes back in their place and the page's comparison fails.
      if (inv.payload.kind != Payload::Kind::Raw) return inv.answer(Reply::bridge_text("not raw"));
      inv.answer(Reply::bytes(std::move(inv.payload.bytes)));
    });
    table.bind("fails", [](App&, Invocation& inv) {
      inv.answer(Reply::error(R"({"rudi":"io","message":"disk full","detail":null})"));
    });
    table.bind("push_some", [](App& a, Invocation& inv) {
      // All on the main loop in one turn: the page must get them as one batch, in order.
      a.events().emit(EventTarget::to("main"), "tick", R"({"n":1})");
      // Addressed to another window: it must be missing from the batch that "main" receives.
      a.events().emit(EventTarget::to("w-other"), "tick", R"({"n":99})");
      // Messages on a channel are numbered from 0 in the order they are sent, so the line gets seq
      // 0 and the bytes seq 1, while events carry no number.
      Channel channel(&a.events(), "main", 7);
      channel.send_json(R"("line")");
      // The length is given because the text begins with a zero byte, at which a plain C string
      // would end. The page receives the bytes 00 01 ff as base64 "AAH/".
      channel.send_bytes(std::string("\x00\x01\xff", 3));
      // An empty body reaches the page as a payload of null.
      a.events().emit(EventTarget::all(), "tock", "");
      inv.answer(Reply::json("null"));
    });
    // Declared Async, so these pushes start on a pool thread and must be carried over to the main
    // loop without losing their order.
    table.bind("push_large", [](App& a, Invocation& inv) {
      Channel channel(&a.events(), "main", 8);
      channel.send_json(R"("before")");
      // 20971520 bytes, which make 27962028 characters of base64.
      std::string bytes(20 << 20, '\0');  // longer than a script takes as base64
      // The first term repeats every 256 bytes; the second adds one more for each 2048, so blocks
      // that are swapped or doubled show up as well. Byte 0 is 0, and byte 2048 is (14336 + 1) &
      // 255 = 1.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 11)) & 255);
      // Sent between two short messages, so the page can tell whether the slow large one was
      // overtaken: it expects seq 0, 1, 2.
      channel.send_bytes(std::move(bytes));
      channel.send_json(R"("after")");
      inv.answer(Reply::json("null"));
    });
    table.bind("report", [this](App&, Invocation& inv) {
      // Set on the main loop, the same thread that polls it in spin_until, so it needs no lock. A
      // report that is not valid JSON still ends the wait, and the checks that follow then fail on
      // it.
      report = Json::parse(inv.payload.bytes, nullptr, false);
      inv.answer(Reply::json("null"));
    });
  }

  // Windows of one test are gone from the X server before the next begins.
  void TearDown() override {
    // A condition that never holds makes spin_until a pause of the full time during which GTK
    // keeps handling events; a plain sleep would leave the windows' removal undone. The same idiom
    // is used for the pauses in the tests below.
    spin_until([] { return false; }, 200);
    // Sends the requests still held in the client's buffer to the X server.
    gdk_display_flush(gdk_display_get_default());
  }

  // Opens the main window with the given assets, or the probe page when there are none. The assets
  // are passed by pointer, so the caller must keep them alive for as long as the shell.
  std::unique_ptr<DesktopShell> open_shell(const AssetSource* assets = nullptr) {
    auto shell = std::make_unique<DesktopShell>(app, dispatcher, assets ? assets : &page,
                                                DesktopShell::Options{});
    // The router keeps this plain pointer, so no plugin command may go through the dispatcher once
    // the returned shell is destroyed. The next open_shell puts a new router in place.
    DesktopShell* raw = shell.get();
    // What the capability's router does once it has admitted a call.
    dispatcher.set_plugin_router([raw](Invocation& inv) {
      // Drops the seven characters of "plugin:". For "plugin:window|show" the rest is
      // "window|show", the bar is at 6, and the host gets "window" and "show". The pieces are
      // views into inv.command, which must stay unchanged during the call.
      std::string_view rest = std::string_view(inv.command).substr(7);
      size_t bar = rest.find('|');
      raw->host().plugin_call(inv, rest.substr(0, bar), rest.substr(bar + 1));
      return true;
    });
    // An EXPECT, since ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(shell->open_main_window());
    return shell;
  }

  // Calls a host command as the router would and waits for its answer.
  Reply host_call(DesktopShell& shell, std::string_view plugin, std::string_view command,
                  Json args = Json::object(), int ms = 60000) {
    // Shared with the invocation, so an answer that comes after this function has given up still
    // finds a live object to write to.
    auto captured = std::make_shared<Captured>();
    Invocation inv;
    inv.command = "plugin:" + std::string(plugin) + "|" + std::string(command);
    inv.payload = Payload::json(args.dump());
    inv.window = "main";
    inv.responder = captured;
    // Goes straight to the host, past the dispatcher, so what is tested is the host's behaviour
    // and not the admission of calls.
    shell.host().plugin_call(inv, plugin, command);
    // The main loop has to turn while waiting: window operations are done on it, and a blocking
    // wait would hold up the very answer it waits for.
    bool answered = spin_until(
        [&] {
          std::lock_guard lock(captured->mutex);
          return captured->reply.has_value();
        },
        ms);
    // No command expects this text, so a missing answer fails the caller's comparison and names
    // itself in the output.
    if (!answered) return Reply::bridge_text("no answer");
    return *captured->reply;
  }
  // For getters of the window plugin, which must succeed: a refusal is reported here with its
  // text, and a body that is not JSON becomes a discarded value that matches nothing.
  Json host_value(DesktopShell& shell, std::string_view command) {
    Reply r = host_call(shell, "window", command);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << command << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // The window manager carries out requests some time after the command has answered, so the
  // getter is asked again until it gives the expected value. The condition itself calls host_call,
  // which turns the main loop once more inside this wait.
  bool becomes(DesktopShell& shell, std::string_view getter, const Json& expected) {
    return spin_until([&] { return host_value(shell, getter) == expected; }, 60000);
  }

  App app;
  CommandTable table;
  // Members are built in the order they are declared: the dispatcher is given app and table, so it
  // has to come after both, and it is destroyed before them.
  Dispatcher dispatcher;
  TestPage page;
  // Empty until the page has run its script to the end. A test that opens a second page resets it
  // first, or the old report would end the wait at once.
  std::optional<Json> report;
};

TEST_F(DesktopShellTest, PageReachesTheBridgeUnderItsPolicyAndGetsPushesInOrder) {
  std::string stored_first_run;
  for (int run = 0; run < 2; ++run) {
    report.reset();
    // As a program started again after the last one ended: the first context's engine is gone.
    if (run == 1) {
      ASSERT_TRUE(spin_until([] { return !engine_network_process_runs(); }, 60000))
          << "the first window's network process never ended";
    }
    // Belongs to one pass of the loop, so the first shell is destroyed before the second pass
    // waits for its network process to end.
    auto shell = open_shell();
    ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000)) << "the page never reported";
    const Json& r = *report;
    SCOPED_TRACE(r.dump(2));
    if (run == 1) {
      // Local storage outlives the web context: the origin is stable.
      EXPECT_EQ(r["stored"], "kept");
      break;
    }
    EXPECT_EQ(r["shell"]["kind"], "desktop");
    EXPECT_EQ(r["shell"]["label"], "main");
    // The language of messages as this process's environment names it.
    EXPECT_EQ(r["shell"]["language"], system_message_language());
    // Equal widths in all three weights mean that leaving out the absent families did not change
    // which font the engine picks.
    for (const Json& stack : r["fonts"]) EXPECT_EQ(stack["whole"], stack["without"]) << stack.dump();
    // What this system lacks of the page's font families, and nothing else.
    ASSERT_TRUE(r["shell"]["absentFonts"].is_array());
    for (const Json& family : r["shell"]["absentFonts"])
      EXPECT_NE(std::ranges::find(kPageStackFamilies, family.get<std::string>()), kPageStackFamilies.end())
          << family;
    EXPECT_EQ(r["inline"], "blocked");
    EXPECT_EQ(r["eval"], "blocked");
    // A single entry, although the inline script and eval were refused too: the probe starts
    // listening after both of those.
    EXPECT_EQ(r["violations"],
              Json::array({"connect-src"}));  // refused by the policy, not the network

    EXPECT_EQ(r["json"]["status"], 200);
    EXPECT_EQ(r["json"]["data"]["kind"], "json");
    // Characters outside ASCII must survive the way to the command and back.
    EXPECT_EQ(r["json"]["data"]["body"], Json({{"text", "é ☃"}}));
    EXPECT_EQ(r["json"]["data"]["window"], "main");
    // The header arrives as the page sent it, still percent-encoded; decoding is left to the
    // command that reads it.
    EXPECT_EQ(r["json"]["data"]["xmeta"], "%7B%22a%22%3A1%7D");
    // 1 MiB of raw bytes there and back, answered from a worker thread.
    EXPECT_EQ(r["raw"], Json({{"status", 200},
                              {"type", "application/octet-stream"},
                              {"size", 1 << 20},
                              {"same", true}}));
    EXPECT_EQ(r["failure"]["status"], 400);
    // A command's own error reaches the page as the object it gave, while the bridge's refusals
    // checked below arrive as a plain text.
    EXPECT_EQ(r["failure"]["data"],
              Json({{"rudi", "io"}, {"message", "disk full"}, {"detail", nullptr}}));
    EXPECT_EQ(r["unknown"]["status"], 400);
    EXPECT_EQ(r["unknown"]["data"], "Command no_such_command not found");
    // A body larger than its command takes is refused unread, with the bridge's text.
    EXPECT_EQ(r["oversized"]["status"], 413);
    EXPECT_EQ(r["oversized"]["data"],
              "command small_args failed: a payload of more than 1048576 bytes is larger than its arguments can be");
    EXPECT_EQ(r["small"]["data"], "taken");

    EXPECT_EQ(r["page"]["type"], "text/html");
    // The page reports null when the header is missing, and reading null as a string would throw;
    // an empty text lets the next two checks fail with a message instead.
    std::string csp = r["page"]["csp"].is_string() ? r["page"]["csp"].get<std::string>() : "";
    EXPECT_NE(csp.find("connect-src ipc: uvo://localhost"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA"), std::string::npos) << csp;
    // A path with no asset of its own got the HTML page, recognised by the name of its script.
    EXPECT_EQ(r["route"], true);

    // The outer array has one element, so the four pushes came in a single batch. The event for
    // "w-other" is not among them.
    Json batches = Json::parse(R"([[{"event":"tick","payload":{"n":1}},
                                    {"channel":7,"seq":0,"message":"line"},
                                    {"channel":7,"seq":1,"bytes":"AAH/"},
                                    {"event":"tock","payload":null}]])");
    EXPECT_EQ(r["batches"], batches);
    EXPECT_EQ(r["large"], Json::parse(R"([{"channel":8,"seq":0,"message":"before"},
                                          {"channel":8,"seq":1,"size":20971520,"same":true,"engineSame":true},
                                          {"channel":8,"seq":2,"message":"after"}])"));
    // The long push came in a batch by itself, not joined with the short messages around it.
    EXPECT_EQ(r["largeAlone"], true);

    EXPECT_EQ(r["worker"], "module worker");
    EXPECT_EQ(r["styled"], "rgb(1, 2, 3)");  // a style sheet loaded in anonymous cross-origin mode
    EXPECT_EQ(r["opened"], "blocked");
    // The page tried to leave for an http address and waited 300 ms; it is still where it was, and
    // still alive to send its report.
    EXPECT_EQ(r["location"], "uvo://localhost/");
    // Read by the probe before it writes the value, so the first run must find nothing; otherwise
    // "kept" in the second run would prove nothing.
    EXPECT_TRUE(r["stored"].is_null());
    // The web engine writes local storage lazily, in its own process: this window's context goes
    // once the value is on disk, however long a loaded machine takes.
    EXPECT_TRUE(spin_until([] { return engine_data_holds("kept"); }, 60000)) << "local storage never reached the disk";
  }
}

TEST_F(DesktopShellTest, HostOperatesTheWindowAndRestoresItsSavedState) {
  auto shell = open_shell();
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));

  EXPECT_EQ(host_value(*shell, "is_visible"), false);  // hidden until shown
  EXPECT_EQ(host_value(*shell, "is_decorated"), false);
  EXPECT_EQ(host_call(*shell, "window", "show").body, "null");
  EXPECT_TRUE(becomes(*shell, "is_visible", true));
  EXPECT_TRUE(becomes(*shell, "inner_size", Json({{"width", 1280}, {"height", 800}})));
  Json monitor = host_value(*shell, "current_monitor");
  // Larger than the window's 1280 by 800, so a maximized window can be told from one at its normal
  // size.
  EXPECT_EQ(monitor["size"], Json({{"width", 1600}, {"height", 1000}}))
      << monitor;  // the Xvfb screen
  EXPECT_EQ(host_value(*shell, "available_monitors").size(), 1u);

  EXPECT_EQ(host_call(*shell, "window", "set_title", {{"value", "Probe"}}).body, "null");
  EXPECT_EQ(host_value(*shell, "title"), "Probe");
  EXPECT_EQ(host_call(*shell, "window", "set_theme", {{"value", "light"}}).body, "null");
  EXPECT_EQ(host_value(*shell, "theme"), "light");

  struct Refused {
    const char* command;
    Json args;
    const char* text;
  };
  // Requests that must fail with exactly this text; the inner quotes are there because the body of
  // an error is JSON. A colour part of 300 does not fit in a byte. "hide" is answered like an
  // unknown command, although the shell's window interface has a hide of its own.
  const Refused refused[] = {
      {"set_background_color", {{"value", "no colour"}}, "\"invalid colour\""},
      {"set_background_color", {{"value", {300, 0, 0}}}, "\"invalid colour\""},
      {"set_title", {{"value", 5}}, "\"the title must be a text\""},
      {"set_theme", {{"value", "blue"}}, "\"the theme must be dark, light or null\""},
      {"start_dragging", Json::object(), "\"no mouse button is pressed\""},
      {"hide", Json::object(), "\"Command plugin:window|hide not found\""},
      {"show", {{"label", "w-missing"}}, "\"window not found\""},
  };
  for (const auto& c : refused) {
    Reply reply = host_call(*shell, "window", c.command, c.args);
    EXPECT_EQ(reply.kind, Reply::Kind::Error) << c.command;
    EXPECT_EQ(reply.body, c.text) << c.command;
  }
  // The accepted forms of a colour: an array of red, green, blue and alpha, a hexadecimal text,
  // and null.
  for (Json color : {Json::array({30, 31, 34, 255}), Json("#102030"), Json(nullptr)})
    EXPECT_EQ(host_call(*shell, "window", "set_background_color", {{"value", color}}).body, "null")
        << color;

  host_call(*shell, "window", "toggle_maximize");
  EXPECT_TRUE(becomes(*shell, "is_maximized", true));
  // The second toggle command must act on the same state as the first, so it undoes what that one
  // did.
  host_call(*shell, "window", "internal_toggle_maximize");
  EXPECT_TRUE(becomes(*shell, "is_maximized", false));
  host_call(*shell, "window", "set_fullscreen", {{"value", true}});
  EXPECT_TRUE(becomes(*shell, "is_fullscreen", true));
  host_call(*shell, "window", "set_fullscreen", {{"value", false}});
  EXPECT_TRUE(becomes(*shell, "is_fullscreen", false));
  host_call(*shell, "window", "minimize");
  EXPECT_TRUE(becomes(*shell, "is_minimized", true));
  // Focusing a minimized window has to bring it back as well.
  host_call(*shell, "window", "set_focus");
  EXPECT_TRUE(becomes(*shell, "is_minimized", false));

  // Saved maximized, with the size it had before; restored by the next window "main".
  host_call(*shell, "window", "toggle_maximize");
  // Waited for, since saving before the window manager has acted would store the window as not
  // maximized.
  ASSERT_TRUE(becomes(*shell, "is_maximized", true));
  EXPECT_EQ(host_call(*shell, "window-state", "save_window_state", {{"flags", 31}}).body, "null");
  auto file = *app_data_dir() / kWindowStateFile;
  WindowStates saved = read_window_states(file);
  // Checked before the entries are read below: indexing a map with a missing key would add a
  // default entry and hide the real cause.
  ASSERT_EQ(saved.count("main"), 1u) << read_regular_file(file).value_or("(no file)");
  EXPECT_TRUE(saved["main"].maximized);
  // The size the window goes back to when unmaximized, not the size it fills at this moment.
  EXPECT_EQ(saved["main"].width, 1280);
  EXPECT_EQ(saved["main"].height, 800);
  EXPECT_FALSE(saved["main"].decorations);

  host_call(*shell, "window", "close");
  // Closing first asks the page, so the window is gone only some time after the command has
  // answered.
  EXPECT_TRUE(spin_until(
      [&] { return host_call(*shell, "window", "get_all_windows").body == "[]"; }, 60000));
  // Destroyed before the next one opens, so the new window can take its state from nothing but the
  // saved file.
  shell.reset();

  report.reset();
  shell = open_shell();
  host_call(*shell, "window", "show");
  // No maximize command was sent to this shell: the state comes from the file.
  EXPECT_TRUE(becomes(*shell, "is_maximized", true));
  host_call(*shell, "window", "destroy");
  EXPECT_TRUE(spin_until(
      [&] { return host_call(*shell, "window", "get_all_windows").body == "[]"; }, 60000));
  // Left in place, the file would open the windows of later tests maximized, and those expect 1280
  // by 800.
  std::filesystem::remove(file);
}

// The chooser GTK falls back to without a portal; the test answers it as a person would.
GtkDialog* open_chooser() {
  GtkDialog* found = nullptr;
  spin_until(
      [&] {
        GList* windows = gtk_window_list_toplevels();
        // Toplevels include every window of the process, so both the type and the visibility are
        // checked; a dialog already answered and hidden must not be taken for the new one.
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_DIALOG(w->data);
        // Frees the list alone; the windows in it belong to GTK.
        g_list_free(windows);
        return found != nullptr;
      },
      60000);
  return found;
}

TEST_F(DesktopShellTest, FileDialogsAnswerThePathOrNull) {
  auto shell = open_shell();
  host_call(*shell, "window", "show");
  std::string folder = desktop_test::fresh_folder("dialog");

  struct Case {
    const char* command;
    Json options;
    int response;
    Json expected;
  };
  // A cancelled dialog answers null, also where several files could be chosen, and an accepted one
  // answers the path. The file to save does not exist yet, which must not matter.
  const Case cases[] = {
      {"open",
       {{"multiple", true},
        {"defaultPath", folder},
        {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}},
       GTK_RESPONSE_CANCEL,
       nullptr},
      {"save",
       {{"defaultPath", folder + "/new.txt"}, {"title", "Save as"}},
       GTK_RESPONSE_ACCEPT,
       folder + "/new.txt"},
      {"save", {{"defaultPath", folder + "/other.txt"}}, GTK_RESPONSE_CANCEL, nullptr},
  };
  for (const auto& c : cases) {
    // host_call cannot be used here: it waits for the answer, and the answer comes only after the
    // test has found the dialog and responded to it.
    auto captured = std::make_shared<Captured>();
    Invocation inv;
    inv.command = std::string("plugin:dialog|") + c.command;
    inv.payload = Payload::json(Json({{"options", c.options}}).dump());
    inv.window = "main";
    inv.responder = captured;
    shell->host().plugin_call(inv, "dialog", c.command);
    GtkDialog* dialog = open_chooser();
    ASSERT_NE(dialog, nullptr) << c.command;
    // Let the chooser take in its folder and name before it is answered.
    spin_until([] { return false; }, 300);
    // Does what a click on the dialog's own button would do.
    gtk_dialog_response(dialog, c.response);
    ASSERT_TRUE(spin_until(
        [&] {
          std::lock_guard lock(captured->mutex);
          return captured->reply.has_value();
        },
        60000));
    EXPECT_EQ(captured->reply->kind, Reply::Kind::Json);
    EXPECT_EQ(Json::parse(captured->reply->body), c.expected) << c.command;
  }
}

// The pointer as a person moves it, through the X server's test extension.
class Pointer {
 public:
  // A connection of its own to the display named by the environment, so the input comes from
  // outside GTK's connection as that of a real device does.
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_) XCloseDisplay(display_);
  }
  void move(int x, int y) {
    // The -1 stands for the screen the pointer is on; the coordinates are those of the screen, not
    // of a window, so callers add the window's position.
    send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); });
  }
  void button(bool down, unsigned int which = 1) {
    send([&] { XTestFakeButtonEvent(display_, which, down, CurrentTime); });
  }

 private:
  template <class F>
  void send(F f) {
    f();
    // The fake event would otherwise stay in this connection's buffer.
    XFlush(display_);
    // Gives the window and the window manager time to handle this step before the next one is
    // sent; a press and a move sent together could be taken in before a resize or drag has begun.
    spin_until([] { return false; }, 150);
  }
  Display* display_;
};

TEST_F(DesktopShellTest, ThePointerResizesByTheEdgesMovesByADragAndOpensNoMenu) {
  auto shell = open_shell();
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));
  host_call(*shell, "window", "show");
  ASSERT_TRUE(becomes(*shell, "inner_size", Json({{"width", 1280}, {"height", 800}})));
  // Lets the window manager finish placing the window, as all the coordinates below are counted
  // from the position read next.
  spin_until([] { return false; }, 300);
  Json at = host_value(*shell, "outer_position");
  int x = at["x"].get<int>(), y = at["y"].get<int>();
  Pointer pointer;

  // The bottom-right corner, 2 pixels in from the border.
  pointer.move(x + 1277, y + 797);
  pointer.button(true);
  // Done in two steps, as a hand would: together they move the corner by 100 and 50 pixels.
  pointer.move(x + 1327, y + 827);
  pointer.move(x + 1377, y + 847);
  pointer.button(false);
  EXPECT_TRUE(spin_until(
      [&] {
        Json size = host_value(*shell, "inner_size");
        // From 1280 by 800 the drag leads to about 1380 by 850; the lower bounds leave room for
        // frames and rounding but are out of reach without a resize.
        return size["width"].get<int>() > 1340 && size["height"].get<int>() > 830;
      },
      60000))
      << host_value(*shell, "inner_size");

  // A press on the page (its title bar, say), then the page asks for the drag. The window's move
  // starts from the press GTK has seen last, so the drag is asked for once GTK has handed the
  // window this press (the window manager may hold it a while first).
  bool pressed = false;
  // Takes the place of GTK's own handler for all events of the process, so it must pass every
  // event on to gtk_main_do_event, or the windows would stop reacting. The flag is set after that
  // call, when GTK has already dealt with the press.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer seen) {
        gtk_main_do_event(event);
        if (event->type == GDK_BUTTON_PRESS && event->button.button == GDK_BUTTON_PRIMARY) *static_cast<bool*>(seen) = true;
      },
      &pressed, nullptr);
  pointer.move(x + 600, y + 10);
  pointer.button(true);
  const bool arrived = spin_until([&] { return pressed; }, 60000);
  // Put back before the assertion, which may leave the test: the handler above points at a local
  // variable that would then be gone.
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
  ASSERT_TRUE(arrived) << "the press never reached the window";
  EXPECT_EQ(host_call(*shell, "window", "start_dragging").body, "null");
  pointer.move(x + 650, y + 40);
  pointer.move(x + 700, y + 70);
  pointer.button(false);
  EXPECT_TRUE(spin_until(
      [&] {
        Json now = host_value(*shell, "outer_position");
        // The pointer goes 100 pixels right and 60 down after the press; the bounds of 80 and 40
        // allow for the part of the way covered before the move took hold.
        return now["x"].get<int>() > x + 80 && now["y"].get<int>() > y + 40;
      },
      60000))
      << host_value(*shell, "outer_position") << " from " << at;

  // No context menu of the web view's own.
  at = host_value(*shell, "outer_position");
  // The position was read anew because the drag has moved the window; the point lies well inside
  // the page, away from the resizing edges.
  pointer.move(at["x"].get<int>() + 400, at["y"].get<int>() + 400);
  // Button 3 is the right one, which would normally open the menu.
  pointer.button(true, 3);
  pointer.button(false, 3);
  spin_until([] { return false; }, 300);
  GList* windows = gtk_window_list_toplevels();
  int popups = 0;
  // GTK shows menus in toplevel windows of the popup type, so a visible one means that a menu has
  // opened.
  for (GList* t = windows; t; t = t->next)
    if (gtk_window_get_window_type(GTK_WINDOW(t->data)) == GTK_WINDOW_POPUP &&
        gtk_widget_get_visible(GTK_WIDGET(t->data)))
      ++popups;
  g_list_free(windows);
  EXPECT_EQ(popups, 0);
  host_call(*shell, "window", "destroy");
}

// What the hub pushes to one window, kept for the test to read on the main loop.
class EventCapture : public PushSink {
 public:
  // The lock lets pushes come from any thread while the test reads. Messages on channels are left
  // out, as find() looks events up by name.
  void deliver(Push push) override {
    std::lock_guard lock(mutex);
    if (push.kind == Push::Kind::Event) events.emplace_back(push.event, push.body);
  }
  // Gives the first event of that name, or nothing while none has come, so it can be polled.
  std::optional<Json> find(std::string_view name) {
    std::lock_guard lock(mutex);
    for (const auto& [event, body] : events)
      if (event == name) return Json::parse(body, nullptr, false);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// The window's own drag of files is one that any program takes; dropped back on a window, the
// shell reports the files to that window's page instead of letting the web view load them.
TEST_F(DesktopShellTest, FilesDraggedOutOfTheWindowDropAsFilesOnAWindow) {
  std::string folder = desktop_test::fresh_folder("drag-out");
  // The space in the name has to come back as a space in the dropped path, not in an escaped form.
  std::string file = folder + "/dragged file.txt";
  std::ofstream(file) << "x";
  auto shell = open_shell();
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));
  host_call(*shell, "window", "show");
  ASSERT_TRUE(becomes(*shell, "inner_size", Json({{"width", 1280}, {"height", 800}})));
  spin_until([] { return false; }, 300);
  auto events = std::make_shared<EventCapture>();
  // Attached before the drag begins, so the drop event cannot be missed.
  app.events().attach("main", events);
  Json at = host_value(*shell, "outer_position");
  int x = at["x"].get<int>(), y = at["y"].get<int>();
  Pointer pointer;

  pointer.move(x + 300, y + 300);
  // The button has to be down before the drag is asked for, as it would be under a person's hand.
  pointer.button(true);
  ASSERT_TRUE(app.window_manager()->drag_files_out("main", {file}));
  // The request answers at once and the drag starts on a later turn of the main loop; moving
  // before that would not carry the files.
  spin_until([] { return false; }, 300);
  // Six steps of 30 and 20 pixels, ending 480 right of and 420 below the window's corner, which is
  // the drop position expected below, counted from the window and not from the screen.
  for (int step = 1; step <= 6; ++step) pointer.move(x + 300 + step * 30, y + 300 + step * 20);
  pointer.button(false);
  ASSERT_TRUE(spin_until([&] { return events->find("uvo:file-drop").has_value(); }, 60000));
  Json drop = *events->find("uvo:file-drop");
  EXPECT_EQ(drop["type"], "drop");
  EXPECT_EQ(drop["paths"], Json::array({file}));
  EXPECT_NEAR(drop["position"]["x"].get<int>(), 480, 3) << drop;
  EXPECT_NEAR(drop["position"]["y"].get<int>(), 420, 3) << drop;
  host_call(*shell, "window", "destroy");
}

// A page whose close handler is the given script; it reports once the handler is in place.
class ClosePage : public AssetSource {
 public:
  // The report is sent by the statement after the assignment, so once the test sees it the close
  // handler is certain to be in place.
  explicit ClosePage(std::string handler)
      : script_(brotli("window.__uvo_close_request = " + handler +
                       ";\nfetch('uvo://localhost/__ipc/report', {method: 'POST', headers: "
                       "{'content-type': 'application/json'}, body: '{\"ready\":true}'});\n")) {}
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "/assets/close.js") return Asset{script_, "text/javascript", true};
    return Asset{R"(<!doctype html><html><head><script type="module" crossorigin
      src="/assets/close.js"></script></head><body>close</body></html>)",
                 "text/html", false};
  }
  std::string script_hashes() const override {
    return "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  }

 private:
  std::string script_;
};

TEST_F(DesktopShellTest, AClosedWindowWaitsForItsPageOnlyWhileThePageAnswers) {
  struct Case {
    const char* name;
    const char* handler;
    bool stays;  // still open well after the handshake's time limit
  };
  const Case cases[] = {
      // The page took the request (it may be asking about unsaved work): the window stays.
      {"answering page", "() => true", true},
      // A page without a handler for it, or one whose handler declines, closes at once.
      {"declining page", "() => false", false},
      // A page that hangs in its handler cannot keep the window open.
      {"hanging page", "() => { for (;;) {} }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the shell, which reads its assets through a pointer.
    ClosePage close_page(c.handler);
    report.reset();
    auto shell = open_shell(&close_page);
    ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));
    host_call(*shell, "window", "show");
    ASSERT_TRUE(becomes(*shell, "is_visible", true));
    // A window that the handshake's time limit closes is said so on standard output.
    testing::internal::CaptureStdout();
    host_call(*shell, "window", "close");
    auto gone = [&] { return host_call(*shell, "window", "get_all_windows").body == "[]"; };
    if (c.stays) {
      spin_until([] { return false; }, 4500);
      EXPECT_FALSE(gone());
      // The page keeps refusing to let the window go through close, so the test ends it with
      // destroy, which does not depend on the page's answer.
      host_call(*shell, "window", "destroy");
      EXPECT_TRUE(spin_until(gone, 60000));
    } else {
      EXPECT_TRUE(spin_until(gone, 60000));
    }
    // Also ends the capture, which has to happen in every case before the next one may start its
    // own.
    const std::string said = testing::internal::GetCapturedStdout();
    // Only the hanging page's window waited for the limit; the others went on the page's answer.
    const bool hung = std::string_view(c.handler).find("for (;;)") != std::string_view::npos;
    // Checked in both directions: the line must appear for the hanging page and must be missing
    // for the other two, which shows that those were not decided by the time limit.
    EXPECT_EQ(said.find("uvo-desktop: close without the page main") != std::string::npos, hung) << said;
    shell.reset();
  }
}

TEST_F(DesktopShellTest, TheSystemClipboardTakesAndGivesTextFromWorkerThreads) {
  auto shell = open_shell();
  TextClipboard* clipboard = app.clipboard();
  ASSERT_NE(clipboard, nullptr);
  // Starts with a failure text, so a write that never ran cannot pass for one that succeeded,
  // which is told by an empty optional.
  std::optional<std::string> failure = "not written";
  std::string read;
  std::atomic<bool> done{false};
  // Commands run on worker threads; the clipboard itself lives on the main loop.
  std::thread worker([&] {
    // The two bytes are one accented letter in UTF-8, so the text is checked beyond ASCII.
    failure = clipboard->write_text("copied \xC3\xA9");
    read = clipboard->read_text();
    done = true;
  });
  // Joining straight away would block the main loop that the worker's clipboard calls depend on,
  // and neither thread would go on.
  const bool finished = spin_until([&] { return done.load(); }, 60000);
  // Comes before the assertion: leaving the test with the thread still joinable would end the
  // whole program.
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(read, "copied \xC3\xA9");
  shell.reset();
  // The app must not go on offering a clipboard whose shell is gone.
  EXPECT_EQ(app.clipboard(), nullptr);
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// The picture agents get of a window: a rectangle of the page, drawn at a scale, as base64 text
// of a JPEG or a PNG of the size asked for.
TEST_F(DesktopShellTest, WindowPicturesAreRectanglesOfThePageAtTheirScale) {
  auto shell = open_shell();
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));
  EXPECT_EQ(host_call(*shell, "window", "show").body, "null");
  ASSERT_TRUE(becomes(*shell, "is_visible", true));
  WindowManager* windows = app.window_manager();
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows->inner_size("main"), (std::pair{1280, 800}));
  EXPECT_EQ(windows->labels(), std::vector<std::string>{"main"});

  // The expected size is the rectangle times the scale: 1568 / 1600 is 0.98, so 1280 by 800 gives
  // 1254.4, taken as 1254, by 784, and 300 by 200 at 0.5 gives 150 by 100.
  struct Case {
    WindowManager::Snapshot request;
    const char* type;
    int width, height;
  } cases[] = {
      {{0, 0, 1280, 800, 1568.0 / 1600.0, false}, "jpeg", 1254, 784},
      {{10, 20, 300, 200, 0.5, true}, "png", 150, 100},
  };
  for (const auto& c : cases) {
    // The outer optional tells whether the callback has run at all, the inner value whether it
    // brought a picture or an error text.
    std::optional<std::expected<std::string, std::string>> answer;
    windows->snapshot("main", c.request, [&](std::expected<std::string, std::string> r) { answer = std::move(r); });
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }, 60000));
    ASSERT_TRUE(*answer) << answer->error();
    gsize size = 0;
    guchar* bytes = g_base64_decode((*answer)->c_str(), &size);
    // A loader made for one named type refuses data of another, so decoding also proves that the
    // format is the one asked for.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(c.type, nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes, size, nullptr));
    // Closing completes the decoding and reports data that was cut short.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // Belongs to the loader, so its size has to be read before the loader is released.
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(image), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(image), c.height);
    g_object_unref(loader);
    g_free(bytes);
  }
  std::optional<std::expected<std::string, std::string>> missing;
  windows->snapshot("w-none", {}, [&](std::expected<std::string, std::string> r) { missing = std::move(r); });
  // There is no turn of the main loop in between: for an unknown window the error has to arrive
  // within the call itself.
  ASSERT_TRUE(missing && !*missing);
  shell.reset();
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// What an agent's window_state "restore" does after "maximize" then "minimize": the window comes
// back unminimized, unmaximized, at the size it had before, and still draws its page.
TEST_F(DesktopShellTest, AMaximizedThenMinimizedWindowIsRestoredToItsSize) {
  auto shell = open_shell();
  ASSERT_TRUE(spin_until([&] { return report.has_value(); }, 30000));
  EXPECT_EQ(host_call(*shell, "window", "show").body, "null");
  ASSERT_TRUE(becomes(*shell, "is_visible", true));
  WindowManager* windows = app.window_manager();
  ASSERT_NE(windows, nullptr);
  EXPECT_TRUE(windows->takes_snapshots());
  const std::pair before{1280, 800};
  ASSERT_EQ(windows->inner_size("main"), before);

  // Unminimizing a window that is not minimized must also count as a success, or the chain would
  // stop before maximize.
  ASSERT_TRUE(windows->unminimize("main") && windows->maximize("main"));
  ASSERT_TRUE(spin_until([&] { return windows->is_maximized("main") == true; }, 60000));
  // The window is still maximized at this point, so the restore below has two states to undo.
  ASSERT_TRUE(windows->minimize("main"));
  ASSERT_TRUE(spin_until([&] { return windows->is_minimized("main") == true; }, 60000));

  ASSERT_TRUE(windows->unminimize("main") && windows->set_fullscreen("main", false) && windows->unmaximize("main"));
  EXPECT_TRUE(spin_until(
      [&] {
        // All four must hold in the same look, as the window passes through mixed states on its
        // way back. A getter that cannot tell gives an empty optional, which equals neither true
        // nor false and so keeps the wait going.
        return windows->is_minimized("main") == false && windows->is_maximized("main") == false &&
               windows->is_visible("main") == true && windows->inner_size("main") == before;
      },
      60000))
      << "minimized " << windows->is_minimized("main").value_or(true) << ", maximized "
      << windows->is_maximized("main").value_or(true) << ", width " << windows->inner_size("main")->first;

  std::optional<std::expected<std::string, std::string>> picture;
  // A picture is taken to show that the page draws again after the window was minimized, which its
  // size and state alone would not tell.
  windows->snapshot("main", {0, 0, 1280, 800, 0.5, true}, [&](std::expected<std::string, std::string> r) { picture = std::move(r); });
  ASSERT_TRUE(spin_until([&] { return picture.has_value(); }, 60000));
  EXPECT_TRUE(*picture) << picture->error();
  shell.reset();
}

}  // namespace
}  // namespace uvo
