// Remote tools against their peers on the same loopback sshd in the same run, on two servers: one
// whose login shell starts at once and one whose ~/.bashrc takes two seconds (as a version
// manager's set-up would make it), both with the external SFTP program. Folder compare against
// `rsync -rcn` over ssh, find in files against `ssh host grep -rn`, the PHP rename plan of a
// server project against the same plan of the same folder as a local project, a PHP project's
// analysis against the local analysis of the same folder, and the first
// rows of a huge server file through the helper, opened first thing on a new connection (its
// login shell, helper and SFTP programs start for it), on the slow server against the fast one. The
// compared and searched tree is real material (some 3,000 system headers, every 20th changed in
// place); the peers run over a master ssh connection opened before the timing, so neither side
// pays a handshake, and their answers are compared as sets with ours. Round 0, the first run of
// each tool on its connection, has lines of its own; the other figures are medians of three
// rounds after it, and a compare, find, rename or analysis line gives the worse of the two servers. Run
// from the source folder (the rename project is the tests' Laravel fixture, grown by generated
// classes that use its model).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/peers.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/laravel_fixture.hpp"
#include "tests/support/search_batch.hpp"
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

// The same tree of system headers under both roots (regular files only); every 20th nonempty
// file of the server's copy, in path order, has its first byte changed, so only digests tell
// the two apart. Gives the relative paths of the changed files.
std::set<std::string> make_trees(const fs::path& local, const fs::path& server) {
  std::vector<std::string> rels;
  for (const char* top : {"linux", "c++", "glib-2.0", "gtk-3.0", "gtk-4.0", "X11", "unicode"}) {
    const fs::path from = fs::path("/usr/include") / top;
    if (!fs::is_directory(from)) continue;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink())
        rels.push_back(fs::relative(it->path(), "/usr/include").string());
  }
  std::sort(rels.begin(), rels.end());
  std::set<std::string> changed;
  size_t nonempty = 0;
  for (const auto& rel : rels) {
    for (const fs::path& root : {local, server}) {
      fs::create_directories((root / rel).parent_path());
      fs::copy_file(fs::path("/usr/include") / rel, root / rel);
    }
    if (fs::file_size(server / rel) == 0 || nonempty++ % 20 != 0) continue;
    std::fstream f(server / rel, std::ios::binary | std::ios::in | std::ios::out);
    char c = 0;
    f.get(c);
    f.seekp(0);
    f.put(c == 'X' ? 'Y' : 'X');
    changed.insert(rel);
  }
  return changed;
}

