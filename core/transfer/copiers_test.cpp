// The three copiers against OpenSSH's own sftp-server on pipes: policies, kept modes and
// dates, resumption after the server process dies mid-file, cancellation, the rate limit.
#include "core/transfer/copiers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/transfer/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::transfer {
namespace {

namespace fs = std::filesystem;
using uvo::testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/lib/openssh/sftp-server";

// One sftp-server process on pipes, and the session on it.
class Server {
 public:
  Server() {
    int to[2], from[2];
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
    auto opened = sftp::sftp_start(sftp::fd_stream(from[0], to[1]), {});
    if (opened) session = *opened;
  }
  ~Server() {
    sftp::sftp_close(session);
    kill();
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::shared_ptr<sftp::Sftp> session;

 private:
  pid_t pid_ = -1;
};

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen());
  return s;
}

uint32_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

time_t mtime_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

void set_times(const fs::path& p, time_t atime, time_t mtime) {
  timespec t[2] = {{atime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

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
    j.progress = [this](const TransferProgress& p) {
      records_.push_back(p);
      if (on_progress_) on_progress_(p);
    };
    return j;
  }
  std::string remote(const std::string& rel = "") const { return rel.empty() ? there_.string() : (there_ / rel).string(); }
  std::string local(const std::string& rel = "") const { return rel.empty() ? here_.string() : (here_ / rel).string(); }
  void restart() {
    server_.reset();
    server_ = std::make_unique<Server>();
    ASSERT_TRUE(server_->session);
  }

  TempDir dir_;
  fs::path here_ = dir_ / "here";
  fs::path there_ = dir_ / "there";
  std::unique_ptr<Server> server_ = std::make_unique<Server>();
  CancelFlag cancel_{false};
  std::vector<TransferProgress> records_;
  std::function<void(const TransferProgress&)> on_progress_;
};

// Upload ---------------------------------------------------------------------------------------

TEST_F(CopierTest, UploadCopiesFoldersAndFilesAndCountsThem) {
  dir_.write("here/site/index.php", "<?php");
  dir_.write("here/site/css/a.css", "a{}");
  dir_.write("here/one.txt", "1");
  auto done = upload_files(s(), {local("site/"), local("one.txt")}, remote() + "/", job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->files, 3u);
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
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].files_total, 0u);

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
  auto done = upload_files(s(), {local("site")}, remote(), job());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->folders, 1u);
  EXPECT_EQ(dir_.read("there/site/a.txt"), "new a");
  EXPECT_EQ(dir_.read("there/site/only-there.txt"), "stays");
  EXPECT_EQ(mode_of(there_ / "site" / "a.txt"), 0640u);
}

TEST_F(CopierTest, UploadKeepsDatesWhenAsked) {
  dir_.write("here/dated.txt", "d");
  dir_.write("here/undated.txt", "u");
  set_times(here_ / "dated.txt", 1'500'000'100, 1'500'000'000);
  set_times(here_ / "undated.txt", 1'500'000'100, 1'500'000'000);
  ASSERT_TRUE(upload_files(s(), {local("dated.txt")}, remote(), job(ConflictPolicy::Overwrite, false, true)));
  ASSERT_TRUE(upload_files(s(), {local("undated.txt")}, remote(), job()));
  EXPECT_EQ(mtime_of(there_ / "dated.txt"), 1'500'000'000);
  EXPECT_NE(mtime_of(there_ / "undated.txt"), 1'500'000'000);
}

TEST_F(CopierTest, TwoUploadSourcesWithOneNameNeverReplaceEachOther) {
  dir_.write("here/a/notes.txt", "from a");
  dir_.write("here/b/notes.txt", "from b");
  auto done = upload_files(s(), {local("a/notes.txt"), local("b/notes.txt")}, remote(), job());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->targets, (std::vector<std::string>{remote("notes.txt"), remote("notes (2).txt")}));
  EXPECT_EQ(dir_.read("there/notes.txt"), "from a");
  EXPECT_EQ(dir_.read("there/notes (2).txt"), "from b");
  fs::create_directories(there_ / "sub");
  auto skipped = upload_files(s(), {local("a/notes.txt"), local("b/notes.txt")}, remote("sub"), job(ConflictPolicy::Skip));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->targets, std::vector<std::string>{remote("sub/notes.txt")});
  EXPECT_EQ(skipped->skipped, 1u);
  EXPECT_EQ(dir_.read("there/sub/notes.txt"), "from a");
}

TEST_F(CopierTest, UploadSourcesEndingInDotsAreNormalisedAndARootIsRefused) {
  dir_.write("here/site/inner/x.txt", "x");
  auto done = upload_files(s(), {local("site/inner/..")}, remote(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->targets, std::vector<std::string>{remote("site")});
  EXPECT_EQ(dir_.read("there/site/inner/x.txt"), "x");
  auto root = upload_files(s(), {"/"}, remote(), job());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, SshError::Kind::Sftp);
}

