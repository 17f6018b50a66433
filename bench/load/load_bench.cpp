// The runtime and the payload reader under load. Prints
//   bench: blocking_burst_vs_ideal <ratio> x (target <= 1.5)
//     64 jobs that each block 200 ms, pushed at once: the time until all have ended over 200 ms.
//   bench: json_payload_vs_nlohmann <ratio> x (target <= 1.0)
//   bench: json_million_keys_vs_nlohmann <ratio> x (target <= 1.0)
//     the payload reader (parse_json, what the bridge runs on a payload) over nlohmann::json::parse
//     of the same bytes: a payload of many small records, and one object of a million keys.
// Medians of several runs, ours and the peer's taken in turns.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "shell/runtime.hpp"

using namespace uvo;

namespace {

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void blocking_burst() {
  constexpr int kJobs = 64;
  constexpr auto kBlock = std::chrono::milliseconds(200);
  std::vector<double> ratios;
  for (int run = 0; run < 3; ++run) {
    // A pool that has served a little before, so idle threads meet the burst too.
    Runtime runtime(Runtime::Options{.workers = 2});
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 4; ++i) runtime.spawn_blocking([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double took = seconds([&] {
      for (int i = 0; i < kJobs; ++i)
        runtime.spawn_blocking([&] {
          std::this_thread::sleep_for(kBlock);
          std::lock_guard lock(mutex);
          ++done;
          cv.notify_all();
        });
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done == kJobs; });
    });
    ratios.push_back(took / std::chrono::duration<double>(kBlock).count());
  }
  std::printf("bench: blocking_burst_vs_ideal %.2f x (target <= 1.5)\n", median(ratios));
}

void json_against_nlohmann(const char* name, const std::string& text) {
  std::vector<double> ratios;
  for (int run = 0; run < 5; ++run) {
    double ours = seconds([&] {
      auto parsed = parse_json(text);
      if (!parsed) std::abort();
    });
    double peer = seconds([&] {
      auto parsed = nlohmann::json::parse(text);
      if (parsed.is_null()) std::abort();
    });
    ratios.push_back(ours / peer);
  }
  std::printf("bench: %s %.2f x (target <= 1.0)\n", name, median(ratios));
}

std::string records_payload() {
  // What a large command payload looks like: records of paths, numbers and flags.
  std::string text = R"({"window":"main","items":[)";
  for (int i = 0; i < 200'000; ++i) {
    if (i) text += ',';
    text += R"({"path":"/home/user/project/src/module_)" + std::to_string(i % 977) + "/file_" + std::to_string(i) +
            R"(.php","line":)" + std::to_string(i % 4000) + R"(,"column":12,"selected":)" +
            (i % 3 ? "true" : "false") + R"(,"tags":["a","bc"],"score":0.)" + std::to_string(i % 1000) + "}";
  }
  return text + "]}";
}

std::string million_keys() {
  std::string text = R"({"paths":{)";
  for (int i = 0; i < 1'000'000; ++i) {
    if (i) text += ',';
    text += "\"/srv/www/site/file_" + std::to_string(i) + ".php\":" + std::to_string(i);
  }
  return text + "}}";
}

}  // namespace

int main() {
  blocking_burst();
  json_against_nlohmann("json_payload_vs_nlohmann", records_payload());
  json_against_nlohmann("json_million_keys_vs_nlohmann", million_keys());
  return 0;
}
