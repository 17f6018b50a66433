/*
 * Tests the JSON and script text exactly, then the threaded queue from end to end. The text tests
 * compare whole strings, so the shape, the order and the split points are all fixed. The queue
 * test replaces the main loop with FakeLoop, which runs posted functions on the test's own thread,
 * and lets a real Runtime do the encoding. Its hooks record thread and order, and the checks run
 * after all the scripts have arrived.
 */
#include "shell/desktop/push_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace uvo {
namespace {

// The two zeros are the channel and sequence number, which an event's JSON leaves out.
Push event(std::string name, std::string body) {
  return {Push::Kind::Event, std::move(name), 0, 0, std::move(body)};
}
Push channel_json(uint64_t id, uint64_t seq, std::string body) {
  return {Push::Kind::ChannelJson, {}, id, seq, std::move(body)};
}
Push channel_bytes(uint64_t id, uint64_t seq, std::string body) {
  return {Push::Kind::ChannelBytes, {}, id, seq, std::move(body)};
}

TEST(PushBatch, EachKindKeepsItsShapeAndTheBatchKeepsTheOrder) {
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    const char* json;
  };
  // The byte case gives its length explicitly because its data starts with a zero byte, which
  // would end a C string. Its 4 bytes become 8 base64 characters, two of them padding.
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"event",
       {event("tree-changed", R"({"paths":["/a"]})")},
       R"([{"event":"tree-changed","payload":{"paths":["/a"]}}])"},
      {"event without payload is null", {event("x", "")}, R"([{"event":"x","payload":null}])"},
      {"event name is quoted", {event("a\"b\\c", "1")}, R"([{"event":"a\"b\\c","payload":1}])"},
      {"channel message",
       {channel_json(7, 3, R"("line")")},
       R"([{"channel":7,"seq":3,"message":"line"}])"},
      {"channel bytes are base64",
       {channel_bytes(2, 0, std::string("\x00\x01\xfe\xff", 4))},
       R"([{"channel":2,"seq":0,"bytes":"AAH+/w=="}])"},
      {"empty bytes", {channel_bytes(2, 1, "")}, R"([{"channel":2,"seq":1,"bytes":""}])"},
      {"mixed, in order",
       {event("a", "1"), channel_json(1, 0, "null"), channel_bytes(1, 1, "hi"), event("b", "2")},
       R"([{"event":"a","payload":1},{"channel":1,"seq":0,"message":null},{"channel":1,"seq":1,"bytes":"aGk="},{"event":"b","payload":2}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_batch_json(c.pushes), c.json) << c.name;
}

TEST(PushBatch, ScriptCallsTheReceiverOnlyWhenThePageHasOne) {
  // Without a receiver the left side of && is undefined and the call is skipped, not an error.
  EXPECT_EQ(push_batch_script({event("a", "1")}),
            R"(window.__uvo_push && window.__uvo_push([{"event":"a","payload":1}]);)");
}

TEST(PushBatch, LongBatchesSplitBetweenPushesInOrder) {
  auto script = [](const std::string& elements) {
    return "window.__uvo_push && window.__uvo_push([" + elements + "]);";
  };
  const std::string a = R"({"event":"a","payload":1})";
  const std::string b = R"({"event":"b","payload":2})";
  // 99 zero bytes are 132 characters of base64.
  const std::string zeros = R"({"channel":3,"seq":0,"bytes":")" + std::string(132, 'A') + "\"}";
  // Measured from the expected text, so the limit cases sit exactly at the boundary and one byte
  // below it, whatever the wrapper's length.
  const size_t both = script(a + "," + b).size();
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    size_t max_bytes;
    std::vector<std::string> scripts;
  };
  // An empty batch gives no script at all, whereas push_batch_json gives "[]" for it. With the
  // limit of 80, the script of a alone takes 68 bytes and fits; the 99-byte push exceeds the limit
  // by itself and is neither cut nor joined with its neighbours.
  const Case cases[] = {
      {"empty", {}, 1000, {}},
      {"all fit in one", {event("a", "1"), event("b", "2")}, 1000, {script(a + "," + b)}},
      {"exactly at the limit", {event("a", "1"), event("b", "2")}, both, {script(a + "," + b)}},
      {"one byte less splits between them",
       {event("a", "1"), event("b", "2")},
       both - 1,
       {script(a), script(b)}},
      {"a push larger than the limit goes whole and alone",
       {event("a", "1"), channel_bytes(3, 0, std::string(99, '\0')), event("b", "2")},
       80,
       {script(a), script(zeros), script(b)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(push_batch_scripts(c.pushes, c.max_bytes), c.scripts) << c.name;
}

// Stands in for the main loop: what is posted runs on the test's thread when it turns.
class FakeLoop {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    // Wakes turn_until when another thread, such as the encoder's, posts while the loop is idle.
    changed_.notify_all();
  }
  // Runs what was posted by now.
  void turn() {
    // Taken out as one set: what is posted while these run waits for the next turn.
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex_);
      now.swap(posted_);
    }
    // Called without the lock, so these functions and other threads can post in the meantime.
    for (auto& fn : now) fn();
  }
  // Turns until `done` holds; false when nothing comes for a minute (a hang).
  bool turn_until(const std::function<bool()>& done) {
    while (!done()) {
      {
        std::unique_lock lock(mutex_);
        // The predicate also sees functions posted before the wait began, so no wake-up is lost.
        // The minute applies to each wait, not to the whole run.
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !posted_.empty(); }))
          return false;
      }
      turn();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> posted_;
};

