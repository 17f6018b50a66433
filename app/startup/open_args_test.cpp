/*
 * Checks the command-line parsing and the wait-mode helpers by calling them directly, without
 * starting the program. Plain cases compare the returned values or their exact JSON text. Cases
 * where the disk matters work in a fresh mkdtemp folder, so that runs do not meet each other's
 * files.
 */
#include "app/startup/open_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/startup/wait_mode.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
constexpr std::optional<uint64_t> none = std::nullopt;

TEST(OpenArgs, SplitsLineAndColumn) {
  struct Case {
    const char* arg;
    const char* path;
    std::optional<uint64_t> line, col;
  };
  const Case cases[] = {
      {"/p/a.ts", "/p/a.ts", none, none},
      {"/p/a.ts:12", "/p/a.ts", 12, none},
      {"/p/a.ts:12:5", "/p/a.ts", 12, 5},
      {"a.ts:1:2:3", "a.ts:1", 2, 3},
      {"a.ts:x", "a.ts:x", none, none},
      {"a.ts:12:", "a.ts:12:", none, none},
      {"ab:7", "ab", 7, none},
      {"a:7", "a:7", none, none},
      {":7", ":7", none, none},
      {"a.ts:007", "a.ts", 7, none},
      {"a.ts:99999999999999999999", "a.ts", 0, none},
      {"a.ts:18446744073709551615", "a.ts", UINT64_MAX, none},
  };
  for (const auto& c : cases) {
    InitialFile f = split_line_col(c.arg);
    EXPECT_EQ(f.path, c.path) << c.arg;
    EXPECT_EQ(f.line, c.line) << c.arg;
    EXPECT_EQ(f.col, c.col) << c.arg;
  }
}

TEST(OpenArgs, ParsesSwitchesAndResolvesPaths) {
  char tmpl[] = "/tmp/uvo-args-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  fs::create_directories(dir / "sub");
  std::string cwd = dir.string();

  // The search switch takes the next argument whatever it looks like, so --diff becomes its text
  // and the diff switch stays off. -w and the unknown switches with two dashes give no item, but
  // -x is a path. Of two wait tokens the last one wins.
  OpenArgs a = parse_open_args(
      {"-w", "sub", "x/../b.ts:3:4", "--foo", "--foo=bar", "-x", "", "/abs/c.ts", "--search",
       "--diff", "--bench-scroll", "--wait-token", "/tmp/t1", "--wait-token", "/tmp/t2"},
      cwd);
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].path, cwd + "/sub");
  EXPECT_TRUE(a.items[0].is_dir);
  EXPECT_EQ(a.items[1].path, cwd + "/b.ts");
  EXPECT_EQ(a.items[1].line, 3u);
  EXPECT_EQ(a.items[1].col, 4u);
  EXPECT_FALSE(a.items[1].is_dir);  // missing files are items all the same
  EXPECT_EQ(a.items[2].path, cwd + "/-x");
  EXPECT_EQ(a.items[3].path, cwd + "/");  // the empty argument: the working folder itself
  EXPECT_TRUE(a.items[3].is_dir);
  EXPECT_EQ(a.items[4].path, "/abs/c.ts");
  EXPECT_EQ(a.search, "--diff");
  EXPECT_FALSE(a.diff);
  EXPECT_TRUE(a.bench_scroll);
  EXPECT_EQ(a.wait_token, "/tmp/t2");

  OpenArgs tail = parse_open_args({"-d", "--search"}, cwd);
  EXPECT_TRUE(tail.diff);
  EXPECT_EQ(tail.search, std::nullopt);
  // The text is compared whole, so key names, their order and null for an absent value all count.
  EXPECT_EQ(Json(tail).dump(),
            R"({"items":[],"search":null,"benchScroll":false,"waitToken":null,"diff":true})");
  EXPECT_EQ(Json(a.items[1]).dump(),
            R"({"path":")" + cwd + R"(/b.ts","line":3,"col":4,"isDir":false})");
  fs::remove_all(dir);
}

TEST(OpenArgs, ShellSwitchesAreNotItems) {
  // The first --port takes 8080 away with it; the last one has no value and goes alone.
  EXPECT_EQ(without_shell_options({"--browser", "--port", "8080", "a.ts", "--port"}),
            Strings{"a.ts"});
}

TEST(OpenArgs, InitialFileByItsOwnRules) {
  auto f = initial_file_of({"--search", "foo", "b.ts:3"});
  ASSERT_TRUE(f);
  EXPECT_EQ(Json(*f).dump(),
            R"({"path":"b.ts","line":3,"col":null,"search":"foo","benchScroll":false})");
  EXPECT_FALSE(initial_file_of({"a.ts", "-d"}));
  EXPECT_FALSE(initial_file_of({}));
  EXPECT_FALSE(initial_file_of({"--x", "--y"}));
  EXPECT_FALSE(initial_file_of({"--search", "only"}));
  auto g = initial_file_of({"--bench-scroll", "-", "c.ts"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->path, "-");
  EXPECT_TRUE(g->bench_scroll);
  EXPECT_EQ(initial_file_of({"x.ts", "--search"})->search, std::nullopt);
}

TEST(WaitMode, ChildArgumentsAndMarkerRelease) {
  EXPECT_EQ(wait_child_args({"uvo", "--wait", "A", "-w", "B"}, "/tmp/m"),
            (Strings{"A", "B", "--wait-token", "/tmp/m"}));
  EXPECT_EQ(wait_child_args({"uvo", "--wait"}, "/tmp/m"), (Strings{"--wait-token", "/tmp/m"}));
  EXPECT_TRUE(wants_wait_mode({"uvo", "x", "-w"}));
  // The first element stands for the program and is not looked at.
  EXPECT_FALSE(wants_wait_mode({"--wait"}));
  EXPECT_FALSE(wants_wait_mode({"uvo", "--Wait", "--wait=1", "-W"}));

  char tmpl[] = "/tmp/uvo-wait-XXXXXX";
  fs::path temp(::mkdtemp(tmpl));
  fs::create_directories(temp / "sub");
  struct Case {
    std::string token;
    fs::path file;
    bool removed;
  };
  // A doubled slash still names the same folder, and the bare prefix is enough of a name. The
  // other rows fail on the folder, the prefix, the missing parent path and the letter case.
  const Case cases[] = {
      {(temp / "uvo-code-wait-1-2").string(), temp / "uvo-code-wait-1-2", true},
      {temp.string() + "//uvo-code-wait-", temp / "uvo-code-wait-", true},
      {(temp / "sub" / "uvo-code-wait-3").string(), temp / "sub" / "uvo-code-wait-3", false},
      {(temp / "other-4").string(), temp / "other-4", false},
      {"uvo-code-wait-5", temp / "uvo-code-wait-5", false},
      {(temp / "UVO-CODE-WAIT-6").string(), temp / "UVO-CODE-WAIT-6", false},
  };
  for (const auto& c : cases) {
    std::ofstream(c.file) << "wait";
    release_wait_marker(c.token, temp);
    release_wait_marker(c.token, temp);  // twice is harmless
    EXPECT_EQ(!fs::exists(c.file), c.removed) << c.token;
  }
  // The marker went in the first row, so the unlink finds nothing and its failure is ignored.
  release_wait_marker((temp / "uvo-code-wait-1-2").string(), temp.string() + "/");
  fs::remove_all(temp);
}

}  // namespace
}  // namespace uvo
