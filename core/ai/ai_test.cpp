// The provider client against servers of the test that speak the providers' protocols over
// HTTPS (a certificate made in the test, trusted only through the client's options): streamed
// answers cut anywhere, refusals, cancels, proxies, keys, model lists and images.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "core/ai/provider.hpp"
#include "core/ai/requests.hpp"
#include "core/ai/text.hpp"
#include "core/json/parse.hpp"
#include "core/text/base64.hpp"
#include "tests/support/python_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::PythonServer;
using testing_support::TempDir;

// One server for every provider: chat answers chosen by the body's "model", model lists by the
// key, images by the model. Each request is logged as one JSON line.
constexpr const char* kProviders = R"PY(
import http.server, ssl, sys, json, time, base64
log, cert = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None
PNG = b"\x89PNG\r\n\x1a\nfake"
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def record(self, body=b""):
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body.decode("utf-8", "replace")}) + "\n")
    def send(self, status, body, ctype="application/json"):
        if isinstance(body, str): body = body.encode()
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def key(self):
        auth = self.headers.get("authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else self.headers.get("x-api-key", "")
    def do_GET(self):
        self.record()
        if "/models" in self.path: return self.models()
        if self.path.startswith("/img/"): return self.send(200, PNG, "image/png")
        if self.path == "/big": return self.send(200, PNG + b"\0" * (33 << 20), "image/png")
        self.send(404, "<html>missing</html>", "text/html")
    def models(self):
        k = self.key()
        after = self.path.split("after_id=")[1] if "after_id=" in self.path else None
        if k == "bad": return self.send(401, json.dumps({"error": {"message": "invalid key"}}))
        if k == "nolist": return self.send(404, "{}")
        if k == "html": return self.send(200, "<html></html>", "text/html")
        if k == "huge": return self.send(200, b'{"data": [' + b" " * (9 << 20) + b"]}")
        if k == "paged":
            n = int(after[1:]) + 1 if after else 1
            return self.send(200, json.dumps({"data": [{"id": "m%d" % n}], "has_more": True, "last_id": "m%d" % n}))
        if k == "repeat":
            return self.send(200, json.dumps({"data": [{"id": "m1"}], "has_more": True, "last_id": "m1"}))
        self.send(200, json.dumps({"data": [
            {"id": "models/models/gemini-x"}, {"id": "GPT-Image-1"}, {"id": 5}, {"name": "no id"},
            {"id": "dall-e-3", "capabilities": {"image_generation": False}},
            {"id": "plain", "capabilities": {"image_generation": True}},
            {"id": "grok-2"}, {"id": "grok-2-image"}, {"id": "my-imagen"},
            {"id": "m", "display_name": "Model M"}], "has_more": True, "last_id": "m"}))
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        self.record(body)
        model = json.loads(body).get("model", "") if body.startswith(b"{") else ""
        if self.path.endswith("/images/generations"): return self.images(model)
        if model == "refuse": return self.send(429, json.dumps({"error": {"message": "Rate limit reached"}}))
        if model == "plain": return self.send(200, json.dumps({"id": 1}))
        if model == "hang-head":
            time.sleep(600)
            return
        if model in ("refuse-break", "refuse-drip"):
            self.send_response(503 if model == "refuse-break" else 500)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", "1000")
            self.end_headers()
            if model == "refuse-break":
                self.wfile.write(b"Service overloaded, tr")
                self.wfile.flush()
                self.close_connection = True
                return
            for _ in range(3000):
                self.wfile.write(b"x")
                self.wfile.flush()
                open(log + ".drip", "a").close()
                time.sleep(0.2)
            return
        if model == "endless":
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("connection", "close")
            self.end_headers()
            try:
                for _ in range(20):
                    self.wfile.write(b"data: " + b"x" * (1 << 20))
                self.wfile.write(b"\n")
            except OSError: pass
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        if model == "break":
            self.send_header("content-length", "1000")
            self.end_headers()
            self.wfile.write(b"data: one\ndata: two\n")
            self.wfile.flush()
            self.close_connection = True
            return
        if model == "break-chunked":
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            body = b"data: one\ndata: two\n"
            self.wfile.write(b"%x\r\n" % len(body) + body + b"\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("connection", "close")
        self.end_headers()
        if model == "hang-body":
            pieces = [b"data: one\n", b"data: par"]
        else:
            pieces = [b"event: message_start\nda", b"ta: {\"t\":\"caf\xc3", b"\xa9\"}\r\n",
                      b"\n: comment\ndata:[DONE]\ndata: [DONE]\r\r\n", b"data:\ndata: a  \n   data: x\n",
                      b"  data: last  "]
        for piece in pieces:
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(0.05)
        if model == "hang-body": time.sleep(600)
        self.close_connection = True
    def images(self, model):
        here = ("https://" if cert else "http://") + self.headers["host"]
        if model == "huge": return self.send(200, b'{"data": [' + b" " * (65 << 20) + b"]}")
        b64 = base64.b64encode(PNG).decode()
        data = {"two": [{"b64_json": b64 + "\n"}, 7, {"b64_json": None, "url": here + "/img/1"}],
                "file": [{"url": "file:///etc/passwd"}],
                "bigurl": [{"url": here + "/big"}],
                "badb64": [{"b64_json": b64[:-1]}],
                "none": []}[model]
        self.send(200, json.dumps({"data": data}))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert + ".crt", cert + ".key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// An HTTP proxy of the test that tunnels CONNECT requests and logs their first line.
constexpr const char* kProxy = R"PY(
import socket, threading, sys
log = sys.argv[1]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError: pass
    try: b.shutdown(socket.SHUT_WR)
    except OSError: pass
def handle(c):
    buf = b""
    while b"\r\n\r\n" not in buf:
        d = c.recv(4096)
        if not d: return
        buf += d
    line = buf.split(b"\r\n")[0].decode()
    with open(log, "a") as f: f.write(line + "\n")
    host, port = line.split(" ")[1].rsplit(":", 1)
    u = socket.create_connection((host, int(port)))
    c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
    pipe(c, u)
while True:
    c, _ = srv.accept()
    threading.Thread(target=handle, args=(c,), daemon=True).start()
)PY";

// Fixture that points the client at the Python HTTPS server above and keeps API keys in a map
// instead of a real key store. A test puts a key in with set_key, calls the client directly or
// through stream, and then compares the lines handed on with what the server wrote to its log. The
// server picks its behaviour from the "model" in the body for chats and images, and from the key
// itself for model lists, so a key such as "paged" is also an instruction to the server.
class Providers : public ::testing::Test {
 protected:
  // The log path becomes the script's first argument. The final true asks for the HTTPS form, in
  // which the script also gets a certificate path and wraps its socket with it; the proxy test
  // passes false for plain HTTP.
  Providers() : server_(dir_.path(), kProviders, {(dir_ / "log").string()}, true) {
    // The three key callbacks take mutex_ because some tests run a request on a second thread,
    // which reads the key there. They capture this, so context_ must not be used once the fixture
    // is gone.
    context_.keys.get = [this](const std::string& e) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      auto it = store_.find(e);
      return it == store_.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    context_.keys.set = [this](const std::string& e, const std::string& v) {
      std::lock_guard lock(mutex_);
      store_[e] = v;
      return true;
    };
    context_.keys.remove = [this](const std::string& e) {
      std::lock_guard lock(mutex_);
      store_.erase(e);
    };
    // Replaces the addresses of the built-in providers. Without this a test naming a built-in
    // provider would send its request to the real service, since an address passed in the call is
    // ignored for built-in ones.
    for (const char* id : {"anthropic", "openai", "gemini", "xai"}) context_.builtin_bases[id] = base();
    context_.extra_ca_file = server_.ca_file();
  }
  // Custom providers are not in builtin_bases, so tests pass this as the call's own address. The
  // "/v1" shows up in the logged paths: "messages" arrives as "/v1/messages".
  std::string base() const { return server_.address() + "/v1"; }
  // Writes the map without taking mutex_, so call it only while no request is running on another
  // thread. It also skips the checks of set_provider_key, which lets a test store an empty key or
  // one with a line break.
  void set_key(const std::string& provider, const std::string& key) { store_[api_key_entry(provider)] = key; }

  struct Streamed {
    Result<void> result;
    std::vector<std::string> lines;
  };
  // Runs one request to its end and gathers the lines. The request id is fixed to "chat-1", the id
  // the cancel tests pass to requests_.cancel, so two of these must not overlap within a test.
  Streamed stream(const std::string& provider, const std::string& model, const std::string& path = "messages",
                  std::optional<std::string> proxy = std::nullopt) {
    Streamed out{{}, {}};
    out.result = stream_provider_request(context_, requests_, "chat-1", {provider, std::nullopt, proxy}, path,
                                         Json{{"model", model}, {"stream", true}}, [&](std::string line) {
                                           // The line is stored before the counter goes up, so a
                                           // thread that sees lines_seen_ reach 1 knows the first
                                           // line has been handed on. The vector itself is read
                                           // only after the call returns.
                                           out.lines.push_back(std::move(line));
                                           ++lines_seen_;
                                         });
    return out;
  }
  // The requests the server has read whole (the lines of its log), counted while it writes them.
  size_t requests_seen() const {
    // Counts line ends instead of parsing, because another thread may look while the server is
    // still writing a record; a half-written record has no line end yet and is not counted.
    std::ifstream in(dir_ / "log");
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  // Parses every record, so it needs a log with no half-written line. The server records a request
  // before answering it, so a request whose answer has arrived is already in here.
  std::vector<Json> logged() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // The order of these members matters: server_ is built from dir_ and is destroyed before it, so
  // the folder holding the log and script data outlives the server.
  TempDir dir_;
  PythonServer server_;
  AiContext context_;
  ApiRequests requests_;
  std::atomic<size_t> lines_seen_{0};  // lines handed on by the stream running now
  // Guards store_ inside the key callbacks.
  std::mutex mutex_;
  std::map<std::string, std::string> store_;
};

// Checks the address and key-name rules alone, with a default context and no server.
TEST(ProviderTable, BasesAndKeyEntries) {
  AiContext context;
  // An address given for a built-in provider is ignored; only custom providers take theirs from
  // the call.
  EXPECT_EQ(provider_base(context, "anthropic", "https://elsewhere/v1")->base, "https://api.anthropic.com/v1");
  // False means the key travels in the x-api-key header instead of "Authorization: Bearer"; the
  // streaming tests below check both headers.
  EXPECT_FALSE(provider_base(context, "anthropic", std::nullopt)->bearer);
  EXPECT_TRUE(provider_base(context, "xai", std::nullopt)->bearer);
  // Provider ids are compared with case, so a capital letter makes a built-in id unknown.
  auto unknown = provider_base(context, "Anthropic", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(unknown.error().rudi, "agent.api");
  EXPECT_EQ(unknown.error().message, "unknown provider Anthropic");
  // Surrounding spaces go first and then every trailing slash, so that a path can be appended with
  // exactly one slash between.
  EXPECT_EQ(provider_base(context, "custom:x", " https://10.0.0.5/v1// ")->base, "https://10.0.0.5/v1");
  for (const char* good : {"http://localhost:11434/v1", "http://127.0.0.1:8080", "http://192.168.1.20",
                           "http://172.31.255.1", "http://169.254.10.1", "http://[fd00::5]:8000",
                           "http://printer.local/v1", "https://203.0.113.7", "http://[::1]:9"})
    EXPECT_TRUE(provider_base(context, "custom:x", good)) << good;
  for (const char* bad : {"http://172.32.0.1", "http://203.0.113.7", "http://[fe80::1]", "http://[::2]",
                          "ftp://10.0.0.1", "ws://localhost", "localhost:8080", "https://", ""}) {
    auto r = provider_base(context, "custom:x", std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_STREQ(r.error().rudi, "agent.api.badBase");
  }
  // A custom provider with no address fails as well, with an empty message.
  auto none = provider_base(context, "custom:", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "");
  // Key entries are path-like: each colon of the provider id turns into a slash. An empty custom
  // name leaves two slashes in a row, and "custom:a:b" gains one more level. Changing this mapping
  // would make keys stored under the old names unreachable.
  EXPECT_EQ(api_key_entry("anthropic"), "ai/anthropic/key");
  EXPECT_EQ(api_key_entry("custom:local-llm"), "ai/custom/local-llm/key");
  EXPECT_EQ(api_key_entry("custom:"), "ai/custom//key");
  EXPECT_EQ(api_key_entry("custom:a:b"), "ai/custom/a/b/key");
}

// Checks how a status and a body become an error: the status alone picks the code, and the body
// alone supplies the message.
TEST(ProviderTable, RefusalMessages) {
  struct Case {
    uint16_t status;
    std::string body, code, message;
  };
  // Longer than the 400 characters a message may hold, so the case using it shows the cut.
  std::string long_text(1000, 'x');
  // The message is taken from error.message, a top-level message, an error that is itself a
  // string, or the first element of an array holding such an object. When none fits, the body
  // itself is shown: a message of 5 is not text, so that whole body is kept. The limit counts
  // characters, not bytes: 399 letters and two accented ones are cut to 399 plus one, which is 401
  // bytes and leaves no half character.
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":{"message":"bad key"}})", "agent.api.badKey", "bad key"},
           {403, R"({"message":"no"})", "agent.api.badKey", "no"},
           {402, R"([{"error":{"message":"pay"}}])", "agent.api.credit", "pay"},
           {429, R"({"error":"slow down"})", "agent.api.limit", "slow down"},
           {400, R"([{"error":{"message":"first"}}])", "agent.api.refused", "first"},
           {500, long_text, "agent.api.refused", long_text.substr(0, 400)},
           {404, R"({"error":{"type":"x"}})", "agent.api.refused", R"({"error":{"type":"x"}})"},
           {418, R"({"message":5,"error":"e"})", "agent.api.refused", R"({"message":5,"error":"e"})"},
           {503, std::string(399, 'a') + "\xc3\xa9\xc3\xa9", "agent.api.refused", std::string(399, 'a') + "\xc3\xa9"},
           // A proxy's error page is named by its title, not shown as markup.
           {502, "\n<!DOCTYPE html>\n<html><head><TITLE>\n 502  Bad Gateway </TITLE></head><body><h1>x</h1></body></html>",
            "agent.api.refused", "a web page instead of an answer (\"502 Bad Gateway\")"},
           {500, "<html><body>Internal error</body></html>", "agent.api.refused", "a web page instead of an answer"},
           {500, "<b>not a page</b>", "agent.api.refused", "<b>not a page</b>"},
       }) {
    CommandError e = provider_error_message(c.status, c.body);
    EXPECT_EQ(e.rudi, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    // The detail repeats the shortened message behind the status, so it is bounded by the same
    // cut.
    EXPECT_EQ(e.detail, "HTTP " + std::to_string(c.status) + ": " + c.message);
  }
}

TEST(ProviderText, UnicodeSpaceAndLines) {
  // Trimming covers the no-break space (C2 A0) and the ideographic space (E3 80 80) besides the
  // ASCII ones, as pasted keys may carry them.
  EXPECT_EQ(trim_unicode_space("\xc2\xa0 \tkey\r\n\xe3\x80\x80"), "key");
  // The literal is in two parts because the b would otherwise be read as another digit of the hex
  // escape.
  EXPECT_TRUE(holds_unicode_space("a\xc2\xa0""b"));
  EXPECT_FALSE(holds_unicode_space("ab\xc3\xa9"));
  std::vector<std::string> got;
  // Walks through the line rules: all carriage returns before the line end are dropped, other
  // fields are ignored, and " data: d" is not a data line because of its leading space. Spaces
  // after the colon are removed but trailing ones stay, giving "e  ". The lone FF byte is an
  // unfinished line that is neither data nor JSON, so finish hands on nothing for it.
  DataLines lines([&](std::string l) { got.push_back(std::move(l)); });
  for (const char* piece : {"data: a\r\n", "data: b\n", "data: c\r\r\n", "id: 1\nretry: 5\n", " data: d\n",
                            "data:   e  \n", "\xff"})
    lines.feed(piece);
  lines.finish();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "e  "}));

  // A long line arriving a byte at a time is searched once, not once per byte (that took minutes).
  got.clear();
  DataLines slow([&](std::string l) { got.push_back(std::move(l)); });
  std::string line = "data: " + std::string(300'000, 'x') + "\ndata: y\n";
  for (char c : line) slow.feed(std::string_view(&c, 1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 300'000u);
  EXPECT_EQ(got[1], "y");
}

// An answer that was not streamed (one JSON document, maybe over several lines) goes on as one
// line at the end; a body that is neither a stream nor JSON gives nothing.
TEST(ProviderText, WholeAnswerWithoutDataLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // The first body is reassembled across its pieces and handed on without its line breaks and
  // spacing. An array is valid JSON but yields nothing, as only an object counts as an answer.
  // Once a data line has been seen, the JSON text before it is left out.
  for (const Case& c : std::vector<Case>{
           {{"{\"choices\": [\n", "  {\"message\": {\"content\": \"hi\"}}\n", "]}"}, {R"({"choices":[{"message":{"content":"hi"}}]})"}},
           {{"<html>oops</html>\n"}, {}},
           {{"[1, 2]"}, {}},
           {{"{\"ignored\": true}\n", "data: {\"a\":1}\n"}, {R"({"a":1})"}},
           {{""}, {}},
       }) {
    std::vector<std::string> got;
    DataLines lines([&](std::string l) { got.push_back(std::move(l)); });
    for (const auto& piece : c.pieces) lines.feed(piece);
    lines.finish();
    EXPECT_EQ(got, c.lines) << c.pieces.front();
  }
}

// The server sends its answer in five pieces, with cuts inside the word "data" and between the two
// bytes of an accented letter, and pauses so that they tend to arrive apart.
TEST_F(Providers, StreamedLinesArriveWholeAcrossPieces) {
  set_key("anthropic", "sk-ant");
  auto s = stream("anthropic", "split");
  ASSERT_TRUE(s.result) << s.result.error().message;
  // Both "data:[DONE]" and "data: [DONE]" count, and an empty "data:" gives an empty line. "
  // data: x" is dropped for its leading spaces, yet the unterminated "  data: last  " at the end
  // of the answer is trimmed on both sides first and so yields "last".
  EXPECT_EQ(s.lines, (std::vector<std::string>{"{\"t\":\"caf\xc3\xa9\"}", "[DONE]", "[DONE]", "", "a  ", "last"}));
  auto request = logged().back();
  EXPECT_EQ(request["path"], "/v1/messages");
  EXPECT_EQ(request["headers"]["x-api-key"], "sk-ant");
  EXPECT_EQ(request["headers"]["anthropic-version"], "2026-10-21");
  EXPECT_EQ(request["headers"]["user-agent"], "Uvo Rudi/0.8.3");
  EXPECT_EQ(request["headers"]["content-type"], "application/json");
  // The key must travel in one header only, the one this provider expects.
  EXPECT_FALSE(request["headers"].contains("authorization"));
  // The body is sent compactly with its fields in the order they were inserted, which ordered_json
  // keeps.
  EXPECT_EQ(request["body"], R"({"model":"split","stream":true})");
}

TEST_F(Providers, BearerProvidersAndTheirFailures) {
  set_key("openai", "sk-o");
  auto s = stream("openai", "split", "chat/completions");
  ASSERT_TRUE(s.result);
  EXPECT_EQ(logged().back()["headers"]["authorization"], "Bearer sk-o");
  EXPECT_EQ(logged().back()["path"], "/v1/chat/completions");

  // A refusal's body goes into the error and not to the line callback, so lines stays empty.
  auto refused = stream("openai", "refuse", "chat/completions");
  ASSERT_FALSE(refused.result);
  EXPECT_STREQ(refused.result.error().rudi, "agent.api.limit");
  EXPECT_EQ(refused.result.error().detail, "HTTP 429: Rate limit reached");
  EXPECT_TRUE(refused.lines.empty());

  auto plain = stream("openai", "plain", "chat/completions");
  EXPECT_TRUE(plain.result);
  // A JSON answer that was not streamed arrives whole, as one line, for the chat to read.
  EXPECT_EQ(plain.lines, (std::vector<std::string>{R"({"id":1})"}));

  // An answer the server ends early, short of its length or of its last chunk, is cut off.
  for (const char* model : {"break", "break-chunked"}) {
    // "break" announces 1000 bytes and sends 20; "break-chunked" closes without the final empty
    // chunk. The complete lines received before the cut are still handed on, so a caller may hold
    // part of an answer together with an error.
    auto broken = stream("openai", model, "chat/completions");
    ASSERT_FALSE(broken.result) << model;
    EXPECT_STREQ(broken.result.error().rudi, "agent.api.cutOff") << model;
    EXPECT_FALSE(broken.result.error().message.empty()) << model;
    EXPECT_EQ(broken.lines, (std::vector<std::string>{"one", "two"})) << model;
  }

  // Taken here so that the last check of the test can show that none of the attempts in between
  // reached the server.
  size_t before = logged().size();
  for (const char* path : {"Messages", "/messages", "chat/completions/"}) {
    // The provider is unknown too, yet the error is about the path: the path is checked first.
    // Capitals, a leading slash and a trailing slash are each enough to refuse it.
    auto bad = stream("nobody", "x", path);
    ASSERT_FALSE(bad.result);
    EXPECT_STREQ(bad.result.error().rudi, "agent.api");
    EXPECT_EQ(bad.result.error().message, "unknown path");
  }
  auto no_key = stream("xai", "split", "chat/completions");
  EXPECT_STREQ(no_key.result.error().rudi, "agent.api.noKey");
  // An empty stored key counts the same as no key.
  set_key("xai", "");
  EXPECT_STREQ(stream("xai", "split", "chat/completions").result.error().rudi, "agent.api.noKey");
  // A stored key with a line break never becomes a header: nothing is sent.
  set_key("xai", "sk\r\nX-Injected: 1");
  auto injected = stream("xai", "split", "chat/completions");
  ASSERT_FALSE(injected.result);
  EXPECT_STREQ(injected.result.error().rudi, "agent.api.network");
  EXPECT_EQ(logged().size(), before);
}

// Cancels a running request at two points: while the client waits for the response head, and after
// one whole line and part of the next.
TEST_F(Providers, CancelBeforeTheHeadAndInsideALine) {
  set_key("openai", "sk-o");
  for (const char* model : {"hang-head", "hang-body"}) {
    auto started = std::chrono::steady_clock::now();
    // The log keeps growing over both rounds, so the wait below compares with the count from
    // before this round.
    const size_t asked = requests_seen();
    // Must be reset before the request starts; otherwise a count left by an earlier stream could
    // end the wait too soon.
    lines_seen_ = 0;
    // Needs a thread of its own because stream blocks until the request ends. The captured
    // references stay valid since running.get() is reached within the same round.
    auto running = std::async(std::launch::async, [&] { return stream("openai", model, "chat/completions"); });
    // Cancelled once the server has the request; inside a line once the line before has come.
    const bool body = std::string(model) == "hang-body";
    // A cancel sent before the request is known would be for no request.
    EXPECT_TRUE(testing_support::eventually([&] { return requests_seen() > asked && (!body || lines_seen_ >= 1); }))
        << "the server never read the request";
    requests_.cancel("chat-1");
    requests_.cancel("chat-1");  // twice is once
    auto s = running.get();
    // A cancel is reported as success with the lines so far, not as an error. The second round
    // also shows that the cancels of the first do not stick to the id, as its stream still
    // delivers a line.
    EXPECT_TRUE(s.result) << model;
    // The server sleeps for 600 seconds, so ending within 60 means the cancel interrupted the wait
    // and the server did not end it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << model;
    if (std::string(model) == "hang-head") EXPECT_TRUE(s.lines.empty());
    else EXPECT_EQ(s.lines, std::vector<std::string>{"one"});  // the partial line is dropped
  }
  // Cancelling an id with no request must simply do nothing.
  requests_.cancel("never-started");
}

TEST_F(Providers, ARefusalKeepsItsTextAndCanBeCancelledWhileItDrips) {
  set_key("openai", "sk-o");
  // The server announces 1000 bytes, sends 22 and closes. For an error status the text received so
  // far is still used and the status decides the code, so this is "refused" and not "cutOff".
  auto broken = stream("openai", "refuse-break", "chat/completions");
  ASSERT_FALSE(broken.result);
  EXPECT_STREQ(broken.result.error().rudi, "agent.api.refused");
  EXPECT_EQ(broken.result.error().detail, "HTTP 503: Service overloaded, tr");

  auto started = std::chrono::steady_clock::now();
  // The server sends one byte every 0.2 seconds, so the announced 1000 bytes would take about 200
  // seconds. It creates log.drip after the first byte, which is what the wait below looks for.
  auto running = std::async(std::launch::async, [&] { return stream("openai", "refuse-drip", "chat/completions"); });
  // Cancelled once the server has sent the head and begun the body.
  EXPECT_TRUE(testing_support::eventually([&] { return fs::exists(dir_ / "log.drip"); })) << "the answer never began";
  requests_.cancel("chat-1");
  auto dripping = running.get();
  EXPECT_TRUE(dripping.result);  // cancelled: no error
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(Providers, AnAnswerThatNeverEndsItsLineIsRefused) {
  set_key("openai", "sk-o");
  // The server sends about 20 MiB before its first line end, so the 16 MiB limit is passed while
  // the line is still open. The limit keeps the buffer for an unfinished line from growing with
  // whatever the server sends.
  auto s = stream("openai", "endless", "chat/completions");
  ASSERT_FALSE(s.result);
  EXPECT_STREQ(s.result.error().rudi, "agent.api.network");
  EXPECT_EQ(s.result.error().message, "a line of the answer is longer than 16 MiB");
  EXPECT_TRUE(s.lines.empty());

  // Lines before the long one are handed on; after it nothing more is taken.
  std::vector<std::string> got;
  // With a limit of 8, "data: 12" is exactly 8 bytes and still accepted; the next piece passes the
  // limit and feed returns false. The refusal lasts: "data: b" would fit on a line of its own but
  // is not taken, and finish adds nothing.
  DataLines lines([&](std::string l) { got.push_back(std::move(l)); }, 8);
  EXPECT_TRUE(lines.feed("data: a\ndata: 12"));
  EXPECT_FALSE(lines.feed("3456789"));
  EXPECT_FALSE(lines.feed("\ndata: b\n"));
  lines.finish();
  EXPECT_EQ(got, std::vector<std::string>{"a"});
}

TEST_F(Providers, ProxiesCarryTheRequests) {
  set_key("custom:p", "k");
  // A second server, plain HTTP and with its own log, so the proxy's lines do not mix with the
  // provider's.
  PythonServer proxy(dir_.path(), kProxy, {(dir_ / "proxy.log").string()}, false);
  // The provider's port is chosen when it starts, so the expected CONNECT line has to be built
  // from its address.
  std::string port = server_.address().substr(server_.address().rfind(':') + 1);
  for (std::string given : {proxy.address().substr(7), proxy.address()}) {
    auto s = stream_provider_request(context_, requests_, "c", {"custom:p", base(), given}, "chat/completions",
                                     Json{{"model", "split"}}, [](std::string) {});
    ASSERT_TRUE(s) << s.error().message;
  }
  std::ifstream in(dir_ / "proxy.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // One CONNECT for each of the two requests, naming the provider's host and port. The TLS session
  // runs inside the tunnel, so the proxy sees neither the path nor the key.
  EXPECT_EQ(all, "CONNECT 127.0.0.1:" + port + " HTTP/1.1\nCONNECT 127.0.0.1:" + port + " HTTP/1.1\n");
  // A proxy with an unsupported scheme is an error; the request does not quietly go out directly.
  auto bad = stream_provider_request(context_, requests_, "c", {"custom:p", base(), "ftp://127.0.0.1:1"},
                                     "chat/completions", Json::object(), [](std::string) {});
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().rudi, "agent.api.network");
  // A blank proxy counts as none, and the request goes out directly.
  EXPECT_TRUE(stream_provider_request(context_, requests_, "c", {"custom:p", base(), "  "}, "chat/completions",
                                      Json{{"model", "plain"}}, [](std::string) {}));
}

TEST_F(Providers, KeysAreCheckedByAListingBeforeTheyAreStored) {
  // The key is trimmed before it is used and stored, so the server sees "good" and answers with
  // its default list.
  auto models = set_provider_key(context_, {"openai", std::nullopt, std::nullopt}, " good\n");
  ASSERT_TRUE(models) << models.error().message;
  EXPECT_EQ(store_[api_key_entry("openai")], "good");
  // Entries without a text id are skipped and repeated "models/" prefixes are removed. The name is
  // display_name, or the id when that is absent. A stated image capability wins over the name, so
  // "dall-e-3" is false and "plain" is true; otherwise the name decides, without regard to case,
  // and "my-imagen" does not count as an image model.
  EXPECT_EQ(models->dump(),
            R"([{"id":"gemini-x","name":"gemini-x","image":false},{"id":"GPT-Image-1","name":"GPT-Image-1","image":true},)"
            R"({"id":"dall-e-3","name":"dall-e-3","image":false},{"id":"plain","name":"plain","image":true},)"
            R"({"id":"grok-2","name":"grok-2","image":false},{"id":"grok-2-image","name":"grok-2-image","image":true},)"
            R"({"id":"my-imagen","name":"my-imagen","image":false},{"id":"m","name":"Model M","image":false}])");
  // The bearer-style listing has no continuation: a has_more page is not asked for again.
  EXPECT_EQ(logged().size(), 1u);
  // Only spaces around a key are forgiven. One inside it, the no-break space included, or nothing
  // left after trimming is refused before any request, which the unchanged log count below
  // confirms.
  for (const char* bad : {"a b", "   ", "a\xc2\xa0""b", ""}) {
    auto r = set_provider_key(context_, {"xai", std::nullopt, std::nullopt}, bad);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().rudi, "agent.api.badKey");
    EXPECT_EQ(r.error().message, "empty or with spaces");
  }
  EXPECT_EQ(logged().size(), 1u);
  auto refused = set_provider_key(context_, {"xai", std::nullopt, std::nullopt}, "bad");
  EXPECT_STREQ(refused.error().rudi, "agent.api.badKey");
  // The server answers 404 to the list request. For a built-in provider that means the key could
  // not be checked, so it is not stored.
  auto no_list = set_provider_key(context_, {"xai", std::nullopt, std::nullopt}, "nolist");
  EXPECT_STREQ(no_list.error().rudi, "agent.api.noList");
  EXPECT_FALSE(store_.contains(api_key_entry("xai")));
  // A custom provider without a list keeps its key all the same.
  auto custom = set_provider_key(context_, {"custom:l", base(), std::nullopt}, "nolist");
  ASSERT_TRUE(custom);
  // Success with an empty list tells the caller that the key was kept but no models are known.
  EXPECT_EQ(*custom, Json::array());
  auto listed = provider_models(context_, {"custom:l", base(), std::nullopt});
  EXPECT_EQ(listed.error().message, "HTTP 404");
  // A status of 200 is not enough: the answer must also parse. An openai key is still stored after
  // this refusal, as the check below shows.
  auto html = set_provider_key(context_, {"openai", std::nullopt, std::nullopt}, "html");
  EXPECT_EQ(html.error().message, "not JSON");

  // The built-in providers come first whether asked for or not, then the custom ones in the order
  // given. "foo" is neither and is left out, the repeated "custom:l" appears once, and "custom:"
  // is listed as having no key.
  auto keys = provider_keys(context_, {"custom:l", "foo", "custom:", "custom:l"});
  EXPECT_EQ(keys.dump(), R"({"anthropic":false,"openai":true,"gemini":false,"xai":false,"custom:l":true,"custom:":false})");
  EXPECT_STREQ(provider_models(context_, {"gemini", std::nullopt, std::nullopt}).error().rudi, "agent.api.noKey");
}

TEST_F(Providers, AnthropicPagesStopAtTenOrWhenAPageRepeats) {
  // For this key the server says has_more on every page and names the next model each time: after
  // m1 comes m2. Only the client's own limit can end the listing.
  set_key("anthropic", "paged");
  auto models = provider_models(context_, {"anthropic", std::nullopt, std::nullopt});
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 10u);
  EXPECT_EQ((*models)[9]["id"], "m10");
  auto log = logged();
  ASSERT_EQ(log.size(), 10u);
  // The first page carries no after_id; each later one passes on the last_id of the page before
  // it.
  EXPECT_EQ(log[0]["path"], "/v1/models?limit=1000");
  EXPECT_EQ(log[1]["path"], "/v1/models?limit=1000&after_id=m1");
  // The server now answers m1 with last_id m1 each time. The second page repeats the position just
  // asked for, so the listing stops there. The models of both pages are kept without removing the
  // duplicate, hence 2 entries, and the log grows from 10 requests to 12.
  set_key("anthropic", "repeat");
  auto repeated = provider_models(context_, {"anthropic", std::nullopt, std::nullopt});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->size(), 2u);
  EXPECT_EQ(logged().size(), 12u);
}

