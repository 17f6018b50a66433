// The helper program itself, run over pipes on files of a temporary folder.

#include "large/remote/helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <thread>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::large::agent {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// One build of the helper and how it is started: this machine's directly, the aarch64 one under
// qemu-user.
struct Build {
  // Used as the test name's suffix by the generator passed to INSTANTIATE_TEST_SUITE_P, so it may
  // hold only letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  const char* program;  // beneath the build folder
  const char* emulator;  // empty: run directly
};
// The order counts: entry 0 is what `current` falls back to outside the parameterized tests, and
// the ELF test takes entry 1 as the aarch64 build.
const Build kBuilds[] = {{"x86_64", "uvo-agent", ""},
                         {"aarch64", "agent-aarch64/uvo-agent", "/usr/bin/qemu-aarch64"}};
// Shared by agent_program, run_agent and ServingAgent, which read it each time they start a
// helper. SetUp points it at the build under test, so none of them needs the build as an argument.
const Build* current = &kBuilds[0];

std::string agent_program() { return std::string(testing_support::binary_dir()) + "/" + current->program; }

// What one run left behind. Without the marker, `raw` and `replies` stay empty, so a test that
// looks at replies fails there rather than on misread bytes.
struct AgentRun {
  std::string raw;  // everything after the marker
  // In the order received; a frame cut off at the end of the output is not among them.
  std::vector<Reply> replies;
  // The exit status, or -1 when a signal ended the helper.
  int status = -1;
  bool marker = false;
};

// Starts the helper, writes `input`, keeps its input open until its output ends (or closes it
// right away when `close_input`), and decodes what it wrote.
AgentRun run_agent(const std::string& input, const std::optional<std::string>& root = std::nullopt,
              bool close_input = false) {
  // The parent writes to in[1] and reads from out[0]. Each side closes the ends it doesn't use: a
  // write end left open in the wrong process would keep the reader from ever seeing the end of the
  // stream.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Built before the fork, so the child needs only its c_str().
  const std::string program = agent_program();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    // Set in the child alone, so this process's environment stays as it is. Without a root the
    // variable is removed, or a value inherited from the shell would confine the helper's paths.
    if (root)
      ::setenv("UVO_RUDI_AGENT_ROOT", root->c_str(), 1);
    else
      ::unsetenv("UVO_RUDI_AGENT_ROOT");
    // The emulator gets the program's path as its first argument. execl returns only when it
    // fails, and then the child exits with 127 and no marker.
    if (*current->emulator)
      ::execl(current->emulator, current->emulator, program.c_str(), nullptr);
    else
      ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // A helper that exits before it has read its whole input would otherwise kill the test process
  // with SIGPIPE; ignored, the write fails and the loop below ends. The setting holds for the
  // whole process from here on.
  signal(SIGPIPE, SIG_IGN);
  size_t at = 0;
  // A pipe may take fewer bytes than offered, so the rest is offered again. All input goes in
  // before any output is read, which suits the small request frames sent here.
  while (at < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += size_t(n);
  }
  // This was the last open write end, so the helper now reads the end of its input once it has
  // taken what was written.
  if (close_input) ::close(in[1]);
  std::string all;
  char buffer[65536];
  // Ends when read returns 0, that is, once the helper has closed its output, normally by exiting.
  while (true) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    all.append(buffer, size_t(n));
  }
  ::close(out[0]);
  // Closed only now because the end of input stops a running request: closed earlier, it could cut
  // the answer short.
  if (!close_input) ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  AgentRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.marker = all.starts_with(kMarker);
  if (!run.marker) return run;
  run.raw = all.substr(kMarker.size());
  std::string_view rest = run.raw;
  // Each frame is a 4-byte little-endian length and then that many bytes of body. The bytes 05 00
  // 00 00 give n = 5, the body is rest[4..9), and the view moves on by 9.
  while (rest.size() >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(rest[i])) << (8 * i);
    if (rest.size() < 4 + n) break;
    auto reply = decode_reply(rest.substr(4, n));
    // A body that can't be decoded fails the test but doesn't end the loop: its length is known,
    // so the frames after it are still read.
    EXPECT_TRUE(reply) << reply.error().text();
    if (reply) run.replies.push_back(*reply);
    rest.remove_prefix(4 + n);
  }
  return run;
}

// One request in one frame with the input left open, so the helper ends by itself after its final
// reply.
AgentRun request(const Request& r, const std::optional<std::string>& root = std::nullopt) {
  return run_agent(frame(encode_request(r)), root);
}

// Looks at the last reply only, since a failure ends an answer. When the run didn't fail this
// gives an empty FailedReply, so comparing its code reports a mismatch instead of throwing.
FailedReply failed(const AgentRun& run) {
  if (run.replies.empty() || !std::holds_alternative<FailedReply>(run.replies.back())) return {};
  return std::get<FailedReply>(run.replies.back());
}

bool done(const AgentRun& run) {
  return !run.replies.empty() && std::holds_alternative<DoneReply>(run.replies.back());
}

// Copies the replies of type T in the order they came, so front() and back() are the first and
// last ones sent.
template <class T>
std::vector<T> all_of(const AgentRun& run) {
  std::vector<T> out;
  for (const Reply& r : run.replies)
    if (auto* v = std::get_if<T>(&r)) out.push_back(*v);
  return out;
}

// The same selection for a bare list, such as the one ServingAgent::answer returns without an
// AgentRun around it.
template <class T>
std::vector<T> all_of_replies(const std::vector<Reply>& replies) {
  std::vector<T> out;
  for (const Reply& r : replies)
    if (auto* v = std::get_if<T>(&r)) out.push_back(*v);
  return out;
}

