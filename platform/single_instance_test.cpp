/*
 * Runs several guards within one process and checks their roles, the data handed over and the
 * refusal of unsuitable folders and damaged messages. This works because each acquire() opens the
 * lock file anew, and flock treats separate opens as rivals even in one process. Each test works
 * in its own temporary folder and removes it at the end.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace uvo {
namespace {
namespace fs = std::filesystem;

fs::path instance_folder() {
  char tmpl[] = "/tmp/uvo-inst-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

TEST(SingleInstance, LaterStartHandsItsArgumentsToTheFirst) {
  fs::path dir = instance_folder();
  // This folder does not exist yet, so acquire() has to create it, and the mode check below sees
  // what it made.
  fs::path folder = dir / "guard";
  auto first = InstanceGuard::acquire("uvo-test", "/data", {{"uvo-rudi"}, "/"}, folder);
  ASSERT_EQ(first->role(), InstanceGuard::Role::Primary) << first->problem();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> got;
  first->listen([&](SecondStart s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
    cv.notify_all();
  });

  // A byte that is not UTF-8 and an empty argument show that texts travel by length and unchanged.
  SecondStart later{{"uvo-rudi", "a.ts:12:3", std::string("\xff", 1), ""}, "/work"};
  auto second = InstanceGuard::acquire("uvo-test", "/data", later, folder);
  EXPECT_EQ(second->role(), InstanceGuard::Role::Forwarded) << second->problem();
  EXPECT_EQ(second->running(), "");  // the first told nothing about itself
  {
    std::unique_lock lock(m);
    // The acknowledgement is sent before the callback runs, so `second` can be ready while `got`
    // is still empty.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, later.args);
    EXPECT_EQ(got[0].cwd, "/work");
  }

  // What the first says about itself reaches the later start with the acknowledgement.
  first->set_description("browser http://127.0.0.1:4100/#token=ab");
  auto third = InstanceGuard::acquire("uvo-test", "/data", later, folder);
  EXPECT_EQ(third->role(), InstanceGuard::Role::Forwarded) << third->problem();
  EXPECT_EQ(third->running(), "browser http://127.0.0.1:4100/#token=ab");
  third.reset();

  // Another data folder is another instance.
  auto other = InstanceGuard::acquire("uvo-test", "/other-data", {{"uvo-rudi"}, "/"}, folder);
  // The key is part of the lock's file name, so the lock held for "/data" does not matter here.
  EXPECT_EQ(other->role(), InstanceGuard::Role::Primary);
  other.reset();

  // Once the first has ended, the next start becomes the first (its stale socket replaced).
  first.reset();
  second.reset();
  auto again = InstanceGuard::acquire("uvo-test", "/data", {{"uvo-rudi"}, "/"}, folder);
  EXPECT_EQ(again->role(), InstanceGuard::Role::Primary) << again->problem();
  again.reset();
  fs::remove_all(dir);
}

TEST(SingleInstance, RefusesUnsafeFoldersAndMessages) {
  fs::path dir = instance_folder();
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  EXPECT_TRUE(ensure_private_folder(dir / "open"));  // our own folder is tightened
  struct stat st {};
  ::stat((dir / "open").c_str(), &st);
  // The mode was 0777 before the call.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_symlink(dir / "open", dir / "link");
  // The link's target has just passed the same check, so it is the link itself that is refused.
  EXPECT_FALSE(ensure_private_folder(dir / "link"));
  auto guard = InstanceGuard::acquire("uvo-test", "/data", {{"x"}, ""}, dir / "link");
  EXPECT_EQ(guard->role(), InstanceGuard::Role::Alone);
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(ensure_private_folder(dir / "file"));

  std::string good = InstanceGuard::encode({{"a", "b"}, "/c"});
  EXPECT_TRUE(InstanceGuard::decode(good));
  // The folder's length still says 2, but only one byte is left.
  EXPECT_FALSE(InstanceGuard::decode(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(InstanceGuard::decode(good + "x"));
  EXPECT_FALSE(InstanceGuard::decode("XXXX" + good.substr(4)));
  // A count of 4294967295 with no bytes after it must fail before any memory is reserved for the
  // arguments. The explicit 8 gives the string its length.
  EXPECT_FALSE(InstanceGuard::decode(std::string("UVO1\xff\xff\xff\xff", 8)));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uvo
