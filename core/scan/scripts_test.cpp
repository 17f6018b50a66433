/*
 * Builds shell scripts for reading project files, runs them through a local /bin/sh and checks
 * what the parsers make of the output, so quoting, find and file permissions act for real. The
 * output of remote_read_files_script can pass finished_dump, which tells a complete run from one
 * that broke off, before parse_file_dump turns it into a map from path to optional text. The
 * scripts from read_batch_scripts are run in order and their outputs joined before parsing.
 * parse_dump_records shows the same bytes as ordered records. scan_project_files is the local
 * counterpart and is held to similar results. Tests that touch the disk make their own TempDir.
 */
#include "core/scan/scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/scan/local_scan.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::scan {
namespace {

TEST(ScanScripts, GlobRootsAndFindPatterns) {
  struct Case {
    const char* glob;
    const char* base;
    // Levels below the base: 1 when the last part stands directly in it, 5 as soon as the glob
    // holds a "**".
    uint32_t depth;
    const char* find;
  } cases[] = {
      {"app/Config/*.php", "app/Config", 1, "./app/Config/*.php"},
      {"app/Config/Routes.php", "app/Config", 1, "./app/Config/Routes.php"},
      {"**/*.php", ".", 5, "./*.php"},
      {"composer.json", ".", 1, "./composer.json"},
      {"*.{php,inc}", ".", 1, "./*.*"},
      {"routes/**/web.php", "routes", 5, "./routes/*web.php"},
  };
  for (const auto& c : cases) {
    auto r = glob_root(c.glob);
    EXPECT_EQ(r.base, c.base) << c.glob;
    EXPECT_EQ(r.depth, c.depth) << c.glob;
    EXPECT_EQ(find_path_pattern(c.glob), c.find) << c.glob;
  }
}

TEST(ScanScripts, ReadScriptDumpsThroughARealShell) {
  testing_support::TempDir dir;
  dir.write("p/artisan", "x");
  dir.write("p/config/app.php", "<?php return [];");
  // One byte more than 1 MiB (1,048,576), the smallest size that must lose its text.
  dir.write("p/config/big.php", std::string(1'048'577, 'a'));
  dir.write("p/vendor/config/v.php", "no");
  // config/app.php matches both globs, one that reads text and one that only lists, and its text
  // must still arrive.
  ScanRequest req{{"artisan", "missing"}, {{"config/*.php", true}, {"**/*.php", false}}};
  // The folder goes in with a trailing slash, while the paths expected below have a single slash
  // after p.
  std::string script = remote_read_files_script({(dir / "p/").string()}, req);
  auto dump = parse_file_dump(testing_support::program_output({"/bin/sh", "-c", script}));
  std::string p = (dir / "p").string();
  EXPECT_EQ(dump[p + "/artisan"], "x");
  EXPECT_EQ(dump[p + "/config/app.php"], "<?php return [];");
  // A file that was not listed would give nullopt here, which differs from the empty text
  // expected.
  EXPECT_EQ(dump[p + "/config/big.php"], "");  // over 1 MiB: listed only
  EXPECT_FALSE(dump.contains(p + "/vendor/config/v.php"));
  EXPECT_FALSE(dump.contains(p + "/missing"));
}

// Only a script that ran to its end counts as one that looked: a server without the tools or a
// shell that stopped gives an error, never an empty dump.
TEST(ScanScripts, AReadScriptThatCouldNotLookIsAnError) {
  testing_support::TempDir dir;
  dir.write("p/artisan", "x");
  dir.write("p/config/app.php", "<?php");
  std::filesystem::create_directories(dir / "bin");
  // A PATH with only these three tools plays the server without find. The shell is started by its
  // full path and needs no link here.
  for (const char* tool : {"wc", "head", "tr"}) std::filesystem::create_symlink(std::string("/usr/bin/") + tool, dir / "bin" / tool);
  const std::string p = (dir / "p").string();
  const std::string script = remote_read_files_script({p}, ScanRequest{{"artisan"}, {{"config/*.php", true}}});
  // env -i empties the environment, so PATH is exactly the one given. The text in `before` runs in
  // the same shell ahead of the script, which is how "exit 2" ends it before its first command.
  auto run = [&](const std::string& path, const std::string& before) {
    return testing_support::program_output({"/usr/bin/env", "-i", "PATH=" + path, "/bin/sh", "-c", before + script});
  };
  struct Case {
    const char* name;
    std::string path, before;
    // Holds nothing when the run must succeed.
    std::optional<std::string> error;
  };
  const std::string all = "/usr/bin:/bin";
  const Case cases[] = {
      {"ran to its end", all, "", std::nullopt},
      {"find missing", (dir / "bin").string(), "", "ssh: the server lacks find, so its project files cannot be read"},
      {"the shell stopped", all, "exit 2\n",
       "ssh: the server's script that reads the project files ended before it was done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = run(c.path, c.before);
    auto dump = finished_dump(out);
    if (c.error) {
      ASSERT_FALSE(dump);
      EXPECT_EQ(dump.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(dump) << dump.error();
    auto files = parse_file_dump(*dump);
    EXPECT_EQ(files[p + "/artisan"], "x");
    EXPECT_EQ(files[p + "/config/app.php"], "<?php");
  }
  // A dump cut before its mark is no dump.
  const std::string whole = run(all, "");
  // Only the last byte is gone, so the files' records are all still there, and the dump must be
  // refused nonetheless.
  EXPECT_FALSE(finished_dump(std::string_view(whole).substr(0, whole.size() - 1)));
}

// A file the scan cannot read is there without text, as the local scan gives it; a folder it
// cannot enter fails the scan, wherever it stands on the way; a path that is not there holds
// nothing. The suite runs as root, so the scripts run without the capabilities that pass over
// permission bits.
TEST(ScanScripts, WhatTheScanCannotReadIsNamedAndWhereItCannotLookIsAnError) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  dir.write("p/artisan", "x");
  dir.write("p/composer.json", "{}");
  dir.write("p/config/app.php", "<?php");
  dir.write("p/src/deep/a.php", "<?php");
  // An empty folder: a glob over it finds nothing, which must not count as a failure.
  fs::create_directories(dir / "p/open");
  // The file is closed but its folder is open, so the scan can still learn that it exists.
  fs::permissions(dir / "p/composer.json", fs::perms::none);
  fs::permissions(dir / "p/config", fs::perms::none);
  const std::string p = (dir / "p").string();
  // When root executes a program, its new capabilities are the inheritable set joined with the
  // bounding set, so both must lose the two names for the permission bits to bind.
  auto run = [](const std::string& script) {
    return testing_support::program_output({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                            "--inh-caps=-dac_override,-dac_read_search", "/bin/sh", "-c", script});
  };
  // Proves the setup first: if root could still read the file, cat would print "{}" and the checks
  // below would show nothing about closed files.
  ASSERT_EQ(run("cat " + p + "/composer.json 2>/dev/null || echo closed"), "closed\n");

  // What the local scan gives for the same request.
  const ScanRequest readable{{"artisan", "composer.json", "missing", "gone/x"}, {{"gone/*.php", true}, {"open/*.php", true}}};
  // The second folder does not exist and must add neither entries nor an error.
  const std::string out = run(remote_read_files_script({p, p + "/gone"}, readable));
  auto dump = finished_dump(out);
  ASSERT_TRUE(dump) << dump.error();
  // The whole map is compared, so an entry for missing or gone/x would fail it. nullopt marks the
  // unreadable file, as empty text would pass for an empty file.
  EXPECT_EQ(parse_file_dump(*dump), (std::map<std::string, std::optional<std::string>>{
                                        {p + "/artisan", "x"}, {p + "/composer.json", std::nullopt}}));
  std::string batch;
  // Batch records carry names relative to the folder, unlike the full paths of the script above.
  for (const auto& script : read_batch_scripts(p, {"composer.json"}, {"artisan"})) batch += run(script);
  EXPECT_EQ(parse_file_dump(batch), (std::map<std::string, std::optional<std::string>>{
                                        {"artisan", "x"}, {"composer.json", std::nullopt}}));

  // The front shared by the messages; a case adds its cause and the closing bracket follows.
  const std::string failed = "ssh: the server's scan of the project files could not look everywhere (";
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    ScanRequest request;
    std::string what;
  };
  const Case cases[] = {
      {"a named file in a closed folder", {p}, {{"artisan", "config/app.php"}, {}},
       "cannot enter the folder of " + p + "/config/app.php"},
      {"a named file below a closed folder", {p}, {{"config/sub/x.php"}, {}},
       "cannot enter the folder of " + p + "/config/sub/x.php"},
      {"a glob whose base is closed", {p}, {{}, {{"config/*.php", true}}}, "find ended with status 1"},
      {"a glob whose base lies below a closed folder", {p}, {{}, {{"config/sub/*.php", false}}},
       "cannot enter the folder of " + p + "/config/sub"},
      {"a glob that meets a closed folder", {p}, {{}, {{"**/*.php", false}}}, "find ended with status 1"},
      {"a closed folder to scan", {p + "/config", p}, {{"artisan"}, {}}, "cannot enter " + p + "/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dumped = finished_dump(run(remote_read_files_script(c.folders, c.request)));
    ASSERT_FALSE(dumped);
    EXPECT_EQ(dumped.error(), failed + c.what + ")");
  }
  // With config open again the same tree scans without error, so the failures above came from the
  // permission bits alone.
  fs::permissions(dir / "p/config", fs::perms::owner_all);
  const std::string entered = run(remote_read_files_script({p}, {{}, {{"**/*.php", true}}}));
  auto open = finished_dump(entered);
  ASSERT_TRUE(open) << open.error();
  // config/app.php and src/deep/a.php.
  EXPECT_EQ(parse_file_dump(*open).size(), 2u);
  // Stopping at 100 matches, as the local scan does, is no failure of find.
  for (int i = 0; i < 150; ++i) dir.write("p/many/f" + std::to_string(i) + ".php", "");
  const std::string many = run(remote_read_files_script({p}, {{}, {{"many/*.php", false}}}));
  auto first = finished_dump(many);
  ASSERT_TRUE(first) << first.error();
  // 100 of the 150 files. find gives them in no fixed order, so the count is checked and not the
  // names.
  EXPECT_EQ(parse_file_dump(*first).size(), 100u);
}

// A name with a line break could otherwise end its header early and forge the records after it.
TEST(ScanScripts, NamesWithLineBreaksForgeNoRecords) {
  testing_support::TempDir dir;
  // A record is the byte 1, a size, a space, a path, a line feed and then that many bytes. Printed
  // raw, this name would end its own header after "a.php" and start a record of 5 bytes for
  // /etc/passwd holding "root:". The literal is split because "\x015" would be read as one hex
  // escape. Its slashes make it nested folders, with line breaks in the first and the last part.
  const std::string forged = "a.php\n\x01" "5 /etc/passwd\nroot:";
  dir.write("p/" + forged, "real");
  dir.write("p/b.php", "bee");
  const std::string p = (dir / "p").string();
  // Names are printed both when text is read and when files are only listed, so both ways are
  // tried.
  for (bool read : {true, false}) {
    ScanRequest req{{forged}, {{"*.php", read}, {"**/*.php", read}}};
    const std::string out = testing_support::program_output(
        {"/bin/sh", "-c", remote_read_files_script({p}, req)});
    auto records = parse_dump_records(out);
    for (const auto& r : records) {
      EXPECT_EQ(r.path.find('\n'), std::string::npos) << r.path;
      EXPECT_EQ(r.path.find("passwd"), std::string::npos) << r.path;
    }
    auto dump = parse_file_dump(out);
    // Guards against passing by printing nothing: the ordinary file beside the odd one must still
    // come through.
    EXPECT_TRUE(dump.contains(p + "/b.php"));
  }
  std::string batch;
  // The odd name comes first, so leaving it out must not stop the reading of b.php.
  for (const auto& script : read_batch_scripts(p, {forged}, {"b.php"}))
    batch += testing_support::program_output({"/bin/sh", "-c", script});
  auto dump = parse_file_dump(batch);
  EXPECT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump["b.php"], "bee");
}

// The read batches run by a real shell: the named file first under its larger limit, the others
// under theirs; a file gone meanwhile is left out and one that measures other than it reads (a
// lying wc, as a file that changes size between the two) keeps its announced size, so the records
// after it stay whole.
// A rule's glob names folders below the project only: a base such as "-fprint" stays a folder
// name (find would otherwise write a file named after its next word), and absolute or ".."
// names and globs read nothing outside.
TEST(ScanScripts, RuleGlobsAndNamesStayInsideTheFolder) {
  testing_support::TempDir dir;
  // -fprint and -name are words of find's own language, so a base passed bare would be taken as
  // part of the expression.
  dir.write("p/-fprint/a.php", "dash");
  dir.write("p/-name/b.php", "bee");
  dir.write("secret.php", "outside");
  dir.write("secret.txt", "outside");
  const std::string p = (dir / "p").string();
  const std::string secret = (dir / "secret.txt").string();
  // Three ways out: a leading "..", an absolute path, and "a/../../secret.txt", which steps back
  // past p only in the middle. The globs try the first two as well.
  ScanRequest req{{"../secret.txt", secret, "a/../../secret.txt"},
                  {{"-fprint/*.php", true}, {"-name/*.php", true}, {"../*.php", true}, {secret, true},
                   {(dir / "*.php").string(), true}}};
  auto dump = parse_file_dump(testing_support::program_output({"/bin/sh", "-c", remote_read_files_script({p}, req)}));
  EXPECT_EQ(dump[p + "/-fprint/a.php"], "dash");
  EXPECT_EQ(dump[p + "/-name/b.php"], "bee");
  EXPECT_EQ(dump.size(), 2u);
  for (const auto& [path, text] : dump) EXPECT_NE(text, "outside") << path;
  // The tree must hold exactly what the test wrote: a file made by find's -fprint would show up
  // here. The list is sorted because directory iteration has no fixed order.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"p", "p/-fprint", "p/-fprint/a.php", "p/-name", "p/-name/b.php",
                                            "secret.php", "secret.txt"}));

  std::string batch;
  for (const auto& script : read_batch_scripts(p, {"../secret.txt", secret}, {"-fprint/a.php", "x/../../secret.php"}))
    batch += testing_support::program_output({"/bin/sh", "-c", script});
  EXPECT_EQ(parse_file_dump(batch), (std::map<std::string, std::optional<std::string>>{{"-fprint/a.php", "dash"}}));

  // The local scan takes the same request and must refuse the same paths; its keys are relative to
  // the project.
  auto local = scan_project_files(p, req);
  EXPECT_EQ(local.files.size(), 2u);
  EXPECT_EQ(local.files["-fprint/a.php"], "dash");
}

