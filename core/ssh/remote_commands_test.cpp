// The command lines sent to servers and the readers of what comes back. The lines are run by a
// real /bin/sh here (with this machine's find, sha256sum and git), so quoting is tested by what
// the shell makes of it, with names built to break it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "core/search/find_request.hpp"
#include "core/ssh/compare.hpp"
#include "core/ssh/git.hpp"
#include "core/ssh/search.hpp"
#include "core/text/shell_quote.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

// Each text attacks quoting in its own way: quotes that close the quoted part, substitutions that
// would run, blanks and line breaks that would split the word, a star that would expand to file
// names, and leading dashes.
const std::vector<std::string> kHostile = {
    "plain", "", "it's", "'", "''\\'", "$(touch /tmp/uvo-pwned)", "`id`", "a b\tc", "line\nbreak",
    "-rf", "--help", "!x", "*", "semi;colon && |pipe|", "\"double\"", "\\back\\slash\\", "ünï"};

// What sh makes of a line: the words printf receives, one per line between brackets.
std::string shell_words(const std::string& line) {
  TempDir dir;
  // printf repeats its format for each argument, so a text that falls apart shows up as more
  // brackets: the unquoted words a b would print [a] and [b] on two lines.
  std::string script = "printf '[%s]\\n' " + line + " > " + shell_quote((dir / "out").string());
  testing_support::run_program({"/bin/sh", "-c", script});
  return dir.read("out");
}

TEST(RemoteCommandLines, QuotingKeepsEveryTextOneWordThroughOneAndTwoShells) {
  for (const auto& text : kHostile) {
    EXPECT_EQ(shell_words(shell_quote(text)), "[" + text + "]\n") << text;
    // The nested form the server runs: sh -c '<line holding quoted words>'.
    TempDir dir;
    // The text is quoted once for the inner shell, and sh_c_command quotes the finished line again
    // for the outer one. Each shell removes one layer.
    std::string inner = "printf '[%s]\\n' " + shell_quote(text) + " > " + shell_quote((dir / "out").string());
    testing_support::run_program({"/bin/sh", "-c", sh_c_command(inner)});
    EXPECT_EQ(dir.read("out"), "[" + text + "]\n") << text;
  }
  // printf prints [] for an empty argument and for no argument at all, so the loop cannot tell
  // whether the empty text stayed a word. This exact check does.
  EXPECT_EQ(shell_quote(""), "''");
  // Inside single quotes nothing can be escaped, so the quote is closed, an escaped quote added
  // and the quoting opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  // Quoting does not stop a program from reading "-rf" as options; the "./" in front does. An
  // absolute path starts with a slash and needs no such help.
  EXPECT_EQ(shell_operand("-rf"), "'./-rf'");
  EXPECT_EQ(shell_operand("/srv/-x"), "'/srv/-x'");
}

TEST(RemoteCommandLines, MasksBecomeGrepOptionsAndSets) {
  struct Case {
    std::vector<std::string> masks;
    std::vector<std::string> args;
    bool post_include;
    bool post_exclude;
  };
  std::vector<Case> cases = {
      {{"*.php"}, {"--include=*.php"}, false, false},
      {{"*.php", "src/*.php"}, {}, true, false},
      {{"!vendor/"}, {"--exclude-dir=vendor"}, false, false},
      {{"!vendor"}, {"--exclude-dir=vendor", "--exclude=vendor"}, false, false},
      {{"-*.min.js"}, {"--exclude-dir=*.min.js", "--exclude=*.min.js"}, false, false},
      {{"!app/cache"}, {}, false, true},
      {{"  ", "!", "-", "/", "!/"}, {}, false, false},
  };
  for (const auto& c : cases) {
    MaskFilter f = build_mask_filter(c.masks);
    EXPECT_EQ(f.grep_args, c.args) << c.masks[0];
    EXPECT_EQ(f.post_include.has_value(), c.post_include) << c.masks[0];
    EXPECT_EQ(f.post_exclude.has_value(), c.post_exclude) << c.masks[0];
  }
  MaskFilter src = build_mask_filter({"src/*.php"});
  EXPECT_TRUE(grep_post_filter_allows(src, "src/a/b.php"));
  EXPECT_FALSE(grep_post_filter_allows(src, "lib/a.php"));
  MaskFilter cache = build_mask_filter({"!app/cache", "*.php"});
  EXPECT_FALSE(path_filter_allows(cache, "app/cache/x.php"));
  EXPECT_TRUE(path_filter_allows(cache, "app/x.php"));
  // path_filter_allows judges by the whole mask list, including "*.php", which a grep search would
  // hand over as an option.
  EXPECT_FALSE(path_filter_allows(cache, "app/x.txt"));
  EXPECT_EQ(relative_to_roots({"/srv/app/", "/srv"}, "/srv/app/a/b.php"), "a/b.php");
  // A root matches only at a folder border, so "/srv/app" does not cover "/srv/application". A
  // path under no root just loses its leading slash.
  EXPECT_EQ(relative_to_roots({"/srv/app"}, "/srv/application/x"), "srv/application/x");
}