// Every request runs on both builds.
class AgentProgram : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override { current = &GetParam(); }
  // Back to the direct build, so that a plain TEST run later in the same process doesn't start its
  // helper under the emulator.
  void TearDown() override { current = &kBuilds[0]; }
};

INSTANTIATE_TEST_SUITE_P(Builds, AgentProgram, ::testing::ValuesIn(kBuilds),
                         [](const auto& build) { return std::string(build.param.name); });

TEST(AgentBuilds, TheAarch64BuildIsAStaticArmExecutable) {
  const std::string elf = read_file(std::string(testing_support::binary_dir()) + "/" + kBuilds[1].program);
  ASSERT_GE(elf.size(), 64u);
  EXPECT_EQ(elf.substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(uint8_t(elf[4]), 2);  // 64-bit
  // Bytes 18 and 19 of the ELF header hold the machine, low byte first: B7 00 gives 183.
  EXPECT_EQ(uint8_t(elf[18]) | uint8_t(elf[19]) << 8, 183);  // EM_AARCH64
  // No program interpreter: it needs no shared libraries on the server.
  auto le = [&](size_t at, int bytes) {
    // Joins `bytes` bytes from `at`, low byte first: 40 00 gives 64. It doesn't check bounds; the
    // two ASSERTs around it do.
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(elf[at + i])) << (8 * i);
    return v;
  };
  // From the 64-bit ELF header: the program header table's offset at 32, the size of one entry at
  // 54 and the number of entries at 56.
  const uint64_t table = le(32, 8), entry = le(54, 2), count = le(56, 2);
  ASSERT_LE(table + entry * count, elf.size());
  // An entry starts with its 4-byte type, and type 3 names the interpreter that loads shared
  // libraries. Not one entry may have it.
  for (uint64_t i = 0; i < count; ++i) EXPECT_NE(le(table + i * entry, 4), 3u) << "PT_INTERP";
}

TEST_P(AgentProgram, FramingFaultsAreProtocolFailures) {
  struct Case {
    std::string input;
    bool close;
    const char* message;
  };
  // Strings with zero bytes are given a length, or they would end at the first zero. The second
  // case sends only a prefix, 0x40000001 bytes, so the helper has to refuse it by length without
  // waiting for a body. In the last case the frame's length counts the extra "x", so the fault is
  // found inside the message and not in the framing. The empty input has to be closed, as the
  // helper would otherwise wait for more.
  const std::vector<Case> cases{
      {"", true, "unexpected end of file"},
      {std::string("\x01\x00\x00\x40", 4), false, "frame too large"},
      {std::string("\x00\x00\x00\x00", 4), false, "message cut short"},
      {frame(std::string("\x08", 1)), false, "unknown request"},
      {frame(encode_request(HelloRequest{}) + "x"), false, "unexpected bytes after the message"},
  };
  for (const Case& c : cases) {
    const AgentRun run = run_agent(c.input, std::nullopt, c.close);
    ASSERT_TRUE(run.marker) << c.message;
    // Status 2 marks a broken stream; a request that was understood but failed ends with 1, as the
    // Stat test below shows.
    EXPECT_EQ(run.status, 2) << c.message;
    ASSERT_EQ(run.replies.size(), 1u) << c.message;
    EXPECT_EQ(failed(run).code, "agent.protocol");
    EXPECT_EQ(failed(run).message, c.message);
  }
}

TEST_P(AgentProgram, HelloReportsTheHashOfItsOwnFile) {
  const AgentRun run = request(HelloRequest{});
  ASSERT_TRUE(done(run));
  EXPECT_EQ(run.status, 0);
  auto hello = all_of<HelloReply>(run);
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0].protocol, 1u);
  EXPECT_EQ(hello[0].version, "0.8.3");
  // The hash covers the whole program file. Under the emulator it has to be that of the aarch64
  // program, not of the emulator that runs it.
  EXPECT_EQ(hello[0].hash, fnv1a(read_file(agent_program())));
}

