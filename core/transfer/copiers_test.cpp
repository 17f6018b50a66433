// The three copiers against OpenSSH's own sftp-server on pipes: policies, kept modes and
// dates, resumption after the server process dies mid-file, cancellation, the rate limit.
#include "core/transfer/copiers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <random>

#include "core/transfer/fake_clock.hpp"
#include "core/transfer/progress.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::transfer {
namespace {

namespace fs = std::filesystem;
using uvo::testing_support::TempDir;
using namespace std::chrono_literals;

// SetUp fails a test when this program is missing, instead of letting it pass without having run
// anything.
constexpr const char* kServer = "/usr/lib/openssh/sftp-server";

// Reads four bytes, highest first, as SFTP writes its packet lengths: 00 00 01 02 gives 258. The
// cast to uint8_t keeps bytes from 0x80 up from being sign-extended where char is signed. The
// caller makes sure that four bytes are there.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint32_t(uint8_t(b[at + 3]));
}
// The counterpart of be32: 258 is appended as 00 00 01 02.
void put32(std::string& b, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) b += char(v >> shift);
}

// The n-th request of a type (counted from 1), answered with the given status by the stream
// itself instead of reaching the server: a full disk, a refusal, a rename that fails.
using Refusals = std::map<std::pair<uint8_t, int>, uint32_t>;

// Stands between the session and the real stream and cuts both directions into whole packets.
// Requests are counted by type; one named in the refusals gets a made-up STATUS reply and never
// reaches the server, while the rest pass unchanged. Made-up replies and the server's own meet in
// answers_, from which the session reads.
class Meddling : public sftp::Stream {
 public:
  Meddling(std::unique_ptr<sftp::Stream> inner, Refusals refusals)
      : inner_(std::move(inner)), refusals_(std::move(refusals)) {}
  SshResult<void> write(std::string_view bytes, sftp::Clock::time_point until) override {
    sent_.append(bytes);
    // A write may hold part of a packet or several, so bytes gather in sent_ until one is
    // complete. The length field leaves out its own four bytes, hence the 4 added. Nine bytes
    // cover the length, the type at 4 and the request id at 5 to 8, which the code below reads.
    while (sent_.size() >= 9 && sent_.size() >= 4 + be32(sent_, 0)) {
      size_t whole = 4 + be32(sent_, 0);
      std::string packet = sent_.substr(0, whole);
      sent_.erase(0, whole);
      uint8_t type = uint8_t(packet[4]);
      // The count rises for every packet of the type, refused or not, so {type, 3} means the third
      // one sent on this stream, whatever became of the first two.
      auto refusal = refusals_.find({type, ++seen_[type]});
      if (refusal == refusals_.end()) {
        if (auto w = inner_->write(packet, until); !w) return w;
        continue;
      }
      std::string reply;
      // The length of what follows: one byte of type, then four each for the id, the status, an
      // empty message's length and an empty language tag's length. That makes 17, or 21 bytes with
      // the length itself.
      put32(reply, 1 + 4 + 4 + 4 + 4);
      reply += char(101);
      // The reply repeats the request's id, by which the session matches answers to the requests
      // it has under way.
      reply.append(packet, 5, 4);
      put32(reply, refusal->second);
      put32(reply, 0);
      put32(reply, 0);
      answers_ += reply;
    }
    return {};
  }
  SshResult<size_t> read(char* buf, size_t cap, sftp::Clock::time_point until) override {
    // Waits on the server only when no answer is ready. A made-up refusal is thus delivered even
    // though the server has nothing to say, where a plain read would wait until the deadline.
    while (answers_.empty()) {
      // Only whole packets of the server's go out, so that one of ours never lands inside one.
      char chunk[65536];
      auto n = inner_->read(chunk, sizeof chunk, until);
      // The end of the stream and a failure are passed on as they are. Bytes of a packet that was
      // cut short stay in received_ and are not handed out.
      if (!n || *n == 0) return n;
      received_.append(chunk, *n);
      while (received_.size() >= 4 && received_.size() >= 4 + be32(received_, 0)) {
        size_t whole = 4 + be32(received_, 0);
        answers_.append(received_, 0, whole);
        received_.erase(0, whole);
      }
    }
    // The caller may ask for less than is ready; the rest stays in answers_ for the next read, so
    // splitting a packet here loses nothing.
    size_t n = std::min(cap, answers_.size());
    std::memcpy(buf, answers_.data(), n);
    answers_.erase(0, n);
    return n;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<sftp::Stream> inner_;
  Refusals refusals_;
  // Requests seen so far by type. An entry starts at 0 and is raised before the look-up, which is
  // why refusals are counted from 1.
  std::map<uint8_t, int> seen_;
  // sent_ holds the start of an unfinished request, received_ the start of an unfinished server
  // packet, and answers_ only whole packets, apart from one the session has already read in part.
  std::string sent_, received_, answers_;
};

// SFTP's request type numbers, as found in the byte after the packet length.
constexpr uint8_t kOpenRequest = 3, kLstatRequest = 7, kStatRequest = 17, kRenameRequest = 18;
// The copiers treat the two statuses differently when the temporary file cannot be opened: an
// upload refused for permission writes the target in place, while a plain failure ends the job.
constexpr uint32_t kPermissionDeniedStatus = 3, kFailureStatus = 4;

// One sftp-server process on pipes, and the session on it.
class Server {
 public:
  // When the pipes or the session's start fail, the session stays null; tests assert on it before
  // they use it.
  explicit Server(Refusals refusals = {}) {
    int to[2], from[2];
    // Close-on-exec keeps the child of a second Server from inheriting this one's pipe ends. Such
    // a copy would hold a pipe open after its owner is gone, and the other side would not see the
    // end of the stream. The dup2 calls below yield descriptors without the flag, so the server
    // keeps its input and output.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(kServer, kServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The parent reads the server's output from from[0] and writes its input to to[1]; the ends
    // that belong to the child were closed just above.
    std::unique_ptr<sftp::Stream> stream = sftp::fd_stream(from[0], to[1]);
    if (!refusals.empty()) stream = std::make_unique<Meddling>(std::move(stream), std::move(refusals));
    auto opened = sftp::sftp_start(std::move(stream), {});
    if (opened) session = *opened;
  }
  // The session is closed while its process still runs; only then is the process ended and reaped.
  // kill() does nothing when a test has already called it.
  ~Server() {
    sftp::sftp_close(session);
    kill();
  }
  // Tests call this from inside a progress callback to break a copy halfway. It waits for the
  // process to be gone, so the partial file can no longer grow when a test measures it afterwards.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the process as reaped. Without it the destructor would signal the number again, which
    // may by then belong to another process.
    pid_ = -1;
  }
  std::shared_ptr<sftp::Sftp> session;

 private:
  pid_t pid_ = -1;
};

// The same seed gives the same bytes on each run, so a failure can be repeated. Tests use
// different seeds where two contents have to differ.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

// Megabytes of random bytes compared: a failure names the sizes and the first differing offset
// instead of printing both texts whole.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // Stops at the shorter text's end when one is the start of the other: 5 bytes got against 8
  // wanted, the first 5 equal, reports offset 5.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at offset " << at;
}

