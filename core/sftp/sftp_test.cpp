// The SFTP operations against OpenSSH's own sftp-server, run on pipes without sshd.
#include "core/sftp/sftp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include "tests/support/temp_dir.hpp"

namespace uvo::sftp {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Runs the SFTP client functions against sftp-server processes on pipes and checks what they did
// by looking at the same disk directly, since client and server share one file system. Each
// fixture test gets two fresh servers, one for the main channel and one behind a callback for a
// second channel, plus a temporary folder that holds the test's files. A test arranges files
// locally, calls the client with absolute paths built by at(), then compares both the answer and
// the state left on disk. The path helpers at the end are plain string functions and are tested
// without a server.
constexpr const char* kServer = "/usr/lib/openssh/sftp-server";

// One sftp-server process on a pair of pipes.
class ServerProcess {
 public:
  // O_CLOEXEC keeps pipe ends from leaking into servers forked later: a second server holding the
  // first one's write end would keep the first from seeing its input end. If a pipe cannot be
  // made, pid_ and both descriptors stay -1.
  ServerProcess() {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child, dup2 gives the server plain copies as descriptors 0 and 1 without the
    // close-on-exec flag, so they survive execl while the originals close. A failed exec leaves
    // through _exit, which runs none of the test program's exit handlers and flushes none of its
    // copied buffers.
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      // The server's error output is dropped, so it does not mix with the test's own output.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(kServer, kServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The child's ends are closed by now, so a server that dies shows up here as end of file
    // rather than as a read that waits. in_ reads what the server prints, out_ feeds its input.
    in_ = from[0];
    out_ = to[1];
  }
  // The check for a positive pid matters: kill with -1 would signal every process this user may
  // signal. waitpid reaps the child, so no zombie stays behind. The descriptors are not closed
  // here, as they belong to the stream from take().
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Hands both descriptors to the stream, which closes them. in_ and out_ keep their numbers, so
  // this may be called only once per process: a second stream would share, and close again, the
  // same descriptors.
  std::unique_ptr<Stream> take() { return fd_stream(in_, out_); }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class SftpServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes gtest skip the test's body, so the tests can use sftp_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServer)) << "OpenSSH's sftp-server is needed";
    // The second stream is built only when sftp_start calls the lambda. The lambda may succeed
    // just once, because second_ can give up its descriptors one time.
    auto opened = sftp_start(main_.take(), [&] { return SshResult<std::unique_ptr<Stream>>(second_.take()); });
    ASSERT_TRUE(opened) << ssh_error_text(opened.error());
    sftp_ = *opened;
    root_ = dir_.path().string();
  }
  void TearDown() override { sftp_close(sftp_); }

  // Plain joining with one slash: the name may hold several parts, such as "real/conf.php", and
  // nothing is normalized.
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  // Members are destroyed in reverse order, so the servers, declared first, are stopped after
  // sftp_ has let go of the session and the folder object is gone.
  ServerProcess main_, second_;
  std::shared_ptr<Sftp> sftp_;
  TempDir dir_;
  std::string root_;
};

