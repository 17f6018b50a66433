#include "shell/desktop/push_batch.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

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
  EXPECT_EQ(push_batch_script({event("a", "1")}),
            R"(window.__uvo_push && window.__uvo_push([{"event":"a","payload":1}]);)");
}

}  // namespace
}  // namespace uvo