// Permission bits without the file type. A missing file gives 0, because st is zeroed and the
// result of stat is not looked at.
uint32_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Whole seconds, which is also how set_times writes them, so the two can be compared exactly. A
// missing file gives 0.
time_t mtime_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// utimensat takes the access time first and the modification time second. Both are set to whole
// seconds.
void set_times(const fs::path& p, time_t atime, time_t mtime) {
  timespec t[2] = {{atime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// here_ plays the local side and there_ the server's, but both are folders in one temporary
// directory on this machine. Tests can therefore look at the server's files directly, and a second
// Server can use here_ as the other server's disk. dir_ is declared first because the paths are
// made from it, and being destroyed last it outlives server_.
class CopierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kServer)) << "OpenSSH's sftp-server is needed";
    ASSERT_TRUE(server_->session);
    fs::create_directories(here_);
    fs::create_directories(there_);
  }
  sftp::Sftp& s() { return *server_->session; }
  CopyJob job(ConflictPolicy policy = ConflictPolicy::Overwrite, bool resume = false, bool keep_dates = false) {
    CopyJob j;
    j.policy = policy;
    j.options.resume = resume;
    j.options.keep_dates = keep_dates;
    j.cancel = &cancel_;
    // Each record is stored before the test's hook runs. The hook is looked up at every call, so a
    // test may set or clear on_progress_ after it has made the job.
    j.progress = [this](const TransferProgress& p) {
      records_.push_back(p);
      if (on_progress_) on_progress_(p);
    };
    return j;
  }
  std::string remote(const std::string& rel = "") const { return rel.empty() ? there_.string() : (there_ / rel).string(); }
  std::string local(const std::string& rel = "") const { return rel.empty() ? here_.string() : (here_ / rel).string(); }
  // The old server goes before the new one starts, and with it its request counts: refusals given
  // here are counted from 1 again.
  void restart(Refusals refusals = {}) {
    server_.reset();
    server_ = std::make_unique<Server>(std::move(refusals));
    ASSERT_TRUE(server_->session);
  }

  TempDir dir_;
  fs::path here_ = dir_ / "here";
  fs::path there_ = dir_ / "there";
  std::unique_ptr<Server> server_ = std::make_unique<Server>();
  // Shared by all jobs of a test and not cleared between them; a test that goes on after a
  // cancellation has to reset it.
  CancelFlag cancel_{false};
  // The first record of a job comes before any file and carries the totals with an empty current
  // name. The first file's opening record is therefore records_[1], which the resume tests read.
  std::vector<TransferProgress> records_;
  std::function<void(const TransferProgress&)> on_progress_;
};

// Upload ---------------------------------------------------------------------------------------

TEST_F(CopierTest, UploadCopiesFoldersAndFilesAndCountsThem) {
  dir_.write("here/site/index.php", "<?php");
  dir_.write("here/site/css/a.css", "a{}");
  dir_.write("here/one.txt", "1");
  // Slashes at the end of a source and of the target change nothing: the folder still arrives as
  // site inside the target.
  auto done = upload_files(s(), {local("site/"), local("one.txt")}, remote() + "/", job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->files, 3u);
  // Folders are site and site/css. The bytes are 5 for index.php, 3 for a.css and 1 for one.txt, 9
  // in all. Targets name only the sources given, not what lies inside them.
  EXPECT_EQ(done->folders, 2u);
  EXPECT_EQ(done->bytes, 9u);
  EXPECT_EQ(done->targets, (std::vector<std::string>{remote("site"), remote("one.txt")}));
  EXPECT_EQ(dir_.read("there/site/css/a.css"), "a{}");
  EXPECT_EQ(dir_.read("there/one.txt"), "1");
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.front().files_total, 3u);
  EXPECT_EQ(records_.front().bytes_total, 9u);
  EXPECT_EQ(records_.back().files_done, 3u);
  EXPECT_EQ(records_.back().bytes_done, 9u);
  EXPECT_FALSE(fs::exists(there_ / ".one.txt.uvo-code-tmp"));
}

TEST_F(CopierTest, UploadPolicies) {
  dir_.write("here/report.pdf", "new");
  dir_.write("there/report.pdf", "old");
  dir_.write("there/report (2).pdf", "older");
  // report.pdf and report (2).pdf are both taken, so the first free name is report (3).pdf and
  // neither old file is touched.
  auto renamed = upload_files(s(), {local("report.pdf")}, remote(), job(ConflictPolicy::Rename));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->targets, std::vector<std::string>{remote("report (3).pdf")});
  EXPECT_EQ(dir_.read("there/report (3).pdf"), "new");
  EXPECT_EQ(dir_.read("there/report.pdf"), "old");

  records_.clear();
  auto skipped = upload_files(s(), {local("report.pdf")}, remote(), job(ConflictPolicy::Skip));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->skipped, 1u);
  EXPECT_TRUE(skipped->targets.empty());
  // With everything skipped there is still one record, with totals of zero, so whoever watches the
  // job hears of it.
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].files_total, 0u);

  // Overwrite replaces a file with a file but never a folder with a file or a file with a folder.
  // Both mismatches end the job with a message naming the destination.
  fs::create_directories(here_ / "report.pdf.d");
  dir_.write("there/report.pdf.d", "a file");
  auto folder_on_file = upload_files(s(), {local("report.pdf.d")}, remote(), job());
  ASSERT_FALSE(folder_on_file);
  EXPECT_EQ(folder_on_file.error().text, remote("report.pdf.d") + ": is a file on the server");
  fs::create_directories(there_ / "file-here");
  dir_.write("here/file-here", "x");
  auto file_on_folder = upload_files(s(), {local("file-here")}, remote(), job());
  ASSERT_FALSE(file_on_folder);
  EXPECT_EQ(file_on_folder.error().text, remote("file-here") + ": is a folder on the server");
}

TEST_F(CopierTest, UploadMergesIntoAnExistingFolderAndKeepsTheReplacedFilesMode) {
  dir_.write("here/site/a.txt", "new a");
  dir_.write("there/site/a.txt", "old a");
  dir_.write("there/site/only-there.txt", "stays");
  ::chmod((there_ / "site" / "a.txt").c_str(), 0640);
  // The upload merges: files that exist only on the server stay. The replaced file keeps 0640
  // although its contents come through a new temporary file, so the mode must have been carried
  // over.
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_TRUE(done);
  // A folder that was already there counts as well as one that was made.
  EXPECT_EQ(done->folders, 1u);
  EXPECT_EQ(dir_.read("there/site/a.txt"), "new a");
  EXPECT_EQ(dir_.read("there/site/only-there.txt"), "stays");
  EXPECT_EQ(mode_of(there_ / "site" / "a.txt"), 0640u);
}

TEST_F(CopierTest, AFolderInsideAnUploadThatIsAFileOnTheServerStopsItAfterTheFoldersBefore) {
  dir_.write("here/site/a/x.txt", "x");
  dir_.write("here/site/b/y.txt", "y");
  dir_.write("here/site/c/z.txt", "z");
  dir_.write("there/site/b", "a file");
  // Folders are made in sorted order, so site/a exists by the time site/b turns out to be a file,
  // and site/c is never reached.
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, remote("site/b") + ": is a file on the server");
  EXPECT_TRUE(fs::is_directory(there_ / "site" / "a"));
  EXPECT_FALSE(fs::exists(there_ / "site" / "c"));
  EXPECT_EQ(dir_.read("there/site/b"), "a file");
}