TEST_F(SftpServerTest, OpensWithTheServersExtensionsAndLimits) {
  EXPECT_TRUE(sftp_->main->extensions().limits);
  EXPECT_TRUE(sftp_->main->extensions().hardlink);
  EXPECT_TRUE(sftp_->main->extensions().fsync);
  EXPECT_TRUE(sftp_->main->extensions().statvfs);
  EXPECT_TRUE(sftp_->main->extensions().expand_path);
  EXPECT_TRUE(sftp_->posix_rename);
  ASSERT_TRUE(sftp_->rename_channel);
  // OpenSSH reports its own read cap, below what the largest packet would allow.
  EXPECT_GT(sftp_->main->limits().max_read, 0u);
  // The packet bound is 262,144 - 13 = 262,131 bytes; a lower cap reported by the server wins.
  EXPECT_EQ(sftp_->main->read_length(), std::min<uint64_t>(262'144 - 13, sftp_->main->limits().max_read));
  // A WRITE carries what the server's own cap allows, in whole pages.
  EXPECT_GT(sftp_->main->limits().max_write, 0u);
  // Division and multiplication run left to right after the minimum, rounding down to whole pages:
  // 262,115 / 4096 gives 63, so at most 63 * 4096 = 258,048 bytes.
  EXPECT_EQ(sftp_->main->write_length(4), std::min<uint64_t>(262'144 - 29, sftp_->main->limits().max_write) / 4096 * 4096);
  auto home = sftp_home(*sftp_);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->front(), '/');
}

TEST_F(SftpServerTest, ListsEntriesWithLinksJudgedByTheirTargets) {
  fs::create_directory(at("sub"));
  dir_.write("file.txt", "12345");
  fs::create_directory_symlink(at("sub"), at("to-sub"));
  fs::create_symlink(at("missing"), at("dangling"));
  auto listing = sftp_read_dir(*sftp_, root_);
  ASSERT_TRUE(listing) << ssh_error_text(listing.error());
  std::map<std::string, RemoteEntry> by_name;
  // Keyed by name for lookup. Entries with the same name would collapse into one, so the size
  // check below counts distinct names.
  for (auto& e : *listing) by_name[e.name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  // count() is used because operator[] would insert the very names looked for.
  EXPECT_FALSE(by_name.count(".") || by_name.count(".."));
  EXPECT_EQ(by_name["file.txt"].path, at("file.txt"));
  EXPECT_EQ(by_name["file.txt"].size, 5u);
  EXPECT_FALSE(by_name["file.txt"].is_dir);
  EXPECT_TRUE(by_name["file.txt"].modified.has_value());
  EXPECT_TRUE(by_name["sub"].is_dir);
  // A listing reports both facts about a link: that it is one, and the kind of its target. The
  // dangling link has no target to judge, so it is neither folder nor file.
  EXPECT_TRUE(by_name["to-sub"].is_link);
  EXPECT_TRUE(by_name["to-sub"].is_dir);
  EXPECT_EQ(*by_name["to-sub"].permissions, 0777u);  // the link's own mode
  EXPECT_TRUE(by_name["dangling"].is_link);
  EXPECT_FALSE(by_name["dangling"].is_dir);
  EXPECT_FALSE(by_name["dangling"].is_file);
  EXPECT_TRUE(by_name["file.txt"].is_file);
  EXPECT_FALSE(by_name["sub"].is_file);
  EXPECT_FALSE(by_name["to-sub"].is_file);

  auto empty = sftp_read_dir(*sftp_, at("sub"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto of_file = sftp_read_dir(*sftp_, at("file.txt"));
  ASSERT_FALSE(of_file);
  // The refusal is an SFTP answer, distinct from a broken connection.
  EXPECT_EQ(of_file.error().kind, SshError::Kind::Sftp);
}

TEST_F(SftpServerTest, StatsFollowLinksAndNameThePathsLastPart) {
  fs::create_directory(at("sub"));
  fs::create_directory_symlink(at("sub"), at("link"));
  auto link = sftp_stat_entry(*sftp_, at("link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_dir);
  // Unlike a listing, a single stat sees only the target, so even a path that is a link reports
  // is_link as false. The name still comes from the path asked for, not from the target.
  EXPECT_FALSE(link->is_link);
  EXPECT_EQ(link->name, "link");
  auto slash = sftp_stat_entry(*sftp_, at("sub") + "/");
  ASSERT_TRUE(slash);
  // The name is whatever follows the last slash, here nothing, just as remote_parent_and_name
  // splits "/a/b/".
  EXPECT_EQ(slash->name, "");
  auto missing = sftp_stat_entry(*sftp_, at("nothing"));
  ASSERT_FALSE(missing);
  // sftp-server's message repeats the status's name: it is said once.
  EXPECT_EQ(ssh_error_text(missing.error()), "sftp: No such file");
  EXPECT_TRUE(sftp_exists(*sftp_, at("link")));
  fs::create_symlink(at("gone"), at("dangling"));
  // Existence is judged through the link, so a link whose target is gone counts as missing.
  EXPECT_FALSE(sftp_exists(*sftp_, at("dangling")));
  EXPECT_FALSE(sftp_exists(*sftp_, at("nothing")));
}

// The result has three outcomes: an entry, a success holding no entry when the file is missing,
// and an error when the server could not tell. Callers must test the outer result before the inner
// one.
TEST_F(SftpServerTest, FindTellsAMissingFileFromOneThatCannotBeLookedAt) {
  dir_.write("here.txt", "x");
  auto here = sftp_find_entry(*sftp_, at("here.txt"));
  ASSERT_TRUE(here && *here);
  EXPECT_EQ((*here)->size, 1u);
  auto missing = sftp_find_entry(*sftp_, at("nothing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A link to a name longer than a file name may be fails otherwise than "no such file".
  fs::create_symlink(std::string(300, 'x'), at("odd"));
  EXPECT_FALSE(sftp_find_entry(*sftp_, at("odd")));
}

TEST_F(SftpServerTest, CappedReadsJudgeTheSizeBeforeBuffering) {
  dir_.write("small.txt", "12345");
  struct Case {
    uint64_t cap;
    bool large;
    std::string bytes;
  };
  // The cap is inclusive: 5 bytes pass a cap of 5, while a cap of 4 marks the file large and
  // returns no bytes. UINT64_MAX stands for no limit and guards against arithmetic such as cap +
  // 1, which would wrap to 0.
  for (const Case& c : {Case{5, false, "12345"}, Case{4, true, ""}, Case{UINT64_MAX, false, "12345"}}) {
    auto read = sftp_read_capped(*sftp_, at("small.txt"), c.cap);
    ASSERT_TRUE(read) << ssh_error_text(read.error());
    EXPECT_EQ(read->large, c.large) << c.cap;
    EXPECT_EQ(read->bytes, c.bytes) << c.cap;
    // The entry is filled in even when the content is held back, so a caller can still tell the
    // size.
    EXPECT_EQ(read->entry.size, 5u);
  }
  auto missing = sftp_read_capped(*sftp_, at("nothing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SshError::Kind::Sftp);
}

TEST_F(SftpServerTest, AFifoIsListedAsNeitherFileNorFolderAndNeverOpened) {
  // sftp-server's OPEN of a FIFO waits for a writer, and every later request waits behind it.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink(at("pipe"), at("to-pipe"));
  dir_.write("file.txt", "x");
  fs::create_symlink(at("file.txt"), at("to-file"));
  auto listing = sftp_read_dir(*sftp_, root_);
  ASSERT_TRUE(listing);
  std::map<std::string, RemoteEntry> by_name;
  for (auto& e : *listing) by_name[e.name] = e;
  for (const char* name : {"pipe", "to-pipe"}) {
    EXPECT_FALSE(by_name[name].is_file) << name;
    EXPECT_FALSE(by_name[name].is_dir) << name;
  }
  EXPECT_TRUE(by_name["to-file"].is_file);
  // Reading through the link must be refused from the stat of its target, before any OPEN is sent.
  auto read = sftp_read_capped(*sftp_, at("to-pipe"), 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(ssh_error_text(read.error()), "sftp: not a regular file: " + at("to-pipe"));
  // A normal read on the same session proves that the server is not stuck behind the FIFO.
  auto after = sftp_read_capped(*sftp_, at("file.txt"), 100);
  ASSERT_TRUE(after) << ssh_error_text(after.error());
  EXPECT_EQ(after->bytes, "x");
}

TEST_F(SftpServerTest, WritesThroughATemporaryFileAndReadsBack) {
  // At 258,048 bytes or less per WRITE, these 3,145,745 bytes need at least 13 requests, and the
  // odd 17 bytes keep the length off a page boundary. Random content with a fixed seed makes lost
  // or swapped pieces visible and the run repeatable.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = char(rng());
  auto written = sftp_write_file(*sftp_, at("big.bin"), big);
  ASSERT_TRUE(written) << ssh_error_text(written.error());
  EXPECT_EQ(written->size, big.size());
  // Compared through the disk first, so an error shared by the client's write and read cannot
  // hide.
  EXPECT_EQ(dir_.read("big.bin"), big);
  EXPECT_FALSE(fs::exists(at(".big.bin.uvo-code-tmp")));
  auto read = sftp_read_file(*sftp_, at("big.bin"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == big);
  // The limit of 300,001 bytes exceeds the 262,131 one READ can bring, so the cut falls inside a
  // later piece.
  auto head = sftp_read_file(*sftp_, at("big.bin"), 300'001);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, big.substr(0, 300'001));

  // An existing file keeps its permissions; an empty write makes an empty file.
  dir_.write("kept.txt", "old");
  fs::permissions(at("kept.txt"), fs::perms(0640));
  ASSERT_TRUE(sftp_write_file(*sftp_, at("kept.txt"), "new"));
  EXPECT_EQ(dir_.read("kept.txt"), "new");
  EXPECT_EQ(uint32_t(fs::status(at("kept.txt")).permissions()), 0640u);
  // While it is written, the new content of a private file is readable by its owner alone.
  dir_.write("secret.txt", "old");
  fs::permissions(at("secret.txt"), fs::perms(0600));
  std::optional<uint32_t> while_written;
  int pieces = 0;
  // The source is called until it returns an empty view. The first call gives "secret"; the second
  // looks at the temporary file while it still exists, then ends the content.
  auto kept = sftp_write_file_from(*sftp_, at("secret.txt"), [&]() -> SshResult<std::string_view> {
    if (++pieces == 2) {
      struct stat st {};
      // The mask drops the file type bits: 0100600 becomes 0600. If stat fails, while_written
      // stays empty and the ASSERT below reports it.
      if (::stat(at(".secret.txt.uvo-code-tmp").c_str(), &st) == 0) while_written = st.st_mode & 07777;
      return std::string_view("");
    }
    return std::string_view("secret");
  });
  ASSERT_TRUE(kept);
  ASSERT_TRUE(while_written);
  EXPECT_EQ(*while_written, 0600u);
  EXPECT_EQ(dir_.read("secret.txt"), "secret");
  EXPECT_EQ(uint32_t(fs::status(at("secret.txt")).permissions()), 0600u);
  auto empty = sftp_write_file(*sftp_, at("empty"), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  auto none = sftp_read_file(*sftp_, at("empty"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto in_missing = sftp_write_file(*sftp_, at("no/such/folder.txt"), "x");
  ASSERT_FALSE(in_missing);
  // Said of the folder the user named, never of the hidden temporary file.
  EXPECT_EQ(in_missing.error().text, "the folder " + at("no/such") + " does not exist");
  ASSERT_TRUE(sftp_mkdir(*sftp_, at("made")));
  auto taken = sftp_mkdir(*sftp_, at("made"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, at("made") + " already exists");
  // The error names the missing parent, "no", not the folder that was to be made.
  auto orphan = sftp_mkdir(*sftp_, at("no/such"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text, "the folder " + at("no") + " does not exist");
  EXPECT_FALSE(sftp_read_file(*sftp_, at("nothing")));
}

// A whole-file write ends in a rename, which would replace a link by a regular file. The write
// therefore has to find the end of the chain first and put its temporary file and rename there.
TEST_F(SftpServerTest, WritesThroughALinkKeepTheLink) {
  fs::create_directory(at("real"));
  dir_.write("real/conf.php", "old");
  fs::permissions(at("real/conf.php"), fs::perms(0640));
  // The link texts are relative, so each must be resolved from the folder of its link, not from
  // the server's working directory.
  fs::create_symlink("real/conf.php", at("conf.php"));
  fs::create_symlink("conf.php", at("chain.php"));  // a link to a link
  // The target does not exist but its folder does, so writing through this link creates
  // real/new.php.
  fs::create_symlink("real/new.php", at("dangling.php"));
  struct Case {
    const char* link;
    const char* end;
  };
  for (const Case& c : {Case{"conf.php", "real/conf.php"}, Case{"chain.php", "real/conf.php"},
                        Case{"dangling.php", "real/new.php"}}) {
    // The text differs per link, because the first two cases write the same file and equal content
    // would hide a write that did nothing.
    std::string text = std::string("through ") + c.link;
    auto written = sftp_write_file(*sftp_, at(c.link), text);
    ASSERT_TRUE(written) << c.link << ": " << ssh_error_text(written.error());
    EXPECT_TRUE(fs::is_symlink(at(c.link))) << c.link;
    EXPECT_EQ(dir_.read(c.end), text) << c.link;
    EXPECT_EQ(written->size, text.size()) << c.link;
  }
  EXPECT_EQ(uint32_t(fs::status(at("real/conf.php")).permissions()), 0640u);
  EXPECT_EQ(fs::read_symlink(at("conf.php")), "real/conf.php");
  // No temporary file is left beside the link or its end.
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find("uvo-code-tmp"), std::string::npos) << entry.path();
}

// A file read in pieces never passes through one buffer: each piece is at most one READ's
// length, they come in file order, and the reader may stop after any of them.
TEST_F(SftpServerTest, PieceReadsHandOverTheFileInOrderWithoutKeepingIt) {
  // With at most 262,131 bytes a piece, this size takes at least 13 pieces, the last one short.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  std::mt19937 rng(11);
  for (auto& c : big) c = char(rng());
  dir_.write("big.bin", big);
  std::string joined;
  size_t pieces = 0, largest = 0;
  std::optional<uint64_t> reported;
  auto read = sftp_read_pieces(
      *sftp_, at("big.bin"), UINT64_MAX,
      [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        joined.append(piece);
        return true;
      },
      [&](uint64_t size) { reported = size; });
  ASSERT_TRUE(read) << ssh_error_text(read.error());
  EXPECT_TRUE(joined == big);
  // An optional that was never set compares unequal, so this also proves the size callback ran.
  EXPECT_EQ(reported, big.size());
  EXPECT_GT(pieces, 3u);
  EXPECT_LE(largest, size_t(sftp_->main->read_length()));

  size_t taken = 0;
  // Returning false stops the read after the first piece and still counts as success; only one
  // READ's worth may have been handed over.
  ASSERT_TRUE(sftp_read_pieces(*sftp_, at("big.bin"), UINT64_MAX, [&](std::string_view piece) {
    taken += piece.size();
    return false;
  }));
  EXPECT_LE(taken, size_t(sftp_->main->read_length()));
  EXPECT_FALSE(sftp_read_pieces(*sftp_, at("nothing"), UINT64_MAX, [](std::string_view) { return true; }));
}

TEST_F(SftpServerTest, RenameReplacesWithAndWithoutPosixRename) {
  dir_.write("a", "A");
  dir_.write("b", "B");
  ASSERT_TRUE(sftp_rename(*sftp_, at("a"), at("b")));
  EXPECT_EQ(dir_.read("b"), "A");
  EXPECT_FALSE(fs::exists(at("a")));
  // Without the second channel the plain RENAME refuses an existing target: the old file goes
  // aside and is dropped once the new one stands in its place.
  sftp_->posix_rename = false;
  dir_.write("c", "C");
  ASSERT_TRUE(sftp_rename(*sftp_, at("c"), at("b")));
  EXPECT_EQ(dir_.read("b"), "C");
  EXPECT_FALSE(fs::exists(at("c")));
  EXPECT_FALSE(fs::exists(at(".b.uvo-code-old")));
  // The source is missing while the target exists, so the rename fails. The target must still be
  // in place afterwards, even if it had been moved aside on the way.
  auto plain = sftp_plain_rename(*sftp_, at("missing"), at("b"));
  EXPECT_FALSE(plain);
  EXPECT_EQ(dir_.read("b"), "C");
}

TEST_F(SftpServerTest, AFolderInTheWayIsNeverReplacedByAFile) {
  // With and without posix-rename, by a rename and by a whole-file write: the folder and what
  // it holds stay, nothing is left aside, and the error says why.
  for (bool posix : {true, false}) {
    // The flag is switched on the live session, so both rename paths run against the same servers.
    // new.txt is written again each round because the last rename of a round uses it up.
    sftp_->posix_rename = posix;
    dir_.write("site/x.txt", "inside");
    dir_.write("new.txt", "N");
    auto renamed = sftp_rename(*sftp_, at("new.txt"), at("site"));
    ASSERT_FALSE(renamed) << posix;
    EXPECT_EQ(ssh_error_text(renamed.error()), "sftp: a folder is in the way: " + at("site")) << posix;
    auto written = sftp_write_file(*sftp_, at("site"), "W");
    ASSERT_FALSE(written) << posix;
    EXPECT_EQ(ssh_error_text(written.error()), "sftp: a folder is in the way: " + at("site")) << posix;
    EXPECT_EQ(dir_.read("site/x.txt"), "inside") << posix;
    EXPECT_EQ(dir_.read("new.txt"), "N") << posix;
    EXPECT_FALSE(fs::exists(at(".site.uvo-code-old"))) << posix;
    EXPECT_FALSE(fs::exists(at(".site.uvo-code-tmp"))) << posix;
    // A link to a folder is a name of its own, replaced as a file is.
    fs::create_directory_symlink(at("site"), at("link"));
    ASSERT_TRUE(sftp_rename(*sftp_, at("new.txt"), at("link"))) << posix;
    EXPECT_EQ(dir_.read("link"), "N") << posix;
    EXPECT_EQ(dir_.read("site/x.txt"), "inside") << posix;
    // By now this is the regular file that replaced the link. It has to go, or creating the link
    // would throw in the next round.
    fs::remove(at("link"));
  }
}

TEST_F(SftpServerTest, FolderAndPermissionPrimitives) {
  ASSERT_TRUE(sftp_mkdir(*sftp_, at("made")));
  EXPECT_TRUE(fs::is_directory(at("made")));
  EXPECT_FALSE(sftp_mkdir(*sftp_, at("made")));
  EXPECT_FALSE(sftp_mkdir(*sftp_, at("no/parent")));
  EXPECT_FALSE(fs::exists(at("no")));

  dir_.write("f", "x");
  // A full mode as stat reports it is accepted: the type bits in 0100604 and 040750 have no
  // effect, while the setuid bit in 04755 further down is kept.
  ASSERT_TRUE(sftp_chmod(*sftp_, at("f"), 0100604));
  EXPECT_EQ(uint32_t(fs::status(at("f")).permissions()), 0604u);
  ASSERT_TRUE(sftp_chmod(*sftp_, at("made"), 040750));
  EXPECT_EQ(uint32_t(fs::status(at("made")).permissions()), 0750u);
  ASSERT_TRUE(sftp_chmod(*sftp_, at("f"), 04755));
  EXPECT_EQ(uint32_t(fs::status(at("f")).permissions()) & 07777, 04755u);
}

TEST_F(SftpServerTest, ChmodTreeCountsEveryPathAndLeavesLinksAlone) {
  fs::create_directories(at("t/a"));
  fs::create_directories(at("t/c"));
  dir_.write("t/a/x", "");
  dir_.write("t/b", "");
  dir_.write("t/c/y", "");
  dir_.write("outside", "");
  fs::permissions(at("outside"), fs::perms(0600));
  fs::create_symlink(at("outside"), at("t/link"));
  auto count = sftp_chmod_tree(*sftp_, at("t"), 0751, 0640);
  ASSERT_TRUE(count) << ssh_error_text(count.error());
  // Three folders (t, t/a, t/c) and three files make 6. The link is neither counted nor followed,
  // since a chmod through it would change the file outside the tree.
  EXPECT_EQ(*count, 6u);
  for (const char* d : {"t", "t/a", "t/c"}) EXPECT_EQ(uint32_t(fs::status(at(d)).permissions()), 0751u) << d;
  for (const char* f : {"t/a/x", "t/b", "t/c/y"}) EXPECT_EQ(uint32_t(fs::status(at(f)).permissions()), 0640u) << f;
  EXPECT_EQ(uint32_t(fs::status(at("outside")).permissions()), 0600u);
  fs::create_directory(at("e"));
  // An empty folder counts itself. value_or(0) turns a failure into a mismatch instead of reading
  // a missing value.
  EXPECT_EQ(sftp_chmod_tree(*sftp_, at("e"), 0700, 0600).value_or(0), 1u);
  // A file is taken for a folder: it gets the folder mode, then its listing fails.
  EXPECT_FALSE(sftp_chmod_tree(*sftp_, at("outside"), 0700, 0600));
  EXPECT_EQ(uint32_t(fs::status(at("outside")).permissions()), 0700u);
}

TEST_F(SftpServerTest, RemoveTreeNeverFollowsLinks) {
  fs::create_directories(at("keep/inner"));
  dir_.write("keep/inner/f", "f");
  fs::create_directories(at("gone/deep/deeper"));
  dir_.write("gone/deep/deeper/g", "g");
  dir_.write("gone/h", "h");
  // Following this link would empty the folder "keep", which lies outside the tree being removed.
  fs::create_directory_symlink(at("keep"), at("gone/link"));
  ASSERT_TRUE(sftp_remove_tree(*sftp_, at("gone")));
  EXPECT_FALSE(fs::exists(at("gone")));
  EXPECT_EQ(dir_.read("keep/inner/f"), "f");
  // The link itself given as the path: only the link goes.
  fs::create_directory_symlink(at("keep"), at("link2"));
  ASSERT_TRUE(sftp_remove_tree(*sftp_, at("link2")));
  EXPECT_FALSE(fs::is_symlink(at("link2")));
  EXPECT_TRUE(fs::exists(at("keep/inner/f")));
  // A missing path is an error, not a removal with nothing to do.
  EXPECT_FALSE(sftp_remove_tree(*sftp_, at("nothing")));
}

TEST(RemotePaths, JoinAndSplit) {
  EXPECT_EQ(remote_join("/srv/", "a"), "/srv/a");
  EXPECT_EQ(remote_join("/srv", "a"), "/srv/a");
  // An empty folder is treated as the root, whereas a bare name splits off "." as its parent
  // below.
  EXPECT_EQ(remote_join("", "a"), "/a");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(remote_parent_and_name("/a/b/c"), P("/a/b", "c"));
  EXPECT_EQ(remote_parent_and_name("/c"), P("/", "c"));
  EXPECT_EQ(remote_parent_and_name("c"), P(".", "c"));
  EXPECT_EQ(remote_parent_and_name("/a/b/"), P("/a/b", ""));
  EXPECT_EQ(remote_parent_and_name("/"), P("/", ""));
  // The temporary file lies in the target's own folder, so the final rename stays within one file
  // system.
  EXPECT_EQ(temporary_path("/srv/app/notes.txt"), "/srv/app/.notes.txt.uvo-code-tmp");
}

TEST(RemotePaths, TemporaryNamesOfLongNamesStayWithinOneNameOfTheFileSystem) {
  const std::string fits(241, 'a');  // "." + 241 + ".uvo-code-tmp" is 255 bytes
  EXPECT_EQ(temporary_name(fits), "." + fits + ".uvo-code-tmp");
  // 242 is the first length that no longer fits, as 1 + 242 + 13 is 256 bytes.
  const std::string names[] = {std::string(242, 'a'), std::string(255, 'b'), std::string(300, 'c')};
  for (const auto& name : names) {
    std::string t = temporary_name(name);
    EXPECT_LE(t.size(), 255u) << t;
    EXPECT_TRUE(t.starts_with(".") && t.ends_with(".uvo-code-tmp")) << t;
    // A repeated call must agree, so the name may depend on the input alone and not on a counter
    // or chance.
    EXPECT_EQ(t, temporary_name(name)) << "the same name gets the same temporary name";
  }
  // "é" is two bytes: the cut must not fall between them.
  const std::string utf8 = std::string(223, 'c') + "\xC3\xA9" + std::string(40, 'y');
  // Index 0 is the dot and the 223 letters fill 1 to 223. The two-byte letter would start at 224,
  // but it is dropped whole and the '~' that marks a shortened name stands there.
  EXPECT_EQ(temporary_name(utf8).substr(0, 224), "." + std::string(223, 'c')) << "no half of the two-byte letter";
  EXPECT_EQ(temporary_name(utf8)[224], '~');
  // Two long names with the same head still get temporary names of their own.
  EXPECT_NE(temporary_name(std::string(250, 'a') + "1"), temporary_name(std::string(250, 'a') + "2"));
  // Only the last part of a path is shortened; the folder before it stays as given.
  EXPECT_EQ(temporary_path("/srv/" + names[1]), "/srv/" + temporary_name(names[1]));
}

}  // namespace
}  // namespace uvo::sftp
