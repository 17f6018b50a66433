// The large-document commands through the real dispatcher on a generated file, against real
// peers in the same run: a screen of rows against `sed -n A,Bp`, a caret move and an edit deep
// in the file against `sed` fetching that one line, a find-all against `grep -c`.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/context.hpp"
#include "app/state/sessions.hpp"
#include "app/states.hpp"
#include "bench/peers.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/invocation.hpp"

namespace {

using namespace uvo;
using uvo::bench::Clock;

double since(Clock::time_point start) {
  return uvo::bench::seconds_since(start);
}

// Where peers write their output, a real file.
std::string peer_output;

double run_peer(std::vector<std::string> args) {
  return uvo::bench::run_peer(std::move(args), peer_output);
}

void report(const char* name, double value, const char* unit, const char* target) {
  std::printf("bench: %s %.4f %s (target %s)\n", name, value, unit, target);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Responder final : uvo::Responder {
  std::promise<Reply> promise;
  void send(Reply reply) override { promise.set_value(std::move(reply)); }
};

struct Harness {
  App app{generated_context()};
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
  Harness() {
    register_states(app.states());
    build_command_table(table);
    dispatcher = std::make_unique<Dispatcher>(app, table);
  }
  Json call(const std::string& name, const Json& payload) {
    auto responder = std::make_shared<Responder>();
    auto future = responder->promise.get_future();
    Invocation inv;
    inv.command = name;
    inv.payload = Payload::json(payload.dump());
    inv.window = "main";
    inv.responder = responder;
    dispatcher->route(std::move(inv));
    Reply reply = future.get();
    if (reply.kind != Reply::Kind::Json) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), reply.body.c_str());
      std::exit(1);
    }
    return Json::parse(reply.body);
  }
};

}  // namespace

int main() {
  char folder_template[] = "/tmp/uvo-bench-large-view-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  peer_output = (folder / "peer.out").string();
  const auto file = folder / "big.txt";

  // 256 MiB of lines of 40 to 120 bytes; one line in 10,000 holds the needle.
  const uint64_t target = uint64_t{256} << 20;
  uint64_t lines = 0;
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937 random(7);
    std::string line;
    uint64_t written = 0;
    while (written < target) {
      line.assign(40 + random() % 81, 'a' + static_cast<char>(lines % 26));
      if (lines % 10000 == 5000) line.replace(10, 6, "needle");
      line += '\n';
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      written += line.size();
      ++lines;
    }
  }
  run_peer({"cat", file.string()});  // warm the page cache for both sides

  Harness h;
  h.app.state<Sessions>().set_session_root(folder / "Session" / "large");
  const uint64_t id = h.call("large_open", {{"path", file.string()}}).at("id").get<uint64_t>();
  while (!h.call("large_status", {{"id", id}}).at("complete").get<bool>())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::mt19937_64 random(11);
  const int kRounds = 25;
  std::vector<uint64_t> depths;
  for (int i = 0; i < kRounds; ++i) depths.push_back(lines / 2 + random() % (lines / 2 - 100));

  // A screen of 60 rows against sed printing the same lines.
  std::vector<double> ours, sed;
  for (uint64_t line : depths) {
    auto start = Clock::now();
    Json view = h.call(
        "large_viewport",
        {{"id", id}, {"req", {{"firstLine", line}, {"rows", 60}, {"firstCol", 0}, {"cols", 200}}}});
    ours.push_back(since(start));
    if (view.at("lines").size() != 60) return 1;
    const std::string range = std::to_string(line + 1) + "," + std::to_string(line + 60);
    sed.push_back(
        run_peer({"sed", "-n", range + "p;" + std::to_string(line + 60) + "q", file.string()}));
  }
  report("viewport_vs_sed", median(ours) / median(sed), "x", "<= 0.1");

  // A caret moved down a page deep in the file, and an edit there, against sed fetching it.
  // The first edit starts the journal (its files are made and flushed): it is left out.
  h.call("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "x"}, {"continues", false}});
  std::vector<double> moves, edits, sed_line;
  for (uint64_t line : depths) {
    const uint64_t offset =
        h.call("large_line_start", {{"id", id}, {"line", line}}).get<uint64_t>();
    auto start = Clock::now();
    h.call("large_move", {{"id", id}, {"offset", offset}, {"motion", "down"}, {"rows", 40}});
    moves.push_back(since(start));
    for (int k = 0; k < 4; ++k) {
      start = Clock::now();
      h.call("large_edit", {{"id", id},
                            {"start", offset + k},
                            {"end", offset + k},
                            {"text", "x"},
                            {"continues", false}});
      edits.push_back(since(start));
    }
    sed_line.push_back(
        run_peer({"sed", "-n", std::to_string(line + 41) + "p;" + std::to_string(line + 41) + "q",
                  file.string()}));
  }
  std::sort(edits.begin(), edits.end());
  report("move_vs_sed_line", median(moves) / median(sed_line), "x", "<= 0.1");
  report("edit_p99_vs_sed_line", edits[edits.size() * 99 / 100] / median(sed_line), "x", "<= 0.1");

  // Every match of a rare literal (find-all reads the whole document) against grep -c.
  std::vector<double> find, grep;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    Json hits = h.call("large_find_all", {{"id", id},
                                          {"query",
                                           {{"pattern", "needle"},
                                            {"regex", false},
                                            {"caseSensitive", true},
                                            {"wholeWord", false}}}});
    find.push_back(since(start));
    if (hits.empty()) return 1;
    grep.push_back(run_peer({"grep", "-c", "needle", file.string()}));
  }
  report("find_all_vs_grep_c", median(find) / median(grep), "x", "<= 1.5");

  h.call("large_close", {{"id", id}, {"discard", true}});
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
