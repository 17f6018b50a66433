/*
 * Decides which progress records go out, renders them as JSON and holds a copy to a byte rate. The
 * throttle and the limiter are plain state owned by the caller, who passes the same one to each
 * call of a job. Time comes from the TransferClock handed in, so tests can run without real
 * waiting.
 */
#include "core/transfer/progress.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"

namespace uvo::transfer {
namespace {

class SystemClock final : public TransferClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

TransferClock& system_transfer_clock() {
  static SystemClock clock;
  return clock;
}

std::string progress_json(const TransferProgress& p) {
  // The ordered variant keeps keys as inserted; the default json type would sort them by name.
  nlohmann::ordered_json j;
  j["filesTotal"] = p.files_total;
  j["filesDone"] = p.files_done;
  j["bytesTotal"] = p.bytes_total;
  j["bytesDone"] = p.bytes_done;
  j["current"] = p.current;
  return dump_json(j);
}

void emit_transfer_progress(ProgressThrottle& throttle, const std::function<void(const TransferProgress&)>& send,
                            const TransferProgress& record, TransferClock& clock) {
  auto now = clock.now();
  // Three records skip the time check: the first, one with a changed file count, and one whose
  // bytes equal the total.
  if (throttle.last_send && record.files_done == throttle.files_done && record.bytes_done != record.bytes_total) {
    if (now < *throttle.last_send || now - *throttle.last_send < std::chrono::milliseconds(100)) return;
  }
  throttle.last_send = now;
  throttle.files_done = record.files_done;
  if (send) send(record);
}

RateLimiter make_rate_limiter(uint64_t rate, TransferClock& clock) { return {rate, 0, clock.now()}; }

void limit_rate(RateLimiter& limiter, uint64_t n, TransferClock& clock, const CancelFlag* cancel) {
  if (limiter.rate == 0) return;
  limiter.count += n;
  // The debt is counted from the start, not per call: at 1000 bytes/s, 11000 bytes are due at 11
  // s, so time lost earlier is made up.
  auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(double(limiter.count) / double(limiter.rate)));
  while (!(cancel && cancel->load())) {
    auto now = clock.now();
    // A clock reading before the start counts as no time passed.
    auto elapsed = now > limiter.start ? std::chrono::nanoseconds(now - limiter.start) : std::chrono::nanoseconds(0);
    if (due <= elapsed) return;
    clock.sleep_for(std::min<std::chrono::nanoseconds>(due - elapsed, kRateSleepSlice));
  }
}

}  // namespace uvo::transfer