TEST_F(CopierTest, AFileInsideAnUploadWhoseTargetIsAFolderOnTheServerStopsItBeforeAnythingIsCopied) {
  dir_.write("here/site/a.txt", "a");
  dir_.write("here/site/b.txt", "b");
  dir_.write("there/site/b.txt/kept", "kept");
  // a.txt sorts before b.txt and would be copied first; that it is absent afterwards shows that
  // the clash was found before the first file was sent.
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, remote("site/b.txt") + ": is a folder on the server");
  EXPECT_FALSE(fs::exists(there_ / "site" / "a.txt"));
  EXPECT_EQ(dir_.read("there/site/b.txt/kept"), "kept");

  // A second server process on the same disk, so the folder here/dst serves as the other server's
  // target.
  Server other;
  ASSERT_TRUE(other.session);
  dir_.write("there/src/b.txt", "b");
  dir_.write("here/dst/src/b.txt/kept", "kept");
  auto between = transfer_between(s(), *other.session, {remote("src")}, local("dst"), job());
  ASSERT_FALSE(between);
  // The wording tells the sides apart: "on the server" for an upload, "on the other server"
  // between two, and "here" for a download.
  EXPECT_EQ(between.error().text, local("dst/src/b.txt") + ": is a folder on the other server");

  dir_.write("here/down/src/b.txt/kept", "kept");
  auto down = download_files(s(), {remote("src")}, local("down"), job());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, local("down/src/b.txt") + ": is a folder here");
  EXPECT_EQ(dir_.read("here/down/src/b.txt/kept"), "kept");
}

TEST_F(CopierTest, ALookUpThatFailsStopsTheCopyInsteadOfReplacingWhatMayBeThere) {
  // Skipping existing names: a refused look-up is not "nothing there".
  restart({{{kStatRequest, 1}, kPermissionDeniedStatus}});
  dir_.write("here/a.txt", "new");
  dir_.write("there/a.txt", "old");
  // Under Skip the refused STAT must not be read as a free name. Otherwise the copy would go ahead
  // and replace the old file that the policy is meant to keep.
  auto up = upload_files(s(), {local("a.txt")}, remote(), job(ConflictPolicy::Skip));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().text.find("Permission denied"), std::string::npos) << up.error().text;
  EXPECT_EQ(dir_.read("there/a.txt"), "old");

  // Finding a free name: one failed look-up among the numbered names (of the names themselves,
  // so a link counts) stops it too.
  Server from;
  // The target a.txt itself is found by STAT, which is not refused. The search for a free name
  // then asks about a (2).txt with LSTAT, and that first LSTAT fails. Taken as free, the name
  // would cost the file holding "old 2".
  Server refusing({{{kLstatRequest, 1}, kFailureStatus}});
  ASSERT_TRUE(from.session && refusing.session);
  dir_.write("here/dst/a.txt", "old");
  dir_.write("here/dst/a (2).txt", "old 2");
  auto between = transfer_between(*from.session, *refusing.session, {local("a.txt")}, local("dst"),
                                  job(ConflictPolicy::Rename));
  ASSERT_FALSE(between);
  EXPECT_EQ(dir_.read("here/dst/a (2).txt"), "old 2");
  EXPECT_EQ(dir_.read("here/dst/a.txt"), "old");
}

TEST_F(CopierTest, ARenameThatLosesTheOldTargetKeepsTheNewContentsAndSaysWhereBothAre) {
  // The server will not rename onto the old file; it goes aside, then neither the new one nor
  // the old one can take the target's place.
  restart({{{kRenameRequest, 3}, kFailureStatus}, {{kRenameRequest, 4}, kFailureStatus}});
  // Counting the renames: the first, onto the existing a.txt, is turned down by the server itself;
  // the second moves a.txt aside; the third, the new file into place, and the fourth, the old one
  // back, are the two refused by the stream.
  dir_.write("here/a.txt", "new");
  dir_.write("there/a.txt", "old");
  auto done = upload_files(s(), {local("a.txt")}, remote(), job());
  ASSERT_FALSE(done);
  std::string tmp = remote(".a.txt.uvo-code-tmp"), aside = remote(".a.txt.uvo-code-old");
  EXPECT_NE(done.error().text.find("(the new contents are in " + tmp + ", the old in " + aside + ")"),
            std::string::npos)
      << done.error().text;
  // Neither file may be cleaned up here, since each is the only copy of its contents on the
  // server.
  EXPECT_EQ(dir_.read("there/.a.txt.uvo-code-tmp"), "new");
  EXPECT_EQ(dir_.read("there/.a.txt.uvo-code-old"), "old");

  // The same between servers; a rename that fails with the old file still in place cleans up.
  Server from;
  Server lossy({{{kRenameRequest, 3}, kFailureStatus}, {{kRenameRequest, 4}, kFailureStatus}});
  ASSERT_TRUE(from.session && lossy.session);
  dir_.write("here/dst/a.txt", "old");
  auto between = transfer_between(*from.session, *lossy.session, {local("a.txt")}, local("dst"), job());
  ASSERT_FALSE(between);
  EXPECT_NE(between.error().text.find("the new contents are in " + local("dst/.a.txt.uvo-code-tmp")), std::string::npos);
  EXPECT_EQ(dir_.read("here/dst/.a.txt.uvo-code-tmp"), "new");
  EXPECT_EQ(dir_.read("here/dst/.a.txt.uvo-code-old"), "old");

  // Now the first two renames are refused, so the old file was never moved aside. With the target
  // intact the temporary file is of no further use and is removed.
  restart({{{kRenameRequest, 1}, kFailureStatus}, {{kRenameRequest, 2}, kFailureStatus}});
  fs::remove(there_ / ".a.txt.uvo-code-tmp");
  fs::remove(there_ / ".a.txt.uvo-code-old");
  dir_.write("there/a.txt", "old");
  auto kept = upload_files(s(), {local("a.txt")}, remote(), job());
  ASSERT_FALSE(kept);
  EXPECT_EQ(dir_.read("there/a.txt"), "old");
  EXPECT_FALSE(fs::exists(there_ / ".a.txt.uvo-code-tmp"));
}

TEST_F(CopierTest, UploadWritesInPlaceOnlyWhenTheFolderRefusesNewFiles) {
  dir_.write("here/a.txt", "new");
  dir_.write("there/a.txt", "old");
  // A full disk or a quota on the temporary file: the old target stays whole.
  restart({{{kOpenRequest, 1}, kFailureStatus}});
  // The first OPEN of the job is the temporary file's, so the refusal hits it before any byte is
  // written.
  auto full = upload_files(s(), {local("a.txt")}, remote(), job());
  ASSERT_FALSE(full);
  // rfind with position 0 tests for a prefix: the message starts with the file that the user asked
  // for, not with the temporary name.
  EXPECT_EQ(full.error().text.rfind(remote("a.txt") + ": ", 0), 0u) << full.error().text;
  EXPECT_EQ(dir_.read("there/a.txt"), "old");
  // A refusal for permission: the file itself is written.
  restart({{{kOpenRequest, 1}, kPermissionDeniedStatus}});
  auto refused = upload_files(s(), {local("a.txt")}, remote(), job());
  ASSERT_TRUE(refused) << refused.error().text;
  // This OPEN was refused for permission, as in a folder that takes no new files although the file
  // itself can be written. The copy then goes straight into the target.
  EXPECT_EQ(dir_.read("there/a.txt"), "new");
}

