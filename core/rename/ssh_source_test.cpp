#include "core/rename/ssh_source.hpp"

#include <gtest/gtest.h>

#include "core/scan/scripts.hpp"
#include "core/text/shell_quote.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::rename {
namespace {

// A runner that records the command lines and answers from a script of replies.
struct FakeServer {
  std::vector<std::string> commands;
  std::vector<RunnerResult> replies;
  CommandRunner runner() {
    return [this](const std::string& c) -> RunnerResult {
      commands.push_back(c);
      if (replies.empty()) return std::string();
      RunnerResult r = replies.front();
      replies.erase(replies.begin());
      return r;
    };
  }
};

// The mark a command writes when it ran to its end.
const std::string kEnd = "\x03" "end\n";

std::string record(std::string_view path, std::string_view content) {
  return "\x01" + std::to_string(content.size()) + " " + std::string(path) + "\n" + std::string(content);
}

TEST(SshRenameSource, CommandLineQuotesEveryValue) {
  FakeServer server;
  SshSource src({"/srv/it's"}, pruned_folder_names({"/build/", "app/cache", "vendor", ""}),
                excluded_file_names({"*.min.php", "a/b.php", ""}), {"*.php"}, server.runner());
  std::string line = src.grep_command({"O'Neil", "a.b", ""});
  // A find that can tell what it cannot read names those paths; any other find runs the plain form.
  const std::string prune =
      "find '/srv/it'\\''s' \\( -type d \\( -name 'vendor' -o -name 'node_modules' -o -name 'storage' "
      "-o -name '.git' -o -name 'build' \\) -prune \\) -o ";
  const std::string files = "\\( -type f \\( -name '*.php' \\) ! -name '*.min.php' ! -path '*\n*' -size -8193k ";
  const std::string grep = "-exec sh -c 'p=$1; shift; grep -l -i -w -E -e \"$p\" \"$@\"; [ $? -le 1 ]' sh "
                           "'O'\\''Neil|a\\.b' {} +";
  EXPECT_TRUE(line.starts_with("{ uvo_find=$( { { if find / -maxdepth 0 -readable -printf '' >/dev/null 2>&1; then " +
                               prune + "\\( -type d ! -readable -printf '\\002%p\\n' -prune \\) -o " + files +
                               "\\( -readable " + grep + " -o -printf '\\002%p\\n' \\) \\) 2>/dev/null; else " +
                               prune + files + grep +
                               " \\) 2>/dev/null; fi; printf '%s' \"$?\" >&3; } | { if command -v perl >/dev/null 2>&1; then perl -e "))
      << line;
  // No roots or no words: nothing is run.
  EXPECT_TRUE(src.candidate_files({"", ""}).empty());
  src.set_roots({});
  EXPECT_TRUE(src.candidate_files({"User"}).empty());
  EXPECT_TRUE(server.commands.empty());
}

TEST(SshRenameSource, DumpIsCachedAndFailuresStopRemoteWork) {
  FakeServer server;
  server.replies = {
      record("/srv/b.php", "<?php B") + record("/srv/a.php", "<?php A") +
          record("/srv/bin.php", std::string("x\0y", 3)) + record("/elsewhere/c.php", "<?php C") +
          record("/srv/utf16.php", std::string("\xFF\xFE<\0?\0", 6)) + kEnd,
      RunnerError{"ssh: connection lost"},
  };
  SshSource src({"/srv"}, {}, {}, {"*.php"}, server.runner());
  // Sorted, below the roots only, text only.
  EXPECT_EQ(src.candidate_files({"User"}), (std::vector<std::string>{"/srv/a.php", "/srv/b.php", "/srv/utf16.php"}));
  EXPECT_EQ(src.read_text("/srv/a.php"), "<?php A");
  EXPECT_EQ(src.read_text("/srv/utf16.php"), "<?");
  EXPECT_EQ(src.read_text("/srv/bin.php"), std::nullopt);
  EXPECT_EQ(server.commands.size(), 1u);  // all answered from the cache
  // A path with a line feed is never sent.
  EXPECT_EQ(src.read_text("/srv/x\n/etc/passwd"), std::nullopt);
  EXPECT_EQ(server.commands.size(), 1u);
  EXPECT_EQ(src.read_text("/srv/new.php"), std::nullopt);
  EXPECT_EQ(src.failure(), "ssh: connection lost");
  EXPECT_EQ(src.find_upward("/srv", "composer.json"), std::nullopt);
  EXPECT_EQ(server.commands.size(), 2u);  // nothing more after the failure
}

// An answer that cannot prove the search looked fails the plan with the reason; it never
// reads as "no files hold the word".
TEST(SshRenameSource, ASearchThatCouldNotLookIsAFailure) {
  struct Case {
    const char* name;
    std::string reply;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no end mark (the shell stopped)", record("/srv/a.php", "<?php A"),
       "ssh: the server's file search ended before it was done"},
      {"empty answer", "", "ssh: the server's file search ended before it was done"},
      {"tools missing", "\x03missing grep\n", "ssh: the server lacks grep, so the rename cannot look into its files"},
      {"find failed", record("/srv/a.php", "<?php A") + "\n\x03" "failed find ended with status 1\n" + kEnd,
       "ssh: the server's file search could not look everywhere (find ended with status 1)"},
      {"record cut short", "\x01" "10 /srv/a.php\n<?php" + kEnd, "ssh: the server's copy of /srv/a.php ended early"},
      {"damaged framing", record("/srv/a.php", "<?php A") + "\x01" "1x /srv/d.php\nD" + kEnd,
       "ssh: the server's file dump is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.replies = {c.reply};
    SshSource src({"/srv"}, {}, {}, {"*.php"}, server.runner());
    EXPECT_TRUE(src.candidate_files({"User"}).empty());
    EXPECT_EQ(src.failure(), c.failure);
    EXPECT_EQ(src.read_text("/srv/a.php"), std::nullopt);
    EXPECT_EQ(server.commands.size(), 1u);
  }
  // A read whose record is cut short fails so too, never passing the part for the file.
  FakeServer server;
  server.replies = {"\x01" "10 /srv/b.php\n<?php" + kEnd};
  SshSource src({"/srv"}, {}, {}, {"*.php"}, server.runner());
  EXPECT_EQ(src.read_text("/srv/b.php"), std::nullopt);
  EXPECT_EQ(src.failure(), "ssh: the server's copy of /srv/b.php ended early");
}

// Through a real shell whose PATH lacks grep: the search says what it lacks; with grep it finds
// the file, and an answer with no file is a real "none".
TEST(SshRenameSource, AServerWithoutGrepSaysSo) {
  testing_support::TempDir dir;
  dir.write("p/a.php", "<?php new User;");
  std::filesystem::create_directories(dir / "bin");
  const std::string root = (dir / "p").string();
  auto link = [&](const char* tool) {
    for (const char* place : {"/usr/bin/", "/bin/"})
      if (std::filesystem::exists(std::string(place) + tool)) {
        std::filesystem::create_symlink(std::string(place) + tool, dir / "bin" / tool);
        return;
      }
    FAIL() << tool;
  };
  for (const char* tool : {"find", "wc", "head", "tr", "sh"}) link(tool);
  CommandRunner shell = [&](const std::string& c) -> RunnerResult {
    return testing_support::program_output({"/usr/bin/env", "-i", "PATH=" + (dir / "bin").string(), "/bin/sh", "-c", c});
  };
  SshSource without({root}, pruned_folder_names({}), {}, {"*.php"}, shell);
  EXPECT_TRUE(without.candidate_files({"User"}).empty());
  EXPECT_EQ(without.failure(), "ssh: the server lacks grep, so the rename cannot look into its files");
  link("grep");
  SshSource with({root}, pruned_folder_names({}), {}, {"*.php"}, shell);
  EXPECT_EQ(with.candidate_files({"User"}), std::vector<std::string>{root + "/a.php"});
  EXPECT_EQ(with.read_text(root + "/a.php"), "<?php new User;");
  EXPECT_TRUE(with.candidate_files({"Nobody"}).empty());
  EXPECT_EQ(with.failure(), std::nullopt);
}

TEST(SshRenameSource, PathsJoinSplitAndSearchUpward) {
  FakeServer server;
  server.replies = {"/srv/app\n" + kEnd, kEnd, kEnd};
  SshSource src({"/srv"}, {}, {}, {}, server.runner());
  EXPECT_EQ(src.join("/srv/app/", "/src/A.php"), "/srv/app/src/A.php");
  EXPECT_EQ(src.join("/", "a"), "/a");
  EXPECT_EQ(src.parent("/srv/app/"), "/srv");
  EXPECT_EQ(src.parent("/srv"), "/");
  EXPECT_EQ(src.parent("name"), std::nullopt);
  EXPECT_EQ(src.find_upward("/srv/app/src", "composer.json"), "/srv/app");
  EXPECT_EQ(src.find_upward("/srv/app/src", "composer.json"), std::nullopt);
  EXPECT_EQ(src.find_upward("/x", "it's"), std::nullopt);
  EXPECT_EQ(src.failure(), std::nullopt);
  EXPECT_NE(server.commands[2].find("[ -f \"$d\"/'it'\\''s' ]"), std::string::npos) << server.commands[2];
}

// An upward search that could not look fails the plan; one that looked everywhere and found
// nothing answers "none". Through a real shell, as the server runs it.
TEST(SshRenameSource, AnUpwardSearchThatCouldNotLookIsAFailure) {
  testing_support::TempDir dir;
  dir.write("p/composer.json", "{}");
  std::filesystem::create_directories(dir / "p/app/src");
  std::filesystem::create_directories(dir / "bin");
  const std::string below = (dir / "p/app/src").string();
  struct Case {
    const char* name;
    std::string path;  // the shell's PATH
    std::string wrap;  // how the runner runs the script; "%" stands for it
    std::string looked_for;
    std::optional<std::string> found;
    std::optional<std::string> failure;
  };
  const std::string bin = (dir / "bin").string();
  std::filesystem::create_symlink("/usr/bin/dirname", dir / "bin/dirname");
  const std::vector<Case> cases = {
      {"found", bin, "%", "composer.json", (dir / "p").string(), std::nullopt},
      {"looked everywhere, none", bin, "%", "none.json", std::nullopt, std::nullopt},
      {"dirname missing", "/nonexistent", "%", "none.json", std::nullopt,
       "ssh: the server lacks dirname, so the rename cannot look into its files"},
      {"the shell did not start", bin, "exit 1; %", "composer.json", std::nullopt,
       "ssh: the server's file search ended before it was done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRunner shell = [&](const std::string& script) -> RunnerResult {
      std::string run = c.wrap;
      run.replace(run.find('%'), 1, script);
      return testing_support::program_output({"/usr/bin/env", "-i", "PATH=" + c.path, "/bin/sh", "-c", run});
    };
    SshSource src({dir.path().string()}, {}, {}, {"*.php"}, shell);
    EXPECT_EQ(src.find_upward(below, c.looked_for), c.found);
    EXPECT_EQ(src.failure(), c.failure);
  }
}

// The files looked ahead for come with the first read, through a real shell: the upward
// search and the read of the manifest then need no command, and answer as the server's own
// search does (a folder of that name is passed over).
TEST(SshRenameSource, LookedAheadFilesComeWithTheFirstRead) {
  testing_support::TempDir dir;
  dir.write("p/composer.json", "{}");
  dir.write("p/app/Models/Invoice.php", "<?php class Invoice {}");
  std::filesystem::create_directories(dir / "p/app/composer.json");
  std::vector<std::string> commands;
  CommandRunner shell = [&](const std::string& c) -> RunnerResult {
    commands.push_back(c);
    return testing_support::program_output({"/bin/sh", "-c", c});
  };
  const std::string root = dir.path().string();
  SshSource src({root}, {}, {}, {"*.php"}, shell);
  src.look_ahead_for("composer.json");
  EXPECT_EQ(src.read_text(root + "/p/app/Models/Invoice.php"), "<?php class Invoice {}");
  EXPECT_EQ(src.find_upward(root + "/p/app/Models", "composer.json"), root + "/p");
  EXPECT_EQ(src.read_text(root + "/p/composer.json"), "{}");
  EXPECT_EQ(src.read_text(root + "/p/app/composer.json"), std::nullopt);
  EXPECT_EQ(commands.size(), 1u);
  // The server's own search gives the same answer; a name not looked ahead for asks it.
  SshSource plain({root}, {}, {}, {"*.php"}, shell);
  EXPECT_EQ(plain.find_upward(root + "/p/app/Models", "composer.json"), root + "/p");
  EXPECT_EQ(src.find_upward(root + "/p/app", "other.json"), std::nullopt);
  EXPECT_EQ(commands.size(), 3u);
  // A search before any read (the file is open in the editor) brings the file it finds.
  SshSource first({root}, {}, {}, {"*.php"}, shell);
  first.look_ahead_for("composer.json");
  EXPECT_EQ(first.find_upward(root + "/p/app/Models", "composer.json"), root + "/p");
  EXPECT_EQ(first.read_text(root + "/p/composer.json"), "{}");
  EXPECT_EQ(first.find_upward(root + "/p/app", "composer.json"), root + "/p");
  EXPECT_EQ(commands.size(), 4u);

  // A manifest the server could not read is there all the same; a folder no read covered is
  // looked at with a dump of its own steps.
  FakeServer server;
  server.replies = {record("/srv/src/A.php", "<?php") + "\x02/srv/composer.json\n" + kEnd,
                    record("/elsewhere/composer.json", "{}") + kEnd};
  SshSource other({"/srv"}, {}, {}, {"*.php"}, server.runner());
  other.look_ahead_for("composer.json");
  EXPECT_EQ(other.read_text("/srv/src/A.php"), "<?php");
  EXPECT_NE(server.commands[0].find("'/srv/src/composer.json' '/srv/composer.json' '/composer.json'"),
            std::string::npos) << server.commands[0];
  EXPECT_EQ(other.find_upward("/srv/src", "composer.json"), "/srv");
  EXPECT_EQ(other.read_text("/srv/composer.json"), std::nullopt);
  EXPECT_EQ(other.unreadable(), (std::vector<std::string>{"/srv/composer.json"}));
  EXPECT_EQ(server.commands.size(), 1u);
  // Only the steps no dump looked at are asked for.
  EXPECT_EQ(other.find_upward("/elsewhere", "composer.json"), "/elsewhere");
  ASSERT_EQ(server.commands.size(), 2u);
  EXPECT_NE(server.commands[1].find("printf '%s\\n' '/elsewhere/composer.json' | "), std::string::npos) << server.commands[1];
  EXPECT_EQ(other.read_text("/elsewhere/composer.json"), "{}");
  EXPECT_EQ(server.commands.size(), 2u);
}

// The dump loop itself, run by a real shell: a file that measures other than it reads (here a
// wc that lies, as a file that shrinks or grows between the two would) keeps its announced size,
// so the records after it stay whole.
TEST(SshRenameSource, DumpLoopNeverShiftsLaterFiles) {
  testing_support::TempDir dir;
  dir.write("a.php", "aaaa");
  dir.write("b.php", "<?php bbb");
  dir.write("it's here.php", "q");
  std::string list = "printf '%s\\n' " + shell_quote((dir / "a.php").string()) + " " +
                     shell_quote((dir / "missing.php").string()) + " " +
                     shell_quote((dir / "b.php").string()) + " " +
                     shell_quote((dir / "it's here.php").string());
  std::string liar = "wc() { n=$(command wc -c); if [ \"$n\" = 4 ]; then echo 9; else echo \"$n\"; fi; }; ";
  std::string out = testing_support::program_output({"/bin/sh", "-c", liar + list + " | " + kShellDumpLoop});
  auto records = scan::parse_dump_records(out);
  ASSERT_EQ(records.size(), 3u) << out;
  EXPECT_EQ(records[0].content, std::string("aaaa\0\0\0\0\0", 9));
  EXPECT_EQ(records[1].content, "<?php bbb");
  EXPECT_EQ(records[2].path, (dir / "it's here.php").string());
  EXPECT_EQ(records[2].content, "q");
}

// The one-process reader gives the loop's records byte for byte: hostile names, an empty file,
// bytes that are no text, a missing file and a folder left out.
TEST(SshRenameSource, PerlDumpGivesTheLoopsRecords) {
  testing_support::TempDir dir;
  dir.write("a.php", "<?php aaaa\n");
  dir.write("-n it's $(x) \\.php", "q");
  dir.write("empty.php", "");
  dir.write("bin.dat", std::string("\0\1\377\n\r", 5));
  dir.write("sub/b.php", "b");
  std::string list = "printf '%s\\n'";
  for (const char* name : {"a.php", "missing.php", "-n it's $(x) \\.php", "empty.php", "bin.dat", "sub", "sub/b.php"})
    list += " " + shell_quote((dir / name).string());
  std::string loop = testing_support::program_output({"/bin/sh", "-c", list + " | " + kShellDumpLoop});
  std::string perl = testing_support::program_output({"/bin/sh", "-c", list + " | " + kPerlDump});
  EXPECT_EQ(perl, loop);
  auto records = scan::parse_dump_records(perl);
  ASSERT_EQ(records.size(), 5u) << perl;
  EXPECT_EQ(records[1].path, (dir / "-n it's $(x) \\.php").string());
  EXPECT_EQ(records[3].content, std::string("\0\1\377\n\r", 5));
  EXPECT_EQ(testing_support::program_output({"/bin/sh", "-c", list + " | " + kDumpLoop}), perl);
}

// Both readers name a file they cannot read and one behind a folder they cannot enter, and leave
// out what is not there: a missing file, one below a missing folder or below a file, a link to
// nothing. The suite runs as root, so the readers run without the pass over permission bits.
TEST(SshRenameSource, BothReadersTellAClosedFileFromAMissingOne) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir;
  dir.write("a.php", "a");
  dir.write("closed.php", "c");
  dir.write("sealed/in.php", "s");
  dir.write("sealed/deeper/in.php", "s");
  fs::permissions(dir / "closed.php", fs::perms::none);
  fs::permissions(dir / "sealed", fs::perms::owner_read);
  fs::create_symlink(dir / "nothing", dir / "dangling.php");
  std::string list = "printf '%s\\n'";
  for (const char* name : {"a.php", "closed.php", "sealed/in.php", "sealed/deeper/in.php", "missing.php",
                           "gone/in.php", "a.php/in.php", "dangling.php"})
    list += " " + shell_quote((dir / name).string());
  auto run = [&](const std::string& reader) {
    return testing_support::program_output({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                            "--inh-caps=-dac_override,-dac_read_search", "/bin/sh", "-c",
                                            list + " | " + reader});
  };
  const std::string loop = run(kShellDumpLoop);
  EXPECT_EQ(run(kPerlDump), loop);
  EXPECT_EQ(loop, "\x01" "1 " + (dir / "a.php").string() + "\na\x02" + (dir / "closed.php").string() + "\n\x02" +
                      (dir / "sealed/in.php").string() + "\n\x02" + (dir / "sealed/deeper/in.php").string() + "\n");
  fs::permissions(dir / "sealed", fs::perms::owner_all);
}

}  // namespace
}  // namespace uvo::rename
