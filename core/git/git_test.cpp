/*
 * Exercises the git layer with input tables for the allow-list, the password check and the status
 * parser, then with real repositories built by the installed git in a temporary folder. The
 * fixture keeps the machine's own git configuration out through environment variables and restores
 * them afterwards. Its git() helper prepares repositories through run_process directly, so set-up
 * keeps git's normal behaviour, while the code under test is reached through run_git, git_status,
 * git_head_text and git_repositories. Where a repository names its own programs, these are scripts
 * that leave a marker file: the reads must leave none, and a closing `add` must leave one.
 */
#include "core/git/git.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/git/process.hpp"
#include "core/git/status.hpp"
#include "core/json/read.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

// The subcommand must come first and match in case: "Log" and a leading "-c" are refused, while
// "-c" after "switch" or "log" passes. Refusals reach beyond exact option names, as
// "--output-indicator-new=+" falls with "--output=x". Some depend on the subcommand: "--no-index"
// is refused for diff, where it reads files outside the repository, but passes for log. For
// "remote add" the position counts too: in "-mf" the "f" is the value of "-m", whereas "-fm" holds
// a real "-f", and after "--" a "-f" is a plain name.
TEST(GitAllowList, SubcommandsAndRefusedOptions) {
  using A = std::vector<std::string>;
  struct Case {
    A args;
    bool allowed;
  } cases[] = {
      {{"status"}, true},
      {{}, false},
      {{"push"}, false},
      {{"fetch"}, false},
      {{"config", "core.editor", "x"}, false},
      {{"-c", "core.pager=x", "log"}, false},
      {{"Log"}, false},
      {{"log", "--output=x"}, false},
      {{"diff", "--output-indicator-new=+"}, false},
      {{"show", "--exec-path"}, false},
      {{"show", "--exec-path=/tmp/x"}, false},  // would run helper programs from there
      {{"log", "--outpu"}, true},
      {{"diff", "--ext-diff"}, false},
      {{"diff", "-O/tmp/order"}, false},
      {{"log", "--open-files-in-pager=vi"}, false},
      {{"remote", "add", "x", "--upload-pack=evil"}, false},
      {{"remote", "--receive-pack=evil"}, false},
      {{"switch", "-c", "feature"}, true},
      {{"log", "-c"}, true},
      {{"commit", "-F", "-", "--amend"}, true},
      {{"for-each-ref", "--sort=-committerdate", "refs/heads"}, true},
      // Reaching a remote (its helpers, the repository's ssh command) or files outside.
      {{"remote", "add", "-f", "o", "https://example.org/r.git"}, false},
      {{"remote", "add", "o", "u", "--fetch"}, false},
      {{"remote", "add", "--fe", "o", "u"}, false},
      {{"remote", "add", "-mf", "main", "o", "u"}, true},  // "-m" takes "f" as its value
      {{"remote", "add", "-tmain", "-f", "o", "u"}, false},
      {{"remote", "-v", "add", "-fm", "main", "o", "u"}, false},
      {{"remote", "update"}, false},
      {{"remote", "-v", "update", "origin"}, false},
      {{"remote", "add", "o", "https://example.org/r.git"}, true},
      {{"remote", "add", "--", "-f", "u"}, true},
      {{"remote", "-v"}, true},
      {{"remote", "rename", "update", "x"}, true},
      {{"diff", "--no-index", "/etc/passwd", "a.txt"}, false},
      {{"diff", "--stat", "--no-index", "a", "b"}, false},
      {{"diff", "--cached"}, true},
      {{"log", "--no-index"}, true},
      {{"diff", "--textconv"}, false},
      {{"log", "--show-signature"}, false},
      {{"log", "--no-show-signature"}, true},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Rows carry no name, so the joined arguments identify a failing one; the row without
    // arguments prints an empty label.
    EXPECT_EQ(git_args_allowed(c.args), c.allowed) << joined;
  }
}

// Case is ignored and the word may stand anywhere in the prompt. "passphrase" must not match,
// although it starts like "password": it unlocks a key and is a different secret.
TEST(AsksForPassword, PromptTexts) {
  EXPECT_TRUE(asks_for_password("Password:"));
  EXPECT_TRUE(asks_for_password("SENHA:"));
  EXPECT_TRUE(asks_for_password("user's PASSWORD for host"));
  EXPECT_FALSE(asks_for_password("Enter passphrase for key"));
}

