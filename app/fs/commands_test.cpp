/*
 * Drives the fs_* commands through the command bridge against real files, checking both the JSON
 * answer and what is left on disk. The fixture gives each test its own bridge and temporary
 * folder, with helpers to write, read and build expected errors. Trashing runs in a child process
 * with its own environment, while the reveal test changes this process's environment and puts it
 * back. Some checks depend on the machine: one needs a user other than root, another a second file
 * system.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::TempDir;

class FsCommands : public ::testing::Test {
 protected:
  // Keeps rel as written, without normalising it: the "src//a.txt/" case below relies on its
  // double and trailing slashes reaching the command.
  std::string p(const std::string& rel) const { return (root_ / rel).native(); }
  // Makes missing parent folders and replaces any old content, so one call sets up a deep path.
  void write(const std::string& rel, std::string_view text = "x") {
    fs::create_directories(fs::path(p(rel)).parent_path());
    std::ofstream(p(rel), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(p(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The complete error object, so a comparison with it checks all three fields. Tests that care
  // about the code alone look at "rudi".
  static Json error_of(const char* code, const std::string& message, const Json& detail) {
    return Json{{"rudi", code}, {"message", message}, {"detail", detail}};
  }
  CommandBridge bridge_;
  TempDir dir_;
  // Initialised from dir_, and members are initialised in the order they are declared, so it must
  // stay below dir_.
  const fs::path root_ = dir_.path();
};

TEST_F(FsCommands, CreateFilesAndFolders) {
  // A command whose function returns Result<void> answers with JSON null.
  EXPECT_EQ(bridge_.ok("fs_create_file", {{"path", p("new/deep/x.txt")}}), nullptr);
  EXPECT_TRUE(fs::is_regular_file(p("new/deep/x.txt")));
  EXPECT_EQ(fs::file_size(p("new/deep/x.txt")), 0u);
  // The two refusals cross the kinds: a file cannot be created over a folder, nor, below, a folder
  // over a file.
  EXPECT_EQ(bridge_.error("fs_create_file", {{"path", p("new/deep")}}),
            error_of("fs.exists", p("new/deep") + " already exists", p("new/deep")));
  EXPECT_EQ(bridge_.ok("fs_create_dir", {{"path", p("a/b/c")}}), nullptr);
  EXPECT_TRUE(fs::is_directory(p("a/b/c")));
  EXPECT_EQ(bridge_.error("fs_create_dir", {{"path", p("new/deep/x.txt")}})["rudi"], "fs.exists");
}

TEST_F(FsCommands, RenameAndMove) {
  write("p/readme.md", "r");
  write("p/other.md", "o");
  // The two names differ only in letter case.
  EXPECT_EQ(bridge_.ok("fs_rename", {{"from", p("p/readme.md")}, {"to", p("p/README.md")}}),
            nullptr);
  EXPECT_EQ(read("p/README.md"), "r");
  EXPECT_EQ(bridge_.error("fs_rename", {{"from", p("p/README.md")}, {"to", p("p/other.md")}}),
            error_of("fs.exists", p("p/other.md") + " already exists", p("p/other.md")));
  EXPECT_EQ(read("p/other.md"), "o");
  // A name held by a dangling link is never replaced.
  fs::create_symlink(p("nowhere"), p("p/dangling"));
  EXPECT_EQ(
      bridge_.error("fs_rename", {{"from", p("p/other.md")}, {"to", p("p/dangling")}})["rudi"],
      "fs.exists");
  EXPECT_TRUE(fs::is_symlink(p("p/dangling")));
  EXPECT_EQ(read("p/other.md"), "o");
  fs::remove(p("p/dangling"));
  fs::create_directories(p("w/sub"));
  // move_path words this refusal itself and names both paths; fs_move has its own check and a
  // fixed text. The detail is the source in both.
  EXPECT_EQ(bridge_.error("fs_rename", {{"from", p("w")}, {"to", p("w/sub/w")}}),
            error_of("fs.intoItself", p("w/sub/w") + " is inside " + p("w"), p("w")));

  // In place already: nothing happens; into its own subfolder: refused; else moved in order.
  EXPECT_EQ(bridge_.ok("fs_move", {{"paths", {p("p/other.md")}}, {"target", p("p") + "/"}}),
            nullptr);
  EXPECT_EQ(bridge_.error("fs_move", {{"paths", {p("w")}}, {"target", p("w/sub")}}),
            error_of("fs.intoItself", "a folder cannot go inside itself", p("w")));
  EXPECT_EQ(
      bridge_.ok("fs_move", {{"paths", {p("p/README.md"), p("p/other.md")}}, {"target", p("w")}}),
      nullptr);
  EXPECT_EQ(read("w/README.md"), "r");
  EXPECT_FALSE(fs::exists(p("p/other.md")));
  // Put back after the move so that its name now clashes with the one in w.
  write("p/other.md", "new");
  EXPECT_EQ(bridge_.error("fs_move", {{"paths", {p("p/other.md")}}, {"target", p("w")}})["rudi"],
            "fs.exists");
  // A failure other than another file system is answered as it is, never copied around.
  fs::create_directories(p("locked"));
  // Without the write bit no entry can be added to the folder. Root is not held by that, so the
  // check is left out for it.
  fs::permissions(p("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_EQ(
        bridge_.error("fs_move", {{"paths", {p("p/other.md")}}, {"target", p("locked")}})["rudi"],
        "io");
    EXPECT_FALSE(fs::exists(p("locked/other.md")));
  }
  fs::permissions(p("locked"), fs::perms::owner_all);
}

TEST_F(FsCommands, MoveAcrossFileSystemsCopiesThenRemoves) {
  fs::path other = "/dev/shm";
  struct stat a {
  }, b{};
  // Equal st_dev values mean one file system, where a plain rename works and the copying would not
  // be exercised.
  if (::stat(other.c_str(), &b) != 0 || ::stat(root_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  TempDir elsewhere(other);
  const fs::path& target = elsewhere.path();
  write("tree/a/b.txt", "b");
  EXPECT_EQ(bridge_.ok("fs_move", {{"paths", {p("tree")}}, {"target", target.native()}}), nullptr);
  EXPECT_FALSE(fs::exists(p("tree")));
  std::ifstream in(target / "tree" / "a" / "b.txt");
  std::string text;
  in >> text;
  // Had the file not arrived, the stream would fail and text would stay empty.
  EXPECT_EQ(text, "b");
}

TEST_F(FsCommands, CopyNamesCopiesBesideTheOriginal) {
  // first is the name expected from fs_copy, second the one from fs_duplicate, which runs when
  // first is already taken. For files "copy" goes before the last extension, so "archive.tar.gz"
  // becomes "archive.tar copy.gz". Folders have no extension, a leading dot does not start one,
  // and a backslash is an ordinary character.
  struct Case {
    const char* source;
    bool folder;
    const char* first;
    const char* second;
  } cases[] = {
      {"a.txt", false, "a copy.txt", "a copy 2.txt"},
      {"site.old", true, "site.old copy", "site.old copy 2"},
      {".gitignore", false, ".gitignore copy", ".gitignore copy 2"},
      {"archive.tar.gz", false, "archive.tar copy.gz", "archive.tar copy 2.gz"},
      {"notes.", false, "notes copy.", "notes copy 2."},
      {"back\\slash.txt", false, "back\\slash copy.txt", "back\\slash copy 2.txt"},
  };
  for (const auto& c : cases) {
    std::string src = std::string("d/") + c.source;
    if (c.folder)
      write(src + "/inner.txt", "in");
    else
      write(src, "content");
    // Braces around a single string build a JSON array of one element, which is the shape fs_copy
    // answers with.
    EXPECT_EQ(bridge_.ok("fs_copy", {{"paths", {p(src)}}, {"target", p("d")}}),
              Json{p(std::string("d/") + c.first)});
    EXPECT_EQ(bridge_.ok("fs_duplicate", {{"path", p(src)}}), p(std::string("d/") + c.second));
    if (c.folder)
      EXPECT_EQ(read(std::string("d/") + c.second + "/inner.txt"), "in");
    else
      EXPECT_EQ(read(std::string("d/") + c.second), "content");
  }
  // A name taken in another folder gets a copy name too; a free one is kept.
  write("e/a.txt", "other");
  EXPECT_EQ(bridge_.ok("fs_copy", {{"paths", {p("d/a.txt"), p("d/notes.")}}, {"target", p("e")}}),
            (Json{p("e/a copy.txt"), p("e/notes.")}));
  EXPECT_EQ(read("e/a.txt"), "other");
  fs::create_symlink(p("elsewhere.txt"), p("e/b.txt"));
  write("d/b.txt");
  EXPECT_EQ(bridge_.ok("fs_copy", {{"paths", {p("d/b.txt")}}, {"target", p("e")}}),
            Json{p("e/b copy.txt")});
  // Had the copy been written through the link e/b.txt, this file would now exist.
  EXPECT_FALSE(fs::exists(p("elsewhere.txt")));

  write("f/a.txt");
  write("f/a copy.txt");
  // With "a copy.txt" this takes 999 candidate names, up to "a copy 999.txt". The search then
  // gives up, and the error names the source.
  for (int n = 2; n <= 999; ++n) write("f/a copy " + std::to_string(n) + ".txt");
  EXPECT_EQ(bridge_.error("fs_duplicate", {{"path", p("f/a.txt")}}),
            error_of("fs.exists", p("f/a.txt") + " already exists", p("f/a.txt")));

  fs::create_directories(p("w/sub"));
  // fs_copy has no such check of its own; the refusal comes from copy_path, before w/sub/w is
  // made.
  EXPECT_EQ(bridge_.error("fs_copy", {{"paths", {p("w")}}, {"target", p("w/sub")}})["rudi"],
            "fs.intoItself");
  EXPECT_FALSE(fs::exists(p("w/sub/w")));
}

TEST_F(FsCommands, CopyIntoAndCopyTo) {
  write("src/a.txt", "new a");
  write("src/dir/x.txt", "new x");
  write("dst/a.txt", "old a");
  write("dst/dir/keep.txt", "kept");
  write("dst/dir/x.txt", "old x");
  // The third path already lies in the target, so it shows up neither as copied nor as a conflict.
  Json first =
      bridge_.ok("fs_copy_into", {{"paths", {p("src/a.txt"), p("src/dir"), p("dst/a.txt")}},
                                  {"target", p("dst")},
                                  {"overwrite", false}});
  EXPECT_EQ(first,
            (Json{{"copied", Json::array()}, {"conflicts", {p("dst/a.txt"), p("dst/dir")}}}));
  // Overwriting a folder merges into it: x.txt is replaced, while keep.txt, which the source
  // lacks, survives.
  Json second = bridge_.ok("fs_copy_into",
                           {{"paths", {p("src/dir")}}, {"target", p("dst")}, {"overwrite", true}});
  EXPECT_EQ(second["copied"], Json{p("dst/dir")});
  EXPECT_EQ(read("dst/dir/x.txt"), "new x");
  EXPECT_EQ(read("dst/dir/keep.txt"), "kept");
  fs::create_directories(p("w/sub"));
  write("w/f.txt");
  // The order of the list matters: w/f.txt is copied before the folder w is refused, and that copy
  // is not undone.
  EXPECT_EQ(bridge_.error(
                "fs_copy_into",
                {{"paths", {p("w/f.txt"), p("w")}}, {"target", p("w/sub")}, {"overwrite", false}}),
            error_of("fs.intoItself", p("w/sub") + " is inside " + p("w"), p("w")));
  EXPECT_TRUE(fs::exists(p("w/sub/f.txt")));  // the file before it was copied

  // Two spellings of one path count as done even though the destination exists and overwrite is
  // off.
  EXPECT_EQ(bridge_.ok("fs_copy_to",
                       {{"from", p("src/a.txt")}, {"to", p("src//a.txt/")}, {"overwrite", false}}),
            true);
  EXPECT_EQ(bridge_.ok("fs_copy_to",
                       {{"from", p("src/a.txt")}, {"to", p("dst/a.txt")}, {"overwrite", false}}),
            false);
  EXPECT_EQ(read("dst/a.txt"), "old a");
  // The missing parents n and n/e are made on the way.
  EXPECT_EQ(bridge_.ok("fs_copy_to",
                       {{"from", p("src/a.txt")}, {"to", p("n/e/w.txt")}, {"overwrite", false}}),
            true);
  EXPECT_EQ(read("n/e/w.txt"), "new a");
  EXPECT_EQ(bridge_.error("fs_copy_to",
                          {{"from", p("w")}, {"to", p("w/sub/w")}, {"overwrite", true}})["rudi"],
            "fs.intoItself");
}

TEST_F(FsCommands, CopiesNeverHarmTheSourceAndEndAtCycles) {
  write("f.txt", "precious");
  // Two names for the same data: truncating hard.txt to write to it would empty f.txt before it
  // was read.
  fs::create_hard_link(p("f.txt"), p("hard.txt"));
  EXPECT_EQ(
      bridge_.ok("fs_copy_to", {{"from", p("f.txt")}, {"to", p("hard.txt")}, {"overwrite", true}}),
      true);
  EXPECT_EQ(read("f.txt"), "precious");
  // The same folder through a link: merging it onto itself truncates nothing.
  write("dir/g.txt", "also precious");
  fs::create_directory_symlink(p("dir"), p("dirlink"));
  // Uses call rather than ok or error, because either outcome will do as long as the content
  // survives.
  bridge_.call("fs_copy_to", {{"from", p("dir")}, {"to", p("dirlink")}, {"overwrite", true}});
  EXPECT_EQ(read("dir/g.txt"), "also precious");

  write("cyc/a.txt");
  // The link leads back to its own parent, so cyc/loop/loop/... can be followed without end.
  // ELOOP, error 40 on Linux, has to stop the copy.
  fs::create_directory_symlink(p("cyc"), p("cyc/loop"));
  Json err =
      bridge_.error("fs_copy_to", {{"from", p("cyc")}, {"to", p("out")}, {"overwrite", false}});
  EXPECT_EQ(err["rudi"], "io");
  EXPECT_NE(err["message"].get<std::string>().find("(os error 40)"), std::string::npos) << err;

  // A source that is no regular file is refused rather than read.
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so this would hang if the
  // copy tried it.
  EXPECT_EQ(bridge_.error("fs_copy_to",
                          {{"from", p("fifo")}, {"to", p("fifo2")}, {"overwrite", false}})["rudi"],
            "io");
  // A FIFO at the destination, read by nobody or by someone, is refused rather than waited on
  // or written to.
  int reader = ::open(p("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // This open succeeds without a writer thanks to O_NONBLOCK, and from here on "fifo" has a
  // reader.
  ASSERT_GE(reader, 0);
  // "lone-fifo" has no reader, so a blocking open for writing would wait on it. "fifo" has one, so
  // there an open would succeed and the content would go into the pipe.
  for (const char* lone : {"lone-fifo", "fifo"}) {
    if (std::string_view(lone) == "lone-fifo") ASSERT_EQ(::mkfifo(p(lone).c_str(), 0600), 0);
    Reply refused = bridge_.call("fs_copy_to", Payload::json(dump_json(Json{{"from", p("f.txt")}, {"to", p(lone)}, {"overwrite", true}})),
                                 {}, "main", std::chrono::seconds(60));
    ASSERT_EQ(refused.kind, Reply::Kind::Error) << lone << ": " << refused.body;
    Json error = Json::parse(refused.body);
    ASSERT_TRUE(error.is_object()) << lone << ": " << refused.body;
    EXPECT_EQ(error["message"], "not a regular file") << lone;
  }
  // Were a copy still waiting on the lone FIFO, a reader lets it end.
  int late = ::open(p("lone-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  char byte;
  // An empty FIFO with no writer reads as end of file, 0. A written byte would give 1, and a
  // writer still holding it open would give -1.
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written to the FIFO";
  ::close(reader);
  ::close(late);
}

TEST_F(FsCommands, ExistsAnswersPerPath) {
  write("file");
  fs::create_directories(p("dir"));
  fs::create_symlink(p("missing"), p("broken"));
  // The answers line up with the paths: missing, folder, file, dangling link. The last is null
  // because its target is missing.
  EXPECT_EQ(bridge_.ok("fs_exists", {{"paths", {p("nope"), p("dir"), p("file"), p("broken")}}}),
            (Json{nullptr, true, false, nullptr}));
}

TEST_F(FsCommands, TrashMovesItemsIntoTheUsersTrash) {
  // The file serves only to bring the home folder into being.
  write("home/.keep");
  write("items/a.txt", "a");
  write("items/dir/b.txt", "b");
  fs::create_directory_symlink(p("items/dir"), p("items/link"));
  std::string data = p("data");
  // The child gets its trash location from these variables, which keeps the real user's trash and
  // this process's environment untouched. The checks below then look at what it left behind.
  ASSERT_EQ(testing_support::run_test_child(
                "trash_items", {"UVO_TRASH_ITEMS=" + p("items"), "XDG_DATA_HOME=" + data, "HOME=" + p("home")}),
            0);
  EXPECT_FALSE(fs::exists(p("items/a.txt")));
  EXPECT_FALSE(fs::is_symlink(p("items/link")));
  EXPECT_EQ(read("items/dir/b.txt"), "b");  // the link went, not what it points to
  EXPECT_TRUE(fs::exists(data + "/Trash/files/a.txt"));
  // is_symlink looks at the entry itself, so this shows that the link was moved and not replaced
  // by a copy of the folder.
  EXPECT_TRUE(fs::is_symlink(data + "/Trash/files/link"));
  EXPECT_TRUE(fs::exists(data + "/Trash/info/a.txt.trashinfo"));
}

// The trash of TrashMovesItemsIntoTheUsersTrash, in a process whose home and data folder are the
// test's.
UVO_TEST_CHILD(trash_items) {
  // Set by the parent test; without it there is no folder to work on.
  const char* items = std::getenv("UVO_TRASH_ITEMS");
  ASSERT_NE(items, nullptr);
  CommandBridge bridge;
  std::string folder = items;
  // A path that cannot be used fails the whole call before anything moves.
  Json bad = bridge.error("fs_trash", {{"paths", {folder + "/a.txt", ""}}});
  EXPECT_EQ(bad["rudi"], "fs.trash");
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("Error during a `trash` operation: "));
  EXPECT_TRUE(fs::exists(folder + "/a.txt"));
  EXPECT_EQ(bridge.ok("fs_trash", {{"paths", {folder + "/a.txt", folder + "/link"}}}), nullptr);
  // Neither path exists. The message describes one failure and counts the rest, so two failures
  // give "1 more".
  Json missing = bridge.error("fs_trash", {{"paths", {folder + "/gone1", folder + "/gone2"}}});
  EXPECT_NE(missing["message"].get<std::string>().find("(and 1 more item(s))"), std::string::npos)
      << missing;
}

TEST_F(FsCommands, RevealFallsBackToOpeningTheFolder) {
  // No session bus: the folder opens through xdg-open, given as one argument.
  fs::create_directories(p("bin"));
  std::string log = p("opened.txt");
  write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" + log + "'\n");
  fs::permissions(p("bin/xdg-open"), fs::perms::owner_all);
  write("dir with space/a.txt");
  // Copied into strings because setenv and unsetenv may invalidate what getenv returned. Later the
  // pointer bus only tells whether the variable was set.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_bus = bus ? bus : "";
  // The test's folder goes first, so its xdg-open is found before an installed one.
  setenv("PATH", (p("bin") + ":" + saved_path).c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(bridge_.ok("fs_reveal", {{"path", p("dir with space/a.txt")}}), nullptr);
  // A file opens the folder that holds it, a folder opens itself, so both calls should log the
  // same path, without the trailing slash.
  EXPECT_EQ(bridge_.ok("fs_reveal", {{"path", p("dir with space") + "/"}}), nullptr);
  // The checks above are EXPECTs, which let the test go on after a failure, so the environment is
  // restored either way.
  setenv("PATH", saved_path.c_str(), 1);
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  // The command may answer before the script has written its log, hence the wait. One run writes
  // "1", the path and two newlines, which is the path's length plus 3 bytes, and two runs write
  // twice that.
  EXPECT_TRUE(testing_support::eventually([&] {
    return read("opened.txt").size() >= 2 * (p("dir with space").size() + 3);
  })) << "xdg-open was not run twice";
  EXPECT_EQ(read("opened.txt"), "1\n" + p("dir with space") + "\n1\n" + p("dir with space") + "\n");
}

}  // namespace
}  // namespace uvo