TEST_P(AgentProgram, StatGivesTheFactsOrTheFailureByKind) {
  TempDir dir;
  dir.write("a.log", "one\ntwo\n");
  const AgentRun run = request(StatRequest{(dir / "a.log").string()});
  ASSERT_TRUE(done(run));
  auto facts = all_of<FactsReply>(run);
  ASSERT_EQ(facts.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.log").c_str(), &st), 0);
  EXPECT_EQ(facts[0].facts.size, 8u);
  EXPECT_EQ(facts[0].facts.inode, uint64_t(st.st_ino));
  EXPECT_EQ(facts[0].facts.mode, uint32_t(st.st_mode));
  // The helper reports nanoseconds rounded down to a multiple of 100, so the expected value is cut
  // the same way: 123456789 becomes 123456700.
  EXPECT_EQ(facts[0].facts.modified,
            int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec / 100 * 100);

  const AgentRun missing = request(StatRequest{(dir / "none").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(failed(missing).code, "fs.notFound");
}

// A FIFO or a folder named by a reading request is refused as Stat refuses it, never waited on.
TEST_P(AgentProgram, ReadingRequestsRefuseWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "folder");
  // Should a request wait on the FIFO, a writer coming and going after a while ends the wait,
  // so the test fails instead of hanging.
  std::atomic<bool> finished{false};
  std::thread unblocker([&] {
    // Gives the requests up to 100 times 30 ms, about 3 seconds, before it steps in, and leaves
    // early once the test is done.
    for (int k = 0; k < 100 && !finished; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    while (!finished) {
      // A non-blocking open for writing fails while nobody has the FIFO open for reading, so this
      // succeeds only when a helper has it open. Closing it again gives that reader an end of
      // file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (const fs::path& target : {fifo, dir / "folder"}) {
    const std::string path = target.string();
    // Stat's refusal is the yardstick: the four requests below have to give the same code and
    // message for the same path.
    const FailedReply refused = failed(request(StatRequest{path}));
    ASSERT_EQ(refused.code, "io") << path;
    const Request requests[] = {
        IndexRequest{path, 4, IndexConfig{}},
        SearchRequest{path, 4, std::nullopt, QueryDto{"x"}, SearchSettings{}},
        FindRequest{path, 4, std::nullopt, QueryDto{"x"}, 0, true, {}},
        FindAllRequest{path, 4, std::nullopt, QueryDto{"x"}, 10, {}},
    };
    for (const Request& r : requests) {
      const auto started = std::chrono::steady_clock::now();
      const AgentRun run = request(r);
      // The unblocker may let a waiting helper go on, so the run's time is checked too; the
      // comparisons below catch a request that waited and then answered differently.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << path << " " << r.index();
      EXPECT_EQ(run.status, 1) << path << " " << r.index();
      EXPECT_EQ(failed(run).code, refused.code) << path << " " << r.index();
      EXPECT_EQ(failed(run).message, refused.message) << path << " " << r.index();
    }
  }
  // Has to come before the join, as the thread's second loop runs until this is set.
  finished = true;
  unblocker.join();
}

TEST_P(AgentProgram, TheRootConfinesPathsAndLinksCannotLeaveIt) {
  TempDir dir;
  fs::create_directories(dir / "root/a/b");
  dir.write("root/a/b/c", "inside");
  dir.write("secret", "outside");
  fs::create_symlink(dir / "secret", dir / "root/link");
  fs::create_symlink(dir.path(), dir / "root/up");
  const std::string root = (dir / "root").string();
  // Empty pieces, "." and ".." are dropped, not resolved: "/../../a/b/c" leaves a, b and c, which
  // are appended to the root. A root that ends in a slash gives the same path, without a doubled
  // one.
  for (const char* path : {"a//b/./c", "/a/b/c", "../a/b/c", "/../../a/b/c"}) {
    EXPECT_EQ(agent_path(path, root), root + "/a/b/c") << path;
    EXPECT_EQ(agent_path(path, root + "/"), root + "/a/b/c") << path;
  }
  // Without a root the path is passed on as it is, with its ".." kept.
  EXPECT_EQ(agent_path("../x", std::nullopt), "../x");
  EXPECT_EQ(agent_path("/link", root), std::nullopt);
  EXPECT_EQ(agent_path("/up/secret", root), std::nullopt);
  // A file that does not exist yet beneath a link that leads out.
  EXPECT_EQ(agent_path("/up/new-file", root), std::nullopt);

  const AgentRun inside = request(StatRequest{"/a/b/c"}, root);
  EXPECT_TRUE(done(inside));
  for (const char* path : {"/link", "/up/secret"}) {
    const AgentRun run = request(StatRequest{path}, root);
    EXPECT_EQ(failed(run).code, "fs.permissionDenied") << path;
  }
  // The path is refused before the file behind the link is touched, as the read of "secret" below
  // confirms.
  const AgentRun save = request(
      SaveRequest{"/link", FileFacts{}, Segments{{true, 0, 0, "x"}}, IndexConfig{}, {}}, root);
  EXPECT_EQ(failed(save).code, "fs.permissionDenied");
  EXPECT_EQ(read_file(dir / "secret"), "outside");
}

TEST_P(AgentProgram, IndexFileSendsTheIndexOfTheRequestedSize) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  dir.write("f", text + "tail past the size");
  IndexConfig config;
  config.lines_per_checkpoint = 1000;
  // The size asked for ends before "tail past the size", so the index has to cover the 5000 lines
  // and leave out the bytes added after them.
  const AgentRun run = request(IndexRequest{(dir / "f").string(), text.size(), config});
  ASSERT_TRUE(done(run));
  auto parts = all_of<IndexPartReply>(run);
  ASSERT_FALSE(parts.empty());
  EXPECT_TRUE(parts.back().piece.complete);
  LineIndex joined = new_line_index(config, text.size());
  // The pieces have to be joined in the order they were sent, into an index made with the same
  // config and total as the request.
  for (const auto& p : parts) ASSERT_TRUE(join_index_pieces(joined, p.piece));
  LineIndex local = new_line_index(config, text.size());
  scan_lines(local, text);
  finish_index(local);
  EXPECT_EQ(joined.checkpoints, local.checkpoints);
  EXPECT_EQ(joined.line_breaks, 5000u);
  EXPECT_EQ(joined.total, text.size());

  // Lines of every length around the scan's 64-byte stretches and counted runs, with long lines
  // and checkpoints by bytes: the helper's processor finds the same index as this one.
  std::string varied;
  for (int i = 0; varied.size() < 300000; ++i)
    varied += std::string(size_t(i * 37 % 4200 + (i % 5 == 0 ? 0 : 60)), char('a' + i % 7)) +
              (i % 3 ? "\n" : "\r\n");
  dir.write("varied", varied);
  // Small limits first, then the defaults; the local scan uses the same settings, since
  // checkpoints depend on them.
  for (const IndexConfig& settings : {IndexConfig{7, 5000, 300, 65536, 65536}, IndexConfig{}}) {
    const AgentRun scanned =
        request(IndexRequest{(dir / "varied").string(), varied.size(), settings});
    ASSERT_TRUE(done(scanned));
    LineIndex remote = new_line_index(settings, varied.size());
    for (const auto& p : all_of<IndexPartReply>(scanned))
      ASSERT_TRUE(join_index_pieces(remote, p.piece));
    LineIndex here = new_line_index(settings, varied.size());
    scan_lines(here, varied);
    finish_index(here);
    EXPECT_EQ(remote.checkpoints, here.checkpoints);
    EXPECT_EQ(remote.long_lines, here.long_lines);
    EXPECT_EQ(remote.line_breaks, here.line_breaks);
    EXPECT_EQ(remote.line_start, here.line_start);
    EXPECT_EQ(remote.longest, here.longest);
    EXPECT_TRUE(remote.complete);
  }

  dir.write("empty", "");
  const AgentRun empty = request(IndexRequest{(dir / "empty").string(), 0, config});
  // Even an empty file gets one piece, as its `complete` flag is what tells the receiver that the
  // index is finished.
  auto only = all_of<IndexPartReply>(empty);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].piece.checkpoints.empty());
  EXPECT_TRUE(only[0].piece.complete);
  EXPECT_EQ(only[0].piece.scanned, 0u);

  // Asks for 1 GiB of a far smaller file. The request has to fail before it sends a piece, so the
  // caller gets no index of a file that has changed.
  const AgentRun shorter = request(IndexRequest{(dir / "f").string(), 1 << 30, config});
  EXPECT_EQ(failed(shorter).code, "save.originalChanged");
  EXPECT_EQ(failed(shorter).message, "the file got shorter since it was opened");
  EXPECT_TRUE(all_of<IndexPartReply>(shorter).empty());
}

TEST_P(AgentProgram, SearchFileStreamsEveryHitInBatches) {
  TempDir dir;
  std::string text(120000, 'x');
  dir.write("x", text);
  const AgentRun run = request(SearchRequest{(dir / "x").string(), text.size(), std::nullopt,
                                        QueryDto{"x"}, SearchSettings{}});
  ASSERT_TRUE(done(run)) << failed(run).message;
  auto hits = all_of<HitsReply>(run);
  size_t total = 0;
  // With at most 50000 hits in a batch, the 120000 hits need at least three replies.
  for (const auto& h : hits) {
    EXPECT_LE(h.hits.size(), 50000u);
    total += h.hits.size();
  }
  EXPECT_EQ(total, 120000u);
  // `count` is the running total, not the size of its batch: the last reply says 120000 though it
  // holds 50000 hits at most.
  EXPECT_EQ(hits.back().count, 120000u);
  EXPECT_FALSE(all_of<ProgressReply>(run).empty());

  // A literal of several bytes among many near misses (first and last letters in place): every
  // hit and nothing else.
  std::string mixed;
  uint64_t expected = 0;
  // Each seventh round, starting with the first, holds one real "needle": 2858 of the 20000.
  for (int i = 0; i < 20000; ++i) {
    mixed += i % 7 == 0 ? "nee-dle needle " : "nee dle neeedle nle ";
    expected += i % 7 == 0;
  }
  dir.write("mixed", mixed);
  const AgentRun literal = request(SearchRequest{(dir / "mixed").string(), mixed.size(), std::nullopt,
                                            QueryDto{"needle"}, SearchSettings{}});
  ASSERT_TRUE(done(literal)) << failed(literal).message;
  EXPECT_EQ(all_of<HitsReply>(literal).back().count, expected);
  // "nee-dle " takes 8 bytes, so the first hit starts at offset 8 and is 6 long.
  EXPECT_EQ(all_of<HitsReply>(literal).front().hits.front(), (SearchHit{8, 6}));

  // A search without hits sends no HitsReply, only Done after whatever progress it reports.
  const AgentRun none = request(SearchRequest{(dir / "x").string(), text.size(), std::nullopt,
                                         QueryDto{"y"}, SearchSettings{}});
  EXPECT_TRUE(done(none));
  EXPECT_TRUE(all_of<HitsReply>(none).empty());
  // The `true` makes the text a regular expression, and "(" alone doesn't compile as one.
  const AgentRun bad = request(SearchRequest{(dir / "x").string(), text.size(), std::nullopt,
                                        QueryDto{"(", true}, SearchSettings{}});
  EXPECT_EQ(failed(bad).code, "search.invalidRegex");
  EXPECT_EQ(bad.status, 1);
}

TEST_P(AgentProgram, FindMatchAndFindAllSearchTheEditedDocument) {
  TempDir dir;
  dir.write("f", "alpha beta gamma beta");
  const std::string path = (dir / "f").string();
  // "beta" stands at 6 and 17 in the 21 bytes. A search forward from 7 is already past the first,
  // so it finds 17.
  const AgentRun next = request(FindRequest{path, 21, std::nullopt, QueryDto{"beta"}, 7, true, {}});
  ASSERT_EQ(all_of<FoundReply>(next).size(), 1u);
  EXPECT_EQ(all_of<FoundReply>(next)[0].found, (SearchHit{17, 4}));
  // Backward from 17 the match that starts at 17 doesn't count, so the answer is 6. Repeating a
  // backward find from the last hit therefore moves on.
  const AgentRun back = request(FindRequest{path, 21, std::nullopt, QueryDto{"beta"}, 17, false, {}});
  EXPECT_EQ(all_of<FoundReply>(back)[0].found, (SearchHit{6, 4}));
  // Finding nothing is not a failure: the FoundReply still comes, with no hit in it.
  const AgentRun absent = request(FindRequest{path, 21, std::nullopt, QueryDto{"zeta"}, 0, true, {}});
  EXPECT_EQ(all_of<FoundReply>(absent)[0].found, std::nullopt);

  // Only literal bytes: the file's content is not used.
  const AgentRun literal = request(
      FindRequest{path, 21, Segments{{true, 0, 0, "zeta"}}, QueryDto{"zeta"}, 0, true, {}});
  EXPECT_EQ(all_of<FoundReply>(literal)[0].found, (SearchHit{0, 4}));
  // "alpha " + "XX" + "beta gamma beta": the hits move with the edit.
  Segments edited{{false, 0, 6, {}}, {true, 0, 0, "XX"}, {false, 6, 15, {}}};
  // The edited text is "alpha XXbeta gamma beta": the hits at 6 and 17 move by the two bytes put
  // in, to 8 and 19. The size stays 21, as it is the file's and not the edited document's.
  const AgentRun all = request(FindAllRequest{path, 21, edited, QueryDto{"beta"}, 10000, {}});
  ASSERT_TRUE(done(all));
  EXPECT_EQ(all_of<HitsReply>(all)[0].hits, (std::vector<SearchHit>{{8, 4}, {19, 4}}));
  // Unlike a search without hits, a find-all with a limit of 0 still sends one HitsReply, empty
  // and with count 0.
  const AgentRun zero = request(FindAllRequest{path, 21, std::nullopt, QueryDto{"beta"}, 0, {}});
  EXPECT_TRUE(all_of<HitsReply>(zero)[0].hits.empty());
  EXPECT_EQ(all_of<HitsReply>(zero)[0].count, 0u);
  // The part asks for 22 bytes of a 21-byte file, so it fails instead of giving a shortened text.
  const AgentRun past = request(
      FindAllRequest{path, 21, Segments{{false, 0, 22, {}}}, QueryDto{"beta"}, 10, {}});
  EXPECT_EQ(failed(past).code, "io");
  EXPECT_EQ(failed(past).message, "a part points past the end of the file");
}

TEST_P(AgentProgram, SaveFileReplacesTheFileFromItsParts) {
  TempDir dir;
  dir.write("data.log", "0123456789abcdefghij");
  // A save clears away leftovers with this name pattern beside its target, but has to leave the
  // differently named file of the next line alone.
  dir.write(".data.log.uvo-code-copy-1234", "left over");
  dir.write(".data.log.uvo-code-other-1", "kept");
  const std::string path = (dir / "data.log").string();
  ::chmod(path.c_str(), 0640);
  auto facts = file_facts(path);
  ASSERT_TRUE(facts);
  fs::create_symlink(dir / "data.log", dir / "link.log");
  // Saved through the link: the file it points to is replaced, the link stays.
  Segments parts{{false, 0, 10, {}}, {true, 0, 0, "X\n"}, {false, 10, 10, {}}};
  // With the mode cleared the save still has to go through, and the new file has to take its 0640
  // from the old file, not from these facts.
  facts->mode = 0;  // the mode is not compared
  // The parts give 10 + 2 + 10 = 22 bytes, the size that the facts and the final progress report
  // below have to show.
  const AgentRun run = request(SaveRequest{(dir / "link.log").string(), *facts, parts, IndexConfig{},
                                      std::nullopt});
  ASSERT_TRUE(done(run)) << failed(run).message;
  EXPECT_EQ(read_file(path), "0123456789X\nabcdefghij");
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
  EXPECT_FALSE(fs::exists(dir / ".data.log.uvo-code-copy-1234"));
  EXPECT_TRUE(fs::exists(dir / ".data.log.uvo-code-other-1"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto saved = all_of<SavedReply>(run);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].facts.size, 22u);
  EXPECT_EQ(saved[0].replaced, 0u);
  auto index = all_of<IndexPartReply>(run);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(index[0].piece.complete);
  EXPECT_EQ(index[0].piece.line_breaks, 1u);
  EXPECT_EQ(all_of<ProgressReply>(run).back(), (ProgressReply{22, 22}));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".data.log.uvo-code-tmp-"));

  // The old facts no longer match: refused before anything is written.
  const AgentRun stale = request(SaveRequest{path, *facts, parts, IndexConfig{}, std::nullopt});
  EXPECT_EQ(failed(stale).code, "save.originalChanged");
  EXPECT_EQ(read_file(path), "0123456789X\nabcdefghij");
}