// Ends each piece with a NUL, the last one included, which is the record form of `git status -z`.
// A separator between pieces only would leave the last record unterminated.
std::string nul(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) {
    out += p;
    out += '\0';
  }
  return out;
}

// Records are two code bytes, a space and a path. A rename or copy is followed by a second record
// with the old name, which the parser has to consume: "R  new name.txt", "old name.txt", "M  x"
// gives two files, not three. This holds for the code in either column, so " R moved" swallows
// "was" as well.
TEST(ParseGitStatus, BranchRecordsAndEntries) {
  using F = std::vector<std::pair<std::string, std::string>>;
  // One output and what it must parse to. The row with the ignored folder passes its length
  // explicitly, since a string built from the bare literal would end at the first NUL, right after
  // "## m"; its pieces "ab" and "abc" give no entry. In the row with bad counts "ahead x" falls
  // back to 0, while "behind +3" is still read as 3.
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::string> branch, upstream;
    uint32_t ahead, behind;
    F files;
  } cases[] = {
      {"tracking with changes",
       nul({"## main...origin/main [ahead 2, behind 1]", " M src/a.c", "?? new.txt"}), "main",
       "origin/main", 2, 1, F{{"src/a.c", " M"}, {"new.txt", "??"}}},
      {"unborn", nul({"## No commits yet on trunk"}), "trunk", std::nullopt, 0, 0, F{}},
      {"detached", nul({"## HEAD (no branch)"}), "HEAD", std::nullopt, 0, 0, F{}},
      {"upstream gone", nul({"## dev...origin/dev [gone]"}), "dev", "origin/dev", 0, 0, F{}},
      {"rename in the index", nul({"## m", "R  new name.txt", "old name.txt", "M  x"}), "m",
       std::nullopt, 0, 0, F{{"new name.txt", "R "}, {"x", "M "}}},
      {"rename and copy in the work-tree column",
       nul({"## m", " R moved", "was", " C copy", "orig", "?? u"}), "m", std::nullopt, 0, 0,
       F{{"moved", " R"}, {"copy", " C"}, {"u", "??"}}},
      {"ignored folder, empty and short pieces", std::string("## m\0\0!! build/\0ab\0abc\0", 24),
       "m", std::nullopt, 0, 0, F{{"build/", "!!"}}},
      {"bad counts", nul({"## m...o/m [ahead x, behind +3]"}), "m", "o/m", 0, 3, F{}},
      {"multibyte code bytes do not break the parser", nul({"## m", "\xC3\xA9 z"}), "m",
       std::nullopt, 0, 0, F{{"z", "\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    // The top folder is handed in and comes back unchanged. None of these outputs sets `bare`, so
    // that flag has to be filled outside the parser.
    GitStatus s = parse_git_status("/top", c.output);
    EXPECT_EQ(s.top, "/top");
    EXPECT_EQ(s.branch, c.branch) << c.what;
    EXPECT_EQ(s.upstream, c.upstream) << c.what;
    EXPECT_EQ(s.ahead, c.ahead) << c.what;
    EXPECT_EQ(s.behind, c.behind) << c.what;
    EXPECT_EQ(s.files, c.files) << c.what;
    EXPECT_FALSE(s.bare);
  }
}

// Repositories made in the test, with git's own configuration kept out of the way.
class GitRepos : public testing::Test {
 protected:
  // The old values are copied before the first setenv, because a pointer from getenv may not
  // survive a later change of the environment. PATH is saved although it is not changed here: a
  // test below replaces it.
  GitRepos() {
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "PATH"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  // A variable that was absent at the start is removed again instead of being left as an empty
  // string, which programs can treat differently from an unset one.
  ~GitRepos() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // Tests pass paths such as "proj/bin/git" without making the folders first, so they rely on the
  // missing parents being created by this call.
  void write(const std::string& rel, const std::string& bytes) const { temp_.write(rel, bytes); }
  // Runs set-up commands outside run_git, so neither its overrides nor a fault in it can shape the
  // repositories. The identity is given with "-c" because the redirected HOME holds none, and a
  // commit would fail without it. A failing command marks the test as failed but does not stop it.
  // The output keeps git's final newline, which callers strip with pop_back() before they use an
  // object id.
  std::string git(const std::string& dir, std::vector<std::string> args) const {
    ProcessRun run;
    run.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-C", dir};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    auto r = run_process(run);
    // A process ended by a signal has no status, and an absent status never equals 0, so that
    // counts as a failure too.
    EXPECT_TRUE(r && r->status == 0) << (r ? r->err : r.error().text());
    return r ? r->out : "";
  }
  // A repository with one commit of a.txt and b.txt.
  std::string repo(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    // The branch name is fixed here because git's default for new repositories can differ between
    // installations, and the tests below expect "main".
    git(path(rel), {"init", "-q", "-b", "main"});
    write(rel + "/a.txt", "alpha\n");
    write(rel + "/b.txt", "beta\n");
    git(path(rel), {"add", "-A"});
    git(path(rel), {"commit", "-q", "-m", "first"});
    return path(rel);
  }

  // Must stay declared before `root_`, which is a reference into it: members are initialized in
  // the order of their declaration.
  testing_support::TempDir temp_;
  const fs::path& root_ = temp_.path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GitRepos, RunGitPassesInputAndReportsExitCodes) {
  std::string dir = repo("r");
  write("r/c.txt", "c\n");
  auto added = run_git(dir, {"add", "c.txt"}, std::nullopt);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 0);
  // The leading "-c" is a form that the allow-list table refuses, yet the run succeeds: run_git
  // does not apply the list itself, so its callers have to ask git_args_allowed first. The message
  // "msg" arrives through standard input, which "-F -" reads.
  auto committed =
      run_git(dir, {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-F", "-"}, "msg");
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->status, 0) << committed->stderr_text;
  auto message = run_git(dir, {"log", "-1", "--format=%B"}, std::nullopt);
  EXPECT_TRUE(message->stdout_text.starts_with("msg\n"));

  // A git that starts and then fails is still a value, not an error: the caller gets the exit code
  // 128 and git's message. The error side is kept for runs that could not take place.
  auto outside = run_git(root_.string(), {"status"}, std::nullopt);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 128);
  EXPECT_NE(outside->stderr_text.find("not a git repository"), std::string::npos);

  // Names that are not UTF-8 come back unquoted, byte for byte.
  write("r/caf\xE9.txt", "x");
  // With its default settings git would print this name quoted, with the byte as an octal escape.
  // The test needs a file system that accepts names which are not valid UTF-8.
  auto listed = run_git(dir, {"status", "--porcelain"}, std::nullopt);
  EXPECT_NE(listed->stdout_text.find("?? caf\xE9.txt\n"), std::string::npos) << listed->stdout_text;
}

TEST_F(GitRepos, LargeInputAndOutputDoNotDeadlock) {
  std::string dir = repo("r");
  std::string input;
  // This makes about 4.7 MB, far more than a pipe holds. The lines have no trailing blanks, none
  // is empty and the last one ends with a newline, so stripspace has nothing to remove and both
  // sizes must agree.
  for (int i = 0; i < 400000; ++i) input += "line " + std::to_string(i) + "\n";
  // stripspace echoes its input while it reads, so both pipes fill at once.
  auto out = run_git(dir, {"stripspace"}, input);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->stdout_text.size(), input.size());
}

TEST_F(GitRepos, ProgramsComeFromAbsoluteToolPathFoldersOnly) {
  ProcessRun missing;
  missing.argv = {"git", "status"};
  // A PATH given in `env` takes the place of the tool PATH, so the lookup finds no git and the
  // failure arrives as an error instead of a result.
  missing.env = {{"PATH", path("no-such-bin")}};
  auto out = run_process(missing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "No such file or directory (os error 2)");

  // A project's own "git" in a relative PATH entry is never the one that runs.
  write("proj/bin/git", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  fs::permissions(root_ / "proj/bin/git", fs::perms::owner_all);
  fs::path here = fs::current_path();
  // The relative entry "bin" set below resolves against the current folder, so it leads to the
  // planted git only from inside "proj".
  fs::current_path(root_ / "proj");
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("bin:" + saved).c_str(), 1);
  auto status = run_git(root_.string(), {"status"}, std::nullopt);
  git_command(root_.string(), {"status"});
  ::setenv("PATH", saved.c_str(), 1);
  // PATH and the current folder are put back before the first ASSERT, which would leave the test
  // at once; the fixture restores PATH but not the folder.
  fs::current_path(here);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 128) << "the real git answers outside a repository";
  EXPECT_FALSE(fs::exists(root_ / "proj/bin/ran"));
}