TEST_F(CopierTest, LocalNamesThatAreNotUtf8KeepTheirBytesOnTheServer) {
  dir_.write("here/site/a\xef\xbf\xbd.txt", "literal");  // what the odd names would read as
  dir_.write("here/site/a\xfe.txt", "fe");
  // FE and FF never occur in UTF-8. If the names were converted on the way, both bytes would turn
  // into the replacement character EF BF BD, and three files would fall onto one name.
  dir_.write("here/site/a\xff.txt", "ff");
  fs::create_directories(here_ / "site" / "d\xfe");
  fs::create_directories(here_ / "site" / "d\xff");
  dir_.write("here/site/d\xfe/x", "in fe");
  dir_.write("here/site/d\xff/x", "in ff");
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_TRUE(done) << done.error().text;
  // Three files in site and one in each of the two folders make five. The listing further down
  // also gives five, but for three files and two folders.
  EXPECT_EQ(done->files, 5u);
  EXPECT_EQ(dir_.read("there/site/a\xef\xbf\xbd.txt"), "literal");
  EXPECT_EQ(dir_.read("there/site/a\xfe.txt"), "fe");
  EXPECT_EQ(dir_.read("there/site/a\xff.txt"), "ff");
  EXPECT_EQ(dir_.read("there/site/d\xfe/x"), "in fe");
  EXPECT_EQ(dir_.read("there/site/d\xff/x"), "in ff");
  EXPECT_EQ(std::distance(fs::directory_iterator(there_ / "site"), fs::directory_iterator()), 5);
}

TEST_F(CopierTest, UploadKeepsDatesWhenAsked) {
  dir_.write("here/dated.txt", "d");
  dir_.write("here/undated.txt", "u");
  // The two times differ by 100 seconds, so swapping access and modification time would show in
  // the check.
  set_times(here_ / "dated.txt", 1'500'000'100, 1'500'000'000);
  set_times(here_ / "undated.txt", 1'500'000'100, 1'500'000'000);
  ASSERT_TRUE(upload_files(s(), {local("dated.txt")}, remote(), job(ConflictPolicy::Overwrite, false, true)));
  ASSERT_TRUE(upload_files(s(), {local("undated.txt")}, remote(), job()));
  EXPECT_EQ(mtime_of(there_ / "dated.txt"), 1'500'000'000);
  // Without the option the file carries the time at which it was written on the server.
  EXPECT_NE(mtime_of(there_ / "undated.txt"), 1'500'000'000);
}

TEST_F(CopierTest, TwoUploadSourcesWithOneNameNeverReplaceEachOther) {
  dir_.write("here/a/notes.txt", "from a");
  dir_.write("here/b/notes.txt", "from b");
  // Overwrite applies to what stood there before the job. A target taken by an earlier source of
  // the same job is never replaced; the later source gets a numbered name instead.
  auto done = upload_files(s(), {local("a/notes.txt"), local("b/notes.txt")}, remote(), job());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->targets, (std::vector<std::string>{remote("notes.txt"), remote("notes (2).txt")}));
  EXPECT_EQ(dir_.read("there/notes.txt"), "from a");
  EXPECT_EQ(dir_.read("there/notes (2).txt"), "from b");
  fs::create_directories(there_ / "sub");
  // Under Skip the second source is left out and counted, rather than renamed.
  auto skipped = upload_files(s(), {local("a/notes.txt"), local("b/notes.txt")}, remote("sub"), job(ConflictPolicy::Skip));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->targets, std::vector<std::string>{remote("sub/notes.txt")});
  EXPECT_EQ(skipped->skipped, 1u);
  EXPECT_EQ(dir_.read("there/sub/notes.txt"), "from a");
}

TEST_F(CopierTest, UploadSourcesEndingInDotsAreNormalisedAndARootIsRefused) {
  dir_.write("here/site/inner/x.txt", "x");
  // The path is reduced to site before its name is taken, so the copy is called site and not "..".
  auto done = upload_files(s(), {local("site/inner/..")}, remote(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->targets, std::vector<std::string>{remote("site")});
  EXPECT_EQ(dir_.read("there/site/inner/x.txt"), "x");
  // The root has no last name that a copy could carry, so it is refused as an error.
  auto root = upload_files(s(), {"/"}, remote(), job());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, SshError::Kind::Sftp);
}