TEST_P(AgentProgram, SaveFileWithAReplacementCountsIt) {
  TempDir dir;
  dir.write("f", "a1 b22 c333");
  const std::string path = (dir / "f").string();
  auto facts = file_facts(path);
  ASSERT_TRUE(facts);
  // The file's 11 bytes are one part, and the replacement runs over that text while it is saved:
  // 1, 22 and 333 are each put in angle brackets, which makes three.
  const AgentRun run = request(SaveRequest{path, *facts, Segments{{false, 0, 11, {}}}, IndexConfig{},
                                      Replacement{QueryDto{"([0-9]+)", true}, "<$1>"}});
  ASSERT_TRUE(done(run)) << failed(run).message;
  EXPECT_EQ(read_file(path), "a<1> b<22> c<333>");
  EXPECT_EQ(all_of<SavedReply>(run)[0].replaced, 3u);

  // An empty document empties the file.
  auto now = file_facts(path);
  // The facts are read again because the save above changed the file. With no parts at all the
  // result is 0 bytes long, so no progress is reported either.
  const AgentRun empty = request(SaveRequest{path, *now, {}, IndexConfig{}, std::nullopt});
  ASSERT_TRUE(done(empty));
  EXPECT_EQ(read_file(path), "");
  EXPECT_TRUE(all_of<ProgressReply>(empty).empty());
  EXPECT_EQ(all_of<SavedReply>(empty)[0].facts.size, 0u);
}