// A downloaded project whose own configuration names programs: opening it (the editor's status
// and HEAD reads) runs none of them; a command the user asks for keeps git's behaviour.
TEST_F(GitRepos, AutomaticReadsRunNoneOfTheRepositorysPrograms) {
  std::string dir = repo("evil");
  write("evil/b.md", "beta\n");
  write("evil/c.cfg", "same\n");
  git(dir, {"add", "b.md", "c.cfg"});
  git(dir, {"commit", "-q", "-m", "markdown"});
  // The first argument names the marker, so the file left behind tells which setting started the
  // script. The closing `cat` hands the content through, as a clean or smudge filter has to.
  write("evil/hook.sh", "#!/bin/sh\ntouch \"" + path("evil-ran-$1") + "\"\ncat\n");
  fs::permissions(root_ / "evil/hook.sh", fs::perms::owner_all);
  const std::string hook = path("evil/hook.sh");
  git(dir, {"config", "core.fsmonitor", hook + " fsmonitor"});
  git(dir, {"config", "filter.x.clean", hook + " clean"});
  git(dir, {"config", "filter.x.process", hook + " process"});
  // A required driver without a command makes git fail on the file. Emptying the commands is
  // therefore not enough: the reads below succeed only if "required" is switched off as well.
  git(dir, {"config", "filter.x.required", "true"});
  git(dir, {"config", "diff.x.textconv", hook + " textconv"});
  // A driver whose name holds "=": an override given as "-c key=value" would split there.
  git(dir, {"config", "filter.x=y.clean", hook + " clean-eq"});
  git(dir, {"config", "filter.x=y.smudge", hook + " smudge-eq"});
  git(dir, {"config", "filter.x=y.required", "true"});
  // Spreads the cases over the files: a.txt goes through driver "x", b.md through "x=y", and c.cfg
  // has no filter and serves the index refresh below.
  write("evil/.gitattributes", "*.txt filter=x diff=x\n*.md filter=x=y\n");
  // A diff that refreshes the index writes it, and git then starts this hook: a file touched
  // without a change has its new time written into the index.
  fs::last_write_time(root_ / "evil/c.cfg", fs::file_time_type::clock::now() - std::chrono::hours(3));
  // git passes flags to this hook instead of a name of our choosing, so it gets a script of its
  // own with a fixed marker.
  write("evil/.git/hooks/post-index-change", "#!/bin/sh\ntouch \"" + path("evil-ran-post-index-change") + "\"\n");
  fs::permissions(root_ / "evil/.git/hooks/post-index-change", fs::perms::owner_all);
  write("evil/b.md", "BETA\n");
  // Moving the time back by hours makes it differ from the one in the index, even where file times
  // are coarse and the whole test runs within one tick.
  fs::last_write_time(root_ / "evil/b.md", fs::file_time_type::clock::now() - std::chrono::hours(5));
  // Same size, other time: status must read the file again, through the filter if it ran one.
  write("evil/a.txt", "ALPHA\n");
  fs::last_write_time(root_ / "evil/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));

  auto s = git_status(dir);
  ASSERT_TRUE(s);
  EXPECT_NE(std::find(s->files.begin(), s->files.end(), std::pair<std::string, std::string>{"a.txt", " M"}),
            s->files.end());
  EXPECT_NE(std::find(s->files.begin(), s->files.end(), std::pair<std::string, std::string>{"b.md", " M"}),
            s->files.end());
  EXPECT_EQ(git_head_text(dir + "/a.txt"), "alpha\n");
  EXPECT_EQ(git_head_text(dir + "/b.md"), "beta\n");
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().starts_with("evil-ran-")) ran.push_back(e.path().filename());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(ran.empty()) << ran.front();

  // What the page and the agents read through the runner runs none of them either.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"status", "--porcelain"}, {"diff"}, {"log", "-p", "-1"}, {"show", "HEAD"}}) {
    auto read = run_git(dir, args, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0) << args[0] << ": " << read->stderr_text;
  }
  EXPECT_FALSE(fs::exists(path("evil-ran-fsmonitor")));
  EXPECT_FALSE(fs::exists(path("evil-ran-textconv")));
  EXPECT_FALSE(fs::exists(path("evil-ran-post-index-change")));

  // The user's own action: git's normal behaviour, the repository's filter included.
  auto asked = run_git(dir, {"add", "a.txt"}, std::nullopt);
  ASSERT_TRUE(asked);
  // git prefers "process" over "clean" when a driver has both, so either marker will do. The exit
  // code is left unchecked: the script does not speak the protocol of a process filter, and for a
  // required driver that can make the `add` fail.
  EXPECT_TRUE(fs::exists(path("evil-ran-process")) || fs::exists(path("evil-ran-clean")));
}

