// Reading and writing a 512 MiB file over SFTP through a loopback sshd, against OpenSSH's `sftp`
// moving the same file through the same server in the same run. Our side runs on the connection's
// own SFTP session (what the remote file commands use); the peer's time has its connection set-up
// (a batch that moves nothing, timed alike) taken off. Medians of three rounds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/ssh/connect.hpp"
#include "bench/peers.hpp"
#include "core/sftp/sftp.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using uvo::bench::Clock;
using uvo::bench::run_peer;
using uvo::bench::seconds_since;
using uvo::testing_support::TempDir;

constexpr uint64_t kSize = 512ULL << 20;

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

  // Data that does not compress, so neither side gains from it.
  std::string data(kSize, '\0');
  std::mt19937_64 rng(11);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
  }

  uvo::testing_support::CommandBridge bridge;
  uvo::Json spec{{"id", "b"}, {"name", "bench"}, {"host", "127.0.0.1"}, {"port", server.port()},
                 {"user", uvo::testing_support::current_user()}, {"auth", "key"},
                 {"keyPath", (dir / "id").string()}, {"unattended", true}};
  uvo::Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
  if (connected.contains("failed")) {
    std::fprintf(stderr, "connect failed: %s\n", connected.dump().c_str());
    return 1;
  }
  auto session = uvo::ssh_session(bridge.app().state<uvo::Ssh>(), "b");
  if (!session) return 1;
  uvo::sftp::Sftp& sftp = *(*session)->files;

  auto peer = [&](const std::string& batch_text) {
    dir.write("batch", batch_text);
    return run_peer({"sftp", "-q", "-b", (dir / "batch").string(), "-i", (dir / "id").string(), "-P",
                     std::to_string(server.port()), "-o", "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                     "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                     uvo::testing_support::current_user() + "@127.0.0.1"},
                    "/dev/null");
  };
  const std::string remote = (dir / "remote.bin").string();
  const std::string fetched = (dir / "fetched.bin").string();
  std::vector<double> read_ratios, write_ratios;
  for (int round = 0; round < 3; ++round) {
    const double idle = peer("pwd\n");

    // Each timed step starts with the disk caught up: the write-back of the step before (512 MiB
    // written by the other side) is never charged to the next one.
    ::sync();
    auto start = Clock::now();
    if (!uvo::sftp::sftp_write_whole(sftp, remote, data)) return 1;
    const double ours_write = seconds_since(start);
    ::sync();
    const double peer_write = peer("put " + source.string() + " " + remote + "\n") - idle;

    ::sync();
    start = Clock::now();
    auto got = uvo::sftp::sftp_read_file(sftp, remote);
    const double ours_read = seconds_since(start);
    if (!got || got->size() != kSize) return 1;
    std::string().swap(*got);  // the memory back before the peer runs
    ::sync();
    const double peer_read = peer("get " + remote + " " + fetched + "\n") - idle;
    if (fs::file_size(fetched) != kSize) return 1;

    std::fprintf(stderr, "round %d: read %.2f s (sftp %.2f s), write %.2f s (sftp %.2f s)\n", round, ours_read,
                 peer_read, ours_write, peer_write);
    read_ratios.push_back(ours_read / peer_read);
    write_ratios.push_back(ours_write / peer_write);
  }
  std::printf("bench: sftp_read_vs_openssh %.2f x (target <= 1.0)\n", median(read_ratios));
  std::printf("bench: sftp_write_vs_openssh %.2f x (target <= 0.9)\n", median(write_ratios));
  return 0;
}
