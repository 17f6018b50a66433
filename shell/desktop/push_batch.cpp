/*
 * Encodes pushes as JSON inside scripts and moves them from any thread to the page in order. In
 * PushScripts a push goes from queue_ to batches_ in cut(), to scripts_ in encode(), and to the
 * page in evaluate(). Cutting and evaluating run as functions posted to the main loop, encoding as
 * a job of the runtime. mutex_ guards the three containers and a flag for each step, which keeps
 * at most one run of that step pending.
 */
#include "shell/desktop/push_batch.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json/dump.hpp"
#include "core/text/base64.hpp"

namespace uvo {
namespace {

// Escapes through the JSON writer, so quotes and backslashes in an event name cannot end the
// string early.
std::string quoted(const std::string& text) {
  return dump_json(nlohmann::json(text));
}

// Payloads are JSON texts made by the back end; an empty one stands for null.
const std::string& json_or_null(const std::string& text) {
  static const std::string null_text = "null";
  return text.empty() ? null_text : text;
}

void append_push(std::string& out, const Push& push) {
  switch (push.kind) {
    case Push::Kind::Event:
      out += "{\"event\":" + quoted(push.event) + ",\"payload\":";
      out += json_or_null(push.body);
      out += '}';
      break;
    case Push::Kind::ChannelJson:
      out += "{\"channel\":" + std::to_string(push.channel) +
             ",\"seq\":" + std::to_string(push.seq) + ",\"message\":";
      out += json_or_null(push.body);
      out += '}';
      break;
    case Push::Kind::ChannelBytes:
      out += "{\"channel\":" + std::to_string(push.channel) +
             ",\"seq\":" + std::to_string(push.seq) + ",\"bytes\":\"";
      append_base64(out, push.body);
      out += "\"}";
      break;
  }
}

constexpr std::string_view kScriptHead = "window.__uvo_push && window.__uvo_push(";
constexpr std::string_view kScriptTail = ");";

}  // namespace

std::string push_batch_json(const std::vector<Push>& pushes) {
  std::string out = "[";
  for (const Push& push : pushes) {
    // Size 1 means only '[' is there, so the first element gets no comma.
    if (out.size() > 1) out += ',';
    append_push(out, push);
  }
  return out + "]";
}

std::string push_batch_script(const std::vector<Push>& pushes) {
  return std::string(kScriptHead) + push_batch_json(pushes) + std::string(kScriptTail);
}

std::vector<std::string> push_batch_scripts(std::vector<Push> pushes, size_t max_bytes) {
  std::vector<std::string> scripts;
  std::string script;
  std::string element;
  auto close = [&] {
    script += ']';
    script += kScriptTail;
    scripts.push_back(std::move(script));
    // An empty script means none is open; the loop relies on that, so the moved-from string is
    // cleared explicitly.
    script.clear();
  };
  for (Push& push : pushes) {
    element.clear();
    append_push(element, push);
    std::string().swap(push.body);  // a large body goes as soon as it is encoded
    // The 2 counts the comma and the closing ']'. With a 65-byte open script, a 25-byte element
    // and the 2-byte tail the sum is 94: a limit of 94 keeps them together, 93 closes first. An
    // empty script is never closed, so an oversized push still goes out.
    if (!script.empty() && script.size() + element.size() + kScriptTail.size() + 2 > max_bytes)
      close();
    if (script.empty()) {
      script.reserve(kScriptHead.size() + element.size() + kScriptTail.size() + 2);
      script += kScriptHead;
      script += '[';
    } else {
      script += ',';
    }
    script += element;
  }
  if (!script.empty()) close();
  return scripts;
}

PushScripts::PushScripts(Runtime& runtime, Hooks hooks) : runtime_(runtime), hooks_(std::move(hooks)) {
  if (!hooks_.encode)
    hooks_.encode = [](std::vector<Push> batch) {
      return push_batch_scripts(std::move(batch), kScriptBytes);
    };
}

void PushScripts::deliver(Push push) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(push));
  // A cut already on its way will take this push as well.
  if (std::exchange(cut_scheduled_, true)) return;
  // Called with mutex_ held, so post_to_main must queue the function and not run it at once: cut()
  // locks the same mutex. shared_from_this keeps the object alive until then and needs a
  // shared_ptr owner.
  hooks_.post_to_main([self = shared_from_this()] { self->cut(); });
}

void PushScripts::stop() {
  stopped_ = true;
}

void PushScripts::cut() {
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock that takes the queue, so a push arriving later schedules a new cut.
    cut_scheduled_ = false;
    if (stopped_) queue_.clear();  // no page takes them; the loop may turn after the runtime ended
    if (queue_.empty()) return;
    batches_.push_back(std::exchange(queue_, {}));
    if (std::exchange(encoding_, true)) return;  // the running encoder takes it next
  }
  runtime_.spawn_blocking([self = shared_from_this()] { self->encode(); });
}

// One batch per job, so a steady stream never keeps a thread of the pool; one job at a time, so
// the scripts keep the batches' order.
void PushScripts::encode() {
  std::vector<Push> batch;
  {
    std::lock_guard lock(mutex_);
    // Never empty here: a job is spawned only when a batch waits, and only the single running
    // encoder removes one.
    batch = std::move(batches_.front());
    batches_.pop_front();
  }
  // Runs without the lock, so deliver() and cut() need not wait for a long encoding.
  std::vector<std::string> scripts = hooks_.encode(std::move(batch));
  bool post = false, more = false;
  {
    std::lock_guard lock(mutex_);
    for (std::string& script : scripts) scripts_.push_back(std::move(script));
    post = !std::exchange(evaluate_scheduled_, true);
    more = !batches_.empty();
    // Decided under the same lock as the check of batches_; otherwise a batch cut in between could
    // be left with no job to take it.
    encoding_ = more;
  }
  if (post) hooks_.post_to_main([self = shared_from_this()] { self->evaluate(); });
  if (more) runtime_.spawn_blocking([self = shared_from_this()] { self->encode(); });
}

void PushScripts::evaluate() {
  std::vector<std::string> scripts;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(scripts_);
    evaluate_scheduled_ = false;
  }
  // Checked after the swap, so scripts finished too late are dropped and freed.
  if (stopped_) return;
  for (const std::string& script : scripts) hooks_.evaluate(script);
}

}  // namespace uvo
