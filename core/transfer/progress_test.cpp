/*
 * Drives the progress throttle and the rate limiter with fake clocks, so that waits of many
 * seconds are checked exactly and without delay. The throttle tests collect what was sent in a
 * Sent and move the clock by hand between offers. The limiter tests compare the time slept or
 * elapsed with the time the bytes owe at the given rate.
 */
#include "core/transfer/progress.hpp"

#include <gtest/gtest.h>

#include "core/transfer/fake_clock.hpp"

namespace uvo::transfer {
namespace {

using namespace std::chrono_literals;
using testing_support::CancelAfter;
using testing_support::FakeClock;

struct Sent {
  std::vector<TransferProgress> records;
  std::function<void(const TransferProgress&)> sink() {
    // The callback points back at this object, so the Sent must outlive it and stay where it is.
    return [this](const TransferProgress& p) { records.push_back(p); };
  }
};

TEST(ProgressThrottle, SendsAtMostOneRecordPer100msWithinAFile) {
  FakeClock clock;
  ProgressThrottle throttle;
  Sent sent;
  TransferProgress p{3, 0, 1000, 0, ""};
  for (int i = 0; i < 9; ++i) {
    p.bytes_done = uint64_t(i) * 10;
    emit_transfer_progress(throttle, sent.sink(), p, clock);
    clock.advance(30ms);
  }
  // Offers at 0, 30, ... 240 ms: the first, the one at 120 ms and the one at 240 ms go out.
  ASSERT_EQ(sent.records.size(), 3u);
  // Offers are 30 ms apart and add 10 bytes each: the one at 120 ms is the fifth and carries 40
  // bytes.
  EXPECT_EQ(sent.records[1].bytes_done, 40u);
  EXPECT_EQ(sent.records[2].bytes_done, 80u);
}

TEST(ProgressThrottle, FinishedFilesAndTheTotalAreNeverHeldBack) {
  FakeClock clock;
  ProgressThrottle throttle;
  Sent sent;
  emit_transfer_progress(throttle, sent.sink(), {2, 0, 100, 10, "a"}, clock);
  clock.advance(1ms);
  emit_transfer_progress(throttle, sent.sink(), {2, 1, 100, 50, "a"}, clock);
  clock.advance(1ms);
  emit_transfer_progress(throttle, sent.sink(), {2, 1, 100, 60, "b"}, clock);
  clock.advance(1ms);
  emit_transfer_progress(throttle, sent.sink(), {2, 1, 100, 100, "b"}, clock);
  // Of the four offers, 1 ms apart, the third is held back: its file count is unchanged and 60 of
  // 100 bytes is not the total. The second passes on its new file count, the fourth on reaching
  // 100.
  EXPECT_EQ(sent.records.size(), 3u);
  // A job with nothing to copy sends every offer.
  ProgressThrottle empty;
  Sent zero;
  // Zero bytes done equals zero in total, so each offer counts as reaching the total.
  for (int i = 0; i < 3; ++i) emit_transfer_progress(empty, zero.sink(), {0, 0, 0, 0, ""}, clock);
  EXPECT_EQ(zero.records.size(), 3u);
  // A new job's first record goes out right after another job's last.
  ProgressThrottle next;
  Sent other;
  emit_transfer_progress(next, other.sink(), {1, 0, 5, 0, ""}, clock);
  EXPECT_EQ(other.records.size(), 1u);
}

TEST(ProgressThrottle, RecordsGoOutAsJsonInTheirOrder) {
  EXPECT_EQ(progress_json({2, 1, 300, 200, "/srv/a \"b\""}),
            R"({"filesTotal":2,"filesDone":1,"bytesTotal":300,"bytesDone":200,"current":"/srv/a \"b\""})");
}

TEST(RateLimiter, KeepsTheAverageOverTheWholeJob) {
  FakeClock clock;
  auto limiter = make_rate_limiter(100 * 1024, clock);
  // Ten pieces of 102400 bytes at 102400 bytes/s owe 10 s; the upper bound leaves room for
  // rounding only.
  for (int i = 0; i < 10; ++i) limit_rate(limiter, 102'400, clock);
  EXPECT_GE(clock.elapsed(), 10s);
  EXPECT_LT(clock.elapsed(), 10s + 1ms);

  FakeClock late;
  auto ahead = make_rate_limiter(102'400, late);
  late.advance(500ms);
  // Two seconds are owed and half a second has passed since the limiter was made, which leaves 1.5
  // s to sleep.
  limit_rate(ahead, 2 * 102'400, late);
  EXPECT_EQ(late.slept(), 1500ms);
}

TEST(RateLimiter, NoLimitNeverWaitsAndASlowStartIsNotPunished) {
  FakeClock clock;
  auto none = make_rate_limiter(0, clock);
  limit_rate(none, 1 << 30, clock);
  EXPECT_EQ(clock.slept(), 0ns);
  auto slow = make_rate_limiter(1000, clock);
  clock.advance(10s);
  limit_rate(slow, 5000, clock);
  // 9000 bytes are due at 9 s, within the 10 s already gone. The next 2000 make 11000, due at 11
  // s, hence the single second of sleep.
  limit_rate(slow, 4000, clock);
  EXPECT_EQ(clock.slept(), 0ns);
  limit_rate(slow, 2000, clock);
  EXPECT_EQ(clock.slept(), 1s);
}

TEST(RateLimiter, ACancelEndsTheSleepOfALowLimitWithinASlice) {
  // 1 KiB/s owes 256 s for one 256 KiB piece; the cancel comes 120 ms into the sleep.
  CancelFlag flag{false};
  CancelAfter clock(flag, 120ms);
  auto limiter = make_rate_limiter(1024, clock);
  limit_rate(limiter, kPiece, clock, &flag);
  EXPECT_TRUE(flag.load());
  EXPECT_GE(clock.slept(), 120ms);
  // The flag is looked at between slices, so a cancel raised during a sleep can take up to one
  // more slice to be noticed.
  EXPECT_LE(clock.slept(), 120ms + kRateSleepSlice);
  // Already raised: no sleep at all.
  auto again = make_rate_limiter(1024, clock);
  auto before = clock.slept();
  limit_rate(again, kPiece, clock, &flag);
  EXPECT_EQ(clock.slept(), before);
}

}  // namespace
}  // namespace uvo::transfer
