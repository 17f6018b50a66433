#pragma once
// The browser transport: the bridge over HTTP on 127.0.0.1, one push stream and one WebSocket
// per window.
//
//   POST /__ipc/<command>   the call; JSON body, or raw bytes with content-type
//                           application/octet-stream; header "x-uvo-token" required,
//                           "x-uvo-window" names the calling window ("main" when absent).
//                           200 with the JSON or binary reply, 400 with a JSON failure.
//   GET  /__stream?window=L[&from=N]
//                           the window's pushes as one streamed response (header "x-uvo-token"
//                           required): frames of u32 LE length, then 't' and a JSON push, 'b'
//                           and a binary one, or 'x' (another page took the window's stream).
//                           Without `from` the stream starts afresh; with it, it resumes at frame
//                           N, or answers 410 when it cannot (nothing lost, nothing twice).
//   GET  /__ws?window=L     the window's push socket; the token rides in Sec-WebSocket-Protocol
//                           as "uvo-token.<token>" next to "uvo" (browsers cannot set headers).
//                           With "&pushes=stream" it carries only the page's answerless calls
//                           (terminal acknowledgements, "push_seen\n<frames read>").
//   GET  anything else      the front end's files; no token (they hold no data).
//
// Host must be the loopback address and our port; an Origin other than ours is refused; no
// CORS. Host, Origin and token are judged from the header, before the body is read; a call's body
// is capped by its command (Dispatcher::payload_limit: announced lengths at once, chunked bodies as
// they come; 413 with the bridge's failure text), connections per client that have not shown the
// token are capped (the page's own never are), idle connections are closed. The server runs
// on the thread that calls run(), which is also the main loop; SIGTERM and SIGINT end that loop
// as an orderly quit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/dispatcher.hpp"

namespace uvo {

class BrowserServer {
 public:
  struct Options {
    uint16_t port = 0;   // 0: any free port
    std::string token;   // empty: a fresh random token
    // A connection that sends no complete request header within this time is closed.
    std::chrono::milliseconds idle_limit{60'000};
    // A window's push stream that dropped and is not resumed within this time is given up.
    std::chrono::milliseconds resume_grace{30'000};
    bool quit_on_signals = false;  // SIGTERM and SIGINT end run() (the program's own server)
  };

  BrowserServer(App& app, Dispatcher& dispatcher, const AssetSource* assets, Options options);
  ~BrowserServer();

  // Binds the listening socket; the error text tells why it could not.
  std::expected<void, std::string> listen();
  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string address() const;

  // Serves until quit() (through the App's main loop) or stop(); returns the quit code.
  int run();
  // Thread-safe.
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace uvo
