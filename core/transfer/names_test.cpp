/*
 * Pins down how names and source paths are cleaned for a copy in either direction, and how a local
 * folder becomes an upload plan. The name tests compare given text with wanted text, while the
 * upload source and walk tests build real folders in a TempDir because their results depend on
 * what is on disk. The server source test needs no disk, as it works on the path's text alone. The
 * last test runs its walk in a forked child and gets the error text back through a pipe.
 */
#include "core/transfer/names.hpp"

#include <set>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/transfer/copy_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::transfer {
namespace {

namespace fs = std::filesystem;
using uvo::testing_support::TempDir;

TEST(LocalSafeName, MakesServerNamesFitForThisComputer) {
  // The reserved-name check ignores case and looks at what stands before the first dot, so
  // nul.tar.gz gets an underscore while COM10, COM and .con stay. Trailing dots and spaces go, and
  // a name left empty becomes "_". Each forbidden character gives one underscore, eight for the
  // eight in the x...y case, and the two-byte sequence in "a\xC2\x85" "b" also gives just one.
  const std::pair<std::string, std::string> cases[] = {
      {"aux", "_aux"},          {"Aux.txt", "_Aux.txt"}, {"com1.log", "_com1.log"}, {"nul.tar.gz", "_nul.tar.gz"},
      {"COM10", "COM10"},       {"COM", "COM"},          {"lpt", "lpt"},            {"con ", "_con"},
      {"report.", "report"},    {"...", "_"},            {"", "_"},                 {".con", ".con"},
      {"a:b", "a_b"},           {"a\tb", "a_b"},         {"a\xC2\x85" "b", "a_b"},  {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x<>\"/\\|?*y", "x________y"}, {"COM\xC2\xB9", "COM\xC2\xB9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local_safe_name(in), out) << in;
}

TEST(ConflictFreeName, NumbersBeforeTheLastExtension) {
  EXPECT_EQ(conflict_free_name("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(conflict_free_name("README", 3), "README (3)");
  // A leading dot does not start an extension, so the number goes at the end; the final dot of
  // "name." does count as one and stays behind the number.
  EXPECT_EQ(conflict_free_name(".env", 2), ".env (2)");
  EXPECT_EQ(conflict_free_name("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(conflict_free_name("name.", 2), "name (2).");
}

TEST(FirstFree, TakesTheFirstNumberNeitherClaimedNorThereAndGivesUpAfterItsBound) {
  auto join = [](const std::string& name) { return "/t/" + name; };
  const std::set<std::string> claimed{"/t/a (3).txt"};
  // The returned predicate holds its own copy of the set, because the parameter is gone by the
  // time first_free calls it.
  auto there = [](std::set<std::string> names) { return [names](const std::string& p) { return names.count(p) > 0; }; };
  EXPECT_EQ(first_free("a.txt", {}, there({}), join), "/t/a (2).txt");
  // (2) is there and (3) is claimed, so the search has to consult both sources before it settles
  // on (4).
  EXPECT_EQ(first_free("a.txt", claimed, there({"/t/a (2).txt"}), join), "/t/a (4).txt");
  uint64_t asked = 0;
  auto everything = [&](const std::string&) {
    ++asked;
    return true;
  };
  auto none = first_free("a.txt", {}, everything, join);
  ASSERT_FALSE(none);
  // Numbering starts at 2, so a last number of 10001 means 10000 names tried. With nothing
  // claimed, the predicate is asked once for each.
  EXPECT_EQ(none.error().text, "a.txt: no free name from (2) to (10001)");
  EXPECT_EQ(asked, kNumberedNames);
}

TEST(UploadSource, TrailingSlashesAndDotsAreResolvedAndARootRefused) {
  TempDir dir;
  fs::create_directories(dir / "site" / "inner");
  std::string root = dir.path().string();
  // With only slashes to trim, the path keeps the spelling it was given. The cases with a dot
  // component below are compared with the canonical path instead, which can differ when the
  // temporary folder is itself reached through a link.
  EXPECT_EQ(*normalise_upload_source(root + "/site/"), root + "/site");
  EXPECT_EQ(*normalise_upload_source(root + "/site//"), root + "/site");
  std::string real = fs::canonical(dir / "site").string();
  EXPECT_EQ(*normalise_upload_source(root + "/site/inner/.."), real);
  EXPECT_EQ(*normalise_upload_source(root + "/site/inner/../"), real);
  EXPECT_EQ(*normalise_upload_source(root + "/site/."), real);
  EXPECT_EQ(local_source_name(*normalise_upload_source(root + "/site/inner/..")), "site");
  // "/tmp/.." names no root in its text but resolves to one, so the refusal has to come after
  // resolving.
  for (std::string bare : {"/", "//", "/.", "/..", "/tmp/.."}) {
    auto refused = normalise_upload_source(bare);
    ASSERT_FALSE(refused) << bare;
    EXPECT_EQ(refused.error().kind, SshError::Kind::Sftp);
  }
}

TEST(ServerSource, TrailingSlashesAndDotsAreResolvedByTheTextAndARootRefused) {
  struct Case {
    const char* given;
    const char* plain;
  };
  // Dots count only as a whole path component: "/srv/a..b" must come through unchanged. A relative
  // path stays relative.
  for (auto [given, plain] : {Case{"/srv/site/", "/srv/site"}, Case{"/srv/site//", "/srv/site"},
                              Case{"/srv/site/inner/..", "/srv/site"}, Case{"/srv/site/inner/../", "/srv/site"},
                              Case{"/srv/site/.", "/srv/site"}, Case{"site/inner/..", "site"},
                              Case{"/srv/a..b", "/srv/a..b"}})
    EXPECT_EQ(*normalise_remote_source(given), plain) << given;
  // Relative paths are refused too when nothing nameable is left: "a/.." cancels out and "a/../.."
  // climbs above its start.
  for (std::string bare : {"", "/", "//", "/.", "/..", "/tmp/..", ".", "..", "a/..", "a/../.."}) {
    auto refused = normalise_remote_source(bare);
    ASSERT_FALSE(refused) << bare;
    EXPECT_EQ(refused.error().kind, SshError::Kind::Sftp);
  }
}

TEST(WalkLocalTree, SortsByBytesDepthFirstAndLeavesFolderLinksOut) {
  TempDir dir;
  dir.write("top/b.txt", "bb");
  dir.write("top/C.txt", "c");
  dir.write("top/a.txt", "a");
  dir.write("top/a/x.txt", "xyz");
  dir.write("elsewhere/target.bin", "12345");
  fs::create_directories(dir / "top" / "empty");
  fs::create_symlink(dir / "elsewhere" / "target.bin", dir / "top" / "link-to-file");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top" / "link-to-folder");
  // The broken link appears in none of the plan's lists checked below, and it does not fail the
  // walk.
  fs::create_symlink(dir / "nowhere", dir / "top" / "broken");
  ASSERT_EQ(::mkfifo((dir / "top" / "a" / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "top" / "link-to-device");
  UploadPlan plan;
  ASSERT_TRUE(walk_local_tree(dir / "top", "/srv/", plan));
  // Only what is neither a file nor a folder is named as not copied; a folder link is not.
  EXPECT_EQ(plan.left_out, (std::vector<std::string>{(dir / "top" / "a" / "pipe").string(),
                                                     (dir / "top" / "link-to-device").string()}));
  // "empty" is planned although no file needs it, so the server gets the same folders. The
  // trailing slash of "/srv/" is not doubled.
  EXPECT_EQ(plan.folders, (std::vector<std::string>{"/srv/a", "/srv/empty"}));
  std::vector<std::string> files;
  for (auto& f : plan.files) files.push_back(f.remote + "=" + std::to_string(f.size));
  // In byte order the capital C comes before the small letters, and the folder "a" before "a.txt",
  // with its contents listed before the walk moves on. The file link carries its target's size, 5,
  // not the length of the link.
  EXPECT_EQ(files, (std::vector<std::string>{"/srv/C.txt=1", "/srv/a/x.txt=3", "/srv/a.txt=1", "/srv/b.txt=2",
                                             "/srv/link-to-file=5"}));
}

TEST(WalkLocalTree, AFolderThatCannotBeListedFailsTheWalkWithItsPath) {
  TempDir dir;
  dir.write("top/locked/x", "x");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "top").c_str(), 0755);
  ::chmod((dir / "top" / "locked").c_str(), 0);
  // Root lists every folder, so the walk runs in a child that is an ordinary user ("nobody").
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code: 0 when the walk failed as wanted, 1 when it succeeded, 2 when
  // it could not give up root. It leaves through _exit, so the parent's TempDir is not destroyed
  // from here and no test runner code runs twice.
  if (child == 0) {
    ::close(out[0]);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    UploadPlan plan;
    auto walked = walk_local_tree(dir / "top", "/srv", plan);
    std::string text = walked ? "" : walked.error().text;
    ssize_t ignored = ::write(out[1], text.data(), text.size());
    (void)ignored;
    ::_exit(walked ? 1 : 0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Ends when the last write end of the pipe is closed, which is why the parent closes its own
  // copy before reading.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod((dir / "top" / "locked").c_str(), 0755);
  // The folder's mode is restored before this point because a failing ASSERT returns from the test
  // at once.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the walk did not fail";
  EXPECT_NE(text.find((dir / "top" / "locked").string() + ": "), std::string::npos) << text;
}

}  // namespace
}  // namespace uvo::transfer
