// Uploading and downloading a folder of 2,000 files (1 KiB to 8 MiB, most of them small) through
// a loopback sshd with `ssh_transfer`, against OpenSSH's `sftp -r` moving the same folder through
// the same server in the same run. The peer's time has its connection set-up (a batch that moves
// nothing, timed alike) taken off. Then 10,000 small files copied from one connection of the
// server to another with the between copier, against OpenSSH relaying them (`sftp get -r` into
// a local folder, then `sftp put -r` from it). Then one file of 1 GiB downloaded, against `sftp get`
// of the same file. Medians of three rounds.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/peers.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using uvo::bench::Clock;
using uvo::bench::run_peer;
using uvo::bench::seconds_since;
using uvo::testing_support::TempDir;

constexpr int kFiles = 2000;
constexpr int kSmallFiles = 10'000;
constexpr uint64_t kLargeFile = 1ULL << 30;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  fs::create_directories(dir / "home/.ssh");
  uvo::testing_support::Sshd server;
  uvo::testing_support::make_key_pair(dir / "id", "ed25519");
  server.authorize(dir / "id.pub");
  const std::string known = "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n";
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts", known);
  dir.write("known_hosts", known);

  // Sizes from 1 KiB to 8 MiB, skewed towards small files as source trees are; bytes that do
  // not compress. Ten files to a folder.
  const fs::path source = dir / "tree";
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::string block(8 << 20, '\0');
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  uint64_t total = 0;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = size_t(1024 * std::pow(2.0, 13 * std::pow(unit(rng), 4)));
    fs::path file = source / ("d" + std::to_string(i / 10)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(block.data() + (i * 4099) % (block.size() - size + 1), std::streamsize(size));
    total += size;
  }
  std::fprintf(stderr, "%d files, %.1f MiB\n", kFiles, double(total) / (1 << 20));
  // The small-file tree: 1 to 4 KiB each, a hundred files to a folder.
  const fs::path small = dir / "small";
  for (int i = 0; i < kSmallFiles; ++i) {
    size_t size = 1024 + size_t(rng() % 3072);
    fs::path file = small / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(block.data() + (i * 4099) % (block.size() - size + 1), std::streamsize(size));
  }

  // The large file: the block written over and over from shifting places, so no two pieces of it
  // are alike.
  const fs::path large = dir / "large.bin";
  {
    std::ofstream out(large, std::ios::binary);
    for (uint64_t written = 0, i = 0; written < kLargeFile; ++i) {
      const size_t n = size_t(std::min<uint64_t>(1 << 20, kLargeFile - written));
      out.write(block.data() + (i * 524'287) % (block.size() - n + 1), std::streamsize(n));
      written += n;
    }
  }

  uvo::testing_support::CommandBridge bridge;
  uvo::Json spec{{"id", "b"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", uvo::testing_support::current_user()}, {"auth", "key"},
                 {"keyPath", (dir / "id").string()}, {"unattended", true}};
  for (const char* id : {"b", "c"}) {
    spec["id"] = id;
    uvo::Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
    if (connected.contains("failed")) {
      std::fprintf(stderr, "connect failed: %s\n", connected.dump().c_str());
      return 1;
    }
  }
  auto peer = [&](const std::string& batch_text) {
    dir.write("batch", batch_text);
    return run_peer({"sftp", "-q", "-b", (dir / "batch").string(), "-i", (dir / "id").string(), "-P",
                     std::to_string(server.port()), "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                     "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                     uvo::testing_support::current_user() + "@127.0.0.1"},
                    "/dev/null");
  };
  auto ours = [&](const std::string& direction, const std::string& from, const fs::path& into, int files = kFiles) {
    fs::create_directories(into);
    auto start = Clock::now();
    uvo::Json args{{"job", "bench"}, {"connection", "b"}, {"direction", direction},
                   {"sources", {from}}, {"target", into.string()},
                   {"onConflict", "overwrite"}, {"progress", 1},
                   {"options", {{"keepDates", true}, {"resume", true}}}};
    if (direction == "between") args["targetConnection"] = "c";
    uvo::Reply reply = bridge.call("ssh_transfer", uvo::Payload::json(args.dump()), {}, "main", std::chrono::minutes(10));
    double took = seconds_since(start);
    if (reply.kind != uvo::Reply::Kind::Json || uvo::Json::parse(reply.body)["files"] != files) {
      std::fprintf(stderr, "transfer failed: %s\n", reply.body.c_str());
      std::exit(1);
    }
    return took;
  };
  std::vector<double> up, down;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    for (const char* name : {"up-ours", "up-peer", "down-ours", "down-peer"}) fs::remove_all(dir / name, ec);
    const double idle = peer("pwd\n");
    const double ours_up = ours("upload", source.string(), dir / "up-ours");
    fs::create_directories(dir / "up-peer");
    const double peer_up = peer("put -r " + source.string() + " " + (dir / "up-peer").string() + "\n") - idle;
    const double ours_down = ours("download", (dir / "up-ours" / "tree").string(), dir / "down-ours");
    fs::create_directories(dir / "down-peer");
    const double peer_down =
        peer("get -r " + (dir / "up-ours" / "tree").string() + " " + (dir / "down-peer").string() + "\n") - idle;
    std::fprintf(stderr, "round %d: up %.2f s (sftp -r %.2f s), down %.2f s (sftp -r %.2f s)\n", round, ours_up,
                 peer_up, ours_down, peer_down);
    up.push_back(ours_up / peer_up);
    down.push_back(ours_down / peer_down);
  }
  std::printf("bench: transfer_up_vs_openssh %.2f x (target <= 1.0)\n", median(up));
  std::printf("bench: transfer_down_vs_openssh %.2f x (target <= 0.9)\n", median(down));

  std::vector<double> between;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    for (const char* name : {"between-ours", "relay", "between-peer"}) fs::remove_all(dir / name, ec);
    const double idle = peer("pwd\n");
    const double ours_between = ours("between", small.string(), dir / "between-ours", kSmallFiles);
    fs::create_directories(dir / "relay");
    fs::create_directories(dir / "between-peer");
    const double peer_get = peer("get -r " + small.string() + " " + (dir / "relay").string() + "\n") - idle;
    const double peer_put =
        peer("put -r " + (dir / "relay" / "small").string() + " " + (dir / "between-peer").string() + "\n") - idle;
    std::fprintf(stderr, "round %d: between %.2f s (sftp get -r + put -r %.2f s)\n", round, ours_between,
                 peer_get + peer_put);
    between.push_back(ours_between / (peer_get + peer_put));
  }
  std::printf("bench: transfer_between_tree_vs_openssh %.2f x (target <= 1.0)\n", median(between));

  std::vector<double> down_large;
  // The file read once before the rounds: the tree steps since it was written may have pushed it
  // out of the page cache, and the side that goes first (always ours) would pay the server's disk
  // reads the other then is spared.
  {
    std::ifstream in(large, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    }
  }
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    for (const char* name : {"large-ours", "large-peer"}) fs::remove_all(dir / name, ec);
    const double idle = peer("pwd\n");
    // Each side starts with the disk caught up: the write-back of the gigabyte the step before
    // wrote is never charged to the next one.
    ::sync();
    const double ours_down = ours("download", large.string(), dir / "large-ours", 1);
    fs::create_directories(dir / "large-peer");
    ::sync();
    const double peer_down = peer("get " + large.string() + " " + (dir / "large-peer").string() + "/\n") - idle;
    if (fs::file_size(dir / "large-ours" / "large.bin") != kLargeFile ||
        fs::file_size(dir / "large-peer" / "large.bin") != kLargeFile) {
      std::fprintf(stderr, "the 1 GiB file did not arrive whole\n");
      return 1;
    }
    std::fprintf(stderr, "round %d: down 1 GiB %.2f s (sftp get %.2f s)\n", round, ours_down, peer_down);
    down_large.push_back(ours_down / peer_down);
  }
  std::printf("bench: transfer_down_1gib_vs_openssh %.2f x (target <= 0.9)\n", median(down_large));
  return 0;
}