TEST(PushScripts, EncodesOffTheMainLoopAndHandsScriptsOnInOrder) {
  FakeLoop loop;
  const std::thread::id main = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> evaluated;
  bool encoded_on_main = false, evaluated_elsewhere = false;
  Runtime runtime;  // ends first: its jobs end while what they touch is still here
  auto sink = std::make_shared<PushScripts>(
      runtime, PushScripts::Hooks{
                   .post_to_main = [&](std::function<void()> fn) { loop.post(std::move(fn)); },
                   .evaluate =
                       [&](const std::string& script) {
                         // The encode hook writes its flag from a pool thread, so both hooks and
                         // the count share this mutex.
                         std::lock_guard lock(mutex);
                         evaluated_elsewhere |= std::this_thread::get_id() != main;
                         evaluated.push_back(script);
                       },
                   .encode =
                       [&](std::vector<Push> batch) {
                         {
                           std::lock_guard lock(mutex);
                           encoded_on_main |= std::this_thread::get_id() == main;
                         }
                         // Even one push makes a script of at least 76 bytes, over the limit of
                         // 64, so no two are ever joined and scripts can be counted as pushes.
                         return push_batch_scripts(std::move(batch), 64);  // one push a script
                       }});
  // Pushes from the main loop itself and from another thread, over many turns of the loop.
  constexpr int kPushes = 200;
  // Each thread uses its own channel, because order is defined only within one thread's
  // deliveries; the two streams may interleave freely.
  std::thread producer([&] {
    for (int i = 0; i < kPushes / 2; ++i) sink->deliver(channel_json(1, i, std::to_string(i)));
  });
  for (int i = 0; i < kPushes / 2; ++i) {
    sink->deliver(channel_json(2, i, std::to_string(i)));
    // Turns ten times among its 100 pushes, so pushes arrive before, between and after cuts and
    // the batches differ in size.
    if (i % 10 == 0) loop.turn();
  }
  producer.join();
  auto count = [&] {
    std::lock_guard lock(mutex);
    return evaluated.size() >= kPushes;
  };
  // Keeps turning because each script needs two more steps on the loop, the cut and the
  // evaluation, with a pool job between them.
  ASSERT_TRUE(loop.turn_until(count));
  EXPECT_FALSE(encoded_on_main);
  EXPECT_FALSE(evaluated_elsewhere);
  ASSERT_EQ(evaluated.size(), size_t{kPushes});
  // Each channel's messages arrive once, in their order.
  uint64_t next[3] = {0, 0, 0};
  for (const std::string& script : evaluated) {
    // Cuts out what lies between the first '[' and the last ']', the single push. Two pushes in
    // one script would leave a comma after the first object and fail to parse.
    std::string inner = script.substr(script.find('[') + 1);
    nlohmann::json push = nlohmann::json::parse(inner.substr(0, inner.rfind(']')));
    uint64_t channel = push["channel"], seq = push["seq"];
    ASSERT_TRUE(channel == 1 || channel == 2) << script;
    // Expects 0, 1, 2 and so on per channel, so a lost, repeated or reordered push shows up here.
    // Index 0 of next stays unused.
    EXPECT_EQ(seq, next[channel]++) << script;
  }
  EXPECT_EQ(next[1], uint64_t{kPushes / 2});
  EXPECT_EQ(next[2], uint64_t{kPushes / 2});
}

}  // namespace
}  // namespace uvo
