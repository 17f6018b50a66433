// Remote tools against their peers on the same loopback sshd in the same run, on two servers: one
// whose login shell starts at once and one whose ~/.bashrc takes two seconds (as a version
// manager's set-up would make it), both with the external SFTP program. Folder compare against
// `rsync -rcn` over ssh, find in files against `ssh host grep -rn`, the PHP rename plan of a
// server project against the same plan of the same folder as a local project, and the first
// rows of a huge server file through the helper, opened first thing on a new connection (its
// login shell, helper and SFTP programs start for it), on the slow server against the fast one. Each
// figure is the median of three rounds; a compare, find or rename line gives the worse of the
// two servers. Run from the source folder (the rename project is the tests' Laravel fixture,
// grown by generated classes that use its model).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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
using uvo::testing_support::CommandBridge;
using uvo::testing_support::Sshd;
using uvo::testing_support::TempDir;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A project of source-like files in nested folders; `changed` rewrites every 20th file with
// the same size, so only digests tell the two trees apart.
void make_tree(const fs::path& root, bool changed) {
  for (int folder = 0; folder < 60; ++folder) {
    fs::path dir = root / ("module" + std::to_string(folder % 12)) / ("part" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < 50; ++file) {
      std::string text;
      for (int line = 0; line < 120; ++line) {
        text += "    $value" + std::to_string(line) + " = compute_item($input, " + std::to_string(file * line) + ");";
        text += (line * 7 + file) % 97 == 0 ? " // needle\n" : " // plain\n";
      }
      if (changed && (folder * 50 + file) % 20 == 0) text[4] = 'X';
      std::ofstream(dir / ("file" + std::to_string(file) + ".php"), std::ios::binary) << text;
    }
  }
}

struct Server {
  std::string name;
  std::optional<Sshd> sshd;
  std::string id;
};

}  // namespace

