// The SFTP client against a scripted server on a socket: limits, time-outs, unexpected packets,
// hostile listings, pipelining, and the write and rename paths when the server refuses steps.
#include "core/sftp/sftp.hpp"

#include "core/sftp/read_handle.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace uvo::sftp {
namespace {

using namespace std::chrono_literals;

struct Request {
  uint8_t type;
  uint32_t id;
  std::string path;  // the first string of the body, when there is one
  std::string second;
};

// A server on one end of a socket pair: answers VERSION itself, hands every other request to the
// script, and keeps the log of what came in.
class ScriptServer {
 public:
  using Script = std::function<void(ScriptServer&, const Request&, Reader&)>;

  explicit ScriptServer(Script script, std::vector<std::pair<std::string, std::string>> extensions = {})
      : script_(std::move(script)), extensions_(std::move(extensions)) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client_fd_ = fds[0];
    fd_ = fds[1];
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::unique_ptr<Stream> stream() { return fd_stream(client_fd_, client_fd_); }

  void send(uint8_t type, std::optional<uint32_t> id, const std::string& body) {
    Writer w;
    w.u32(uint32_t(1 + (id ? 4 : 0) + body.size())).u8(type);
    if (id) w.u32(*id);
    w.raw(body);
    send_raw(w.bytes());
  }
  void send_raw(const std::string& bytes) { (void)::write(fd_, bytes.data(), bytes.size()); }
  void status(uint32_t id, uint32_t code, const std::string& message = "msg") {
    Writer w;
    w.u32(code).str(message).str("");
    send(kStatus, id, w.bytes());
  }
  void attrs(uint32_t id, uint32_t mode, uint64_t size = 3) {
    Writer w;
    w.u32(0x1 | 0x4 | 0x8).u64(size).u32(mode).u32(0).u32(1'700'000'000);
    send(kAttrs, id, w.bytes());
  }
  void handle(uint32_t id, const std::string& h = "hndl") {
    Writer w;
    w.str(h);
    send(kHandle, id, w.bytes());
  }

  std::vector<Request> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& r : log()) out.push_back(std::to_string(r.type) + " " + r.path);
    return out;
  }

 private:
  void loop() {
    std::string in;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, size_t(n));
      while (in.size() >= 4) {
        Reader head(in);
        uint32_t length = 0;
        head.u32(length);
        if (in.size() < 4 + size_t(length)) break;
        std::string packet = in.substr(4, length);
        in.erase(0, 4 + size_t(length));
        Reader r(packet);
        Request req{};
        r.u8(req.type);
        if (req.type == kInit) {
          Writer w;
          w.u32(3);
          for (auto& [name, value] : extensions_) w.str(name).str(value);
          send(kVersion, std::nullopt, w.bytes());
          continue;
        }
        r.u32(req.id);
        Reader peek = r;
        std::string_view first, second;
        if (peek.str(first)) req.path = first;
        if (peek.str(second)) req.second = second;
        {
          std::lock_guard lock(mutex_);
          log_.push_back(req);
        }
        script_(*this, req, r);
      }
    }
  }

  Script script_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  int fd_ = -1, client_fd_ = -1;
  std::mutex mutex_;
  std::vector<Request> log_;
  std::thread thread_;
};

const std::pair<std::string, std::string> kLimitsExtension{"limits@openssh.com", "1"};

void limits_reply(ScriptServer& s, uint32_t id, uint64_t packet, uint64_t read, uint64_t write, uint64_t handles) {
  Writer w;
  w.u64(packet).u64(read).u64(write).u64(handles);
  s.send(kExtendedReply, id, w.bytes());
}

// A request limit that a test waits out once: a round trip through a script's thread, which is
// all the test's other requests under it need, takes a loaded machine a small part of it.
constexpr auto kWaitedOutOnce = 5s;

std::shared_ptr<Sftp> start(ScriptServer& server, Settings settings = {}) {
  auto opened = sftp_start(server.stream(), {}, settings);
  EXPECT_TRUE(opened) << (opened ? "" : ssh_error_text(opened.error()));
  return opened ? *opened : nullptr;
}

