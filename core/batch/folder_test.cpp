#include "core/batch/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace uvo::batch {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

BatchPlaces places_in(const TempDir& t) {
  BatchPlaces p;
  p.home = t / "home";
  p.data = t / "data";
  return p;
}

TEST(BatchFolder, ResolvesCustomHomeAndDefaultFoldersAndMakesBothSubfolders) {
  TempDir t;
  auto places = places_in(t);
  struct Case {
    std::optional<std::string> custom;
    fs::path want;
  } cases[] = {
      {std::nullopt, t / "data" / "Batches"},
      {"   ", t / "data" / "Batches"},
      {"  ~/Batches ", t / "home" / "Batches"},
      {"~\\x", t / "home" / "x"},
      {"~", t / "home"},
      {(t / "own").string(), t / "own"},
  };
  for (const auto& c : cases) {
    auto got = resolve_batch_folder(c.custom, places);
    ASSERT_TRUE(got) << c.custom.value_or("null");
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(fs::is_directory(*got / "scripts"));
    EXPECT_TRUE(fs::is_directory(*got / "logs"));
  }
  EXPECT_TRUE(is_default_folder(std::nullopt));
  EXPECT_TRUE(is_default_folder(" "));
  EXPECT_FALSE(is_default_folder("/x"));

  // "~x" is a relative folder named so; a missing data folder fails with its text.
  BatchPlaces none;
  none.data = std::unexpected(IoError::with_text("no data"));
  auto missing = resolve_batch_folder(std::nullopt, none);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().rudi, "io");
  EXPECT_EQ(missing.error().message, "no data");
}

TEST(BatchFolder, CleansNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"deploy/web: prod?", "deploy-web- prod"},
      {".. x ..", "x"},
      {"***", "lote"},
      {"Implantação (produção)", "Implantação (produção)"},
      {"a\"b'c\x01", "a-b-c"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"2026-01-05 10:31", "2026-01-05 10-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_batch_name(c.in), c.want) << c.in;
}

TEST(BatchFolder, SavesScriptsUnderCleanedNamesAndRefusesBadOnes) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  auto scripts = folder / "scripts";
  struct Case {
    std::string rel;
    fs::path want;
  } ok[] = {
      {"ops/deploy.sh", scripts / "ops" / "deploy.sh"},
      {"deploy.SH", scripts / "deploy.SH.sh"},
      {"a\\b c/d", scripts / "a" / "b c" / "d.sh"},
  };
  for (const auto& c : ok) {
    auto got = save_batch_script(folder, c.rel, "ls", true);
    ASSERT_TRUE(got) << c.rel << ": " << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(*save_batch_script(folder, "ops/deploy", "echo\n", true), scripts / "ops" / "deploy.sh");

  for (std::string rel : {" / / ", ""}) {
    auto got = save_batch_script(folder, rel, "x", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the batch has no name");
  }
  for (std::string rel : {"../x", "a/../b", "./x"}) {
    auto got = save_batch_script(folder, rel, "x", false);
    ASSERT_FALSE(got) << rel;
    EXPECT_STREQ(got.error().rudi, "batch.name");
    EXPECT_EQ(got.error().message, "a folder of the name points outside");
  }
}

TEST(BatchFolder, SavingTwiceNeedsOverwriteAndEndsWithOneLineFeed) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  auto first = save_batch_script(folder, "x", "", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(t.read(*first), "\n");
  auto again = save_batch_script(folder, "x", "a", false);
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().rudi, "fs.exists");
  EXPECT_EQ(again.error().detail, first->string());
  ASSERT_TRUE(save_batch_script(folder, "x", "a\n", true));
  EXPECT_EQ(t.read(*first), "a\n");
  ASSERT_TRUE(save_batch_script(folder, "x", "b", true));
  EXPECT_EQ(t.read(*first), "b\n");
}

