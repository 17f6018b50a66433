// A large server log through a loopback sshd: opening it to its first rows and searching it with
// the helper program on the server, against `ssh host grep -c` on the same file in the same run
// (its connection set-up, a `true` timed alike, taken off). The file is 2 GiB unless
// UVO_BENCH_REMOTE_MIB says otherwise; the line names the size. Medians of three rounds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/peers.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using uvo::Json;
using uvo::bench::Clock;
using uvo::bench::run_peer;
using uvo::bench::seconds_since;
using uvo::testing_support::TempDir;

// Takes its own copy, so sorting leaves the caller's round order alone. The list must not be
// empty; three values give index 1, the middle one, and an even count gives the upper of the two
// middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  uint64_t mib = 2048;
  // Text that is not a number parses as 0 and is raised to 1.
  if (const char* v = std::getenv("UVO_BENCH_REMOTE_MIB")) mib = std::max<uint64_t>(1, std::strtoull(v, nullptr, 10));
  TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "home/.ssh");
  uvo::testing_support::Sshd server;
  uvo::testing_support::make_key_pair(dir / "id", "ed25519");
  server.authorize(dir / "id.pub");
  // The bracketed host with a port is the known_hosts form for a port other than 22. The same line
  // goes to two places: the data folder set through XDG_DATA_HOME, and the file that the ssh peer
  // is pointed at.
  const std::string known = "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n";
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", known);
  dir.write("known_hosts", known);

  // A log whose every 997th line holds the needle once.
  const fs::path log = dir / "server.log";
  uint64_t needles = 0;
  {
    std::ofstream out(log, std::ios::binary);
    std::string chunk;
    uint64_t written = 0, line = 0;
    // The size is checked only between chunks of at least 4 MiB, so the log can overshoot: asking
    // for 1 MiB still writes one whole chunk, a little over 4 MiB. Chunks end at a line's end, so
    // no line is cut.
    while (written < (mib << 20)) {
      chunk.clear();
      while (chunk.size() < (4u << 20)) {
        const bool hit = line % 997 == 0;
        needles += hit;
        chunk += "2026-12-16T17:00:00Z request " + std::to_string(line++) +
                 (hit ? " status=needle" : " status=ok") + " path=/api/items/list took=12ms\n";
      }
      out.write(chunk.data(), std::streamsize(chunk.size()));
      written += chunk.size();
    }
  }
  const uint64_t size = fs::file_size(log);
  dir.write("small.log", "warm\n");

  uvo::testing_support::CommandBridge bridge;
  Json spec{{"id", "b"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", server.port()},
            {"user", uvo::testing_support::current_user()}, {"auth", "key"},
            {"keyPath", (dir / "id").string()}, {"unattended", true}};
  Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
  if (connected.contains("failed")) {
    std::fprintf(stderr, "connect failed: %s\n", connected.dump().c_str());
    return 1;
  }
  // The helper's deployment is once per connection: done before the timing.
  const std::string small = (dir / "small.log").string();
  Json warm = bridge.ok("large_open_remote", {{"connection", "b"}, {"path", small}, {"uri", "ssh://b" + small}});
  if (!warm.value("agent", false)) {
    std::fprintf(stderr, "the helper did not start: %s\n", warm.dump().c_str());
    return 1;
  }

  // Gives the run's seconds and leaves the command's output in peer.out. BatchMode makes a login
  // that would need a prompt fail instead of waiting inside the timing.
  auto ssh = [&](const std::string& command) {
    return run_peer({"ssh", "-i", (dir / "id").string(), "-p", std::to_string(server.port()), "-o",
                     "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o", "StrictHostKeyChecking=yes",
                     "-o", "BatchMode=yes", uvo::testing_support::current_user() + "@127.0.0.1", command},
                    (dir / "peer.out").string());
  };
  // A plain, case-sensitive pattern matches what grep does by default. As a line holds the needle
  // at most once, counting matches and counting lines agree.
  const Json query{{"pattern", "needle"}, {"caseSensitive", true}, {"regex", false}, {"wholeWord", false}};
  std::vector<double> ratios;
  for (int round = 0; round < 3; ++round) {
    // One clock covers the open, the first rows and the search, so the search figure includes the
    // time to the first rows.
    const auto start = Clock::now();
    Json info = bridge.ok("large_open_remote",
                          {{"connection", "b"}, {"path", log.string()}, {"uri", "ssh://b" + log.string()}});
    const uint64_t id = info.at("id");
    Json rows = bridge.ok("large_viewport",
                          {{"id", id}, {"req", {{"firstLine", 0}, {"rows", 50}, {"firstCol", 0}, {"cols", 200}}}});
    const double first_rows = seconds_since(start);
    bridge.ok("large_search_start", {{"id", id}, {"query", query}});
    Json status;
    while (true) {
      status = bridge.ok("large_search_status", {{"id", id}});
      if (status.is_object() && status.value("done", false)) break;
      // The pause can add about 5 ms to the measured time, which weighs more the smaller the file
      // is.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ours = seconds_since(start);
    if (status.at("count").get<uint64_t>() != needles) {
      std::fprintf(stderr, "the search found %s of %llu\n", status.dump().c_str(),
                   static_cast<unsigned long long>(needles));
      return 1;
    }
    bridge.ok("large_close", {{"id", id}, {"discard", true}});

    // The `true` run comes first because both runs write peer.out, which must hold grep's count
    // when it is read below. With 0.2 s idle and 2.2 s for grep, the peer counts as 2.0 s; 2.5 s
    // of ours then gives 1.25.
    const double idle = ssh("true");
    const double peer = ssh("grep -c needle " + log.string()) - idle;
    std::ifstream counted(dir / "peer.out");
    // Stays 0 when the output is missing or empty, which can't equal the expected count, so a
    // failed grep ends the run without a ratio.
    uint64_t peer_count = 0;
    counted >> peer_count;
    if (peer_count != needles) return 1;
    std::fprintf(stderr, "round %d: first rows %.3f s, open and search %.3f s (ssh grep -c %.3f s)\n", round,
                 first_rows, ours, peer);
    ratios.push_back(ours / peer);
  }
  std::fprintf(stderr, "the file: %llu MiB\n", static_cast<unsigned long long>(size >> 20));
  std::printf("bench: remote_search_vs_ssh_grep %.2f x (target <= 1.5)\n", median(ratios));
  return 0;
}
