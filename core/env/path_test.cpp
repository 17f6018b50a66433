/*
 * Checks the PATH handling and the shell discovery, from plain string cases up to running a real
 * shell. Tests that need the disk build a small tree in a fresh folder under /tmp, so the only
 * installed program they rely on is /bin/sh.
 */
#include "core/env/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/env/shells.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;

using List = std::vector<std::string>;

TEST(EffectivePath, SplitsAndMerges) {
  struct Case {
    const char* first;
    const char* more;
    List want;
  };
  // Both texts of a row are split before they are merged. In the first row "/b/" has the key "/b",
  // which is already seen, so only "/c" is added.
  const Case cases[] = {
      {"/a:/b", "/b/:/c", {"/a", "/b", "/c"}},
      {"/a/:/b", "/a", {"/a/", "/b"}},  // the form seen first is kept
      {"/a::/a", "", {"/a"}},           // repetitions of the process PATH go too
      {"bin:.:/usr/bin:", "./node_modules/.bin:/x", {"/usr/bin", "/x"}},  // relative, empty dropped
      {"", "", {}},
      {"/A", "/a", {"/A", "/a"}},  // names are case-sensitive here
      {"/", "//", {"/"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_path_lists(split_path_list(c.first), split_path_list(c.more)), c.want)
        << c.first << " + " << c.more;
}

TEST(EffectivePath, ReadsTheLoginShellProbe) {
  EXPECT_EQ(parse_login_path_probe("motd\n__UVO_PATH_BEGIN__/a:/b__UVO_PATH_END__"), "/a:/b");
  // Markers with nothing between them are an answer, an empty PATH, and differ from a missing end
  // marker, which gives nullopt.
  EXPECT_EQ(parse_login_path_probe("__UVO_PATH_BEGIN____UVO_PATH_END__"), "");
  EXPECT_EQ(parse_login_path_probe("__UVO_PATH_BEGIN__/a"), std::nullopt);
  EXPECT_EQ(parse_login_path_probe(""), std::nullopt);
}

TEST(EffectivePath, ProbesTheLoginShell) {
  char tmpl[] = "/tmp/uvo-login-XXXXXX";
  fs::path home(::mkdtemp(tmpl));
  // A login sh reads .profile from HOME. The noise line lands before the markers in the output,
  // and the added folder can be seen only if the profile really ran.
  std::ofstream(home / ".profile") << "echo noise\nPATH=\"$PATH:/opt/uvo-profile-bin\"\n";
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  // The test counts on the probed shell receiving this process's HOME, so it is changed for one
  // call and put back before the assertions, which may leave the test early.
  setenv("HOME", home.c_str(), 1);
  auto path = probe_login_shell_path("/bin/sh");
  setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(path);
  EXPECT_NE(path->find(":/opt/uvo-profile-bin"), std::string::npos) << *path;
  EXPECT_EQ(probe_login_shell_path("/nonexistent/shell"), std::nullopt);
  fs::remove_all(home);
}

TEST(EffectivePath, FindsExecutableFilesOnly) {
  char tmpl[] = "/tmp/uvo-path-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  fs::create_directories(dir / "one" / "tool");  // a folder of the name is skipped
  fs::create_directories(dir / "two");
  std::ofstream(dir / "two" / "tool") << "#!/bin/sh\n";
  std::ofstream(dir / "two" / "data") << "x";
  fs::permissions(dir / "two" / "tool", fs::perms::owner_all);
  List folders = {(dir / "one").string(), (dir / "two").string()};
  EXPECT_EQ(find_in_folders("tool", folders), dir / "two" / "tool");
  EXPECT_EQ(find_in_folders("data", folders), std::nullopt);
  EXPECT_EQ(find_in_folders((dir / "two" / "tool").string(), {}), dir / "two" / "tool");
  EXPECT_EQ(find_in_folders("", folders), std::nullopt);
  fs::remove_all(dir);
}

TEST(ShellDiscovery, ListsExistingShellsOnceInOrder) {
  char tmpl[] = "/tmp/uvo-shells-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  auto make = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  make(dir / "bin" / "zsh");
  make(dir / "bin" / "bash");
  make(dir / "local" / "bash");
  make(dir / "bin" / "nologin");
  make(dir / "ps" / "pwsh");
  fs::create_symlink(dir / "bin" / "bash", dir / "bin" / "bash-link");

  ShellSources s;
  s.login_shell = (dir / "bin" / "zsh").string();
  // Of these six entries two survive: bash-link resolves to bash, zsh repeats the login shell,
  // fish does not exist and nologin is refused. With zsh before them and pwsh after them, that
  // makes four. The leading blanks and the carriage return exercise the trimming.
  s.etc_shells = "# comment\n" + (dir / "bin" / "bash").string() + "\n  " +
                 (dir / "bin" / "bash-link").string() + "\r\n" + (dir / "bin" / "zsh").string() +
                 "\n" + (dir / "missing" / "fish").string() + "\n" +
                 (dir / "bin" / "nologin").string() + "\n" + (dir / "local" / "bash").string();
  s.path = {(dir / "ps").string()};
  auto shells = discover_shells_from(s);
  ASSERT_EQ(shells.size(), 4u);
  EXPECT_EQ(shells[0].id, "zsh");
  EXPECT_EQ(shells[0].kind, ShellKind::Zsh);
  EXPECT_EQ(shells[1].id, "bash");
  EXPECT_EQ(shells[1].program, (dir / "bin" / "bash").string());
  // bin/bash already holds the id "bash", so the second one gets its path appended.
  EXPECT_EQ(shells[2].id, "bash:" + (dir / "local" / "bash").string());
  EXPECT_EQ(shells[3].id, "pwsh");
  EXPECT_EQ(shells[3].name, "PowerShell 7");
  EXPECT_EQ(shells[3].args, List{"-NoLogo"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uvo