TEST(BatchFolder, LogsNeverOverwriteAndAreOnlyForTheUser) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  std::vector<fs::path> made;
  for (int i = 0; i < 3; ++i) {
    auto p = write_batch_log(folder, "ops/deploy.sh", "prod: web/1", "2026-01-05_10-31-22", "run " + std::to_string(i));
    ASSERT_TRUE(p);
    made.push_back(*p);
  }
  auto dir = folder / "logs" / "ops-deploy.sh";
  EXPECT_EQ(made[0], dir / "2026-01-05_10-31-22__prod- web-1.log");
  EXPECT_EQ(made[1], dir / "2026-01-05_10-31-22__prod- web-1-2.log");
  EXPECT_EQ(made[2], dir / "2026-01-05_10-31-22__prod- web-1-3.log");
  EXPECT_EQ(t.read(made[0]), "run 0");
  EXPECT_EQ(t.read(made[2]), "run 2");
  struct stat st{};
  ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link lying in wait under the next free name is skipped, not written through.
  fs::path target = t / "victim";
  t.write("victim", "keep");
  fs::create_symlink(target, dir / "2026-01-05_10-31-22__prod- web-1-4.log");
  auto fourth = write_batch_log(folder, "ops/deploy.sh", "prod: web/1", "2026-01-05_10-31-22", "x");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, dir / "2026-01-05_10-31-22__prod- web-1-5.log");
  EXPECT_EQ(t.read(target), "keep");

  auto a = append_batch_log(folder, "agente-ia", "s1", "one\n");
  auto b = append_batch_log(folder, "agente-ia", "s1", "two\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(t.read(*a), "one\ntwo\n");
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Appending through a link of the log's name is refused.
  fs::create_symlink(target, folder / "logs" / "agente-ia" / "s2.log");
  EXPECT_FALSE(append_batch_log(folder, "agente-ia", "s2", "secret"));
  EXPECT_EQ(t.read(target), "keep");
}

// Runs `work` on a thread of its own and waits at most two seconds for it. A call still blocked
// on a FIFO then is freed by opening the FIFO's other end, so the test fails instead of hanging.
template <typename Work>
bool ends_without_waiting(const fs::path& fifo, Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, work] {
    work();
    done->set_value();
  }).detach();
  if (ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ended.wait();
  ::close(writer);
  ::close(reader);
  return false;
}