// Any ".." part refuses the path, even in "a/../b", which would end up inside. Only a whole part
// counts, so "..x/y" passes, and a backslash is an ordinary character, so "a\..\b" is a single
// name.
TEST(ScanScripts, PathsThatStayBelowTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"composer.json", true}, {"app/Config/*.php", true}, {"-p", true}, {"a\\..\\b", true},
      {"./x", true},           {"..x/y", true},            {"", false},  {"/etc/passwd", false},
      {"..", false},           {"../x", false},            {"a/../b", false}, {"a/..", false},
  };
  for (const auto& [path, below] : cases) EXPECT_EQ(stays_below(path), below) << path;
}

TEST(ScanScripts, ReadBatchesDumpThroughARealShell) {
  testing_support::TempDir dir;
  // One byte over kReadLimit. In the first list it is read whole; big.php has the same size but
  // stands in the second list and gets no record. The apostrophe in the folder and the leading
  // dash in the name try the quoting and the tools' option parsing.
  dir.write("it's/-named.php", std::string(kReadLimit + 1, 'n'));
  dir.write("it's/big.php", std::string(kReadLimit + 1, 'b'));
  dir.write("it's/four.php", "aaaa");
  dir.write("it's/after.php", "<?php after");
  std::string folder = (dir / "it's").string();
  // Holds a NUL, the byte 1 that opens a record and a line feed, so content can only be delimited
  // by its announced length. The explicit 5 keeps the string from ending at its first NUL.
  dir.write("it's/bin.dat", std::string("\0\x01x\n\x02", 5));
  dir.write("it's/empty.php", "");
  std::filesystem::create_directories(dir / "it's/dir.php");
  auto batches = read_batch_scripts(folder, {"-named.php"},
                                    {"big.php", "four.php", "gone.php", "dir.php", "bin.dat", "empty.php", "after.php"});
  // The named file has a batch to itself and the other seven share one.
  ASSERT_EQ(batches.size(), 2u);
  // A server without perl reads with the shell loop: only sh's own tools on its PATH.
  std::filesystem::create_directories(dir / "bin");
  for (const char* tool : {"wc", "head", "tr"}) std::filesystem::create_symlink(std::string("/usr/bin/") + tool, dir / "bin" / tool);
  // Without perl the first pass below would not test the perl reader, so the test stops here
  // instead.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/perl")) << "the suite's machine has perl, as most servers do";
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : {Case{"perl", "/usr/bin:/bin"}, Case{"the shell loop", (dir / "bin").string()}}) {
    SCOPED_TRACE(c.name);
    std::string dump;
    for (const auto& b : batches)
      dump += testing_support::program_output({"/usr/bin/env", "-i", "PATH=" + c.path, "/bin/sh", "-c", b});
    auto records = parse_dump_records(dump);
    // Eight names asked, five records: big.php is over the limit, gone.php does not exist and
    // dir.php is a folder.
    ASSERT_EQ(records.size(), 5u) << dump.substr(0, 200);
    EXPECT_EQ(records[0].path, "-named.php");
    EXPECT_EQ(records[0].content, std::string(kReadLimit + 1, 'n'));
    EXPECT_EQ(records[1].path, "four.php");
    EXPECT_EQ(records[1].content, "aaaa");
    EXPECT_EQ(records[2].path, "bin.dat");
    EXPECT_EQ(records[2].content, std::string("\0\x01x\n\x02", 5));
    EXPECT_EQ(records[3].path, "empty.php");
    EXPECT_EQ(records[3].content, "");
    EXPECT_EQ(records[4].content, "<?php after");
  }
  // The shell loop keeps a record's length when the file's size and its bytes disagree.
  std::string liar = "wc() { n=$(command wc -c); if [ \"$n\" = 4 ]; then echo 9; else echo \"$n\"; fi; }; ";
  // The function in `liar` shadows wc inside this shell only, hence the PATH without perl. It
  // reports 9 for a size of 4 and passes other sizes on.
  std::string dump;
  for (const auto& b : batches)
    dump += testing_support::program_output({"/usr/bin/env", "-i", "PATH=" + (dir / "bin").string(), "/bin/sh", "-c", liar + b});
  auto records = parse_dump_records(dump);
  ASSERT_EQ(records.size(), 5u) << dump.substr(0, 200);
  // four.php was announced with 9 bytes but has 4, so five NULs fill the record and the next
  // header starts where the reader looks for it.
  EXPECT_EQ(records[1].content, std::string("aaaa\0\0\0\0\0", 9));
  EXPECT_EQ(records[4].content, "<?php after");
  // A folder that does not exist ends the script with status 3, so it cannot be taken for a folder
  // without the file.
  EXPECT_EQ(testing_support::run_program({"/bin/sh", "-c", read_batch_scripts((dir / "nope").string(), {"a"}, {})[0]}), 3);

  // Many names: cut into batches near their size.
  std::vector<std::string> names;
  // The names come to 78,890 bytes before any quoting or separators, enough for a second batch.
  for (int i = 0; i < 5000; ++i) names.push_back("src/file" + std::to_string(i) + ".php");
  auto many = read_batch_scripts("/srv", {}, names);
  ASSERT_EQ(many.size(), 2u);
  for (const auto& b : many) EXPECT_LT(b.size(), kReadBatchBytes + 1024);
}

