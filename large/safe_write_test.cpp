#include "large/safe_write.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace uvo {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "uvo-sw-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names in the folder other than the given ones.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// ".<target>.uvo-code-<tag>-" and eight lower-case hexadecimal digits.
bool is_sibling_name(const std::string& name, const std::string& target,
                     std::initializer_list<const char*> tags) {
  for (const char* tag : tags) {
    std::string prefix = "." + target + ".uvo-code-" + tag + "-";
    if (name.size() == prefix.size() + 8 && name.starts_with(prefix) &&
        name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
      return true;
  }
  return false;
}

SaveError::Kind kind_of(const std::expected<Fingerprint, SaveError>& r) {
  return r.error().kind;
}

TEST(SafeWrite, CreatesOnlyNewFilesWithoutFingerprint) {
  TempDir dir;
  fs::path p = dir.path / "new.txt";
  auto made = write_file_safely(p, "hello", std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_EQ(get(p), "hello");
  EXPECT_EQ(*made, *file_fingerprint(p));

  auto again = write_file_safely(p, "other", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_of(again), SaveError::Kind::Exists);
  EXPECT_EQ(get(p), "hello");
  EXPECT_TRUE(others(dir.path, {"new.txt"}).empty());

  auto no_name = write_file_safely(dir.path / "", "x", std::nullopt);
  ASSERT_FALSE(no_name);
  EXPECT_EQ(save_error_text(no_name.error()), "the path has no file name");
  auto no_folder = write_file_safely(dir.path / "missing" / "a.txt", "x", std::nullopt);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(kind_of(no_folder), SaveError::Kind::Io);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

TEST(SafeWrite, RefusesAFileChangedOrDeletedSinceItWasRead) {
  for (WritePolicy policy : {WritePolicy::Auto, WritePolicy::InPlace}) {
    TempDir dir;
    fs::path p = dir.path / "doc.txt";
    put(p, "original");
    Fingerprint fp = *file_fingerprint(p);
    put(p, "changed by someone else");
    auto changed = write_file_safely(p, "mine", fp, policy);
    ASSERT_FALSE(changed);
    EXPECT_EQ(kind_of(changed), SaveError::Kind::ChangedOnDisk);
    EXPECT_EQ(get(p), "changed by someone else");

    fs::remove(p);
    auto deleted = write_file_safely(p, "mine", fp, policy);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(kind_of(deleted), SaveError::Kind::Deleted);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(others(dir.path, {}).empty());
  }
}

TEST(SafeWrite, ReplacesKeepingModeAndWritesThroughLinks) {
  TempDir dir;
  fs::path p = dir.path / "script.sh";
  put(p, "old");
  ::chmod(p.c_str(), 0754);
  fs::path link = dir.path / "link.sh";
  fs::create_symlink("script.sh", link);

  auto written = write_file_safely(link, "new content", *file_fingerprint(p));
  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(get(p), "new content");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  EXPECT_EQ(*written, *file_fingerprint(p));
  EXPECT_TRUE(others(dir.path, {"script.sh", "link.sh"}).empty());

  // Empty bytes truncate, in place too.
  ASSERT_TRUE(write_file_safely(p, "", *file_fingerprint(p), WritePolicy::InPlace));
  EXPECT_EQ(get(p), "");
}

TEST(SafeWrite, RewritesHardLinkedFilesInPlace) {
  TempDir dir;
  fs::path a = dir.path / "a", b = dir.path / "b";
  put(a, "shared");
  fs::create_hard_link(a, b);
  EXPECT_TRUE(needs_in_place(a));
  ASSERT_TRUE(write_file_safely(a, "both see this", *file_fingerprint(a)));
  EXPECT_EQ(get(b), "both see this");
  EXPECT_TRUE(others(dir.path, {"a", "b"}).empty());
}

TEST(SafeWrite, RefusesSpecialFiles) {
  TempDir dir;
  fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Fingerprint any;
  auto r = write_file_safely(fifo, "x", any);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r), SaveError::Kind::Io);
  EXPECT_EQ(kind_of(write_file_safely(fifo, "x", std::nullopt)), SaveError::Kind::Exists);
}

TEST(SafeWrite, RemovesStaleSiblingsButKeepsWhatIsInUse) {
  TempDir dir;
  fs::path p = dir.path / "notes.txt";
  put(p, "x");
  auto tmp = *temp_sibling(p, "tmp");
  EXPECT_TRUE(is_sibling_name(tmp.filename().string(), "notes.txt", {"tmp"})) << tmp;
  put(tmp, "stale");
  fs::path bak = dir.path / ".notes.txt.uvo-code-bak-00000001";
  fs::path copy = dir.path / ".notes.txt.uvo-code-copy-00000002";
  fs::path used = dir.path / ".notes.txt.uvo-code-bak-00000003";
  fs::path other = dir.path / ".other.txt.uvo-code-tmp-00000004";
  for (const auto& s : {bak, copy, used, other}) put(s, "s");
  register_sibling_in_use(used);

  fs::path marker = dir.path / ".notes.txt.uvo-code-inplace-00000005";
  put(marker, "m");
  remove_stale_siblings(p);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(bak));
  EXPECT_TRUE(fs::exists(copy));  // an interrupted in-place save may need it
  EXPECT_TRUE(fs::exists(used));
  EXPECT_TRUE(fs::exists(other));

  fs::remove(marker);
  ASSERT_TRUE(write_file_safely(p, "y", *file_fingerprint(p)));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(used));
  release_sibling_in_use(used);
  EXPECT_FALSE(sibling_in_use(used));
}