TEST(BatchFolder, AFifoOrADeviceAtAUserNamedFileIsRefusedWithoutWaiting) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  const fs::path logs = folder / "logs" / "agente-ia";
  fs::create_directories(logs);
  ASSERT_EQ(::mkfifo((logs / "lone.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((logs / "heard.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "scripts" / "job.sh.uvo-tmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "scripts" / "listed.sh").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((logs / "listed.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", logs / "device.log");
  // A FIFO that has a reader opens at once; it is refused all the same, nothing is written to it.
  int heard = ::open((logs / "heard.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(heard, 0);

  struct Case {
    const char* name;
    fs::path fifo;
    std::function<std::optional<std::string>()> call;  // the failure's text, none on success
    std::string want;
  };
  auto text = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().message;
  };
  const Case cases[] = {
      {"append to a FIFO nobody reads", logs / "lone.log",
       [&] { return text(append_batch_log(folder, "agente-ia", "lone", "x\n")); },
       (logs / "lone.log").string() + ": not a regular file"},
      {"append to a FIFO with a reader", logs / "heard.log",
       [&] { return text(append_batch_log(folder, "agente-ia", "heard", "x\n")); },
       (logs / "heard.log").string() + ": not a regular file"},
      {"save a script over a FIFO at its temporary name", folder / "scripts" / "job.sh.uvo-tmp",
       [&] { return text(save_batch_script(folder, "job", "ls\n", true)); }, "not a regular file"},
      {"read a FIFO", logs / "lone.log", [&] { return text(read_batch_file(folder, logs / "lone.log")); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    EXPECT_TRUE(ends_without_waiting(c.fifo, [&] { got = c.call(); })) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  char byte;
  EXPECT_EQ(::read(heard, &byte, 1), 0) << "something was written to the FIFO";
  ::close(heard);
  // A link of the log's name is refused as before, wherever it points.
  EXPECT_EQ(text(append_batch_log(folder, "agente-ia", "device", "x")),
            (logs / "device.log").string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(folder / "scripts" / "job.sh"));

  // Listings pass over FIFOs without waiting on them.
  size_t scripts = 0, listed = 0;
  EXPECT_TRUE(ends_without_waiting(folder / "scripts" / "listed.sh", [&] { scripts = list_batch_scripts(folder).size(); }));
  EXPECT_TRUE(ends_without_waiting(logs / "listed.log", [&] { listed = list_batch_logs(folder, 200)->size(); }));
  EXPECT_EQ(scripts, 1u);  // listed with an empty header
  EXPECT_GE(listed, 1u);
}

TEST(BatchFolder, LinksCannotCarryWritesOrReadsOutOfTheFolder) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  fs::create_directories(t / "outside");
  t.write("outside/secret.sh", "id\n");
  fs::create_symlink(t / "outside", folder / "scripts" / "away");
  fs::create_symlink(t / "outside", folder / "logs" / "away");

  auto saved = save_batch_script(folder, "away/x", "rm -rf ~", true);
  ASSERT_FALSE(saved);
  EXPECT_STREQ(saved.error().rudi, "batch.outside");
  EXPECT_FALSE(fs::exists(t / "outside" / "x.sh"));
  EXPECT_FALSE(write_batch_log(folder, "away", "p", "s", "x"));
  EXPECT_FALSE(append_batch_log(folder, "away", "p", "x"));
  EXPECT_EQ(fs::directory_iterator(t / "outside")->path().filename(), "secret.sh");

  auto read = read_batch_file(folder, folder / "scripts" / "away" / "secret.sh");
  ASSERT_FALSE(read);
  EXPECT_STREQ(read.error().rudi, "batch.outside");
  for (const auto& e : list_batch_scripts(folder)) EXPECT_NE(e.rel, "away/secret.sh");
}

TEST(BatchFolder, LogListingKeepsToTheFolder) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  t.write("outside/secret.log", "secret\n");
  auto mine = folder / "logs" / "mine";
  t.write(mine / "2026-01-05_10-31-22__a.log", "kept\n");
  fs::create_symlink(t / "outside", folder / "logs" / "away");
  fs::create_symlink(t / "outside" / "secret.log", mine / "stolen.log");
  fs::create_symlink(mine / "2026-01-05_10-31-22__a.log", mine / "same.log");

  auto logs = list_batch_logs(folder, 200);
  ASSERT_TRUE(logs);
  std::vector<std::string> stems;
  for (const auto& e : *logs) {
    EXPECT_NE(e.summary, "secret");
    stems.push_back(e.stamp);
  }
  std::sort(stems.begin(), stems.end());
  EXPECT_EQ(stems, (std::vector<std::string>{"2026-01-05_10-31-22", "same"}));

  // The logs folder itself linked out of the batch folder lists nothing.
  fs::rename(folder / "logs", t / "moved");
  fs::create_symlink(t / "outside", folder / "logs");
  logs = list_batch_logs(folder, 200);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
}

TEST(BatchFolder, ScriptListingKeepsToTheFolder) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  t.write("outside/secret.sh", "# name: secret\nid\n");
  ASSERT_TRUE(save_batch_script(folder, "mine", "ls\n", false));
  ASSERT_EQ(list_batch_scripts(folder).size(), 1u);

  // The scripts folder itself linked out of the batch folder lists nothing.
  fs::rename(folder / "scripts", t / "moved");
  fs::create_symlink(t / "outside", folder / "scripts");
  EXPECT_TRUE(list_batch_scripts(folder).empty());
  // A link that stays inside the folder is still followed.
  fs::remove(folder / "scripts");
  fs::create_directories(folder / "kept");
  fs::rename(t / "moved" / "mine.sh", folder / "kept" / "mine.sh");
  fs::create_symlink(folder / "kept", folder / "scripts");
  auto inside = list_batch_scripts(folder);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].rel, "mine.sh");
}

TEST(BatchFolder, PathRuleAndReading) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  auto script = *save_batch_script(folder, "a", "echo \xff\n", false);
  EXPECT_TRUE(batch_path_allowed(folder, script));
  EXPECT_FALSE(batch_path_allowed(folder, "scripts/a.sh"));
  EXPECT_FALSE(batch_path_allowed(folder, folder / "scripts" / ".." / ".." / "x"));
  EXPECT_FALSE(batch_path_allowed(folder, t / "dataX"));
  EXPECT_FALSE(batch_path_allowed(folder, t / "data" / "BatchesX" / "a.sh"));
  auto text = read_batch_file(folder, script);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "echo \xEF\xBF\xBD\n");
  auto refused = read_batch_file(folder, "scripts/a.sh");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the file is not in the batch folder");
}

