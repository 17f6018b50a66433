/*
 * Compares the ignore rules with the installed git: two tests build work trees in a temporary
 * folder, ask "git check-ignore" about each path and expect the same answer from IgnoreStack. They
 * need a git program on the search path, and the helpers abort the whole run when a folder or
 * process cannot be made. The last test works with fixed expectations and needs no repository.
 */
#include "core/ignore/ignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

// POSIX leaves this declaration to the program; run passes it on so that the child gets the same
// environment.
extern char** environ;

namespace uvo {
namespace {
namespace fs = std::filesystem;

fs::path make_temp_dir() {
  // mkdtemp writes the final name over the X's, so it needs a writable string and not a literal.
  std::string tmpl = (fs::temp_directory_path() / "uvo-ignore-XXXXXX").native();
  if (!mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl);
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before git is started.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a program with argv in `dir`, feeding `input`; its standard output.
std::string run(const fs::path& dir, std::vector<std::string> args, const std::string& input) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the two copies made by dup2. If it inherited the write end
  // of its own input, it would never see the end of that input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The folder changes in the child only; the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends. With out[1] still open, the read loop
  // below would never reach end of file.
  close(in[0]);
  close(out[1]);
  // The whole input goes out before any output is read, so it has to stay small enough for the
  // pipes to hold. Closing the write end afterwards tells the child that no more paths follow.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  close(in[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, n);
  close(out[0]);
  int status;
  // Waiting reaps the child. Its status is not judged, since check-ignore exits with 1 when no
  // path is ignored, which is a normal answer here.
  waitpid(pid, &status, 0);
  return result;
}

TEST(IgnoreStack, AgreesWithGitCheckIgnore) {
  fs::path root = make_temp_dir();
  run(root, {"git", "init", "-q", "."}, "");
  write_file(root / ".gitignore",
             "# comment\n"
             "*.log\n"
             "!keep.log\n"
             "/anchored.txt\n"
             "build/\n"
             "docs/*.tmp\n"
             "**/gen/out\n"
             "a/**/z.txt\n"
             "trail\\ \n"
             "\\#hash\n"
             "[Tt]emp*\n"
             ".env\n"
             "!.env.example\n");
  // "!/sub/x.txt" is tied to the folder of this file and means sub/sub/x.txt, so sub/x.txt stays
  // ignored by "*.txt". "!deep.log" overrides "*.log" from the folder above.
  write_file(root / "sub" / ".gitignore", "!deep.log\n*.txt\n!/sub/x.txt\n");
  write_file(root / "sub" / "inner" / ".gitignore", "!*.txt\n");
  // The second pattern has a slash in it and so counts from the top of the work tree, not from the
  // info folder.
  write_file(root / ".git" / "info" / "exclude", "secret.cfg\nsub/notes.md\n");

  const std::vector<std::string> files = {
      "a.log",         "keep.log",        "sub/deep.log",
      "sub/other.log", "anchored.txt",    "sub/anchored.txt",
      "docs/x.tmp",    "docs/more/x.tmp", "x/gen/out",
      "gen/out",       "a/z.txt",         "a/b/c/z.txt",
      "trail ",        "#hash",           "Temp1",
      "temp2",         "TEMP3",           ".env",
      ".env.example",  "sub/x.txt",       "sub/inner/y.txt",
      "sub/y.txt",     "secret.cfg",      "sub/notes.md",
      "Build",         "src/build.c",
  };
  const std::vector<std::string> dirs = {"build", "src/build", "plain"};
  for (const auto& f : files) write_file(root / f, "");
  // The file "Build" and the folder "build" stand side by side, which needs a file system that
  // tells case apart.
  for (const auto& d : dirs) fs::create_directories(root / d);

  std::string input;
  for (const auto& p : files) input += p + "\n";
  for (const auto& p : dirs) input += p + "\n";
  std::set<std::string> ignored_by_git;
  // With --no-index git judges by the patterns alone, whatever the index holds.
  std::string out = run(root, {"git", "check-ignore", "--no-index", "--stdin"}, input);
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    ignored_by_git.insert(out.substr(at, nl - at));
    at = nl + 1;
  }
  // An empty answer would mean that git did not run properly, and the comparison below would prove
  // little.
  ASSERT_FALSE(ignored_by_git.empty());