TEST(SafeWrite, ReplaceWithBackupKeepsTheOldFileWhenAsked) {
  TempDir dir;
  fs::path p = dir.path / "big.log";
  put(p, "old");
  fs::path repl = *temp_sibling(p, "tmp");
  put(repl, "new");
  TempGuard guard(repl);
  fs::path kept;
  ASSERT_TRUE(replace_with_backup(p, repl, guard, [&](fs::path b) { kept = std::move(b); }));
  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(get(kept), "old");
}

// Runs `body` in a child process with a private mount namespace; its text is the failure.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(SafeWrite, AFullDiskAnswersNoSpaceAndKeepsTheOriginal) {
  TempDir dir;
  std::string result = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0)
      return "skip: no mount namespace (" + std::string(strerror(errno)) + ")";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "skip: mount private";
    if (::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=256k") != 0)
      return "skip: cannot mount a tmpfs (" + std::string(strerror(errno)) + ")";
    fs::path p = dir.path / "doc.txt";
    std::string original(100 * 1024, 'o');
    put(p, original);
    if (get(p) != original) return "setup";
    for (WritePolicy policy : {WritePolicy::Auto, WritePolicy::InPlace}) {
      auto r = write_file_safely(p, std::string(300 * 1024, 'n'), *file_fingerprint(p), policy);
      if (r) return "a write beyond the disk succeeded";
      if (r.error().kind != SaveError::Kind::NoSpace)
        return "not NoSpace: " + save_error_text(r.error());
      // The real figures: the new content (in place: room for the backup of the old one too)
      // and what the volume has left.
      struct statvfs info {};
      ::statvfs(dir.path.c_str(), &info);
      const uint64_t free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
      if (r.error().needed != 300 * 1024 || r.error().free != free || free == 0)
        return "figures " + save_error_text(r.error());
      if (get(p) != original) return "the original changed";
      if (!others(dir.path, {"doc.txt"}).empty())
        return "a sibling was left: " + others(dir.path, {"doc.txt"})[0];
    }
    auto fresh =
        write_file_safely(dir.path / "fresh.txt", std::string(300 * 1024, 'n'), std::nullopt);
    if (fresh || fresh.error().kind != SaveError::Kind::NoSpace)
      return "a new file beyond the disk";
    if (!others(dir.path, {"doc.txt"}).empty()) return "a new file left something";
    return "";
  });
  if (result.starts_with("skip:")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

TEST(SafeWrite, ABusyTargetAnswersInUseAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path p = dir.path / "mounted.txt";
  fs::path source = dir.path / "source.txt";
  put(p, "under");
  put(source, "held");
  std::string result = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: mount private";
    // A file mounted over the target: the system refuses to replace it (EBUSY).
    if (::mount(source.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0) return "skip: cannot bind-mount";
    auto r = write_file_safely(p, "new", *file_fingerprint(p));
    if (r) return "replaced a mount point";
    if (r.error().kind != SaveError::Kind::InUse) return "not InUse: " + save_error_text(r.error());
    if (!save_error_text(r.error()).starts_with("the file is in use by another program: ")) return "text";
    if (get(p) != "held") return "the target changed";
    if (!others(dir.path, {"mounted.txt", "source.txt"}).empty()) return "a temporary file was left";
    return "";
  });
  if (result.starts_with("skip:")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

// The whole copies among the target's siblings of `tag`.
int whole_siblings(const fs::path& p, std::string_view tag, const std::string& a, const std::string& b) {
  int n = 0;
  for (const auto& s : list_siblings(p, tag)) {
    std::string bytes = get(s);
    n += bytes == a || bytes == b;
  }
  return n;
}

// A real child process saves over and over and is killed at random moments; then the file is
// opened (or saved): it is whole, old or new, and no backup went while it was the only copy.
void kill_writers(WritePolicy policy, int rounds) {
  TempDir dir;
  fs::path p = dir.path / "target.txt";
  const std::string a(64 * 1024, 'a'), b(192 * 1024, 'b');
  put(p, a);
  std::mt19937 rng(12345);
  int swaps = 0, torn = 0;
  std::string last = b;
  // Kill within about three writes of the writer's start, however fast this machine writes.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_file_safely(p, b, *file_fingerprint(p), policy));
  auto one = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  uint64_t span = std::max<uint64_t>(300, 3 * static_cast<uint64_t>(one.count()));
  for (int round = 0; round < rounds; ++round) {
    // A forked writer can be much slower than the first write (sanitizers, a loaded machine):
    // while no kill has landed after a finished write, give the writers longer.
    if (round % 10 == 9 && swaps == 0) span *= 4;
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(started[0]);
      (void)!::write(started[1], "s", 1);
      for (;;) {
        auto fp = file_fingerprint(p);
        if (!fp) ::_exit(2);
        (void)write_file_safely(p, fp->size == a.size() ? b : a, *fp, policy);
      }
    }
    ::close(started[1]);
    char byte;
    (void)!::read(started[0], &byte, 1);
    ::close(started[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;
    std::string now = get(p);
    if (now != a && now != b) {
      ++torn;
      ASSERT_GE(whole_siblings(p, kPreviousTag, a, b), 1)
          << "a torn file of " << now.size() << " bytes without a whole backup in round " << round;
    }
    for (const auto& name : others(dir.path, {"target.txt"}))
      ASSERT_TRUE(is_sibling_name(name, "target.txt", {"tmp", "bak", "prev"})) << "stray file " << name;
    // Odd rounds open the file, even ones save it again (the writer's next save). A save may
    // find the file put back from its backup first: that is a change on disk, never a tear.
    if (round % 2) {
      tidy_interrupted_saves(p);
    } else {
      auto fp = file_fingerprint(p);
      ASSERT_TRUE(fp);
      auto saved = write_file_safely(p, now == a ? b : a, *fp, policy);
      ASSERT_TRUE(saved || saved.error().kind == SaveError::Kind::ChangedOnDisk)
          << save_error_text(saved.error()) << " in round " << round;
    }
    now = get(p);
    ASSERT_TRUE(now == a || now == b) << "partial file of " << now.size() << " bytes after opening it in round " << round;
    EXPECT_TRUE(list_siblings(p, kPreviousTag).empty()) << "round " << round;
    swaps += now != last;
    last = now;
  }
  EXPECT_GT(swaps, 0) << "the writers never finished a write: the kills tested nothing";
  testing::Test::RecordProperty("torn", torn);
  // The next write clears whatever the killed writers left.
  ASSERT_TRUE(write_file_safely(p, "done", *file_fingerprint(p), policy));
  EXPECT_TRUE(others(dir.path, {"target.txt"}).empty());
}

TEST(SafeWrite, AKilledWriterLeavesTheOldOrTheNewFileWhole) { kill_writers(WritePolicy::Auto, 60); }

TEST(SafeWrite, AKilledRewriteInPlaceIsUndoneFromItsBackup) {
  kill_writers(WritePolicy::InPlace, 40);
}

TEST(SafeWrite, ATornRewriteIsRestoredWithItsFingerprintAndAFinishedOneKept) {
  TempDir dir;
  fs::path p = dir.path / "doc.txt";
  put(p, "old content");
  Fingerprint before = *file_fingerprint(p);
  // What a killed rewrite leaves: the backup (with the original's times) and a torn target.
  fs::path prev = dir.path / ".doc.txt.uvo-code-prev-0000abcd";
  fs::copy_file(p, prev);
  fs::last_write_time(prev, fs::last_write_time(p));
  put(p, "NEW COntent");  // the new bytes written from the start, the old ones after them
  tidy_interrupted_saves(p);
  EXPECT_EQ(get(p), "old content");
  EXPECT_FALSE(fs::exists(prev));
  EXPECT_EQ(*file_fingerprint(p), before) << "the editor's next save must not see a change";
  ASSERT_TRUE(write_file_safely(p, "saved", before, WritePolicy::InPlace));

  // A rewrite that finished before the kill: the backup matches nothing new and simply goes...
  put(prev, "saved");
  recover_interrupted_write(p);
  EXPECT_EQ(get(p), "saved");
  EXPECT_FALSE(fs::exists(prev));
  // ...and a backup whose target is gone stays: it may be the only copy...
  put(prev, "only copy");
  fs::remove(p);
  recover_interrupted_write(p);
  EXPECT_EQ(get(prev), "only copy");
  // ...until a new file takes the name: the old file's backup never goes over the new one.
  ASSERT_TRUE(write_file_safely(p, "new file", std::nullopt));
  EXPECT_FALSE(fs::exists(prev));
  tidy_interrupted_saves(p);
  EXPECT_EQ(get(p), "new file");
}

// Opening a file never copies bytes that this program did not save over it: a link leads to the
// real file and only its own backups count, and only while the file is torn as a cut-short
// rewrite leaves it.
TEST(SafeWrite, OpeningNeverRestoresAPlantedOrStaleBackup) {
  TempDir dir;
  fs::create_directories(dir.path / "project");
  fs::create_directories(dir.path / "elsewhere");
  const fs::path victim = dir.path / "elsewhere" / "victim.txt";
  const fs::path link = dir.path / "project" / "link.txt";
  // Planted beside the link, and beside the real file as a link and as a second name; all of
  // them older than the victim's last change and no longer than it, as a torn file's backup.
  const fs::path beside_link = dir.path / "project" / ".link.txt.uvo-code-prev-0000abcd";
  put(beside_link, "planted bytes");
  const fs::path secret = dir.path / "secret";
  put(secret, "a secret of this user");
  const fs::path as_link = dir.path / "elsewhere" / ".victim.txt.uvo-code-prev-00000001";
  fs::create_symlink(secret, as_link);
  const fs::path as_name = dir.path / "elsewhere" / ".victim.txt.uvo-code-prev-00000002";
  fs::create_hard_link(secret, as_name);
  put(victim, "the victim's own bytes");
  fs::create_symlink(victim, link);

  tidy_interrupted_saves(link);
  EXPECT_EQ(get(victim), "the victim's own bytes");
  for (const auto& p : {beside_link, as_link, as_name})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << "not ours to remove: " << p;

  // A backup of our own making beside a file last written before it: that file is whole.
  fs::remove(as_link);
  fs::remove(as_name);
  fs::last_write_time(victim, fs::file_time_type::clock::now() - std::chrono::hours(3));
  const fs::path own = dir.path / "elsewhere" / ".victim.txt.uvo-code-prev-00000003";
  put(own, "older");
  tidy_interrupted_saves(link);
  EXPECT_EQ(get(victim), "the victim's own bytes");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(SafeWrite, AStaleBackupNeverUndoesALaterChange) {
  struct Case {
    const char* what;
    std::string now;
    std::chrono::seconds modified;  // after the backup was made
    bool restored;
  };
  const Case cases[] = {
      {"torn: new bytes from the start, the old after them", "NEW COntent", std::chrono::seconds(0), true},
      {"changed by another program long after the rewrite was cut", "NEW COntent, later",
       std::chrono::seconds(300), false},
      {"shorter than the backup: a finished rewrite or another program's", "short",
       std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir.path / "doc.txt";
    const fs::path prev = dir.path / ".doc.txt.uvo-code-prev-0000abcd";
    put(prev, "old content");
    put(p, c.now);
    fs::last_write_time(p, fs::file_time_type::clock::now() + c.modified);
    recover_interrupted_write(p);
    EXPECT_EQ(get(p), c.restored ? "old content" : c.now) << c.what;
    EXPECT_FALSE(fs::exists(prev)) << c.what << ": the file is whole, the backup goes";
  }
}

TEST(SafeWrite, StaleTemporariesGoWhenTheFolderIsWrittenOrTheFileOpened) {
  TempDir dir;
  fs::path p = dir.path / "a.txt", q = dir.path / "b.txt";
  put(p, "a");
  put(q, "b");
  auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  auto stale_a = dir.path / ".a.txt.uvo-code-tmp-00000001";      // the file's own: goes on open
  auto stale_b = dir.path / ".b.txt.uvo-code-tmp-00000002";      // another file's, old: goes
  auto young_b = dir.path / ".b.txt.uvo-code-tmp-00000003";      // may be a save running elsewhere
  auto running = *temp_sibling(q, "tmp");                        // a save of ours still running
  auto foreign = dir.path / ".b.txt.uvo-code-tmp-0000000g";      // not our naming
  auto plain = dir.path / "notes.tmp";
  for (const auto& f : {stale_a, stale_b, young_b, running, foreign, plain}) put(f, "t");
  for (const auto& f : {stale_b, running, foreign, plain}) fs::last_write_time(f, old);
  TempGuard guard(running);

  tidy_interrupted_saves(p);  // what opening a.txt does
  EXPECT_FALSE(fs::exists(stale_a));
  EXPECT_FALSE(fs::exists(stale_b));
  for (const auto& f : {young_b, running, foreign, plain}) EXPECT_TRUE(fs::exists(f)) << f;

  fs::last_write_time(young_b, old);
  ASSERT_TRUE(write_file_safely(dir.path / "c.txt", "c", std::nullopt));  // a write in the folder
  EXPECT_FALSE(fs::exists(young_b));
  EXPECT_TRUE(fs::exists(running));
  guard.disarm();
  EXPECT_FALSE(sibling_in_use(running));

  const std::pair<const char*, bool> names[] = {
      {".a.txt.uvo-code-tmp-0123abcd", true}, {".x.uvo-code-tmp-ffffffff", true},
      {".a.txt.uvo-code-bak-0123abcd", false}, {"a.txt.uvo-code-tmp-0123abcd", false},
      {".a.txt.uvo-code-tmp-0123ABCD", false}, {".a.txt.uvo-code-tmp-0123abc", false},
      {".uvo-code-tmp-0123abcd", false},
  };
  for (auto [name, expected] : names) EXPECT_EQ(is_temporary_name(name), expected) << name;
}

}  // namespace
}  // namespace uvo