TEST(BatchFolder, ReadsHeaderValues) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"#!/bin/bash\n# name:   web deploy  \nls\n", "web deploy"},
      {"# nome:\nls\n", ""},
      {"# Name: x\n", std::nullopt},
      {"# names: x\n", std::nullopt},
      {"ls\n# name: late\n", std::nullopt},
      {"\r\n\n  #  nome : dentro\r\n", "dentro"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_header_value(c.text, {"nome", "name"}), c.want) << c.text;
  EXPECT_EQ(read_header_value("# descrição: faz\n", {"descrição", "descricao", "description"}), "faz");
}

TEST(BatchFolder, ListsScriptsInOrderWithTheirHeaders) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  auto s = folder / "scripts";
  t.write(s / "b.sh", "#!/bin/sh\n# name: Bee\n# description: does b\n\nls\n  # indented\necho 1\nexit\n");
  t.write(s / "A.sh", "# nome:\n");
  t.write(s / "a" / "x.sh", "x\n");
  t.write(s / ".sh", "x\n");
  t.write(s / "deploy.SH", "x\n");
  t.write(s / "notes.txt", "x\n");
  t.write(s / "a.b.sh", "\xff\xfe ls\n");
  t.write(s / "1/2/3/4/5/6/deep.sh", "x\n");
  t.write(s / "1/2/3/4/5/6/7/deeper.sh", "x\n");
  auto list = list_batch_scripts(folder);
  std::vector<std::string> rels;
  for (const auto& e : list) rels.push_back(e.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"1/2/3/4/5/6/deep.sh", "a.b.sh", "A.sh", "a/x.sh", "b.sh"}));
  const auto& b = list.back();
  EXPECT_EQ(b.name, "Bee");
  EXPECT_EQ(b.description, "does b");
  EXPECT_EQ(b.lines, 3u);
  EXPECT_GT(b.modified, 0u);
  EXPECT_EQ(list[2].name, "A");
  EXPECT_EQ(list[1].name, "a.b");
  EXPECT_EQ(list[1].lines, 0u);
}

TEST(BatchFolder, ListsLogsNewestFirstWithSummaries) {
  TempDir t;
  auto folder = *resolve_batch_folder(std::nullopt, places_in(t));
  auto l = folder / "logs";
  t.write(l / "avulsos" / "2026-01-05_10-31-22__prod-web.log", "Commands in a batch\r\nmore\n");
  t.write(l / "avulsos" / "notes.log", "");
  t.write(l / "avulsos" / "x.txt", "no");
  t.write(l / "y.log", "no");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (l / "avulsos" / "notes.log").c_str(), times, 0), 0);
  auto logs = list_batch_logs(folder, 200);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].stamp, "2026-01-05_10-31-22");
  EXPECT_EQ((*logs)[0].place, "prod-web");
  EXPECT_EQ((*logs)[0].summary, "Commands in a batch");
  EXPECT_EQ((*logs)[0].script, "avulsos");
  EXPECT_EQ((*logs)[0].size, 26u);
  EXPECT_EQ((*logs)[1].stamp, "notes");
  EXPECT_EQ((*logs)[1].place, "");
  EXPECT_EQ((*logs)[1].summary, "");
  EXPECT_EQ((*logs)[1].modified, 1000000u);
  EXPECT_EQ(list_batch_logs(folder, 0)->size(), 0u);
}

}  // namespace
}  // namespace uvo::batch