TEST(RemoteCommandLines, GrepArgumentsInTheirOrder) {
  FindRequest r;
  // The flags after the text are: expression, case sensitive, whole word. This request therefore
  // yields -i and -w.
  r.pattern = {"needle", false, false, true};
  r.masks = {"*.php", "!vendor/"};
  r.filters.folder_excludes = {"node_modules"};
  r.filters.file_excludes = {"*.min.js"};
  MaskFilter f = build_mask_filter(r.masks);
  // The order carries meaning: GNU grep lets the last matching include or exclude decide, and
  // skips files matching none when the first one is an include. The dot globs ask for a second
  // character, so they do not match "." itself. -e keeps a pattern with a leading dash from being
  // read as an option.
  std::vector<std::string> want{"-rnIHZ", "-F", "-i", "-w", "--include=*.php", "--exclude-dir=.git",
                                "--exclude-dir=.[!/]*", "--exclude=.[!/]*", "--exclude-dir=node_modules",
                                "--exclude=*.min.js", "--exclude-dir=vendor", "-e", "needle"};
  EXPECT_EQ(grep_arguments("-F", r, f), want);
}

// The find line run by a real shell with this machine's ripgrep on its search path and without
// it: both give the same lines, for every kind of request ripgrep takes and for two roots at
// once, each part ending in its mark.
TEST(RemoteCommandLines, RipgrepGivesGrepsLines) {
  TempDir dir;
  for (const char* rel : {"a.php", "A.txt", "sub/b.php", "sub/vendor/v.php", "vendor/w.php", "x.min.js", "c.pyc",
                          "dir.pyc/in.php", ".hidden.php", ".hid/h.php", ".git/g.php", "node_modules/n.php",
                          "it's $(x)/-dash.php", "deep/.x/y.php", "Thumbs.db"})
    dir.write(std::string("root/") + rel, "a needle here\nneedles plural\nNEEDLE upper\nno\n");
  // The explicit length of 11 keeps the NUL in the string, and that NUL makes the file binary for
  // both programs.
  dir.write("root/bin.dat", std::string("needle\0bin\n", 11));
  dir.write("root/bom.txt", "\xEF\xBB\xBFneedle first\n");
  dir.write("other/o.php", "needle other\n");
  // grep -r does not follow links it meets on its walk, so ripgrep must not report the lines of
  // "a.php" or "sub" a second time through them.
  std::filesystem::create_symlink("a.php", dir / "root/flink.php");
  std::filesystem::create_symlink(".hidden.php", dir / "root/.hlink.php");
  std::filesystem::create_symlink("sub", dir / "root/dlink");
  // A search path like this machine's, less ripgrep.
  std::filesystem::create_directories(dir / "norg");
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin"))
    if (entry.path().filename() != "rg") std::filesystem::create_symlink(entry.path(), dir / "norg" / entry.path().filename());
  auto lines = [&](const std::string& command, bool with_rg) {
    std::string path = with_rg ? "/usr/bin:/bin" : (dir / "norg").string();
    std::string out = testing_support::program_output({"/usr/bin/env", "PATH=" + path, "/bin/sh", "-c", command});
    std::vector<std::string> all;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      all.push_back(out.substr(at, nl - at));
      at = nl + 1;
    }
    // Each part's lines in any order (ripgrep searches in parallel), the marks where they are.
    auto from = all.begin();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->starts_with('\0')) {
        // Sorts the lines since the previous mark and leaves the mark in place, so a line reported
        // under the wrong root still shows as a difference.
        std::sort(from, it);
        from = it + 1;
      }
    return all;
  };
  struct Case {
    std::string pattern;
    bool case_sensitive, whole_word, show_hidden;
    std::vector<std::string> masks, folder_excludes, file_excludes;
  };
  // Some cases set rules against each other: "-*.min.js" must win over "*.js", and the file
  // exclude "dir.pyc" meets a folder of that name. The last pattern occurs in no file; it tests
  // quoting and a leading dash, and leaves only the marks.
  const std::vector<Case> cases = {
      {"needle", true, false, false, {}, {"node_modules"}, {}},
      {"needle", false, false, false, {}, {}, {"*.pyc", "Thumbs.db"}},
      {"needle", false, true, false, {"*.php", "!vendor/"}, {"node_modules"}, {"*.pyc"}},
      {"needle", true, false, true, {"-*.min.js", "*.js", "*.php"}, {}, {"*.pyc"}},
      {"needle", false, false, true, {"-vendor"}, {"node_modules"}, {"dir.pyc"}},
      {"-it's- ne", false, false, false, {}, {}, {}},
  };
  const std::vector<std::string> roots = {(dir / "root").string(), (dir / "other").string()};
  for (const auto& c : cases) {
    FindRequest r;
    r.pattern = {c.pattern, false, c.case_sensitive, c.whole_word};
    r.masks = c.masks;
    r.filters.show_hidden = c.show_hidden;
    r.filters.folder_excludes = c.folder_excludes;
    r.filters.file_excludes = c.file_excludes;
    MaskFilter f = build_mask_filter(r.masks);
    // Without a plan both runs would use grep, and comparing them would prove nothing.
    ASSERT_TRUE(ripgrep_plan("-F", r, f)) << c.pattern;
    std::string command = remote_grep_command("-F", roots, r, f);
    auto by_grep = lines(command, false);
    EXPECT_EQ(lines(command, true), by_grep) << c.pattern << " " << ::testing::PrintToString(c.masks);
    // Two roots give two marks even when nothing matches.
    ASSERT_GE(by_grep.size(), 2u);
    EXPECT_TRUE(by_grep.back().starts_with(std::string("\0uvo-root ", 10))) << c.pattern;
  }
  // Expressions, a pattern beyond ASCII without case, and globs the two read differently stay with grep.
  FindRequest r;
  r.pattern = {"ne+dle", true, false, false};
  EXPECT_FALSE(ripgrep_plan("-P", r, build_mask_filter({})));
  r.pattern = {"ünï", false, false, false};
  EXPECT_FALSE(ripgrep_plan("-F", r, build_mask_filter({})));
  // Back to a pattern ripgrep takes, so the refusals below come from the mask or the folder
  // exclude alone.
  r.pattern = {"needle", false, false, false};
  for (const char* mask : {"*.{php,js}", "**.php", "a\\b"})
    EXPECT_FALSE(ripgrep_plan("-F", r, build_mask_filter({mask}))) << mask;
  r.filters.folder_excludes = {"app/cache"};
  EXPECT_FALSE(ripgrep_plan("-F", r, build_mask_filter({})));
}