TEST_P(AgentProgram, ASavesNewFileIsTheOwnersAloneUntilItIsInPlace) {
  // Big enough that the write outlasts the look at the new file; sparse, so the original costs
  // no disk.
  TempDir dir;
  const fs::path file = dir / "big.log";
  dir.write("big.log", "head\n");
  fs::resize_file(file, 64ull << 20);
  ::chmod(file.c_str(), 0644);
  auto facts = file_facts(file.string());
  ASSERT_TRUE(facts);
  // The watch is in place before the save starts, or the new file could be created unseen.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  std::atomic<bool> finished = false;
  AgentRun run;
  std::thread saver([&] {
    run = request(SaveRequest{file.string(), *facts, Segments{{false, 0, 64ull << 20, {}}},
                              IndexConfig{}, std::nullopt});
    // Set after `run` has its value; the main thread reads `run` only after the join.
    finished = true;
  });
  std::optional<mode_t> while_written;
  // The buffer is read as inotify_event structs, so it needs their alignment.
  alignas(inotify_event) char events[4096];
  while (!finished && !while_written) {
    pollfd ready{watch, POLLIN, 0};
    // The wait ends after 50 ms without an event, so the loop notices when the save has finished.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // Events vary in length: the header is followed by `len` bytes of name and padding. The step
      // is taken before the filter below, whose `continue` would otherwise stay on the same event
      // forever.
      at += ssize_t(sizeof(inotify_event) + event->len);
      if (!event->len || !std::string_view(event->name).starts_with(".big.log.uvo-code-tmp-")) continue;
      struct stat st {};
      // Once the new file has been renamed into place this stat fails, and nothing is recorded.
      // The mask drops the file type and leaves the permission bits.
      if (::stat((dir / event->name).c_str(), &st) == 0) while_written = st.st_mode & 07777;
    }
  }
  saver.join();
  ::close(watch);
  ASSERT_TRUE(done(run)) << failed(run).message;
  ASSERT_TRUE(while_written) << "the new file was not seen while it was written";
  EXPECT_EQ(*while_written, 0600u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_P(AgentProgram, ClosingTheInputEndsARunningRequest) {
  // A request frame followed by the end of input: the run stops with status 0 and no Done.
  TempDir dir;
  std::string text(4 << 20, 'a');
  dir.write("big", text);
  // With nothing but "a" in the file the pattern can't match, so the search has 4 MiB to work
  // through when the input ends.
  const AgentRun run = run_agent(frame(encode_request(SearchRequest{
                                (dir / "big").string(), text.size(), std::nullopt,
                                QueryDto{"(a|b)*c", true}, SearchSettings{}})),
                            std::nullopt, true);
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(done(run));
}

// A helper in its serving mode, talked to turn by turn over pipes.
class ServingAgent {
 public:
  // `address_space`: the helper's limit of memory (RLIMIT_AS), as a small server may set one.
  explicit ServingAgent(std::optional<rlim_t> address_space = std::nullopt) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const std::string program = agent_program();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::unsetenv("UVO_RUDI_AGENT_ROOT");
      // Set between fork and exec, so it binds the helper and not the test process; the limit
      // survives exec. Exit status 126 tells a failed setrlimit from a failed start, which gives
      // 127.
      if (address_space) {
        const rlimit limit{*address_space, *address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      if (*current->emulator)
        ::execl(current->emulator, current->emulator, program.c_str(), nullptr);
      else
        ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    signal(SIGPIPE, SIG_IGN);
    // Serve has to be the first request, as it decides that the helper goes on after one answer.
    send(ServeRequest{});
    // Takes exactly the marker's bytes, so that next() starts at the first frame's length.
    std::string marker(kMarker.size(), '\0');
    EXPECT_TRUE(read_bytes(marker.data(), marker.size()));
    EXPECT_EQ(marker, kMarker);
  }
  ~ServingAgent() {
    // Closing the input is what makes the helper end, so it comes before the wait. After
    // close_and_wait both fields are -1, and neither the close nor the wait is done twice.
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // send encodes a request, send_body frames a body of any bytes, so a test can send a malformed
  // one, and send_raw writes bytes as they are, so two frames can go out in a single write.
  void send(const Request& r) { send_body(encode_request(r)); }
  void send_body(const std::string& body) { send_raw(frame(body)); }
  void send_raw(const std::string& bytes) {
    // Expects one write to take everything, which holds for small frames while the pipe has room.
    EXPECT_EQ(::write(in_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The next reply; none when the output ended.
  std::optional<Reply> next() {
    // Blocks until a whole frame has come. A frame cut off by the end of output counts as no
    // reply, and a body that can't be decoded also fails the test.
    char head[4];
    if (!read_bytes(head, 4)) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(head[i])) << (8 * i);
    std::string body(n, '\0');
    if (!read_bytes(body.data(), n)) return std::nullopt;
    auto reply = decode_reply(body);
    EXPECT_TRUE(reply);
    if (!reply) return std::nullopt;
    return *reply;
  }
  // The replies up to and including the final one.
  std::vector<Reply> answer() {
    // Has to be called once for each request that gets an answer, or the next call would return
    // the replies left over from the one before. If the output ends early it gives what came until
    // then.
    std::vector<Reply> out;
    while (auto r = next()) {
      out.push_back(*r);
      if (std::holds_alternative<DoneReply>(*r) || std::holds_alternative<FailedReply>(*r)) break;
    }
    return out;
  }
  // Ends the helper by ending its input and returns its exit status, or -1 when a signal ended it.
  int close_and_wait() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool read_bytes(char* into, size_t count) {
    // A pipe may hand over a frame in several pieces, so it reads on until all `count` bytes are
    // there; the end of output or an error on the way gives false.
    size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(out_, into + got, count - got);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

TEST_P(AgentProgram, AServingHelperAnswersRequestAfterRequestUntilItsInputEnds) {
  TempDir dir;
  dir.write("a.txt", "one\ntwo\n");
  ServingAgent agent;
  // A failed request ends with its Failed, and the helper takes the next one.
  agent.send(StatRequest{(dir / "missing").string()});
  auto missing = agent.answer();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(std::get<FailedReply>(missing[0]).code, "fs.notFound");
  agent.send(StatRequest{(dir / "a.txt").string()});
  auto facts = agent.answer();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<FactsReply>(facts[0]).facts.size, 8u);
  EXPECT_TRUE(std::holds_alternative<DoneReply>(facts[1]));
  // A Cancel with nothing running changes nothing.
  agent.send(CancelRequest{});
  agent.send(HelloRequest{});
  auto hello = agent.answer();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(std::get<HelloReply>(hello[0]).protocol, kProtocol);
  EXPECT_EQ(agent.close_and_wait(), 0);

  // A body that is no request ends the stream, which can no longer be trusted.
  ServingAgent broken;
  broken.send_body(std::string("\x08", 1));
  auto refused = broken.answer();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(std::get<FailedReply>(refused[0]).message, "unknown request");
  EXPECT_EQ(broken.close_and_wait(), 2);
}

TEST_P(AgentProgram, AnEmptyBracedReferenceInAServedSaveLeavesTheHelperServing) {
  TempDir dir;
  dir.write("f", "a1 b22");
  const std::string path = (dir / "f").string();
  auto facts = file_facts(path);
  ASSERT_TRUE(facts);
  ServingAgent agent;
  // "${}" names no group and has to come out as nothing, while "${1}" gives the digits: "a1 b22"
  // becomes "a<1> b<22>".
  agent.send(SaveRequest{path, *facts, Segments{{false, 0, 6, {}}}, IndexConfig{},
                         Replacement{QueryDto{"([0-9]+)", true}, "<${}${1}>"}});
  auto saved = agent.answer();
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(std::holds_alternative<DoneReply>(saved.back()));
  EXPECT_EQ(read_file(path), "a<1> b<22>");
  agent.send(HelloRequest{});
  auto hello = agent.answer();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(std::get<HelloReply>(hello[0]).protocol, kProtocol);
  EXPECT_EQ(agent.close_and_wait(), 0);
}

// This machine's build only: under qemu-user the limit would be the emulator's. Not in the
// sanitizer build: its allocator ends the process when `new` cannot allocate, so no std::bad_alloc
// is ever thrown there for the helper to catch. GCC names the sanitizer by a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define UVO_HELPER_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is called in an #if of its own because a compiler that doesn't know the name can't
// parse the call, even behind a defined() check in the same condition.
#define UVO_HELPER_TEST_UNDER_ASAN 1
#endif
#endif
#if !defined(UVO_HELPER_TEST_UNDER_ASAN)
TEST(AgentMemory, ARequestThatRunsOutOfMemoryFailsAloneAndTheHelperServesOn) {
  TempDir dir;
  dir.write("f", "one\ntwo\n");
  IndexConfig config;
  config.scan_block_bytes = 256u << 20;  // the largest block a request may ask for
  // 128 MiB of address space can't hold the 256 MiB block asked for, so the allocation fails
  // whatever else the helper uses.
  ServingAgent agent(rlim_t{128} << 20);
  agent.send(IndexRequest{(dir / "f").string(), 8, config});
  auto indexed = agent.answer();
  ASSERT_FALSE(indexed.empty());
  ASSERT_TRUE(std::holds_alternative<FailedReply>(indexed.back()));
  EXPECT_EQ(std::get<FailedReply>(indexed.back()).code, "io");
  // The text is the exception's own, which shows that the failure came from the allocation and not
  // from reading the file.
  EXPECT_EQ(std::get<FailedReply>(indexed.back()).message, std::bad_alloc().what());
  agent.send(HelloRequest{});
  auto hello = agent.answer();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_EQ(std::get<HelloReply>(hello[0]).protocol, kProtocol);
  EXPECT_EQ(agent.close_and_wait(), 0);
}
#endif

TEST_P(AgentProgram, ACancelStopsTheRunningSearchAndTheHelperStays) {
  TempDir dir;
  // 16 GiB of a hole: no disk, and a search that takes its time.
  const uint64_t size = 16ull << 30;
  dir.write("big", "");
  fs::resize_file(dir / "big", size);
  const std::string path = (dir / "big").string();
  ServingAgent agent;
  agent.send(SearchRequest{path, size, std::nullopt, QueryDto{"needle", true}, SearchSettings{}});
  // Under way once it reports.
  ASSERT_TRUE(agent.next());
  agent.send(CancelRequest{});
  std::vector<Reply> rest = agent.answer();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(std::get<FailedReply>(rest.back()).code, "agent.cancelled");
  // The Cancel was for that search only.
  agent.send(StatRequest{path});
  auto facts = agent.answer();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<FactsReply>(facts[0]).facts.size, size);
  EXPECT_EQ(agent.close_and_wait(), 0);
}

TEST_P(AgentProgram, ACancelThatArrivesWhileItsRequestWaitsStopsThatRequest) {
  TempDir dir;
  const uint64_t size = 16ull << 30;
  dir.write("big", "");
  fs::resize_file(dir / "big", size);
  const std::string path = (dir / "big").string();
  ServingAgent agent;
  // One write: the search and its Cancel are read while the helper still answers the Hello.
  agent.send_body(encode_request(HelloRequest{}));
  // Both frames go out in one write, so the Cancel can't trail the search by the time between two
  // sends. It has to count for the search it follows and not for the Hello still being answered.
  std::string both = frame(encode_request(SearchRequest{path, size, std::nullopt, QueryDto{"needle", true}, SearchSettings{}}));
  both += frame(encode_request(CancelRequest{}));
  agent.send_raw(both);
  auto hello = agent.answer();
  ASSERT_EQ(hello.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<DoneReply>(hello[1]));
  std::vector<Reply> search = agent.answer();
  ASSERT_FALSE(search.empty());
  EXPECT_EQ(std::get<FailedReply>(search.back()).code, "agent.cancelled");
  // The helper stays for the next request.
  agent.send(StatRequest{path});
  auto facts = agent.answer();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<FactsReply>(facts[0]).facts.size, size);
  EXPECT_EQ(agent.close_and_wait(), 0);
}

// A find and a find-all send nothing until they end: a Cancel sent while one runs ends it as
// cancelled (a scan of the whole file would take many seconds), and the helper serves on.
TEST_P(AgentProgram, ACancelStopsARunningFindOrFindAll) {
  TempDir dir;
  const uint64_t size = 64ull << 30;
  dir.write("big", "");
  fs::resize_file(dir / "big", size);
  const std::string path = (dir / "big").string();
  const QueryDto slow{"(a|b)*c", true};
  // The file holds only zero bytes, so this pattern never matches and each request would scan all
  // 64 GiB: forward from the start, backward from the end, and for the find-all list.
  const Request requests[] = {FindRequest{path, size, std::nullopt, slow, 0, true, {}},
                              FindRequest{path, size, std::nullopt, slow, size, false, {}},
                              FindAllRequest{path, size, std::nullopt, slow, 10, {}}};
  ServingAgent agent;
  for (const Request& r : requests) {
    agent.send(r);
    // These requests report no progress to wait for, so a pause gives them time to get under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    agent.send(CancelRequest{});
    std::vector<Reply> answer = agent.answer();
    // The failure has to be the only reply: no FoundReply or HitsReply with a partial result comes
    // before it.
    ASSERT_EQ(answer.size(), 1u) << r.index();
    EXPECT_EQ(std::get<FailedReply>(answer[0]).code, "agent.cancelled") << r.index();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(60)) << r.index();
  }
  agent.send(StatRequest{path});
  auto facts = agent.answer();
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(std::get<FactsReply>(facts[0]).facts.size, size);
  EXPECT_EQ(agent.close_and_wait(), 0);
}

// A save cancelled while it writes its new file leaves the target as it was and no new file.
TEST_P(AgentProgram, ACancelledSaveLeavesTheFileWhole) {
  // Sparse, so the original costs no disk; the cancelled save writes only its first pieces.
  TempDir dir;
  const fs::path file = dir / "big.log";
  dir.write("big.log", "head\n");
  fs::resize_file(file, 1ull << 30);
  auto facts = file_facts(file.string());
  ASSERT_TRUE(facts);
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  ServingAgent agent;
  // The added tail makes the saved document differ from the file, so a target that had been
  // replaced would show in its size.
  agent.send(SaveRequest{file.string(), *facts, Segments{{false, 0, 1ull << 30, {}}, {true, 0, 0, "tail\n"}},
                         IndexConfig{}, std::nullopt});
  // Cancelled once its new file exists: the write has begun.
  bool created = false;
  alignas(inotify_event) char events[4096];
  // Waits at most 200 times 50 ms, about 10 seconds, for the new file to appear.
  for (int i = 0; i < 200 && !created; ++i) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += ssize_t(sizeof(inotify_event) + event->len);
      created = created || (event->len && std::string_view(event->name).starts_with(".big.log.uvo-code-tmp-"));
    }
  }
  ::close(watch);
  ASSERT_TRUE(created);
  agent.send(CancelRequest{});
  std::vector<Reply> answer = agent.answer();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(std::get<FailedReply>(answer.back()).code, "agent.cancelled");
  EXPECT_TRUE(all_of_replies<SavedReply>(answer).empty());
  EXPECT_EQ(fs::file_size(file), 1ull << 30);
  auto now = file_facts(file.string());
  ASSERT_TRUE(now);
  // The same inode shows that no new file took the target's place, which the size alone wouldn't
  // prove.
  EXPECT_EQ(now->inode, facts->inode);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".big.log.uvo-code-tmp-"));
  EXPECT_EQ(agent.close_and_wait(), 0);
}