TEST(SftpClient, ServerLimitsSizeReadsAndWrites) {
  struct Case {
    uint64_t packet, read, write;
    uint32_t read_length, write_length;
  };
  // A WRITE fills the room the limits leave, in whole pages of the file once it is past one.
  for (const Case& c : {Case{0, 0, 0, 262'144 - 13, 258'048}, Case{16'384, 0, 0, 16'384 - 13, 12'288},
                        Case{0, 100'000, 0, 100'000, 258'048}, Case{0, 0, 1'000, 262'144 - 13, 1'000},
                        Case{0, 0, 100'000, 262'144 - 13, 98'304}, Case{20, 0, 0, 7, 0}}) {
    ScriptServer server(
        [&](ScriptServer& s, const Request& r, Reader&) {
          if (r.type == kExtended) limits_reply(s, r.id, c.packet, c.read, c.write, 0);
        },
        {kLimitsExtension});
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    EXPECT_EQ(sftp->main->read_length(), c.read_length) << c.packet;
    EXPECT_EQ(sftp->main->write_length(4), c.write_length) << c.packet;
  }
}

TEST(SftpClient, AWriteThatCannotCarryAByteFails) {
  ScriptServer server(
      [](ScriptServer& s, const Request& r, Reader&) {
        if (r.type == kExtended) limits_reply(s, r.id, 28, 0, 0, 0);
        if (r.type == kOpen) s.handle(r.id);
        if (r.type == kClose || r.type == kRemove) s.status(r.id, kOk);
      },
      {kLimitsExtension});
  auto sftp = start(server);
  ASSERT_TRUE(sftp);
  auto w = sftp_write_whole(*sftp, "/f", "abc");
  ASSERT_FALSE(w);
  EXPECT_EQ(ssh_error_text(w.error()), "sftp: configured SFTP packet limit is too small for a write");
}

TEST(SftpClient, ALimitsRefusalFailsTheOpening) {
  ScriptServer server([](ScriptServer& s, const Request& r, Reader&) { s.status(r.id, kFailure, "no limits here"); },
                      {kLimitsExtension});
  auto opened = sftp_start(server.stream(), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(ssh_error_text(opened.error()), "sftp: Failure: no limits here");
  ScriptServer ok_status([](ScriptServer& s, const Request& r, Reader&) { s.status(r.id, kOk); }, {kLimitsExtension});
  auto odd = sftp_start(ok_status.stream(), {});
  ASSERT_FALSE(odd);
  EXPECT_EQ(ssh_error_text(odd.error()), "sftp: Unexpected packet");
}

TEST(SftpClient, HandleLimitRefusesAListing) {
  ScriptServer server(
      [](ScriptServer& s, const Request& r, Reader&) {
        if (r.type == kExtended) limits_reply(s, r.id, 0, 0, 0, 1);
        if (r.type == kOpen) s.handle(r.id);
      },
      {kLimitsExtension});
  auto sftp = start(server);
  ASSERT_TRUE(sftp);
  // A file held open takes the one handle the server allows.
  sftp->main->handle_opened();
  auto listing = sftp_read_dir(*sftp, "/");
  sftp->main->handle_closed();
  ASSERT_FALSE(listing);
  EXPECT_EQ(ssh_error_text(listing.error()), "sftp: Limit exceeded: Handle limit reached");
}

TEST(SftpClient, AnUnansweredRequestTimesOutAndALateReplyIsDropped) {
  std::atomic<uint32_t> silent_id{0};
  ScriptServer server([&](ScriptServer& s, const Request& r, Reader&) {
    if (r.path == "/silent") {
      silent_id = r.id;
      return;
    }
    // The answer to the request that timed out comes first, then this one's.
    if (silent_id) s.attrs(silent_id, 040755);
    s.attrs(r.id, 0100644, 42);
  });
  Settings settings;
  // Waited out once by the silent request; the same limit is all the next request's round trip
  // through the script's thread has, so it stands far above what a loaded machine takes for it.
  settings.timeout = kWaitedOutOnce;
  auto sftp = start(server, settings);
  ASSERT_TRUE(sftp);
  auto started = Clock::now();
  auto silent = sftp_stat_entry(*sftp, "/silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(ssh_error_text(silent.error()), "sftp: Timeout");
  EXPECT_GE(Clock::now() - started, kWaitedOutOnce);
  auto next = sftp_stat_entry(*sftp, "/next");
  ASSERT_TRUE(next) << ssh_error_text(next.error());
  EXPECT_EQ(next->size, 42u);
  EXPECT_FALSE(next->is_dir);
}

// A READ's long answer goes from the stream into its own string: cut by a time-out halfway, the
// rest is read on by the next request's reader (the stream stays in step), and an answer that
// comes in pieces arrives byte for byte.
TEST(SftpClient, ALongAnswerCutByATimeOutLeavesTheStreamInStep) {
  std::string data(200'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 251);
  auto data_packet = [&](uint32_t id) {
    Writer body;
    body.str(data);
    Writer w;
    w.u32(uint32_t(1 + 4 + body.bytes().size())).u8(kData).u32(id).raw(body.bytes());
    return std::string(w.bytes());
  };
  std::atomic<int> reads{0};
  std::string held_back;
  ScriptServer server([&](ScriptServer& s, const Request& r, Reader&) {
    if (r.type == kOpen) s.handle(r.id);
    if (r.type == kFstat) s.attrs(r.id, 0100644, data.size());
    if (r.type == kRead) {
      std::string packet = data_packet(r.id);
      if (reads++ == 0) {
        // Half of the first answer, the rest only once the next request comes.
        s.send_raw(packet.substr(0, packet.size() / 2));
        held_back = packet.substr(packet.size() / 2);
        return;
      }
      for (size_t at = 0; at < packet.size(); at += 70'001) s.send_raw(packet.substr(at, 70'001));
    }
    if (r.type == kStat) {
      s.send_raw(held_back);
      s.attrs(r.id, 0100644, 42);
    }
  });
  Settings settings;
  // Waited out once by the first read; far above a loaded machine's round trip for the rest.
  settings.timeout = kWaitedOutOnce;
  auto sftp = start(server, settings);
  ASSERT_TRUE(sftp);
  auto handle = ReadHandle::open(sftp, "/f");
  ASSERT_TRUE(handle) << ssh_error_text(handle.error());
  auto cut = (*handle)->read(0, uint32_t(data.size()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(ssh_error_text(cut.error()), "sftp: Timeout");
  auto next = sftp_stat_entry(*sftp, "/next");
  ASSERT_TRUE(next) << ssh_error_text(next.error());
  EXPECT_EQ(next->size, 42u);
  auto whole = (*handle)->read(0, uint32_t(data.size()));
  ASSERT_TRUE(whole) << ssh_error_text(whole.error());
  EXPECT_TRUE(*whole == data);
}

// A server that stops taking bytes: the write that cannot go out fails in time, and so does
// everything after it, instead of every request waiting behind it for ever.
TEST(SftpClient, AWriteTheServerNeverTakesTimesOutAndBreaksTheSession) {
  std::atomic<bool> release{false};
  ScriptServer server([&](ScriptServer& s, const Request& r, Reader&) {
    if (r.type == kOpen) s.handle(r.id);
    if (r.type == kWrite)
      while (!release) std::this_thread::sleep_for(10ms);
  });
  Settings settings;
  // Waited out once by the write; the opening's round trip before it has the same limit.
  settings.timeout = kWaitedOutOnce;
  auto sftp = start(server, settings);
  ASSERT_TRUE(sftp);
  auto written = sftp_write_whole(*sftp, "/stuck", std::string(16u << 20, 'x'));
  release = true;
  ASSERT_FALSE(written);
  EXPECT_EQ(ssh_error_text(written.error()), "sftp: Timeout");
  auto after = sftp_stat_entry(*sftp, "/next");
  ASSERT_FALSE(after);
  EXPECT_EQ(ssh_error_text(after.error()), "sftp: Timeout");
}

TEST(SftpClient, RepliesOfTheWrongKindAndBrokenPackets) {
  ScriptServer server([](ScriptServer& s, const Request& r, Reader&) {
    if (r.path == "/handle") s.handle(r.id);
    if (r.path == "/short") s.send(kAttrs, r.id, std::string("\x00\x00\x00\x01\x00", 5));
    if (r.path == "/huge") s.send_raw(std::string("\x7f\xff\xff\xff\x65", 5));
  });
  auto sftp = start(server);
  ASSERT_TRUE(sftp);
  EXPECT_EQ(ssh_error_text(sftp_stat_entry(*sftp, "/handle").error()), "sftp: Unexpected packet");
  EXPECT_FALSE(sftp_stat_entry(*sftp, "/short"));
  auto huge = sftp_stat_entry(*sftp, "/huge");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text.find("Bad packet length"), std::string::npos);
  // The stream is out of step for good: later requests fail at once.
  EXPECT_FALSE(sftp_stat_entry(*sftp, "/handle"));
}

TEST(SftpClient, ListingsSkipNamesThatAreNotOneComponent) {
  std::atomic<int> reads{0};
  ScriptServer server([&](ScriptServer& s, const Request& r, Reader&) {
    if (r.type == kOpendir) s.handle(r.id);
    if (r.type == kClose) s.status(r.id, kOk);
    if (r.type == kReaddir) {
      if (reads++) return s.status(r.id, kEof);
      Writer w;
      const std::string names[] = {".", "..", "", "../../etc", std::string("a\0b", 3), "ok.txt", "sub"};
      w.u32(uint32_t(std::size(names)));
      for (const auto& n : names) w.str(n).str("long").u32(0x4).u32(n == "sub" ? 040755 : 0100644);
      s.send(kName, r.id, w.bytes());
    }
  });
  auto sftp = start(server);
  ASSERT_TRUE(sftp);
  auto listing = sftp_read_dir(*sftp, "/srv");
  ASSERT_TRUE(listing) << ssh_error_text(listing.error());
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[0].path, "/srv/ok.txt");
  EXPECT_EQ((*listing)[1].name, "sub");
  EXPECT_TRUE((*listing)[1].is_dir);
  EXPECT_FALSE((*listing)[1].modified.has_value());
}

TEST(SftpClient, AListingThatNeverEndsFailsAtItsLimit) {
  // Every READDIR is answered with more names and never with EOF. The limits are counted in
  // entries and in name bytes; each is lowered here so that a few dozen rounds reach it.
  struct Case {
    size_t entries, name_bytes;
    int rounds;  // the first round past a limit ends the listing
  };
  // Rounds of 100 names: 5,000 entries are passed in the 51st; the names (name0 to name99) are
  // 590 bytes a round, so 20,000 bytes are passed in the 34th.
  for (const Case& c : {Case{5'000, size_t(256) << 20, 51}, Case{2'000'000, 20'000, 34}}) {
    std::atomic<int> rounds = 0;
    ScriptServer server([&](ScriptServer& s, const Request& r, Reader&) {
      if (r.type == kOpendir) s.handle(r.id);
      if (r.type == kClose) s.status(r.id, kOk);
      if (r.type == kReaddir) {
        ++rounds;
        Writer w;
        const uint32_t count = 100;
        w.u32(count);
        for (uint32_t i = 0; i < count; ++i) w.str("name" + std::to_string(i)).str("").u32(0x4).u32(0100644);
        s.send(kName, r.id, w.bytes());
      }
    });
    Settings settings;
    settings.max_listed_entries = c.entries;
    settings.max_listed_name_bytes = c.name_bytes;
    settings.timeout = 120s;  // only a hang fails on time
    auto sftp = start(server, settings);
    ASSERT_TRUE(sftp);
    auto listing = sftp_read_dir(*sftp, "/endless");
    ASSERT_FALSE(listing);
    EXPECT_NE(ssh_error_text(listing.error()).find("listing is too long"), std::string::npos)
        << ssh_error_text(listing.error());
    EXPECT_EQ(rounds.load(), c.rounds);
  }
}

// Without the server's limits a WRITE carries the 32 KiB every server takes; with them, as much
// as they allow. Either way about 2 MiB of WRITEs stay in flight.
TEST(SftpClient, WritesAreCutToPacketSizeWithTheWindowInFlight) {
  struct Case {
    std::optional<uint64_t> max_write;  // unset: no limits extension
    size_t piece, in_flight;
  };
  for (const Case& c : {Case{std::nullopt, 32'768, 64}, Case{100'000, 98'304, 21}}) {
    SCOPED_TRACE(c.piece);
    std::mutex m;
    std::vector<uint32_t> held;  // WRITE ids not answered yet
    size_t most = 0;
    std::vector<size_t> sizes;
    std::vector<std::pair<std::string, std::string>> extensions;
    if (c.max_write) extensions.push_back(kLimitsExtension);
    ScriptServer server(
        [&](ScriptServer& s, const Request& r, Reader& body) {
          if (r.type == kExtended) return limits_reply(s, r.id, 0, 0, c.max_write.value_or(0), 0);
          if (r.type == kOpen) return s.handle(r.id);
          if (r.type == kWrite) {
            std::string_view handle, data;
            uint64_t offset;
            body.str(handle);
            body.u64(offset);
            body.str(data);
            std::lock_guard lock(m);
            sizes.push_back(data.size());
            held.push_back(r.id);
            most = std::max(most, held.size());
            // Answers come only when the client stops sending: with the whole window in flight.
            if (held.size() == c.in_flight) {
              for (uint32_t id : held) s.status(id, kOk);
              held.clear();
            }
            return;
          }
          if (r.type == kClose) {
            std::lock_guard lock(m);
            for (uint32_t id : held) s.status(id, kOk);
            held.clear();
            s.status(r.id, kOk);
          }
        },
        extensions);
    Settings settings;
    settings.timeout = 20s;  // only catches a hang: each batch is answered once its last is in
    auto sftp = start(server, settings);
    ASSERT_TRUE(sftp);
    // Three windows of whole packets.
    std::string bytes(3 * c.in_flight * c.piece, 'x');
    ASSERT_TRUE(sftp_write_whole(*sftp, "/f", bytes));
    EXPECT_EQ(most, c.in_flight);
    EXPECT_EQ(sizes, std::vector<size_t>(3 * c.in_flight, c.piece));
  }
}

// WRITEs sent together as a run: each one whole in its own packet, at the offset of its bytes,
// however the pieces handed to the writer are cut; a refused WRITE anywhere fails the save.
TEST(SftpClient, WritesSentTogetherCarryEveryByteAtItsOffset) {
  // 32 KiB WRITEs without the server's limits; 96 KiB ones, whose data goes out from the
  // caller's bytes, with them.
  for (const std::optional<uint64_t> max_write : {std::optional<uint64_t>(), std::optional<uint64_t>(100'000)})
  for (const bool refuse : {false, true}) {
    const size_t piece = max_write ? 98'304 : 32'768;
    SCOPED_TRACE(std::string(refuse ? "one WRITE refused, " : "all taken, ") + std::to_string(piece));
    std::mutex m;
    std::string file;
    std::vector<uint64_t> offsets;
    std::vector<std::pair<std::string, std::string>> extensions;
    if (max_write) extensions.push_back(kLimitsExtension);
    ScriptServer server(
        [&](ScriptServer& s, const Request& r, Reader& body) {
          if (r.type == kExtended) return limits_reply(s, r.id, 0, 0, *max_write, 0);
          if (r.type == kOpen) return s.handle(r.id);
          if (r.type == kWrite) {
            std::string_view handle, data;
            uint64_t offset = 0;
            ASSERT_TRUE(body.str(handle) && body.u64(offset) && body.str(data));
            EXPECT_EQ(body.left(), 0u);
            std::lock_guard lock(m);
            offsets.push_back(offset);
            if (file.size() < offset + data.size()) file.resize(offset + data.size());
            file.replace(offset, data.size(), data);
            return s.status(r.id, refuse && offsets.size() == 21 ? kFailure : kOk);
          }
          s.status(r.id, kOk);
        },
        extensions);
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    // Bytes that tell every place apart, not a multiple of the packet's data.
    std::string bytes(40 * piece + 1'234, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
    auto written = sftp_write_whole(*sftp, "/f", bytes);
    if (refuse) {
      EXPECT_FALSE(written);
      continue;
    }
    ASSERT_TRUE(written) << ssh_error_text(written.error());
    std::lock_guard lock(m);
    EXPECT_EQ(file, bytes);
    ASSERT_EQ(offsets.size(), 41u);
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * piece);
  }
}

// A server whose folder refuses new files as `open_temporary` says and whose RENAME acts as the
// script says; it keeps the log.
struct WriteScript {
  uint32_t open_temporary = kOk;
  std::vector<uint32_t> renames;  // the answers to the RENAME requests in turn
  size_t rename_count = 0;
  void operator()(ScriptServer& s, const Request& r, Reader&) {
    bool temporary = r.path.find(".uvo-code-tmp") != std::string::npos;
    switch (r.type) {
      case kStat:
      case kLstat: return s.attrs(r.id, 0100644);
      case kOpen:
        if (temporary && open_temporary != kOk) return s.status(r.id, open_temporary, "refused");
        return s.handle(r.id);
      case kRename: {
        uint32_t answer = rename_count < renames.size() ? renames[rename_count] : kOk;
        ++rename_count;
        return s.status(r.id, answer, "rename refused");
      }
      default: return s.status(r.id, kOk);
    }
  }
};

std::vector<std::string> of_type(ScriptServer& s, uint8_t type) {
  std::vector<std::string> out;
  for (auto& r : s.log())
    if (r.type == type) out.push_back(r.second.empty() ? r.path : r.path + " -> " + r.second);
  return out;
}

TEST(SftpClient, OnlyAPermissionRefusalWritesInPlace) {
  {
    WriteScript script;
    script.open_temporary = kPermissionDenied;
    ScriptServer server(std::ref(script));
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    ASSERT_TRUE(sftp_write_file(*sftp, "/srv/a.txt", "new"));
    EXPECT_EQ(of_type(server, kOpen), (std::vector<std::string>{"/srv/.a.txt.uvo-code-tmp", "/srv/a.txt"}));
    EXPECT_TRUE(of_type(server, kRename).empty());
  }
  // A full disk (any other failure) leaves the target alone.
  WriteScript script;
  script.open_temporary = kFailure;
  ScriptServer server(std::ref(script));
  auto sftp = start(server);
  ASSERT_TRUE(sftp);
  auto written = sftp_write_file(*sftp, "/srv/a.txt", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(ssh_error_text(written.error()), "sftp: Failure: refused");
  EXPECT_EQ(of_type(server, kOpen), (std::vector<std::string>{"/srv/.a.txt.uvo-code-tmp"}));
}

TEST(SftpClient, AFailedReplacingRenameNeverLosesBothFiles) {
  const std::string tmp = "/srv/.a.txt.uvo-code-tmp", target = "/srv/a.txt", aside = "/srv/.a.txt.uvo-code-old";
  {
    // Refused onto the existing file, aside, refused again, restored: the target stands.
    WriteScript script;
    script.renames = {kFailure, kOk, kFailure, kOk};
    ScriptServer server(std::ref(script));
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    auto written = sftp_write_file(*sftp, target, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(of_type(server, kRename), (std::vector<std::string>{tmp + " -> " + target, target + " -> " + aside,
                                                                  tmp + " -> " + target, aside + " -> " + target}));
    auto removed = of_type(server, kRemove);
    EXPECT_NE(std::find(removed.begin(), removed.end(), tmp), removed.end());
  }
  {
    // The restore fails too: the temporary file is kept and the message says where both are.
    WriteScript script;
    script.renames = {kFailure, kOk, kFailure, kFailure};
    ScriptServer server(std::ref(script));
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    auto written = sftp_write_file(*sftp, target, "new");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text.find(tmp), std::string::npos) << written.error().text;
    EXPECT_NE(written.error().text.find(aside), std::string::npos);
    auto removed = of_type(server, kRemove);
    EXPECT_EQ(std::find(removed.begin(), removed.end(), tmp), removed.end());
  }
  {
    // Replaced after going aside: the aside copy is dropped.
    WriteScript script;
    script.renames = {kFailure};
    ScriptServer server(std::ref(script));
    auto sftp = start(server);
    ASSERT_TRUE(sftp);
    ASSERT_TRUE(sftp_write_file(*sftp, target, "new"));
    auto removed = of_type(server, kRemove);
    EXPECT_EQ(removed.back(), aside);
  }
}

TEST(SftpClient, ASecondChannelThatNeverAnswersIsLeftOut) {
  // The second channel never answers, so its start waits out the whole limit. The main channel's
  // VERSION is on its socket before the start asks for it, so its start, under the same limit,
  // waits for no other thread; the limit is still what a loaded machine may take to run it.
  int main_fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, main_fds);
  Writer version;
  const std::string& sent = version.u32(5).u8(kVersion).u32(3).bytes();
  ASSERT_EQ(::write(main_fds[1], sent.data(), sent.size()), ssize_t(sent.size()));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  Settings settings;
  settings.start_timeout = 2s;
  auto second = [&] { return SshResult<std::unique_ptr<Stream>>(fd_stream(fds[0], fds[0])); };
  auto opened = sftp_start(fd_stream(main_fds[0], main_fds[0]), second, settings);
  ASSERT_TRUE(opened) << ssh_error_text(opened.error());
  EXPECT_FALSE((*opened)->rename_channel);
  EXPECT_FALSE((*opened)->posix_rename);
  ::close(fds[1]);
  ::close(main_fds[1]);
}

}  // namespace
}  // namespace uvo::sftp