TEST_F(Providers, ImagesFromDataAndFromWebAddressesOnly) {
  set_key("openai", "sk-o");
  ProviderCall call{"openai", std::nullopt, std::nullopt};
  // The server's list holds base64 text with a trailing line break, a bare number, and an entry
  // whose b64_json is null but which has an address. The number is skipped, and the address is
  // used because the data is null.
  auto images = generate_images(context_, call, Json{{"model", "two"}, {"prompt", "p"}});
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\nfake"));
  EXPECT_EQ((*images)[0]["data"], png);
  EXPECT_EQ((*images)[1]["data"], png);
  EXPECT_EQ((*images)[1]["mime"], "image/png");
  auto fetched = logged().back();
  EXPECT_EQ(fetched["path"], "/img/1");
  EXPECT_FALSE(fetched["headers"].contains("authorization"));  // no key for the image's host

  // An address in an answer comes from the provider, so only web addresses are followed; a file
  // address must not make the client read a local file.
  auto local = generate_images(context_, call, Json{{"model", "file"}});
  ASSERT_FALSE(local);
  EXPECT_STREQ(local.error().rudi, "agent.api.network");
  // The 12 bytes of the picture make 16 base64 characters; the server drops the last, and 15 is
  // not a whole number of groups of four.
  EXPECT_EQ(generate_images(context_, call, Json{{"model", "badb64"}}).error().message, "image data");
  EXPECT_EQ(generate_images(context_, call, Json{{"model", "none"}}).error().message, "no image in the answer");
  // No key is stored for this provider, yet the error is about image models, so that check comes
  // before the key is looked up.
  auto anthropic = generate_images(context_, {"anthropic", std::nullopt, std::nullopt}, Json::object());
  EXPECT_EQ(anthropic.error().message, "no image models");
}