// The lines of a file, each without its line feed.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "path:line" with the path from `root` on, whatever comes before it (an ssh:// prefix).
std::string hit_key(const std::string& path, uint64_t line, const std::string& root) {
  size_t at = path.find(root + "/");
  return (at == std::string::npos ? path : path.substr(at + root.size() + 1)) + ":" + std::to_string(line);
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

  const std::set<std::string> changed = make_trees(dir / "local", dir / "server");
  const std::string local = (dir / "local").string(), remote = (dir / "server").string();
  if (changed.size() < 100) {
    std::fprintf(stderr, "too few headers in /usr/include for the tree: %zu changed files\n", changed.size());
    return 1;
  }
  std::fprintf(stderr, "tree: %zu changed of the headers in %s\n", changed.size(), remote.c_str());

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
  // The analysis: the tests' Laravel package and project, the same folder read locally and over SSH.
  uvo::testing_support::write_laravel_package(dir, "data/com.quenlow.uvorudi/Packages");
  uvo::testing_support::write_laravel_project(dir, "analysed");
  const std::string analysed = (dir / "analysed").string();
  // Grown to the size of a working application: 300 models, the routes of their controllers.
  {
    std::ofstream routes(dir / "analysed/routes/web.php", std::ios::app);
    for (int i = 0; i < 300; ++i) {
      const std::string n = "Record" + std::to_string(i);
      std::ofstream(dir / ("analysed/app/Models/" + n + ".php"))
          << "<?php\n\nnamespace App\\Models;\n\nuse Illuminate\\Database\\Eloquent\\Model;\n\nclass " << n
          << " extends Model\n{\n    protected $fillable = ['name', 'total'];\n\n    public function total(): int\n"
             "    {\n        return (int) $this->total;\n    }\n}\n";
      routes << "Route::get('/records/" << i << "', [RecordController::class, 'show']);\n";
    }
  }
  auto analysis_request = [&](const Json& connection) {
    return Json{{"connection", connection}, {"root", analysed}, {"package", "laravel"}};
  };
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

  // The peers' ssh options: every run goes over the server's master connection.
  auto ssh_options = [&](const Server& s) {
    return std::vector<std::string>{"-i", (dir / "id").string(), "-p", std::to_string(s.sshd->port()),
                                    "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                                    "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                                    "-o", "ControlPath=" + (dir / ("master-" + s.name)).string()};
  };
  const std::string login = uvo::testing_support::current_user() + "@127.0.0.1";
  for (auto& s : servers) {
    std::vector<std::string> argv{"ssh", "-M", "-N", "-f", "-o", "ControlPersist=900"};
    for (auto& o : ssh_options(s)) argv.push_back(o);
    argv.push_back(login);
    if (run_peer(argv) < 0) {
      std::fprintf(stderr, "the master ssh connection to the %s server did not start\n", s.name.c_str());
      return 1;
    }
  }
  // The masters end with the run, however it ends.
  struct Masters {
    std::function<void()> end;
    ~Masters() { end(); }
  } masters{[&] {
    for (auto& s : servers) {
      std::vector<std::string> argv{"ssh", "-O", "exit"};
      for (auto& o : ssh_options(s)) argv.push_back(o);
      argv.push_back(login);
      run_peer(argv, (dir / "exit.out").string());
    }
  }};
  auto ssh_argv = [&](const Server& s) {
    std::string line = "ssh";
    for (auto& o : ssh_options(s)) line += " " + o;
    return line;
  };
  auto ssh = [&](const Server& s, const std::string& command) {
    std::vector<std::string> argv{"ssh"};
    for (auto& o : ssh_options(s)) argv.push_back(o);
    argv.push_back(login);
    argv.push_back(command);
    return run_peer(argv, (dir / "peer.out").string());
  };

  uint64_t channel = 1;
  // A job's records up to its final one; a find's binary batches read as the page reads them.
  auto final_record = [&](uint64_t ch) {
    auto records = bridge.channel_records_until(
        ch, uvo::testing_support::search_batch_json,
        [](const std::vector<Json>& m) { return !m.empty() && m.back()["kind"] != "progress" && m.back()["kind"] != "batch"; },
        std::chrono::minutes(10));
    return records;
  };

  double compare_worst = 0, find_worst = 0, rename_worst = 0, analysis_worst = 0;
  double first_compare = 0, first_find = 0, first_rename = 0;
  double first_rows[2] = {0, 0};
  for (auto& s : servers) {
    std::vector<double> compare_ratios, find_ratios, rename_ratios, analysis_ratios, rows;
    for (int round = 0; round < 4; ++round) {
      // Folder compare: the rows of changed files must be rsync's itemized files.
      uint64_t ch = channel++;
      auto start = Clock::now();
      bridge.ok("compare_folders", {{"left", local}, {"right", "ssh://" + s.id + remote}, {"skip", Json::array()}, {"channel", ch}});
      auto records = final_record(ch);
      const double ours = seconds_since(start);
      std::set<std::string> different;
      if (!records.empty() && records.back()["kind"] == "folders")
        for (auto& e : records.back()["entries"])
          if (e["kind"] == "different") different.insert(e["rel"].get<std::string>());
      const double peer = run_peer({"rsync", "-rcn", "--out-format=%n", "-e", ssh_argv(s), local + "/",
                                    login + ":" + remote + "/"},
                                   (dir / "peer.out").string());
      auto listed = lines_of(dir / "peer.out");
      const std::set<std::string> rsynced(listed.begin(), listed.end());
      if (peer < 0 || different != rsynced || different != changed) {
        std::fprintf(stderr, "%s: the compare found %zu changed files, rsync %zu, of %zu changed\n", s.name.c_str(),
                     different.size(), rsynced.size(), changed.size());
        return 1;
      }
      const double compare_ratio = ours / peer;

      // Find in files: the same lines as grep's.
      ch = channel++;
      Json request{{"pattern", "deprecated"}, {"regex", false}, {"caseSensitive", true}, {"wholeWord", false},
                   {"masks", Json::array()}, {"roots", {"ssh://" + s.id + remote}},
                   {"filters", {{"folderExcludes", Json::array()}, {"fileExcludes", Json::array()},
                                {"showHidden", false}, {"useGitignore", false}}},
                   {"maxResults", 1'000'000'000}, {"maxFileSize", nullptr}};
      start = Clock::now();
      bridge.ok("find_in_files", {{"request", request}, {"channel", ch}});
      records = final_record(ch);
      const double found = seconds_since(start);
      const double grep = ssh(s, "grep -rn deprecated " + remote);
      std::set<std::string> ours_hits, grep_hits;
      for (size_t i = 0; i + 1 < records.size(); ++i)
        for (auto& m : records[i]["matches"])
          ours_hits.insert(hit_key(m["path"].get<std::string>(), m["line"].get<uint64_t>(), remote));
      for (const auto& line : lines_of(dir / "peer.out")) {
        if (!line.starts_with(remote + "/")) continue;  // grep's notes of binary files
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b != std::string::npos) grep_hits.insert(hit_key(line.substr(0, a), std::stoull(line.substr(a + 1, b - a - 1)), remote));
      }
      if (ours_hits != grep_hits || ours_hits.empty()) {
        std::fprintf(stderr, "%s: find gave %zu lines, grep %zu\n", s.name.c_str(), ours_hits.size(), grep_hits.size());
        return 1;
      }
      const double find_ratio = found / grep;

      // The rename plan: the same files and hits as the local plan of the same folder.
      start = Clock::now();
      Json remote_plan = bridge.ok("rename_find", {{"request", rename_request("ssh://" + s.id)}});
      const double planned = seconds_since(start);
      start = Clock::now();
      Json local_plan = bridge.ok("rename_find", {{"request", rename_request("")}});
      const double planned_here = seconds_since(start);
      auto plan_files = [&](const Json& plan) {
        std::set<std::string> out;
        for (auto& f : plan.value("files", Json::array())) out.insert(hit_key(f.value("path", ""), 0, shop));
        return out;
      };
      const auto files = plan_files(remote_plan);
      if (remote_plan.value("outcome", "") != "found" || files != plan_files(local_plan) || files.size() < 300) {
        std::fprintf(stderr, "%s: the server plan has %zu files, the local one %zu\n", s.name.c_str(), files.size(),
                     plan_files(local_plan).size());
        return 1;
      }
      const double rename_ratio = planned / planned_here;

      // The analysis: the same snapshot as the local run of the same folder.
      start = Clock::now();
      Json analysed_there = bridge.ok("analysis_run", analysis_request(s.id));
      const double analysed_remote = seconds_since(start);
      start = Clock::now();
      Json analysed_here = bridge.ok("analysis_run", analysis_request(nullptr));
      const double analysed_local = seconds_since(start);
      if (analysed_there != analysed_here || analysed_here.contains("failed")) {
        std::fprintf(stderr, "%s: the server analysis differs from the local one: %s\n", s.name.c_str(),
                     analysed_there.dump().substr(0, 300).c_str());
        return 1;
      }
      if (round > 0) analysis_ratios.push_back(analysed_remote / analysed_local);
      if (round == 0) {
        // The first run of each on this connection stands apart from the medians.
        first_compare = std::max(first_compare, compare_ratio);
        first_find = std::max(first_find, find_ratio);
        first_rename = std::max(first_rename, rename_ratio);
      } else {
        compare_ratios.push_back(compare_ratio);
        find_ratios.push_back(find_ratio);
        rename_ratios.push_back(rename_ratio);
      }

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
      const double first = seconds_since(start);
      if (round > 0) rows.push_back(first);
      if (info.value("agent", false) != true || view.value("lines", Json::array()).empty()) {
        std::fprintf(stderr, "%s: the huge file opened without the helper or rows: %s\n", s.name.c_str(),
                     view.dump().substr(0, 300).c_str());
        return 1;
      }
      bridge.ok("large_close", {{"id", info.at("id")}, {"discard", true}});
      bridge.ok("ssh_disconnect", {{"id", fresh}});
      std::fprintf(stderr, "%s round %d: connect %.3f s, then the huge file's first rows %.3f s\n", s.name.c_str(),
                   round, connect, first);
      std::fprintf(stderr,
                   "%s round %d: compare %.3f s (rsync -rcn %.3f s), find %.3f s (ssh grep -rn %.3f s), "
                   "rename plan %.3f s (local %.3f s), analysis %.3f s (local %.3f s)\n",
                   s.name.c_str(), round, ours, peer, found, grep, planned, planned_here, analysed_remote,
                   analysed_local);
    }
    compare_worst = std::max(compare_worst, median(compare_ratios));
    find_worst = std::max(find_worst, median(find_ratios));
    rename_worst = std::max(rename_worst, median(rename_ratios));
    analysis_worst = std::max(analysis_worst, median(analysis_ratios));
    first_rows[&s - servers] = median(rows);
    std::fprintf(stderr, "%s server: compare %.2f x rsync, find %.2f x ssh grep\n", s.name.c_str(),
                 median(compare_ratios), median(find_ratios));
  }
  std::printf("bench: remote_compare_vs_rsync_round0 %.2f x (target <= 1.5)\n", first_compare);
  std::printf("bench: remote_find_vs_ssh_grep_round0 %.2f x (target <= 1.2)\n", first_find);
  std::printf("bench: remote_rename_vs_local_round0 %.2f x (target <= 3)\n", first_rename);
  std::printf("bench: remote_compare_vs_rsync %.2f x (target <= 1.5)\n", compare_worst);
  std::printf("bench: remote_find_vs_ssh_grep %.2f x (target <= 1.2)\n", find_worst);
  std::printf("bench: remote_rename_vs_local %.2f x (target <= 3)\n", rename_worst);
  std::printf("bench: remote_analysis_vs_local %.2f x (target <= 3)\n", analysis_worst);
  std::printf("bench: remote_large_first_rows_slow_vs_fast %.2f x (target <= 1.5)\n", first_rows[1] / first_rows[0]);
  return 0;
}
