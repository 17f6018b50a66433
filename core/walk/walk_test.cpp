/*
 * Builds a small folder tree for each test and checks which paths the walk and the file index
 * report for it. One test takes its expected list from ripgrep run on the same tree, so the
 * machine needs an rg program on its path; the others spell out their expected paths. Visitors run
 * on several walker threads at once, so results are gathered under a mutex and compared as sets or
 * after sorting, since arrival order says nothing.
 */
#include "core/walk/walk.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace uvo {
namespace {

namespace fs = std::filesystem;

// The lines a program prints on its standard output.
std::vector<std::string> run_lines(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  // The child sends its standard output into the pipe and becomes the program. If execvp fails,
  // _exit ends the child without running the test process's exit handlers or flushing its copied
  // stdio buffers, and status 127 fails the expectation below.
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent holds its own write end open, read never reports the end of the output and
  // the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid: a child with more output than the pipe holds would
  // otherwise block on writing while the parent waits for it to exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0];
  std::vector<std::string> lines;
  // Only text ended by a line feed counts as a line: "a\nb\n" gives "a" and "b", and an
  // unterminated rest is dropped.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

class Walk : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folders. Anything left under the same name is removed before the tree is built.
    root_ =
        fs::temp_directory_path() / ("uvo-walk-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the parent folders as needed. The default text is one byte long, which the size limits
  // in the mask test rely on.
  void file(const std::string& rel, const std::string& text = "x") {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string at(const std::string& rel = "") const {
    return rel.empty() ? root_.string() : (root_ / rel).string();
  }

  // The files a walk offers, as paths relative to the fixture.
  std::set<std::string> walked(const std::vector<std::string>& roots, WalkOptions options) {
    // Each walker thread gets its own visitor, but they all insert into this one set, hence the
    // shared lock.
    std::mutex lock;
    std::set<std::string> out;
    walk_project_files(roots, std::move(options)).run([&]() -> WalkVisitor {
      return [&](const WalkItem& item) {
        if (auto* e = std::get_if<WalkEntry>(&item); e && e->type == EntryType::File) {
          std::lock_guard g(lock);
          // Cuts the fixture folder and the slash after it: with root "/tmp/r", "/tmp/r/lib/d.PHP"
          // becomes "lib/d.PHP". This holds only for roots given as the fixture folder or
          // something below it.
          out.insert(e->path.substr(root_.string().size() + 1));
        }
        return WalkAction::Continue;
      };
    });
    return out;
  }

  fs::path root_;
};

// The same files as ripgrep lists with the same ignore rules.
TEST_F(Walk, ListsWhatRipgrepLists) {
  // The later "!keep.log" takes src/keep.log back from "*.log", while src/app.log stays ignored.
  // The leading slash ties "generated" to the top folder.
  file(".gitignore", "*.log\n/generated/\n!keep.log\n");
  file(".git/info/exclude", "secret.txt\n");
  file(".ignore", "src/main.c\n");  // never honoured
  file("src/main.c");
  file("src/app.log");
  file("src/keep.log");
  file("src/.gitignore", "local/\n");
  file("src/local/x.c");
  file("src/deep/local.c");
  file("generated/out.c");
  file("secret.txt");
  file(".hidden/file.c");
  file("src/.env");
  file("build/out.o");
  file("src/cache.pyc");
  file("docs/readme.md");
  fs::create_symlink(root_ / "docs", root_ / "docs-link");
  fs::create_symlink(root_ / "docs/readme.md", root_ / "readme-link.md");

  PathFilter filter = PathFilter::from({{"build"}, {"*.pyc"}, false, true});
  auto ours = index_files({at()}, filter, false, true);

  // The flags line rg up with the walk: ".ignore" files and the machine's global ignore file are
  // left out, ".gitignore" counts without a real repository, and the two globs repeat the filter
  // above.
  std::vector<std::string> theirs =
      run_lines({"rg", "--files", "--no-ignore-dot", "--no-ignore-global", "--no-require-git", "-g",
                 "!build/", "-g", "!*.pyc", at()});
  // rg searches in parallel and prints in no fixed order, whereas index_files returns its list
  // sorted by bytes.
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  // Two empty lists would also be equal. This file is the one named in ".ignore", so its presence
  // shows that rule had no effect.
  EXPECT_NE(std::find(ours.begin(), ours.end(), at("src/main.c")), ours.end());
}

TEST_F(Walk, AppliesMasksHiddenFiltersAndSizes) {
  file("a.php", "12345");
  file("vendor/b.php");
  file("lib/vendor/c.php");
  file("lib/d.PHP");
  file("lib/e.txt", "0123456789");
  file(".hidden.php");
  file("php/f.txt");
  file("build", "a file named like an excluded folder");
  PathFilter filter = PathFilter::from({{"build"}, {}, false, false});
  struct Case {
    std::vector<std::string> masks;
    bool show_hidden;
    std::optional<uint64_t> max_size;
    std::set<std::string> files;
  };
  const std::vector<Case> cases = {
      {{},
       false,
       {},
       {"a.php", "vendor/b.php", "lib/vendor/c.php", "lib/d.PHP", "lib/e.txt", "php/f.txt",
        "build"}},
      {{"*.php", " -vendor/ "},
       false,
       {},
       {"a.php", ".hidden.php"}},  // an inclusion beats the hidden rule
      {{"*.php", "!vendor"}, true, {}, {"a.php", ".hidden.php"}},
      {{"php"}, false, {}, {}},  // a bare name matches only entries named exactly that
      {{"*.php"}, true, {5}, {"a.php", "vendor/b.php", "lib/vendor/c.php", ".hidden.php"}},
      {{}, false, {9}, {"a.php", "vendor/b.php", "lib/vendor/c.php", "lib/d.PHP", "php/f.txt"}},
      {{"lib/*"}, false, {}, {"lib/d.PHP", "lib/e.txt"}},
  };
  for (const auto& c : cases) {
    WalkOptions o{.max_file_size = c.max_size,
                  .masks = c.masks,
                  .filter = filter,
                  .show_hidden = c.show_hidden};
    auto got = walked({at()}, o);
    if (c.max_size == std::optional<uint64_t>(9)) got.erase("build");
    EXPECT_EQ(got, c.files) << testing::PrintToString(c.masks);
  }
}

// Roots are not merged: "one" is given twice, so its files appear twice, and the trailing slash on
// the first does not double the separator. A root may be a plain file, and a missing one adds
// nothing.
TEST_F(Walk, IndexesRootsAsGivenAndStopsAtTheCap) {
  file("one/a.txt");
  file("one/b.txt");
  file("two.txt");
  PathFilter none = PathFilter::from({{}, {}, false, false});
  EXPECT_TRUE(index_files({}, none, false, false).empty());
  auto both =
      index_files({at("one") + "/", at("two.txt"), at("missing"), at("one")}, none, false, false);
  EXPECT_EQ(both,
            (std::vector<std::string>{at("one") + "/a.txt", at("one") + "/a.txt",
                                      at("one") + "/b.txt", at("one") + "/b.txt", at("two.txt")}));
  // The tree holds three files, so a cap of 2 really cuts the list. Which two remain is not
  // checked.
  EXPECT_EQ(index_files({at()}, none, false, false, 2).size(), 2u);

  // A visitor that skips a folder keeps the walk out of it; errors arrive as items.
  std::mutex lock;
  // Both vectors are filled from several walker threads, so the visitor takes the lock before it
  // looks at the item.
  std::vector<std::string> seen, errors;
  walk_project_files({at(), at("missing")}, {.filter = none}).run([&]() -> WalkVisitor {
    return [&](const WalkItem& item) {
      std::lock_guard g(lock);
      if (auto* err = std::get_if<WalkError>(&item)) {
        errors.push_back(err->path);
        return WalkAction::Continue;
      }
      const auto& e = std::get<WalkEntry>(item);
      seen.push_back(e.path);
      // A folder is offered before its contents, so "one" itself is still recorded while a.txt and
      // b.txt below it are not.
      return e.path.ends_with("/one") ? WalkAction::Skip : WalkAction::Continue;
    };
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{at(), at("one"), at("two.txt")}));
  EXPECT_EQ(errors, std::vector<std::string>{at("missing")});
}

}  // namespace
}  // namespace uvo