TEST_F(CopierTest, UploadLeavesFifosAndDevicesOutInsteadOfBlocking) {
  dir_.write("here/site/a.txt", "a");
  ASSERT_EQ(::mkfifo((here_ / "site" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((here_ / "lone-pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", here_ / "site" / "zero");
  auto done = upload_files(s(), {local("site"), local("lone-pipe"), "/dev/zero"}, remote(), job());
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->files, 1u);
  EXPECT_EQ(done->skipped, 2u);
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
    if (p.current == remote("big.bin") && p.bytes_done > 5 + (1 << 20)) server_->kill();
  };
  auto broken = upload_files(s(), {local("first.txt"), local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, SshError::Kind::Sftp);
  auto partial = there_ / ".big.bin.uvo-code-tmp";
  ASSERT_TRUE(fs::exists(partial));
  uint64_t kept = fs::file_size(partial);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, big.size());

  on_progress_ = nullptr;
  restart();
  records_.clear();
  auto again = upload_files(s(), {local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->bytes, big.size());
  EXPECT_EQ(dir_.read("there/big.bin"), big);
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_GE(records_.size(), 2u);
  EXPECT_EQ(records_[1].bytes_done, kept);  // the file's first record starts at the kept part
}

TEST_F(CopierTest, UploadStartsOverWhenThePartialFileDiffers) {
  std::string big = random_bytes(200'000, 2);
  dir_.write("here/big.bin", big);
  dir_.write("there/.big.bin.uvo-code-tmp", random_bytes(100'000, 3));
  auto done = upload_files(s(), {local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(done);
  EXPECT_EQ(dir_.read("there/big.bin"), big);
  EXPECT_EQ(records_[1].bytes_done, 0u);
}

TEST_F(CopierTest, CancelledUploadRemovesItsTemporaryFileAndKeepsFinishedFiles) {
  dir_.write("here/first.txt", "first");
  dir_.write("here/big.bin", random_bytes(2 << 20, 4));
  on_progress_ = [&](const TransferProgress& p) {
    if (p.current == remote("big.bin") && p.bytes_done > 300'000) cancel_ = true;
  };
  auto done = upload_files(s(), {local("first.txt"), local("big.bin")}, remote(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SshError::Kind::Cancelled);
  EXPECT_EQ(dir_.read("there/first.txt"), "first");
  EXPECT_FALSE(fs::exists(there_ / ".big.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(there_ / "big.bin"));
}

TEST_F(CopierTest, RateLimitHoldsOverTheWholeUpload) {
  dir_.write("here/a.bin", random_bytes(1'024'000, 5));
  testing_support::FakeClock clock;
  auto j = job();
  j.options.rate = 100 * 1024;
  j.options.clock = &clock;
  ASSERT_TRUE(upload_files(s(), {local("a.bin")}, remote(), j));
  EXPECT_GE(clock.elapsed(), 10s);
  EXPECT_GE(clock.slept(), 9s);  // the real time of the copy counts for nothing on this clock
}

// Download -------------------------------------------------------------------------------------

TEST_F(CopierTest, DownloadWalksSortedSafeNamedAndLeavesFolderLinksOut) {
  dir_.write("there/app/b.txt", "b");
  dir_.write("there/app/B.txt", "B");
  dir_.write("there/app/a/x.txt", "x");
  dir_.write("there/app/aux.txt", "aux");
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
  for (auto& r : records_)
    if (order.empty() || order.back() != r.current) order.push_back(r.current);
  EXPECT_EQ(order, (std::vector<std::string>{"", local("app/B.txt"), local("app/a/x.txt"), local("app/a_b"),
                                             local("app/a_b (2)"), local("app/_aux.txt"), local("app/b.txt")}));
}

TEST_F(CopierTest, DownloadPoliciesAndKinds) {
  dir_.write("there/report.pdf", "new");
  dir_.write("here/report.pdf", "old");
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

TEST_F(CopierTest, DownloadKeepsDatesAndTwoSourcesKeepTheirOwnFiles) {
  dir_.write("there/a/n.txt", "from a");
  dir_.write("there/b/n.txt", "from b");
  set_times(there_ / "a" / "n.txt", 1'400'000'100, 1'400'000'000);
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
  EXPECT_EQ(dir_.read("here/big.bin"), big);
  EXPECT_EQ(records_[1].bytes_done, kept);
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(CopierTest, CancelledDownloadRemovesItsTemporaryFile) {
  dir_.write("there/big.bin", random_bytes(2 << 20, 7));
  on_progress_ = [&](const TransferProgress& p) {
    if (p.bytes_done > 300'000) cancel_ = true;
  };
  auto done = download_files(s(), {remote("big.bin")}, local(), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SshError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(here_ / ".big.bin.uvo-code-tmp"));
  EXPECT_FALSE(fs::exists(here_ / "big.bin"));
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
  EXPECT_EQ(renamed->targets, (std::vector<std::string>{local("dst/a (3).txt"), local("dst/dir")}));
  EXPECT_EQ(dir_.read("here/dst/dir/b.txt"), "b");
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
    if (p.bytes_done > (1 << 20)) other->kill();
  };
  auto broken = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst"), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(broken);
  auto partial = here_ / "dst" / ".big.bin.uvo-code-tmp";
  ASSERT_TRUE(fs::exists(partial));
  uint64_t kept = fs::file_size(partial);
  on_progress_ = nullptr;
  other = std::make_unique<Server>();
  records_.clear();
  auto again = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst"), job(ConflictPolicy::Overwrite, true));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(dir_.read("here/dst/big.bin"), big);
  EXPECT_EQ(records_[1].bytes_done, kept);

  on_progress_ = [&](const TransferProgress& p) {
    if (p.bytes_done > 300'000) cancel_ = true;
  };
  auto cancelled = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst") + "/again",
                                    job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(cancelled);  // the target folder does not exist
  fs::create_directories(here_ / "dst" / "again");
  cancelled = transfer_between(s(), *other->session, {remote("big.bin")}, local("dst/again"), job(ConflictPolicy::Overwrite, true));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SshError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(here_ / "dst" / "again" / ".big.bin.uvo-code-tmp"));
}

}  // namespace
}  // namespace uvo::transfer