TEST(RemoteCommandLines, ListingAndDigestsOfHostileNamesThroughTheShell) {
  TempDir dir;
  dir.write("root/-dash", "one\n");
  dir.write("root/it's $(x)/a b.txt", "two\n");
  dir.write("root/line\nbreak", "three\n");
  dir.write("root/back\\slash", "four\n");
  dir.write("root/node_modules/deep/x", "skip\n");
  dir.write("root/keep/node_modules", "skip too\n");
  std::string root = (dir / "root").string();
  TempDir out_dir;
  std::string out = (out_dir / "out").string();
  testing_support::run_program({"/bin/sh", "-c", sh_c_command(remote_listing_command(root, {"node_modules"})) + " > " + shell_quote(out)});
  std::string listed = out_dir.read("out");
  auto listing = parse_remote_listing(listed);
  ASSERT_TRUE(listing);
  std::vector<std::string> rels;
  for (const auto& [rel, e] : *listing) rels.push_back(rel + (e.isDir ? "/" : "=" + std::to_string(e.size)));
  // An excluded name drops a folder with all below it and a plain file alike: "keep/" is listed,
  // "keep/node_modules" is not.
  EXPECT_EQ(rels, (std::vector<std::string>{"-dash=4", "back\\slash=5", "it's $(x)/", "it's $(x)/a b.txt=4", "keep/",
                                            "line\nbreak=6"}));

  std::vector<std::string> files{"-dash", "it's $(x)/a b.txt", "line\nbreak", "back\\slash", "missing"};
  testing_support::run_program({"/bin/sh", "-c", sh_c_command(remote_digest_command(root, files)) + " > " + shell_quote(out)});
  FileDigests digests;
  // sha256sum escapes backslashes and line breaks in names and marks such lines with a leading
  // backslash. The reader has to undo this for the names to match the local ones.
  parse_sha256sum(out_dir.read("out"), digests);
  auto local = hash_local_files(root, files);
  // Four of five, as the missing file has no digest. The count has to come before the loop, where
  // digests[rel] would add an empty entry for an absent name.
  EXPECT_EQ(digests.size(), 4u);
  for (const auto& [rel, digest] : local) EXPECT_EQ(digests[rel], digest) << rel;

  // Read as it streams, a byte at a time: the same listing.
  RemoteListingReader reader;
  for (char c : listed) ASSERT_TRUE(reader.add(std::string_view(&c, 1)));
  reader.finish();
  ASSERT_FALSE(reader.unusable());
  std::vector<std::string> streamed;
  for (const auto& [rel, e] : reader.take()) streamed.push_back(rel + (e.isDir ? "/" : "=" + std::to_string(e.size)));
  EXPECT_EQ(streamed, rels);
  // A record without end is no record of find's.
  RemoteListingReader endless;
  std::string piece(65536, 'x');
  bool wanted = true;
  // At most 40 pieces of 65536 bytes, about 2.6 million in all, without a NUL to end the record.
  // The reader has to refuse before they run out.
  for (int i = 0; i < 40 && wanted; ++i) wanted = endless.add(piece);
  EXPECT_FALSE(wanted);
  EXPECT_TRUE(endless.unusable());

  // The one command of a compare side, in a folder whose name would end a command early: the
  // same records, the mark with find's status, then the digests of the paths on its input.
  dir.write("x && cd /; y/a.txt", "two\n");
  std::string odd = (dir / "x && cd /; y").string();
  std::string input;
  for (const char* rel : {"./a.txt", "./missing"}) input += std::string(rel) + '\0';
  out_dir.write("in", input);
  testing_support::run_program({"/bin/sh", "-c", sh_c_command(remote_compare_script(odd, {})) + " < " +
                                                     shell_quote((out_dir / "in").string()) + " > " + shell_quote(out)});
  std::string whole = out_dir.read("out");
  // The "0" is find's exit status. The NUL on either side separates the mark from the records
  // before it and the digests after it.
  const std::string mark = std::string(1, '\0') + std::string(kListedMark) + "0" + std::string(1, '\0');
  size_t at = whole.find(mark);
  ASSERT_NE(at, std::string::npos) << whole;
  EXPECT_EQ(whole.substr(0, at), std::string("f\t4\ta.txt\0", 10));
  FileDigests digested;
  parse_sha256sum(whole.substr(at + mark.size()), digested);
  // Only "a.txt" is left: the missing path gives no digest, and the "./" of the input is not part
  // of the key.
  ASSERT_EQ(digested.size(), 1u);
  EXPECT_EQ(digested["a.txt"], hash_local_files(odd, {"a.txt"})["a.txt"]);
  // Many files, digested by several sha256sum at once: every line whole, every digest right.
  std::string many;
  std::vector<std::string> many_rels;
  for (int i = 0; i < 700; ++i) {
    // The number at the end keeps names unique while their length varies. For i = 95 the name is
    // 45 times "r" followed by 95, and the file holds 3515 bytes.
    many_rels.push_back("many/" + std::string(size_t(40 + i % 90), char('a' + i % 26)) + std::to_string(i));
    dir.write("x && cd /; y/" + many_rels.back(), std::string(size_t(i * 37 % 5000), char(i)));
    many += "./" + many_rels.back() + '\0';
  }
  out_dir.write("in", many);
  testing_support::run_program({"/bin/sh", "-c", sh_c_command(remote_compare_script(odd, {})) + " < " +
                                                     shell_quote((out_dir / "in").string()) + " > " + shell_quote(out)});
  whole = out_dir.read("out");
  at = whole.find(mark);
  ASSERT_NE(at, std::string::npos);
  // Without this the entry of "a.txt" from the run before would still be counted.
  digested.clear();
  parse_sha256sum(whole.substr(at + mark.size()), digested);
  EXPECT_EQ(digested.size(), many_rels.size());
  for (const auto& [rel, digest] : hash_local_files(odd, many_rels)) EXPECT_EQ(digested[rel], digest) << rel;
  out_dir.write("in", input);
  // A folder it cannot enter: no mark, nothing digested elsewhere.
  testing_support::run_program({"/bin/sh", "-c", sh_c_command(remote_compare_script((dir / "nowhere").string(), {})) +
                                                     " < " + shell_quote((out_dir / "in").string()) + " > " + shell_quote(out)});
  // With no mark in the output, a folder that cannot be entered differs from an empty one, which
  // still gets its mark.
  EXPECT_EQ(out_dir.read("out"), "");

  // Refused: there is no third field and no closing NUL. The next record is complete but has a
  // negative size.
  EXPECT_FALSE(parse_remote_listing(std::string("f\t12\n", 5)));
  EXPECT_FALSE(parse_remote_listing(std::string("f\t-1\tx\0", 7)));
  auto plus = parse_remote_listing(std::string("f\t+7\ta\tb\0d\t4096\tdir\0", 19));
  ASSERT_TRUE(plus);
  // Only the first two tabs separate fields, so the name keeps its own tab. The plus sign before
  // the size is accepted.
  EXPECT_EQ((*plus)["a\tb"].size, 7u);
  EXPECT_EQ((*plus)["dir"].size, 0u);
}