TEST(ScanScripts, DumpReading) {
  // A leading "./" is dropped from the path, a size may carry a plus sign, and "9x" is no size, so
  // the third header gives no record.
  auto records = parse_dump_records("\x01" "3 ./a b\nxyz\x01+2 c\nhi\x01" "9x d\nrest");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "a b");
  EXPECT_EQ(records[1].content, "hi");
  EXPECT_FALSE(records[1].cut);
  // Ten bytes announced and three present: what arrived is kept and the record is marked as cut.
  auto short_one = parse_dump_records("\x01" "10 short\nabc");
  ASSERT_EQ(short_one.size(), 1u);
  EXPECT_EQ(short_one[0].content, "abc");
  EXPECT_TRUE(short_one[0].cut);
  // A size past 64 bits ends the reading.
  EXPECT_TRUE(parse_dump_records("\x01" "99999999999999999999999 x\n").empty());
}

TEST(LocalScan, NamedFilesGlobsAndCaps) {
  testing_support::TempDir dir;
  dir.write("named.php", "n");
  dir.write("a/b.php", "b");
  dir.write("a/big.php", std::string(2 << 20, 'x'));
  for (int i = 0; i < 120; ++i) dir.write("many/f" + std::to_string(i) + ".php", "m");
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directory_symlink(dir / "a", dir / "sub/link");
  auto got = scan_project_files(dir.path(), {{"named.php", "a", "none"}, {{"a/*.php", true}, {"sub/**/*.php", true}}});
  EXPECT_EQ(got.files["named.php"], "n");
  EXPECT_EQ(got.files["a"], std::nullopt);  // a folder: listed without text
  EXPECT_TRUE(got.files.contains("a"));
  EXPECT_FALSE(got.files.contains("none"));
  EXPECT_EQ(got.files["a/b.php"], "b");
  EXPECT_EQ(got.files["a/big.php"], std::nullopt);
  EXPECT_FALSE(got.files.contains("sub/link/b.php"));
  EXPECT_FALSE(got.truncated);
  // 120 files match but the result stops at 100 and says so through truncated.
  auto many = scan_project_files(dir.path(), {{}, {{"many/*.php", false}}});
  EXPECT_EQ(many.files.size(), 100u);
  EXPECT_TRUE(many.truncated);

  std::vector<SourceEntry> entries;
  bool truncated = false;
  // Given 1, the walk stays in the top folder, where named.php is the only file.
  walk_source_tree(dir.path(), "", 1, entries, truncated);
  EXPECT_EQ(entries, (std::vector<SourceEntry>{{"named.php", 1}}));
}

}  // namespace
}  // namespace uvo::scan