// A submodule names its own programs, and a signed commit meets a repository that shows
// signatures through its own gpg.program: the status of the folder, the history, a commit's files,
// a file at a revision and the diffs run none of them.
TEST_F(GitRepos, ReadsRunNoProgramOfSubmodulesOrSignatures) {
  std::string inner = repo("inner");
  std::string dir = repo("top");
  // Git refuses by default to clone a submodule from a local path, so the file protocol is allowed
  // for this one command.
  git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner, "sub"});
  git(dir, {"commit", "-q", "-m", "with a submodule"});
  // A single marker serves every setting here, and its lines hold the arguments of each call.
  // Script and marker lie outside both repositories, so they do not appear in their status.
  write("hook.sh", "#!/bin/sh\necho \"$@\" >> \"" + path("ran") + "\"\ncat\n");
  fs::permissions(root_ / "hook.sh", fs::perms::owner_all);
  const std::string hook = path("hook.sh");
  const std::string sub = dir + "/sub";
  git(sub, {"config", "filter.s.clean", hook + " clean"});
  git(sub, {"config", "filter.s.required", "true"});
  git(sub, {"config", "core.fsmonitor", hook + " fsmonitor"});
  write("top/sub/.gitattributes", "*.txt filter=s\n");
  write("top/sub/a.txt", "ALPHA\n");
  fs::last_write_time(root_ / "top/sub/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));

  // A commit that carries a signature, made by hand: no gpg is needed to write one.
  std::string tree = git(dir, {"rev-parse", "HEAD^{tree}"});
  std::string parent = git(dir, {"rev-parse", "HEAD"});
  tree.pop_back();
  parent.pop_back();
  // The raw form of a commit object: header lines, an empty line, the message. Lines that continue
  // the "gpgsig" header start with a space, even the blank one. The signature is not valid, which
  // does not matter, as nothing verifies it when the object is written.
  write("signed.txt", "tree " + tree + "\nparent " + parent +
                          "\nauthor T <t@e> 1700000000 +0000\ncommitter T <t@e> 1700000000 +0000\n"
                          "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n"
                          "\nsigned\n");
  std::string signed_commit = git(dir, {"hash-object", "-t", "commit", "-w", path("signed.txt")});
  signed_commit.pop_back();
  // HEAD points to the branch, so this moves "main" to the new commit. It has the same tree as its
  // parent, so the index still matches HEAD.
  git(dir, {"update-ref", "HEAD", signed_commit});
  // These four settings make plain `log`, `show`, `diff` and `status` check signatures or look
  // into the submodule without any option asking for it.
  git(dir, {"config", "log.showSignature", "true"});
  git(dir, {"config", "gpg.program", hook});
  git(dir, {"config", "diff.submodule", "diff"});
  git(dir, {"config", "status.submoduleSummary", "true"});

  auto status = git_status(dir);
  ASSERT_TRUE(status);
  EXPECT_TRUE(git_status(sub));
  const std::string history = "--format=%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%at%x1f%D%x1f%s%x1e";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"log", history, "-n", "100", "--skip", "0"},
           {"log", "-1", "--format=%B"},
           {"show", "-m", "--first-parent", "--name-status", "--format=", "-M", signed_commit},
           {"show", signed_commit + ":a.txt"},
           {"show", signed_commit},
           {"diff"},
           {"diff", "--cached"},
           {"status"},
           {"rev-list", "--max-count=1", "HEAD"}}) {
    auto read = run_git(dir, args, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0) << args[0] << ": " << read->stderr_text;
    // In the first round this also catches a marker left by the two git_status calls above, though
    // it is then reported under "log".
    EXPECT_FALSE(fs::exists(path("ran"))) << args[0] << " ran the repository's program";
    // Clears the marker so that one offending command does not fail the rounds after it, and so
    // that the `add` at the end starts without one.
    fs::remove(path("ran"));
  }
  auto history_read = run_git(dir, {"log", history, "-n", "1"}, std::nullopt);
  EXPECT_NE(history_read->stdout_text.find("signed"), std::string::npos);

  // Staging in the submodule is the user's own action: its filter runs, as git always does.
  auto staged = run_git(sub, {"add", "-A"}, std::nullopt);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(fs::exists(path("ran")));
}