TEST(RemoteCommandLines, DigestBatchesKeepToTheirCost) {
  std::vector<std::string> paths(1200, std::string(100, 'p'));
  auto batches = digest_batches(paths);
  ASSERT_EQ(batches.size(), 3u);
  // Batches are filled in order up to a limit on their cost, and the last takes what is left: 582
  // + 582 + 36 = 1200.
  EXPECT_EQ(batches[0].size(), 582u);
  EXPECT_EQ(batches[1].size(), 582u);
  EXPECT_EQ(batches[2].size(), 36u);
  // A very long path is not dropped; it takes one batch and "a" goes into the next.
  EXPECT_EQ(digest_batches({std::string(70000, 'x'), "a"}).size(), 2u);
}

TEST(RemoteCommandLines, RepositoryReportsRead) {
  struct Case {
    std::string dir, output;
    std::vector<std::string> repos, bare;
    bool git;
  };
  // "up:3" climbs three folders, from "/srv/a/b/c" to "/srv". "up:0" and "./.git" name the same
  // repository, which is listed once. Counts that are negative, not a number or higher than the
  // path is deep are ignored like any other noise, and a carriage return at the line end does no
  // harm.
  std::vector<Case> cases = {
      {"/srv/a/b/c", "git:yes\nup:3\n", {"/srv"}, {}, true},
      {"/srv/repo/", "up:0\n./.git\n", {"/srv/repo"}, {}, false},
      {"/", "up:0\n./x/.git\nbare:./y.git/\n", {"/", "/x", "/y.git"}, {"/y.git"}, false},
      {"/srv/x.git", "self-bare\r\n", {"/srv/x.git"}, {"/srv/x.git"}, false},
      {"/srv", "up:-1\nup:x\nup:9\nnoise\n", {}, {}, false},
  };
  for (const auto& c : cases) {
    RemoteRepositories r = parse_remote_repositories(c.dir, c.output);
    EXPECT_EQ(r.repos, c.repos) << c.dir;
    EXPECT_EQ(r.bare, c.bare) << c.dir;
    EXPECT_EQ(r.git, c.git) << c.dir;
  }
  // LC_ALL=C keeps git's messages untranslated, and GIT_OPTIONAL_LOCKS=0 keeps commands such as
  // status from taking locks they can do without.
  EXPECT_EQ(git_remote_prefix("git status"),
            "sh -c 'LC_ALL=C; export LC_ALL; GIT_OPTIONAL_LOCKS=0; export GIT_OPTIONAL_LOCKS; git status'");
  // The file's folder, then its committed text read with the overrides of every read.
  for (auto [path, cd, name] : {std::tuple{"/a.txt", "cd '/' && { ", "'HEAD:./a.txt'; }"},
                                std::tuple{"-a.txt", "cd '.' && { ", "'HEAD:./-a.txt'; }"}}) {
    // Git reads "HEAD:./name" relative to the current folder, so the line first changes to the
    // file's folder, and the && keeps git from running if that fails. A bare name uses '.' as its
    // folder.
    std::string line = remote_git_head_line(path);
    EXPECT_TRUE(line.starts_with(cd)) << line;
    EXPECT_TRUE(line.ends_with("git 'show' '--no-ext-diff' '--no-textconv' '--no-show-signature' " + std::string(name))) << line;
  }
}

