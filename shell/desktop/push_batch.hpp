#pragma once
// The scripts that hand batches of pushes to a desktop page, each one call of window.__uvo_push
// with an array of {event, payload}, {channel, seq, message} or {channel, seq, bytes: "<base64>"},
// and the queue that makes them off the main loop.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/events.hpp"
#include "shell/runtime.hpp"

namespace uvo {

// The JSON array text of the batch, in the pushes' order.
std::string push_batch_json(const std::vector<Push>& pushes);

// The script to evaluate in the page; it does nothing while the page has no receiver yet.
std::string push_batch_script(const std::vector<Push>& pushes);

// The batch as scripts of about `max_bytes` at most each, in order: a push never spans two, so
// one larger than that has a script of its own. Consumes the pushes' bodies as it goes.
std::vector<std::string> push_batch_scripts(std::vector<Push> pushes, size_t max_bytes);

// One window's pushes on their way to its page, queued from any thread. Each main-loop turn cuts
// what has come so far into a batch; a job of the command pool turns the batches, one at a time
// and in order, into scripts, and the main loop only hands the finished scripts to the page. The
// encoding (base64 of a terminal's output, a language server's message of many megabytes) never
// runs on the loop.
class PushScripts : public PushSink, public std::enable_shared_from_this<PushScripts> {
 public:
  // A script stays below this when it can, so that the page takes a long batch in steps.
  static constexpr size_t kScriptBytes = 16u << 20;

  struct Hooks {
    std::function<void(std::function<void()>)> post_to_main;  // any thread
    std::function<void(const std::string& script)> evaluate;  // on the main loop
    // Turns a batch into scripts; push_batch_scripts when empty.
    std::function<std::vector<std::string>(std::vector<Push>)> encode;
  };

  PushScripts(Runtime& runtime, Hooks hooks);
  void deliver(Push push) override;
  // Main loop only: the page is gone; nothing more reaches it.
  void stop();

 private:
  void cut();
  void encode();
  void evaluate();

  Runtime& runtime_;
  Hooks hooks_;
  bool stopped_ = false;  // main loop only
  std::mutex mutex_;
  std::vector<Push> queue_;                // not yet in a batch
  std::deque<std::vector<Push>> batches_;  // cut, waiting for the encoder
  std::vector<std::string> scripts_;       // encoded, waiting for the main loop
  bool cut_scheduled_ = false, encoding_ = false, evaluate_scheduled_ = false;
};

}  // namespace uvo