TEST_F(CopierTest, UploadLeavesFifosAndDevicesOutInsteadOfBlocking) {
  dir_.write("here/site/a.txt", "a");
  // Opening a FIFO for reading waits until someone opens it for writing, and /dev/zero never ends.
  // Either one would hold the upload forever if it were opened like a file.
  ASSERT_EQ(::mkfifo((here_ / "site" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((here_ / "lone-pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", here_ / "site" / "zero");
  auto done = upload_files(s(), {local("site"), local("lone-pipe"), "/dev/zero"}, remote(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->files, 1u);
  // Skipped counts only what the conflict policy left out; special files are named in left_out
  // instead.
  EXPECT_EQ(done->skipped, 0u);
  // Those given as sources are noted while the sources are gone through, those inside site
  // afterwards, although site was given first.
  EXPECT_EQ(done->left_out, (std::vector<std::string>{local("lone-pipe"), "/dev/zero", local("site/pipe"), local("site/zero")}));
  EXPECT_EQ(done->targets, std::vector<std::string>{remote("site")});
  EXPECT_EQ(dir_.read("there/site/a.txt"), "a");
  EXPECT_FALSE(fs::exists(there_ / "site" / "pipe"));
  EXPECT_FALSE(fs::exists(there_ / "site" / "zero"));
  EXPECT_FALSE(fs::exists(there_ / "zero"));
}

TEST_F(CopierTest, UploadResumesAfterTheServerDiedMidFile) {
  std::string big = random_bytes(3 << 20, 1);
  dir_.write("here/first.txt", "first");
  dir_.write("here/big.bin", big);
  on_progress_ = [&](const TransferProgress& p) {
    // bytes_done covers the whole job, so the 5 bytes of first.txt are added to the one MiB of
    // big.bin after which the server dies.
    if (p.current == remote("big.bin") && p.bytes_done > 5 + (1 << 20)) server_->kill();
  };
  auto broken = upload_files(s(), {local("first.txt"), local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, SshError::Kind::Sftp);
  auto partial = there_ / ".big.bin.uvo-code-tmp";
  ASSERT_TRUE(fs::exists(partial));
  uint64_t kept = fs::file_size(partial);
  // Between nothing and everything: only then does the second run have something to keep and
  // something left to send.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, big.size());

  on_progress_ = nullptr;
  restart();
  records_.clear();
  auto again = upload_files(s(), {local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(again) << again.error().text;
  // The summary counts the whole file, the part kept from the first run included.
  EXPECT_EQ(again->bytes, big.size());
  EXPECT_TRUE(same_bytes(dir_.read("there/big.bin"), big));
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_GE(records_.size(), 2u);
  EXPECT_EQ(records_[1].bytes_done, kept);  // the file's first record starts at the kept part
}

TEST_F(CopierTest, UploadStartsOverWhenThePartialFileDiffers) {
  std::string big = random_bytes(200'000, 2);
  dir_.write("here/big.bin", big);
  // Shorter than the source, so its size would allow resuming; only the comparison of its bytes
  // shows that it belongs to something else. The file's first record is then at 0.
  dir_.write("there/.big.bin.uvo-code-tmp", random_bytes(100'000, 3));
  auto done = upload_files(s(), {local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(done);
  EXPECT_TRUE(same_bytes(dir_.read("there/big.bin"), big));
  EXPECT_EQ(records_[1].bytes_done, 0u);
  // A partial file longer than the source is cut back, not written over, and the dates and the
  // replaced file's mode still come along.
  std::string small = random_bytes(50'000, 8);
  dir_.write("here/big.bin", small);
  set_times(here_ / "big.bin", 1'500'000'100, 1'500'000'000);
  ::chmod((there_ / "big.bin").c_str(), 0640);
  // Here the size alone rules out resuming: 300,000 bytes against 50,000. Written over without
  // being cut back, the file would keep 250,000 old bytes at its end.
  dir_.write("there/.big.bin.uvo-code-tmp", random_bytes(300'000, 9));
  ASSERT_TRUE(upload_files(s(), {local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true, true)));
  EXPECT_TRUE(same_bytes(dir_.read("there/big.bin"), small));
  EXPECT_EQ(mtime_of(there_ / "big.bin"), 1'500'000'000);
  EXPECT_EQ(mode_of(there_ / "big.bin"), 0640u);
  EXPECT_FALSE(fs::exists(there_ / ".big.bin.uvo-code-tmp"));
}

TEST_F(CopierTest, APartialFileThatCannotBeLookedAtStopsTheResumeInsteadOfBeingWrittenOver) {
  // The partial file, longer than the source: started over in place, its tail would stay behind
  // the new bytes. Its STAT is the third of each job (the target's look-up, its STAT, the
  // partial file's); "no such file" is the one answer that means it is not there.
  const std::string kept = "a partial copy longer than the source";
  struct Case {
    uint32_t status;
    const char* reason;
  };
  // Both statuses must lead to the same refusal; neither of them says that the file is not there.
  for (auto [status, reason] : {Case{kPermissionDeniedStatus, "Permission denied"}, Case{kFailureStatus, "Failure"}}) {
    SCOPED_TRACE(reason);
    dir_.write("here/a.txt", "new");
    dir_.write("there/a.txt", "old");
    dir_.write("there/.a.txt.uvo-code-tmp", kept);
    // Restarted in each round, so that the STATs are counted from 1 again.
    restart({{{kStatRequest, 3}, status}});
    auto up = upload_files(s(), {local("a.txt")}, remote(), job(ConflictPolicy::Overwrite, true));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().text, remote("a.txt") + ": cannot resume, as its partial copy " + remote(".a.txt.uvo-code-tmp") +
                                   " cannot be looked at (" + reason + ")");
    EXPECT_EQ(dir_.read("there/a.txt"), "old");
    EXPECT_EQ(dir_.read("there/.a.txt.uvo-code-tmp"), kept);

    // The same between two servers, the target's STATs counted alike.
    Server from;
    ASSERT_TRUE(from.session);
    dir_.write("here/src/a.txt", "new");
    dir_.write("here/dst/a.txt", "old");
    dir_.write("here/dst/.a.txt.uvo-code-tmp", kept);
    restart({{{kStatRequest, 3}, status}});
    // The fixture's server is the target this time, since it carries the refusal; the source is
    // the plain one.
    auto between = transfer_between(*from.session, s(), {local("src/a.txt")}, local("dst"), job(ConflictPolicy::Overwrite, true));
    ASSERT_FALSE(between);
    EXPECT_EQ(between.error().text, local("dst/a.txt") + ": cannot resume, as its partial copy " +
                                        local("dst/.a.txt.uvo-code-tmp") + " cannot be looked at (" + reason + ")");
    EXPECT_EQ(dir_.read("here/dst/a.txt"), "old");
    EXPECT_EQ(dir_.read("here/dst/.a.txt.uvo-code-tmp"), kept);
  }
  // Nothing there: the copy starts from the beginning as before.
  restart();
  fs::remove(there_ / ".a.txt.uvo-code-tmp");
  ASSERT_TRUE(upload_files(s(), {local("a.txt")}, remote(), job(ConflictPolicy::Overwrite, true)));
  EXPECT_EQ(dir_.read("there/a.txt"), "new");
}

TEST_F(CopierTest, CancelledUploadRemovesItsTemporaryFileAndKeepsFinishedFiles) {
  dir_.write("here/first.txt", "first");
  dir_.write("here/big.bin", random_bytes(2 << 20, 4));
  on_progress_ = [&](const TransferProgress& p) {
    if (p.current == remote("big.bin") && p.bytes_done > 300'000) cancel_ = true;
  };
  // Resume is on, yet the temporary file goes: a cancellation is not a break to be continued
  // later, as the dying server is in the resume test.
  auto done = upload_files(s(), {local("first.txt"), local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SshError::Kind::Cancelled);
  // first.txt was complete before the cancellation and must have got its final name, even if its
  // rename was still pending when big.bin started.
  EXPECT_EQ(dir_.read("there/first.txt"), "first");
  EXPECT_FALSE(fs::exists(there_ / ".big.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(there_ / "big.bin"));
}

TEST_F(CopierTest, RateLimitHoldsOverTheWholeUpload) {
  // 1,024,000 bytes at 102,400 a second take 10 seconds.
  dir_.write("here/a.bin", random_bytes(1'024'000, 5));
  testing_support::FakeClock clock;
  auto j = job();
  j.options.rate = 100 * 1024;
  j.options.clock = &clock;
  ASSERT_TRUE(upload_files(s(), {local("a.bin")}, remote(), j));
  EXPECT_GE(clock.elapsed(), 10s);
  // The time has to come from sleeping on the given clock. The second of slack leaves room for a
  // limit that lets a little through before it waits.
  EXPECT_GE(clock.slept(), 9s);  // the real time of the copy counts for nothing on this clock
}

// Download -------------------------------------------------------------------------------------

TEST_F(CopierTest, DownloadWalksSortedSafeNamedAndLeavesFolderLinksOut) {
  dir_.write("there/app/b.txt", "b");
  dir_.write("there/app/B.txt", "B");
  dir_.write("there/app/a/x.txt", "x");
  dir_.write("there/app/aux.txt", "aux");
  // The colon is replaced, which makes a:b into a_b. The server's own a_b comes later, as ':'
  // sorts before '_', finds the name taken and becomes a_b (2).
  dir_.write("there/app/a:b", "colon");
  dir_.write("there/app/a_b", "underscore");
  dir_.write("there/elsewhere/secret", "s");
  fs::create_directory_symlink(there_ / "elsewhere", there_ / "app" / "link");
  auto done = download_files(s(), {remote("app") + "/"}, local(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->targets, std::vector<std::string>{local("app")});
  EXPECT_EQ(dir_.read("here/app/_aux.txt"), "aux");
  EXPECT_EQ(dir_.read("here/app/a_b"), "colon");
  EXPECT_EQ(dir_.read("here/app/a_b (2)"), "underscore");
  EXPECT_FALSE(fs::exists(here_ / "app" / "link"));
  std::vector<std::string> order;
  // Runs of records for one file are folded into one entry, which leaves the order in which the
  // files were taken up.
  for (auto& r : records_)
    if (order.empty() || order.back() != r.current) order.push_back(r.current);
  // Sorted by the bytes of the server's names, so capitals come first: B.txt, a, a:b, a_b,
  // aux.txt, b.txt. The changed local names do not alter the order, which is why _aux.txt stands
  // after a_b (2). The leading empty name is the job's opening record.
  EXPECT_EQ(order, (std::vector<std::string>{"", local("app/B.txt"), local("app/a/x.txt"), local("app/a_b"),
                                             local("app/a_b (2)"), local("app/_aux.txt"), local("app/b.txt")}));
}

TEST_F(CopierTest, DownloadPoliciesAndKinds) {
  dir_.write("there/report.pdf", "new");
  dir_.write("here/report.pdf", "old");
  // Only report.pdf is taken here, so the first number tried is free and the old file stays.
  auto renamed = download_files(s(), {remote("report.pdf")}, local(), job(ConflictPolicy::Rename));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->targets, std::vector<std::string>{local("report (2).pdf")});
  EXPECT_EQ(dir_.read("here/report (2).pdf"), "new");
  EXPECT_EQ(dir_.read("here/report.pdf"), "old");
  auto skipped = download_files(s(), {remote("report.pdf")}, local(), job(ConflictPolicy::Skip));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->skipped, 1u);
  fs::create_directories(there_ / "logs");
  dir_.write("here/logs", "file");
  auto folder_on_file = download_files(s(), {remote("logs")}, local(), job());
  ASSERT_FALSE(folder_on_file);
  EXPECT_EQ(folder_on_file.error().text, local("logs") + ": is a file here");
  fs::create_directories(here_ / "report.pdf.d");
  dir_.write("there/report.pdf.d", "x");
  auto file_on_folder = download_files(s(), {remote("report.pdf.d")}, local(), job());
  ASSERT_FALSE(file_on_folder);
  EXPECT_EQ(file_on_folder.error().text, local("report.pdf.d") + ": is a folder here");
}

TEST_F(CopierTest, DownloadLeavesFifosOutOfAFolderAndRefusesOneNamedAlone) {
  // sftp-server's OPEN of a FIFO never answers, and nothing after it on the session does.
  dir_.write("there/app/a.txt", "a");
  ASSERT_EQ(::mkfifo((there_ / "app" / "pipe").c_str(), 0600), 0);
  // A FIFO asked for by name is an error, since the user would otherwise wait for a file that
  // never comes. Inside a folder it is passed over and the rest is copied.
  auto alone = download_files(s(), {remote("app/pipe")}, local(), job());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text, remote("app/pipe") + ": not a regular file");
  auto done = download_files(s(), {remote("app")}, local(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(dir_.read("here/app/a.txt"), "a");
  EXPECT_FALSE(fs::exists(here_ / "app" / "pipe"));
}

TEST_F(CopierTest, AFileInsideAnUploadIsRefusedWhereTheServerHasAFolder) {
  dir_.write("here/site/a.txt", "new a");
  dir_.write("here/site/b", "a file here");
  dir_.write("there/site/b/kept.txt", "kept");
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_FALSE(done);
  // Seen when the copy is planned, before anything is written.
  EXPECT_NE(done.error().text.find(remote("site/b") + ": is a folder on the server"), std::string::npos) << done.error().text;
  EXPECT_EQ(dir_.read("there/site/b/kept.txt"), "kept");
  // The name under which an old target is put aside must not appear: the folder b was never moved
  // out of the way for the file.
  EXPECT_FALSE(fs::exists(there_ / "site" / ".b.uvo-code-old"));
}

TEST_F(CopierTest, DownloadKeepsDatesAndTwoSourcesKeepTheirOwnFiles) {
  dir_.write("there/a/n.txt", "from a");
  dir_.write("there/b/n.txt", "from b");
  set_times(there_ / "a" / "n.txt", 1'400'000'100, 1'400'000'000);
  // Both sources are called n.txt. The first keeps the name and its date from the server; the
  // second becomes n (2).txt although the policy is Overwrite.
  auto done = download_files(s(), {remote("a/n.txt"), remote("b/n.txt")}, local(), job(ConflictPolicy::Overwrite, false, true));
  ASSERT_TRUE(done);
  EXPECT_EQ(dir_.read("here/n.txt"), "from a");
  EXPECT_EQ(dir_.read("here/n (2).txt"), "from b");
  EXPECT_EQ(mtime_of(here_ / "n.txt"), 1'400'000'000);
}

TEST_F(CopierTest, DownloadResumesAfterTheServerDiedMidFile) {
  std::string big = random_bytes(3 << 20, 6);
  dir_.write("there/big.bin", big);
  on_progress_ = [&](const TransferProgress& p) {
    // More than 1 MiB of the 3 MiB has been reported when the server dies, so a partial file is
    // there to continue from.
    if (p.bytes_done > (1 << 20)) server_->kill();
  };
  auto broken = download_files(s(), {remote("big.bin")}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(broken);
  auto partial = here_ / ".big.bin.uvo-code-tmp";
  ASSERT_TRUE(fs::exists(partial));
  uint64_t kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  on_progress_ = nullptr;
  restart();
  records_.clear();
  auto again = download_files(s(), {remote("big.bin")}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->bytes, big.size());
  EXPECT_TRUE(same_bytes(dir_.read("here/big.bin"), big));
  // The first record of the file starts at the size of the partial file, which shows that the kept
  // part was not fetched again.
  EXPECT_EQ(records_[1].bytes_done, kept);
  EXPECT_FALSE(fs::exists(partial));
}

// A file of several write-back runs and an odd tail, whole and resumed from inside a run: every
// byte lands at its place, and the partial file's bytes are kept as they were.
TEST_F(CopierTest, ADownloadOfManyPiecesArrivesWholeFreshAndResumed) {
  const std::string big = random_bytes((17 << 20) + 12'345, 9);
  dir_.write("there/big.bin", big);
  auto fresh = download_files(s(), {remote("big.bin")}, local(), job());
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_TRUE(same_bytes(dir_.read("here/big.bin"), big));
  // 9,437,191 bytes: the odd 7 make the copy continue in the middle of a piece, where a mistake in
  // rounding offsets would misplace bytes.
  const size_t kept = (9 << 20) + 7;
  dir_.write("here/.big.bin.uvo-code-tmp", big.substr(0, kept));
  records_.clear();
  auto resumed = download_files(s(), {remote("big.bin")}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(records_[1].bytes_done, kept);
  EXPECT_TRUE(same_bytes(dir_.read("here/big.bin"), big));
}

// The next file's OPEN goes out while the file before is still open: one refused then (as by a
// server's handle limit) is asked again in its turn, and only a refusal of that one fails the job.
TEST_F(CopierTest, ADownloadAsksAgainForAFileWhoseOpenSentAheadWasRefused) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "asked again and refused" : "refused ahead only");
    // a.txt takes the first OPEN. The second is the one sent ahead for b.txt, and the third asks
    // for b.txt again once its turn has come.
    Refusals refusals{{{kOpenRequest, 2}, kFailureStatus}};
    if (twice) refusals[{kOpenRequest, 3}] = kFailureStatus;
    restart(refusals);
    std::error_code ec;
    // The second round must start with an empty folder, or b.txt from the first round would still
    // be there for the check below.
    fs::remove_all(here_, ec);
    fs::create_directories(here_);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir_.write(std::string("there/tree/") + name, name);
    auto done = download_files(s(), {remote("tree")}, local(), job());
    if (twice) {
      ASSERT_FALSE(done);
      // A file finished before the failure keeps its place.
      EXPECT_EQ(dir_.read("here/tree/a.txt"), "a.txt");
      EXPECT_FALSE(fs::exists(here_ / "tree" / "b.txt"));
      continue;
    }
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->files, 3u);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(dir_.read(std::string("here/tree/") + name), name);
  }
}

TEST_F(CopierTest, DownloadRefusesAFifoOrALinkAtItsTemporaryName) {
  dir_.write("there/a.txt", "new");
  dir_.write("outside.txt", "outside");
  // The two settings open the temporary file differently, one to continue it and one to start
  // afresh, so each has to refuse on its own.
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    auto tmp = here_ / ".a.txt.uvo-code-tmp";
    fs::remove(tmp);
    // Opened for writing, a FIFO without a reader would block the download.
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    auto fifo = download_files(s(), {remote("a.txt")}, local(), job(ConflictPolicy::Overwrite, resume));
    ASSERT_FALSE(fifo);
    const std::string blocked = (here_ / "a.txt").string() + ": cannot be written, as " + tmp.string() + " is not a regular file";
    EXPECT_EQ(fifo.error().text, blocked);
    fs::remove(tmp);
    // Followed, this link would send the download's bytes into outside.txt, a file nobody asked to
    // change.
    fs::create_symlink(dir_ / "outside.txt", tmp);
    auto link = download_files(s(), {remote("a.txt")}, local(), job(ConflictPolicy::Overwrite, resume));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text, blocked);
    EXPECT_EQ(dir_.read("outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(here_ / "a.txt"));
  }
  // A target folder that went away: the failure names the file the user asked for.
  auto gone = download_files(s(), {remote("a.txt")}, local("gone"), job(ConflictPolicy::Overwrite, false));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text.rfind(local("gone/a.txt") + ": ", 0), 0u) << gone.error().text;
  // The temporary name means nothing to the user, so a failure to create it is reported under the
  // target's name.
  EXPECT_EQ(gone.error().text.find(".uvo-code-tmp"), std::string::npos) << gone.error().text;
}

TEST_F(CopierTest, CancelledDownloadRemovesItsTemporaryFile) {
  dir_.write("there/big.bin", random_bytes(2 << 20, 7));
  on_progress_ = [&](const TransferProgress& p) {
    if (p.bytes_done > 300'000) cancel_ = true;
  };
  // Just over 300,000 of 2 MiB have come when the flag is set. Resume does not save the partial
  // file here, as in the cancelled upload.
  auto done = download_files(s(), {remote("big.bin")}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SshError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(here_ / ".big.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(here_ / "big.bin"));
}

TEST_F(CopierTest, DownloadRenamesAFileOnlyAfterItsBatchIsFlushedAndACancelDropsTheUnflushed) {
  // Ten files in batches of four: the first two batches are flushed and renamed, the ninth
  // file is copied but not yet flushed when the cancel comes during the tenth.
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) {
    // Each file has its own seed and its own length, so contents that end up under the wrong name
    // are noticed.
    bodies.push_back(random_bytes(20'000 + i, 40 + i));
    dir_.write("there/src/f" + std::to_string(i) + ".bin", bodies.back());
  }
  std::vector<std::string> steps;
  testing_support::FakeClock still;
  auto batched = [&](bool cancelling) {
    CopyJob j = job();
    j.options.batch_files = 4;
    j.options.clock = &still;  // no batch goes early for its age, however slow the machine
    j.options.disk_steps = [&](const std::string& step) { steps.push_back(step); };
    on_progress_ = [&, cancelling](const TransferProgress& p) {
      // Set at the first record of f9.bin, when f8.bin is complete but still waits for its batch
      // to fill.
      if (cancelling && p.current == local("src/f9.bin")) cancel_ = true;
    };
    return j;
  };
  auto whole = download_files(s(), {remote("src")}, local(), batched(false));
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->files, 10u);
  // The position of a step, or steps.size() if it never happened; the check that the rename lies
  // below that size catches a missing one.
  auto flushed_at = [&](const std::string& temporary) {
    return std::find(steps.begin(), steps.end(), "flushed " + temporary) - steps.begin();
  };
  auto renamed_at = [&](const std::string& target) {
    return std::find(steps.begin(), steps.end(), "renamed " + target) - steps.begin();
  };
  for (int i = 0; i < 10; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    long flushed = flushed_at(local("src/." + name + ".uvo-code-tmp")), renamed = renamed_at(local("src/" + name));
    ASSERT_LT(renamed, long(steps.size())) << name;
    EXPECT_LT(flushed, renamed) << name;
    // Its batch's flush covers the whole batch before any of the batch is renamed.
    long batch_start = long(i / 4) * 8;
    EXPECT_EQ(flushed, batch_start + i % 4) << name;
    EXPECT_EQ(dir_.read("here/src/" + name), bodies[i]);
  }

  fs::remove_all(here_ / "src");
  steps.clear();
  records_.clear();
  auto cancelled = download_files(s(), {remote("src")}, local(), batched(true));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(here_ / "src")) left.insert(e.path().filename().string());
  std::set<std::string> flushed;
  for (int i = 0; i < 8; ++i) flushed.insert("f" + std::to_string(i) + ".bin");
  EXPECT_EQ(left, flushed);  // no temporary file, and not the ninth file that was never flushed
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dir_.read("here/src/f" + std::to_string(i) + ".bin"), bodies[i]);
  // A file counts as done once it has been renamed, so f8.bin, copied but never flushed, is not
  // among them.
  EXPECT_EQ(records_.back().files_done, 8u);
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("renamed "); }), 8);
}

TEST_F(CopierTest, ACancelDuringTheRateLimitsSleepEndsEveryDirectionAtOnce) {
  // 1 KiB/s owes 256 s after the first piece; the cancel comes 200 ms into that sleep.
  std::string big = random_bytes(1 << 20, 12);
  dir_.write("here/up.bin", big);
  dir_.write("there/down.bin", big);
  Server other;
  ASSERT_TRUE(other.session);
  auto slow = [&](testing_support::CancelAfter& clock) {
    // The direction before has set the flag, and a job that starts with it set would end before it
    // ever slept.
    cancel_ = false;
    auto j = job(ConflictPolicy::Overwrite, true);
    j.options.rate = 1024;
    j.options.clock = &clock;
    return j;
  };
  fs::create_directories(dir_ / "between");
  for (int direction = 0; direction < 3; ++direction) {
    SCOPED_TRACE(direction);
    testing_support::CancelAfter clock(cancel_, 200ms);
    auto j = slow(clock);
    auto done = direction == 0   ? upload_files(s(), {local("up.bin")}, remote(), j)
                : direction == 1 ? download_files(s(), {remote("down.bin")}, local(), j)
                                 : transfer_between(s(), *other.session, {remote("down.bin")}, (dir_ / "between").string(), j);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, SshError::Kind::Cancelled);
    // The long wait is cut into slices with the flag looked at between them, so a cancellation
    // waits for one slice at most and not for the rest of the 256 seconds.
    EXPECT_LE(clock.slept(), 200ms + kRateSleepSlice);
    EXPECT_LE(clock.longest_sleep(), kRateSleepSlice);
  }
  EXPECT_FALSE(fs::exists(there_ / ".up.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(here_ / ".down.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "between" / ".down.bin.uvo-code-tmp"));
}

TEST_F(CopierTest, FilesWithNamesOfFullLengthCopyEveryWayAndResumeUnderTheirShortenedTemporaryName) {
  // The usual dot in front and .uvo-code-tmp behind would add 14 bytes. At 268 the name would pass
  // Linux's limit of 255, so the temporary name has to be shortened.
  const std::string name = std::string(250, 'n') + ".bin";  // 254 bytes: the longest name plus a little
  const std::string body = random_bytes(3 << 20, 9);
  dir_.write("here/up/" + name, body);
  auto up = upload_files(s(), {local("up/" + name)}, remote(), job());
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_TRUE(same_bytes(dir_.read("there/" + name), body));
  Server other;
  ASSERT_TRUE(other.session);
  fs::create_directories(here_ / "between");
  auto between = transfer_between(s(), *other.session, {remote(name)}, local("between"), job());
  ASSERT_TRUE(between) << between.error().text;
  EXPECT_TRUE(same_bytes(dir_.read("here/between/" + name), body));

  // A download broken off leaves its partial file under the short name, and the next run finds it.
  on_progress_ = [&](const TransferProgress& p) {
    if (p.bytes_done > (1 << 20)) server_->kill();
  };
  ASSERT_FALSE(download_files(s(), {remote(name)}, local(), job(ConflictPolicy::Overwrite, true)));
  // Asks the code for the name instead of repeating the shortening rule. It has to come out the
  // same on each run, or a later one would not find the partial file.
  const fs::path partial = here_ / sftp::temporary_name(name);
  ASSERT_TRUE(fs::exists(partial));
  on_progress_ = nullptr;
  restart();
  records_.clear();
  auto down = download_files(s(), {remote(name)}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_GT(records_[1].bytes_done, 0u) << "continued, not started over";
  EXPECT_TRUE(same_bytes(dir_.read("here/" + name), body));
  EXPECT_FALSE(fs::exists(partial));
}

// Between --------------------------------------------------------------------------------------

TEST_F(CopierTest, BetweenKeepsTheTargetsModeOrTakesTheSources) {
  Server other;
  ASSERT_TRUE(other.session);
  dir_.write("there/src/run.sh", "#!/bin/sh");
  dir_.write("there/src/kept.sh", "#!/bin/sh new");
  dir_.write("here/dst/kept.sh", "old");
  ::chmod((there_ / "src" / "run.sh").c_str(), 0755);
  ::chmod((there_ / "src" / "kept.sh").c_str(), 0755);
  ::chmod((here_ / "dst" / "kept.sh").c_str(), 0640);
  set_times(there_ / "src" / "run.sh", 1'300'000'100, 1'300'000'000);
  // run.sh has no predecessor in the target folder and takes the source's 0755; kept.sh replaces a
  // file and keeps that file's 0640.
  auto done = transfer_between(s(), *other.session, {remote("src/run.sh"), remote("src/kept.sh")}, local("dst"),
                               job(ConflictPolicy::Overwrite, false, true));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(mode_of(here_ / "dst" / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(here_ / "dst" / "kept.sh"), 0640u);
  EXPECT_EQ(dir_.read("here/dst/kept.sh"), "#!/bin/sh new");
  EXPECT_EQ(mtime_of(here_ / "dst" / "run.sh"), 1'300'000'000);
}

TEST_F(CopierTest, BetweenPoliciesAndFolders) {
  Server other;
  dir_.write("there/src/a.txt", "a");
  dir_.write("there/src/dir/b.txt", "b");
  dir_.write("here/dst/a.txt", "old");
  dir_.write("here/dst/a (2).txt", "old 2");
  auto renamed = transfer_between(s(), *other.session, {remote("src/a.txt"), remote("src/dir/")}, local("dst") + "/",
                                  job(ConflictPolicy::Rename));
  ASSERT_TRUE(renamed);
  // a.txt and a (2).txt are taken, so the file becomes a (3).txt. The folder's name is free and
  // stays as it is.
  EXPECT_EQ(renamed->targets, (std::vector<std::string>{local("dst/a (3).txt"), local("dst/dir")}));
  EXPECT_EQ(dir_.read("here/dst/dir/b.txt"), "b");
  // dir exists from the copy before. Under Overwrite the folders are merged, and the existing one
  // is counted.
  auto merged = transfer_between(s(), *other.session, {remote("src/dir")}, local("dst"), job());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->folders, 1u);
  dir_.write("here/dst2/dir", "file");
  auto kinds = transfer_between(s(), *other.session, {remote("src/dir")}, local("dst2"), job());
  ASSERT_FALSE(kinds);
  EXPECT_EQ(kinds.error().text, local("dst2/dir") + ": is a file on the other server");
}

TEST_F(CopierTest, ServerSourcesEndingInDotsAreNormalisedAndARootIsRefused) {
  Server other;
  ASSERT_TRUE(other.session);
  dir_.write("there/src/inner/x.txt", "x");
  fs::create_directories(here_ / "dst");
  fs::create_directories(here_ / "down");
  auto between = transfer_between(s(), *other.session, {remote("src/inner/..")}, local("dst"), job());
  ASSERT_TRUE(between) << between.error().text;
  EXPECT_EQ(between->targets, std::vector<std::string>{local("dst/src")});
  EXPECT_EQ(dir_.read("here/dst/src/inner/x.txt"), "x");
  auto down = download_files(s(), {remote("src/inner/../")}, local("down"), job());
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(down->targets, std::vector<std::string>{local("down/src")});
  EXPECT_EQ(dir_.read("here/down/src/inner/x.txt"), "x");
  // Each of these comes down to the root or climbs above where it starts, so no name is left for
  // the copy. They are refused both between servers and in a download.
  for (std::string bare : {"/", "/..", "/tmp/..", "a/../.."}) {
    auto refused = transfer_between(s(), *other.session, {bare}, local("dst"), job());
    ASSERT_FALSE(refused) << bare;
    EXPECT_EQ(refused.error().kind, SshError::Kind::Sftp);
    EXPECT_FALSE(download_files(s(), {bare}, local("down"), job())) << bare;
  }
}

TEST_F(CopierTest, BetweenResumesAfterTheTargetServerDiedAndCancelRemovesTheTemporaryFile) {
  auto other = std::make_unique<Server>();
  std::string big = random_bytes(3 << 20, 8);
  dir_.write("there/big.bin", big);
  fs::create_directories(here_ / "dst");
  on_progress_ = [&](const TransferProgress& p) {
    // The target's server dies while the source's goes on, so it is the writing side that breaks.
    if (p.bytes_done > (1 << 20)) other->kill();
  };
  auto broken = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst"), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(broken);
  auto partial = here_ / "dst" / ".big.bin.uvo-code-tmp";
  ASSERT_TRUE(fs::exists(partial));
  uint64_t kept = fs::file_size(partial);
  on_progress_ = nullptr;
  // A new process on the same disk, where the partial file still lies; the session to the source
  // is used again as it was.
  other = std::make_unique<Server>();
  records_.clear();
  auto again = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst"), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(same_bytes(dir_.read("here/dst/big.bin"), big));
  EXPECT_EQ(records_[1].bytes_done, kept);

  on_progress_ = [&](const TransferProgress& p) {
    if (p.bytes_done > 300'000) cancel_ = true;
  };
  auto cancelled = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst") + "/again",
                                    job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(cancelled);  // the target folder does not exist
  fs::create_directories(here_ / "dst" / "again");
  // The hook set above is still in place, so this run is cancelled after 300,000 bytes. Now that
  // the folder exists, the copy gets far enough for that.
  cancelled = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst/again"), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(here_ / "dst" / "again" / ".big.bin.uvo-code-tmp"));
}

}  // namespace
}  // namespace uvo::transfer