int main() {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  uvo::testing_support::make_key_pair(dir / "id", "ed25519");
  Server servers[2] = {{"fast", std::nullopt, "fast"}, {"slow", std::nullopt, "slow"}};
  servers[0].sshd.emplace();
  servers[1].sshd.emplace(uvo::testing_support::SshdOptions{.sftp = uvo::testing_support::SftpServer::External,
                                                           .shell = uvo::testing_support::LoginShell::SlowBash});
  std::string known;
  for (auto& s : servers) {
    s.sshd->authorize(dir / "id.pub");
    known += "[127.0.0.1]:" + std::to_string(s.sshd->port()) + " " + s.sshd->host_public_key() + "\n";
  }
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", known);
  dir.write("known_hosts", known);

  make_tree(dir / "local", false);
  make_tree(dir / "server", true);
  const std::string local = (dir / "local").string(), remote = (dir / "server").string();

  // A huge server file for the helper: its first rows only are timed.
  {
    std::ofstream out(dir / "big.log", std::ios::binary);
    std::string chunk;
    for (int i = 0; i < 200000; ++i) chunk += "2026-12-16T17:00:00Z request " + std::to_string(i) + " status=ok\n";
    for (int i = 0; i < 20; ++i) out << chunk;
  }
  dir.write("small.log", "warm\n");
  const std::string big = (dir / "big.log").string(), small = (dir / "small.log").string();

  // The rename's project: the fixture and 300 controllers that use its model, 300 that do not.
  const fs::path fixture = fs::current_path() / "tests/fixtures/rename/laravel";
  if (!fs::exists(fixture)) {
    std::fprintf(stderr, "run from the source folder: %s is missing\n", fixture.c_str());
    return 1;
  }
  fs::copy(fixture, dir / "shop", fs::copy_options::recursive);
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    std::ofstream(dir / ("shop/app/Http/Controllers/Billing" + n + "Controller.php"))
        << "<?php\n\nnamespace App\\Http\\Controllers;\n\nuse App\\Models\\Invoice;\n\nclass Billing" << n
        << "Controller extends Controller\n{\n    public function show(int $id)\n    {\n        $invoice = Invoice::findOrFail($id);\n"
           "        return $invoice->total();\n    }\n}\n";
    std::ofstream(dir / ("shop/app/Http/Controllers/Other" + n + "Controller.php"))
        << "<?php\n\nnamespace App\\Http\\Controllers;\n\nclass Other" << n
        << "Controller extends Controller\n{\n    public function index()\n    {\n        return 'plain';\n    }\n}\n";
  }
  const std::string shop = (dir / "shop").string();
  auto rename_request = [&](const std::string& prefix) {
    return Json{{"roots", {prefix + shop}},
                {"filters", {{"folderExcludes", Json::array()}, {"fileExcludes", Json::array()},
                             {"showHidden", false}, {"useGitignore", false}}},
                {"path", prefix + shop + "/app/Models/Invoice.php"},
                {"line", 10},
                {"col", 8},
                {"open", Json::array()}};
  };

  CommandBridge bridge;
  auto spec_of = [&](const Server& s, const std::string& id) {
    return Json{{"id", id}, {"name", s.name}, {"host", "127.0.0.1"}, {"port", s.sshd->port()},
                {"user", uvo::testing_support::current_user()}, {"auth", "key"},
                {"keyPath", (dir / "id").string()}, {"unattended", true}};
  };
  for (auto& s : servers) {
    Json connected = bridge.ok("ssh_connect", {{"spec", spec_of(s, s.id)}});
    if (connected.contains("failed")) {
      std::fprintf(stderr, "connect to the %s server failed: %s\n", s.name.c_str(), connected.dump().c_str());
      return 1;
    }
    // The helper's deployment is once per connection: done before the timing.
    Json warm = bridge.ok("large_open_remote", {{"connection", s.id}, {"path", small}, {"uri", "ssh://" + s.id + small}});
    if (warm.contains("id")) bridge.ok("large_close", {{"id", warm["id"]}, {"discard", true}});
  }

  auto ssh_argv = [&](const Server& s) {
    return std::string("ssh -i ") + (dir / "id").string() + " -p " + std::to_string(s.sshd->port()) +
           " -o UserKnownHostsFile=" + (dir / "known_hosts").string() + " -o StrictHostKeyChecking=yes -o BatchMode=yes";
  };
  auto ssh = [&](const Server& s, const std::string& command) {
    return run_peer({"ssh", "-i", (dir / "id").string(), "-p", std::to_string(s.sshd->port()), "-o",
                     "UserKnownHostsFile=" + (dir / "known_hosts").string(), "-o", "StrictHostKeyChecking=yes",
                     "-o", "BatchMode=yes", uvo::testing_support::current_user() + "@127.0.0.1", command},
                    (dir / "peer.out").string());
  };
  auto peer_lines = [&] {
    std::ifstream in(dir / "peer.out", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return uint64_t(std::count(all.begin(), all.end(), '\n'));
  };

  uint64_t channel = 1;
  auto final_record = [&](uint64_t ch) {
    auto records = bridge.channel_until(
        ch, [](const std::vector<Json>& m) { return !m.empty() && m.back()["kind"] != "progress" && m.back()["kind"] != "batch"; },
        std::chrono::minutes(10));
    return records;
  };

  double compare_worst = 0, find_worst = 0, rename_worst = 0;
  double first_rows[2] = {0, 0};
  for (auto& s : servers) {
    std::vector<double> compare_ratios, find_ratios, rename_ratios, rows;
    for (int round = 0; round < 3; ++round) {
      // Folder compare: the rows of changed files must be rsync's itemized files.
      uint64_t ch = channel++;
      auto start = Clock::now();
      bridge.ok("compare_folders", {{"left", local}, {"right", "ssh://" + s.id + remote}, {"skip", Json::array()}, {"channel", ch}});
      auto records = final_record(ch);
      const double ours = seconds_since(start);
      uint64_t different = 0;
      if (!records.empty() && records.back()["kind"] == "folders")
        for (auto& e : records.back()["entries"]) different += e["kind"] == "different";
      const double peer = run_peer({"rsync", "-rcn", "--out-format=%n", "-e", ssh_argv(s), local + "/",
                                    uvo::testing_support::current_user() + "@127.0.0.1:" + remote + "/"},
                                   (dir / "peer.out").string());
      if (peer < 0 || different != peer_lines() || different == 0) {
        std::fprintf(stderr, "%s: the compare found %llu changed files, rsync %llu\n", s.name.c_str(),
                     static_cast<unsigned long long>(different), static_cast<unsigned long long>(peer_lines()));
        return 1;
      }
      compare_ratios.push_back(ours / peer);

      // Find in files: the same lines as grep's.
      ch = channel++;
      Json request{{"pattern", "needle"}, {"regex", false}, {"caseSensitive", true}, {"wholeWord", false},
                   {"masks", Json::array()}, {"roots", {"ssh://" + s.id + remote}},
                   {"filters", {{"folderExcludes", Json::array()}, {"fileExcludes", Json::array()},
                                {"showHidden", false}, {"useGitignore", false}}},
                   {"maxResults", 1'000'000'000}, {"maxFileSize", nullptr}};
      start = Clock::now();
      bridge.ok("find_in_files", {{"request", request}, {"channel", ch}});
      records = final_record(ch);
      const double found = seconds_since(start);
      const double grep = ssh(s, "grep -rn needle " + remote);
      const uint64_t lines = records.empty() ? 0 : records.back().value("lines", uint64_t{0});
      if (lines != peer_lines() || lines == 0) {
        std::fprintf(stderr, "%s: find gave %llu lines, grep %llu\n", s.name.c_str(),
                     static_cast<unsigned long long>(lines), static_cast<unsigned long long>(peer_lines()));
        return 1;
      }
      find_ratios.push_back(found / grep);

      // The rename plan: the same files and hits as the local plan of the same folder.
      start = Clock::now();
      Json remote_plan = bridge.ok("rename_find", {{"request", rename_request("ssh://" + s.id)}});
      const double planned = seconds_since(start);
      start = Clock::now();
      Json local_plan = bridge.ok("rename_find", {{"request", rename_request("")}});
      const double planned_here = seconds_since(start);
      const size_t files = remote_plan.value("files", Json::array()).size();
      if (remote_plan.value("outcome", "") != "found" || files != local_plan.value("files", Json::array()).size() ||
          files < 300) {
        std::fprintf(stderr, "%s: the server plan has %zu files, the local one %zu\n", s.name.c_str(), files,
                     local_plan.value("files", Json::array()).size());
        return 1;
      }
      rename_ratios.push_back(planned / planned_here);

      // The huge file's first rows on a connection of its own, made for this round: its login
      // shell, helper start and SFTP programs are paid as at the first open after a connect.
      const std::string fresh = s.id + "-open" + std::to_string(round);
      start = Clock::now();
      Json joined = bridge.ok("ssh_connect", {{"spec", spec_of(s, fresh)}});
      const double connect = seconds_since(start);
      if (joined.contains("failed")) {
        std::fprintf(stderr, "connect to the %s server failed: %s\n", s.name.c_str(), joined.dump().c_str());
        return 1;
      }
      start = Clock::now();
      Json info = bridge.ok("large_open_remote", {{"connection", fresh}, {"path", big}, {"uri", "ssh://" + fresh + big}});
      Json view = bridge.ok("large_viewport",
                            {{"id", info.at("id")}, {"req", {{"firstLine", 0}, {"rows", 50}, {"firstCol", 0}, {"cols", 200}}}});
      rows.push_back(seconds_since(start));
      if (info.value("agent", false) != true || view.value("lines", Json::array()).empty()) {
        std::fprintf(stderr, "%s: the huge file opened without the helper or rows: %s\n", s.name.c_str(),
                     view.dump().substr(0, 300).c_str());
        return 1;
      }
      bridge.ok("large_close", {{"id", info.at("id")}, {"discard", true}});
      bridge.ok("ssh_disconnect", {{"id", fresh}});
      std::fprintf(stderr, "%s round %d: connect %.3f s, then the huge file's first rows %.3f s\n", s.name.c_str(),
                   round, connect, rows.back());
      std::fprintf(stderr,
                   "%s round %d: compare %.3f s (rsync -rcn %.3f s), find %.3f s (ssh grep -rn %.3f s), "
                   "rename plan %.3f s (local %.3f s)\n",
                   s.name.c_str(), round, ours, peer, found, grep, planned, planned_here);
    }
    compare_worst = std::max(compare_worst, median(compare_ratios));
    find_worst = std::max(find_worst, median(find_ratios));
    rename_worst = std::max(rename_worst, median(rename_ratios));
    first_rows[&s - servers] = median(rows);
    std::fprintf(stderr, "%s server: compare %.2f x rsync, find %.2f x ssh grep\n", s.name.c_str(),
                 median(compare_ratios), median(find_ratios));
  }
  std::printf("bench: remote_compare_vs_rsync %.2f x (target <= 1.5)\n", compare_worst);
  std::printf("bench: remote_find_vs_ssh_grep %.2f x (target <= 1.2)\n", find_worst);
  std::printf("bench: remote_rename_vs_local %.2f x (target <= 3)\n", rename_worst);
  std::printf("bench: remote_large_first_rows_slow_vs_fast %.2f x (target <= 1.5)\n", first_rows[1] / first_rows[0]);
  return 0;
}