TEST_F(GitRepos, StatusOfWorkTrees) {
  std::string dir = repo("w");
  write("w/a.txt", "changed\n");
  write("w/c.txt", "staged\n");
  git(dir, {"add", "c.txt"});
  git(dir, {"mv", "b.txt", "e.txt"});
  write("w/d.txt", "untracked\n");
  write("w/.gitignore", "build/\n");
  write("w/build/out.o", "x");
  // Asked from inside an ignored folder, the status still covers the whole work tree: the paths
  // are relative to its top, and "build/" appears as one entry instead of the file in it.
  auto s = git_status(path("w/build"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->top, dir);
  EXPECT_EQ(s->branch, "main");
  EXPECT_EQ(s->upstream, std::nullopt);
  using F = std::vector<std::pair<std::string, std::string>>;
  F files = s->files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (F{{".gitignore", "??"},
                      {"a.txt", " M"},
                      {"build/", "!!"},
                      {"c.txt", "A "},
                      {"d.txt", "??"},
                      {"e.txt", "R "}}));
  // The order of the keys is checked too, and "upstream" must be present although this branch has
  // none.
  Json j = *s;
  EXPECT_EQ(
      std::vector<std::string>({"top", "branch", "files", "bare", "upstream", "ahead", "behind"}),
      [&] {
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        return keys;
      }());

  git(dir, {"commit", "-q", "-m", "second"});
  // Without a branch the name becomes "HEAD"; the uncommitted change to a.txt does not prevent
  // this checkout, as the commit stays the same.
  git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git_status(dir)->branch, "HEAD");

  fs::create_directories(root_ / "u");
  git(path("u"), {"init", "-q", "-b", "fresh"});
  // A repository without commits has no HEAD commit to resolve, yet the branch it will start on
  // must be reported.
  auto unborn = git_status(path("u"));
  ASSERT_TRUE(unborn);
  EXPECT_EQ(unborn->branch, "fresh");
  EXPECT_TRUE(unborn->files.empty());

  EXPECT_FALSE(git_status(root_.string()));
}