  IgnoreStack top = IgnoreStack::for_folder(root);
  auto check = [&](const std::string& rel, bool is_dir) {
    // Each entry is matched with the stack of its own folder, as a walker holds it.
    IgnoreStack stack = top;
    fs::path folder = root;
    fs::path parent = fs::path(rel).parent_path();
    // For "sub/inner/y.txt" this adds the level of sub and then that of sub/inner. A file at the
    // top has an empty parent and keeps the first stack.
    for (const auto& part : parent) stack = stack.descend(folder /= part);
    // Included and None both count as not ignored, because git prints neither.
    bool ours = stack.match(root / rel, is_dir) == IgnoreMatch::Ignored;
    EXPECT_EQ(ours, ignored_by_git.contains(rel)) << rel;
  };
  for (const auto& f : files) check(f, false);
  for (const auto& d : dirs) check(d, true);
  fs::remove_all(root);
}

// Work trees whose ".git" is a file: a linked work tree (its git folder names the common
// folder in "commondir") and a repository with its git folder elsewhere, as submodules have.
TEST(IgnoreStack, ReadsInfoExcludeThroughAGitFileAsGitDoes) {
  fs::path root = make_temp_dir();
  fs::path main = root / "main", linked = root / "linked", sub = root / "sub";
  fs::create_directories(main);
  run(main, {"git", "init", "-q", "."}, "");
  write_file(main / "tracked.txt", "x\n");
  run(main, {"git", "add", "tracked.txt"}, "");
  // The commit is there because a work tree is added from one. Name and mail are given on the
  // command line so that the machine's git settings do not matter.
  run(main, {"git", "-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-m", "one"}, "");
  run(main, {"git", "worktree", "add", "-q", linked.string()}, "");
  // Only the main repository gets this rule; the linked tree has to find it through its ".git"
  // file and "commondir".
  write_file(main / ".git" / "info" / "exclude", "secret.cfg\n");
  fs::create_directories(sub);
  run(sub, {"git", "init", "-q", "--separate-git-dir", (root / "sub-store").string(), "."}, "");
  write_file(root / "sub-store" / "info" / "exclude", "local.cfg\n");
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  ASSERT_TRUE(fs::is_regular_file(sub / ".git"));

  // Each tree has one name that is ignored and one that is not. "secret.cfg" in sub shows that the
  // exclude file of one repository does not reach into another.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {linked, "secret.cfg"}, {linked, "tracked.txt"}, {sub, "local.cfg"}, {sub, "secret.cfg"},
  };
  for (const auto& [tree, name] : cases) {
    write_file(tree / name, "");
    bool git_says = !run(tree, {"git", "check-ignore", name}, "").empty();
    bool ours = IgnoreStack::for_folder(tree).match(tree / name, false) ==
                IgnoreMatch::Ignored;
    EXPECT_EQ(ours, git_says) << tree << " " << name;
  }
  // Makes sure git itself ignores this file; otherwise both sides could agree on "no" and the loop
  // would still pass.
  EXPECT_FALSE(run(linked, {"git", "check-ignore", "secret.cfg"}, "").empty());
  // A ".git" file naming nothing usable is no repository, not a failure.
  write_file(root / "broken" / ".git", "gitdir: ../nowhere\n");
  // The name is one that main's exclude file lists, but the broken link leads to root/nowhere,
  // which does not exist, so no rule may apply.
  write_file(root / "broken" / "secret.cfg", "");
  EXPECT_EQ(IgnoreStack::for_folder(root / "broken").match(root / "broken/secret.cfg", false),
            IgnoreMatch::None);
  fs::remove_all(root);
}

TEST(IgnoreRules, OutcomesAndAncestorsWithoutRepository) {
  // The text mixes a byte order mark, a CR LF end and plain LF ends. If the mark or the CR stayed
  // in the first pattern, "a.log" would not match.
  auto rules = IgnoreRules::parse("\xEF\xBB\xBF*.log\r\n!.env\nout/\n");
  EXPECT_EQ(rules.match("a.log", false), IgnoreMatch::Ignored);
  EXPECT_EQ(rules.match(".env", false), IgnoreMatch::Included);
  EXPECT_EQ(rules.match("x.txt", false), IgnoreMatch::None);
  EXPECT_EQ(rules.match("out", false), IgnoreMatch::None);  // directory-only
  EXPECT_EQ(rules.match("out", true), IgnoreMatch::Ignored);

  // No ".git" anywhere: an ancestor's file still applies, and the deeper file wins.
  fs::path root = make_temp_dir();
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / "p" / "q" / ".gitignore", "!keep.log\n");
  auto stack = IgnoreStack::for_folder(root / "p" / "q");
  EXPECT_EQ(stack.match(root / "p/q/a.log", false), IgnoreMatch::Ignored);
  // The result must be Included and not None: None would let the search go on to "*.log" in the
  // folder above.
  EXPECT_EQ(stack.match(root / "p/q/keep.log", false), IgnoreMatch::Included);
  EXPECT_EQ(stack.match(root / "p/q/a.txt", false), IgnoreMatch::None);
  fs::remove_all(root);
}

}  // namespace
}  // namespace uvo
