#pragma once
// The throttled progress stream (at most one record per 100 ms while a file is in progress,
// never holding back a job's first record, a finished file's or the one that reaches the total)
// and the rate limiter (the average over the whole copying phase kept at or below the rate).

#include <optional>
#include <string>

#include "core/transfer/types.hpp"

namespace uvo::transfer {

struct ProgressThrottle {
  std::optional<Clock::time_point> last_send;
  uint64_t files_done = 0;
};

// {"filesTotal":..,"filesDone":..,"bytesTotal":..,"bytesDone":..,"current":".."}
std::string progress_json(const TransferProgress& p);

// Calls `send` with the record unless the throttle holds it back.
void emit_transfer_progress(ProgressThrottle& throttle, const std::function<void(const TransferProgress&)>& send,
                            const TransferProgress& record, TransferClock& clock);

struct RateLimiter {
  uint64_t rate = 0;
  uint64_t count = 0;
  Clock::time_point start;
};

RateLimiter make_rate_limiter(uint64_t rate, TransferClock& clock);
// Sleeps as long as the bytes counted so far are ahead of the rate. A low limit can owe minutes
// for one piece, so the sleep is cut into short slices and ends early once `cancel` is raised.
void limit_rate(RateLimiter& limiter, uint64_t n, TransferClock& clock, const CancelFlag* cancel = nullptr);

// The longest slice of such a sleep: how long a cancel waits at most.
inline constexpr std::chrono::milliseconds kRateSleepSlice{50};

}  // namespace uvo::transfer