TEST(RemoteCommandLines, RepositoryScriptFindsWhatItShouldThroughTheShell) {
  TempDir dir;
  auto git = [&](const std::string& rel) {
    return testing_support::run_program({"/usr/bin/git", "init", "-q", (dir / rel).string()});
  };
  ASSERT_EQ(git("top"), 0);
  ASSERT_EQ(git("top/a/nested"), 0);
  ASSERT_EQ(git("top/vendor/hidden-by-prune"), 0);
  ASSERT_EQ(git("top/.cache/hidden"), 0);
  // Lies deeper than the script searches, so it must be missing from the result, like the ones
  // under "vendor" and ".cache".
  ASSERT_EQ(git("top/1/2/3/4/5/6/too-deep"), 0);
  ASSERT_EQ(testing_support::run_program({"/usr/bin/git", "init", "-q", "--bare", (dir / "top/b/srv.git").string()}), 0);
  std::string top = (dir / "top").string();
  TempDir out_dir;
  std::string out = (out_dir / "out").string();
  testing_support::run_program({"/bin/sh", "-c", git_remote_prefix(remote_repositories_script(top)) + " > " + shell_quote(out)});
  RemoteRepositories r = parse_remote_repositories(top, out_dir.read("out"));
  EXPECT_TRUE(r.git);
  ASSERT_FALSE(r.repos.empty());
  EXPECT_EQ(r.repos[0], top);  // the folder's own repository is named first, from "up:0"
  // find reports in folder order, which is not fixed. Only the first place is certain, so it is
  // checked before sorting.
  std::sort(r.repos.begin(), r.repos.end());
  EXPECT_EQ(r.repos, (std::vector<std::string>{top, top + "/a/nested", top + "/b/srv.git"})) << out_dir.read("out");
  EXPECT_EQ(r.bare, std::vector<std::string>{top + "/b/srv.git"});
}

}  // namespace
}  // namespace uvo