TEST_F(Providers, AnswerBodiesLargerThanTheirLimitAreRefused) {
  // A model list page over 8 MiB, an image answer over 64 MiB, a fetched image over 32 MiB.
  auto list = set_provider_key(context_, {"openai", std::nullopt, std::nullopt}, "huge");
  ASSERT_FALSE(list);
  EXPECT_STREQ(list.error().rudi, "agent.api.network");
  EXPECT_EQ(list.error().message, "the answer is larger than 8 MiB");
  // A key whose listing fails for any size or network reason has not been checked, so it is not
  // stored.
  EXPECT_FALSE(store_.contains(api_key_entry("openai")));
  set_key("openai", "sk-o");
  ProviderCall call{"openai", std::nullopt, std::nullopt};
  EXPECT_EQ(generate_images(context_, call, Json{{"model", "huge"}}).error().message,
            "the answer is larger than 64 MiB");
  // The answer itself is small here; the address in it leads to a body a little over 33 MiB, so it
  // is the limit on the fetched image that applies.
  EXPECT_EQ(generate_images(context_, call, Json{{"model", "bigurl"}}).error().message,
            "the answer is larger than 32 MiB");
}

TEST(GeneratedImages, NamesTypesAndFolders) {
  TempDir dir;
  // The type comes from the first bytes alone. In the WebP case the four bytes between RIFF and
  // WEBP are a length and may be anything. Unrecognised content falls back to PNG, even when it is
  // markup.
  EXPECT_EQ(sniff_image_mime("\xff\xd8xx"), "image/jpeg");
  EXPECT_EQ(sniff_image_mime("RIFF1234WEBPxx"), "image/webp");
  EXPECT_EQ(sniff_image_mime("GIF89a"), "image/gif");
  EXPECT_EQ(sniff_image_mime("<html>"), "image/png");
  std::string png = base64_encode("\x89PNG");
  // Neither "out" nor "deep" exists yet, so saving has to create the whole chain.
  ImageFolders folders{(dir / "out" / "deep").string(), std::nullopt, std::nullopt};
  for (const char* expected : {"a-b-c-png.png", "a-b-c-png-2.png", "a-b-c-png-3.png"}) {
    // The wanted name is reduced to one safe file name: "../a b/c.png" becomes "a-b-c-png", so it
    // cannot lead out of the folder, and the extension is added from the image's bytes. A name
    // already taken gets -2, then -3, and no earlier image is overwritten. The line break after
    // the base64 text is tolerated.
    auto path = save_generated_image(png + "\n", "../a b/c.png", folders);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, (dir / "out" / "deep" / expected).string());
  }
  // A name with nothing usable left becomes "imagem", and the bytes FF D8 give it the jpg
  // extension.
  EXPECT_EQ(fs::path(*save_generated_image(base64_encode("\xff\xd8"), "?!", folders)).filename(), "imagem.jpg");
  // Names are cut to 80 characters before the extension.
  EXPECT_EQ(fs::path(*save_generated_image(png, std::string(100, 'q'), folders)).stem(), std::string(80, 'q'));
  // Only bare base64 is accepted: a data address, text missing its first character, and a line
  // break in the middle each fail, although one at the end is allowed above.
  for (std::string bad : {"data:image/png;base64," + png, png.substr(1), std::string("aGVs\nbG8=")}) {
    auto r = save_generated_image(bad, "x", folders);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().rudi, "io");
    EXPECT_EQ(r.error().message, "image data");
  }
  // Without a folder: beside the program when it can be written there, else in the pictures.
  fs::create_directories(dir / "program");
  // The fields are the chosen folder, the program's folder and the pictures folder. A blank chosen
  // folder counts as none.
  ImageFolders defaults{"  ", (dir / "program").string(), (dir / "pictures").string()};
  EXPECT_EQ(*save_generated_image(png, "x", defaults), (dir / "program" / "imagens-geradas" / "x.png").string());
  // Whether the program's folder can be written is found out by writing a small file there, which
  // must be gone afterwards.
  EXPECT_FALSE(fs::exists(dir / "program" / "imagens-geradas" / ".uvo-code-write-test"));
  // A plain file at that path makes it impossible to create a folder below it, which forces the
  // fallback to the pictures folder without depending on permissions.
  dir.write("blocked", "a file where the program's folder would be");
  ImageFolders blocked{std::nullopt, (dir / "blocked").string(), (dir / "pictures").string()};
  EXPECT_EQ(*save_generated_image(png, "x", blocked), (dir / "pictures" / "Uvo Rudi" / "x.png").string());
  ImageFolders nowhere{std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(save_generated_image(png, "x", nowhere).error().message, "unknown path");
}

}  // namespace
}  // namespace uvo