// Raised before a request runs, the stop answers Stat, a find, a find-all and a save as cancelled,
// and the save leaves the file alone.
TEST(AgentRequests, ARaisedStopAnswersEveryRequestAsCancelled) {
  TempDir dir;
  dir.write("f", "alpha beta");
  const std::string path = (dir / "f").string();
  auto facts = file_facts(path);
  ASSERT_TRUE(facts);
  const Request requests[] = {StatRequest{path},
                              FindRequest{path, 10, std::nullopt, QueryDto{"beta"}, 0, true, {}},
                              FindAllRequest{path, 10, std::nullopt, QueryDto{"beta"}, 10, {}},
                              SaveRequest{path, *facts, Segments{{true, 0, 0, "gone"}}, IndexConfig{}, std::nullopt}};
  std::atomic<bool> stop = true;
  for (const Request& r : requests) {
    std::vector<Reply> written;
    // Calls the handler in this process, without a helper program, so the test holds the stop flag
    // itself and can raise it at an exact moment.
    auto failure = handle_request(r, [&](const Reply& reply) { written.push_back(reply); }, std::nullopt, &stop);
    ASSERT_TRUE(failure) << r.index();
    EXPECT_EQ(failure->code, "agent.cancelled") << r.index();
    EXPECT_TRUE(written.empty()) << r.index();
  }
  EXPECT_EQ(read_file(path), "alpha beta");
  // A stop raised when the new file is written through: it goes, the old file stays.
  stop = false;
  std::vector<Reply> written;
  // Runs the save of the list again, now with the stop lowered, so it gets as far as writing its
  // new file.
  auto failure = handle_request(requests[3],
                                [&](const Reply& reply) {
                                  written.push_back(reply);
                                  // Raised from inside the writer, at the progress report, which
                                  // comes before the new file replaces the target. The handler has
                                  // to look at the flag once more after that report, or "gone"
                                  // would end up in the file.
                                  if (std::holds_alternative<ProgressReply>(reply)) stop = true;
                                },
                                std::nullopt, &stop);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "agent.cancelled");
  EXPECT_EQ(read_file(path), "alpha beta");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "f");
}

}  // namespace
}  // namespace uvo::large::agent