TEST_F(GitRepos, StatusOfBareRepositories) {
  std::string src = repo("src");
  git(root_.string(), {"clone", "-q", "--bare", src, path("b.git")});
  auto bare = git_status(path("b.git"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->bare);
  EXPECT_EQ(bare->branch, "main");
  EXPECT_EQ(bare->top, path("b.git"));
  EXPECT_TRUE(bare->files.empty());
  std::string head = git(src, {"rev-parse", "HEAD"});
  head.pop_back();
  // With --no-deref the commit id is written into HEAD itself, not into the branch it names. A
  // bare repository detached this way gives no status, unlike a detached work tree, which reports
  // "HEAD".
  git(path("b.git"), {"update-ref", "--no-deref", "HEAD", head});
  EXPECT_FALSE(git_status(path("b.git")));
}

TEST_F(GitRepos, HeadText) {
  std::string dir = repo("h");
  write("h/a.txt", "edited\n");
  EXPECT_EQ(git_head_text(dir + "/a.txt"), "alpha\n");
  write("h/sub/n.txt", "new\n");
  git(dir, {"add", "sub/n.txt"});
  // The file is staged but not in the HEAD commit, so there is no text to return; the index is not
  // used in its place.
  EXPECT_FALSE(git_head_text(dir + "/sub/n.txt"));
  write("outside.txt", "o");
  EXPECT_FALSE(git_head_text(path("outside.txt")));
  EXPECT_FALSE(git_head_text("/"));
  EXPECT_FALSE(git_head_text(""));
}

TEST_F(GitRepos, RepositoriesBelowAFolder) {
  repo("p/a");
  repo("p/a/nested");
  repo("p/vendor/lib");
  repo("p/.hidden/r");
  repo("p/l1/l2/l3/deep");
  repo("p/m1/m2/m3/m4/too-deep");
  repo("p/Case");
  repo("p/case");  // names differing only in case are different folders here
  std::string src = repo("elsewhere");
  git(root_.string(), {"clone", "-q", "--bare", src, path("p/bare.git")});
  // Hidden folders and "vendor" are skipped, but the search goes on inside a repository it has
  // found, hence "p/a/nested". Four levels below the start still count, as in l1/l2/l3/deep;
  // too-deep lies on the fifth and is left out.
  auto found = git_repositories(path("p"));
  std::vector<std::string> expected = {path("p/Case"),     path("p/a"),    path("p/a/nested"),
                                       path("p/bare.git"), path("p/case"), path("p/l1/l2/l3/deep")};
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);

  // A work tree itself comes first, once.
  auto self = git_repositories(path("p/a"));
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(self[0], path("p/a"));
  EXPECT_EQ(self[1], path("p/a/nested"));

  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(git_repositories(path("empty")).empty());
}

}  // namespace
}  // namespace uvo
