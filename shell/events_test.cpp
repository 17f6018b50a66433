#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace uvo {
namespace {

struct Recorder : PushSink {
  std::vector<Push> pushes;
  void deliver(Push push) override { pushes.push_back(std::move(push)); }
};

TEST(Channels, NumberTheirMessagesAndOutliveTheirHub) {
  auto sink = std::make_shared<Recorder>();
  std::optional<Channel> channel;
  {
    EventHub hub;
    hub.attach("main", sink);
    channel = Channel(&hub, "main", 9);
    Channel copy = *channel;
    channel->send_json("1");
    copy.send_bytes("b");
  }
  // A thread still holding the channel after the hub is gone (a terminal's exit record at
  // shutdown) sends into nothing instead of into freed memory.
  channel->send_json("late");
  ASSERT_EQ(sink->pushes.size(), 2u);
  EXPECT_EQ(sink->pushes[0].seq, 0u);
  EXPECT_EQ(sink->pushes[1].seq, 1u);
  EXPECT_EQ(sink->pushes[1].kind, Push::Kind::ChannelBytes);
  EXPECT_EQ(sink->pushes[1].channel, 9u);
}

TEST(Events, AWeakEmitterDeliversWhileTheHubLivesAndDropsAfter) {
  auto sink = std::make_shared<Recorder>();
  EventHub::Emitter emit;
  {
    EventHub hub;
    hub.attach("main", sink);
    emit = hub.weak_emitter();
    emit(EventTarget::all(), "lsp-exit", "{}");
  }
  emit(EventTarget::all(), "lsp-exit", "late");
  ASSERT_EQ(sink->pushes.size(), 1u);
  EXPECT_EQ(sink->pushes[0].event, "lsp-exit");
  EXPECT_EQ(sink->pushes[0].body, "{}");
}

}  // namespace
}  // namespace uvo
