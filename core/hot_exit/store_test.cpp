/*
 * Exercises the hot-exit store against a real temporary folder and pins down its file names,
 * stored text and error results. Most tests point a Folder at "Session" below their own TempDir,
 * which does not exist until something is written. State goes in through the store's own write
 * calls, or straight to disk with dir.write when a torn, foreign or oversized file is wanted. The
 * keep-only tests also move file times back, because keep_only_buffers decides by the buffers that
 * sessions name and by how old files are.
 */
#include "core/hot_exit/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>

#include "platform/atomic_write.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::hot_exit {
namespace {
using testing_support::TempDir;

// Makes a buffer folder look as if it was last touched long ago.
void age(const fs::path& folder) {
  // Two hours is the figure the keep-only tests count with: such a buffer is older than a session
  // file dated one hour back and younger than one dated five hours back. Only direct entries are
  // dated, as the iterator does not go into subfolders.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (auto& e : fs::directory_iterator(folder)) fs::last_write_time(e.path(), old);
  fs::last_write_time(folder, old);
}

TEST(HotExitStore, TemporaryNamesReplaceTheExtension) {
  // Only the last extension is replaced, so "a.b.json" keeps its "a.b". For std::filesystem a
  // leading dot starts no extension: ".json" is all stem and gets ".tmp" added, just like
  // "journal".
  const std::pair<const char*, const char*> cases[] = {
      {"windows.json", "windows.tmp"}, {"snapshot-3.txt", "snapshot-3.tmp"},
      {"a.b.json", "a.b.tmp"},         {".json", ".json.tmp"},
      {"journal", "journal.tmp"},      {"history.json", "history.tmp"}};
  for (auto [name, temp] : cases) EXPECT_EQ(hot_exit_temp_path(fs::path("/s") / name), fs::path("/s") / temp);
}

TEST(HotExitStore, EverythingNeedsTheFolder) {
  // A Folder without a path stands for having no place to store anything; reads and writes then
  // both fail with the same message instead of answering with empty data.
  const Folder none;
  EXPECT_EQ(read_windows(none).error().message, "no session folder");
  EXPECT_EQ(read_session(none, "main").error().message, "no session folder");
  EXPECT_EQ(write_snapshot(none, "b1", "x").error().message, "no session folder");
  // The id is judged first.
  EXPECT_EQ(write_snapshot(none, "b.1", "x").error().message, "bad buffer id b.1");
  EXPECT_EQ(read_windows(none).error().detail, std::nullopt);
}

TEST(HotExitStore, WindowListIsStoredCompactAndSorted) {
  TempDir dir;
  Folder folder = dir / "Session";
  EXPECT_EQ(read_windows(folder).value(), Json::array());
  // Reading must leave the disk as it was: a missing list answers as an empty array, and the
  // folder appears only with the first write.
  EXPECT_FALSE(fs::exists(*folder));
  // The keys go in as title, key, project and must come out in alphabetical order without spaces,
  // so equal lists give equal bytes.
  ASSERT_TRUE(write_windows(folder, nlohmann::json::parse(R"([{"title":"A","key":"p-1","project":"x"}])")));
  EXPECT_EQ(dir.read("Session/windows.json"), R"([{"key":"p-1","project":"x","title":"A"}])");
  ASSERT_TRUE(write_windows(folder, nlohmann::json::array()));
  EXPECT_EQ(dir.read("Session/windows.json"), "[]");
  // An object, a cut-off array and an array with text after it all read as an empty list rather
  // than an error. White space around a whole array is accepted, and its elements are not judged:
  // even null comes through.
  const std::pair<const char*, const char*> stored[] = {
      {R"({"a":1})", "[]"}, {R"([1,"a")", "[]"}, {"[1] x", "[]"}, {" [1,\"a\",null]\n", R"([1,"a",null])"}};
  for (auto [text, answer] : stored) {
    dir.write("Session/windows.json", text);
    EXPECT_EQ(read_windows(folder).value().dump(), answer) << text;
  }
}

TEST(HotExitStore, SessionFilesByWindowKey) {
  TempDir dir;
  Folder folder = dir / "Session";
  struct Case {
    std::optional<std::string> window;
    std::string file;  // empty: refused
  };
  // No key, an empty key and "main" share session.json; other keys get a file of their own below
  // "sessions". 80 characters are the most a key may have, and a dot or slash is refused, so a key
  // such as "../x" cannot lead out of the folder.
  const Case cases[] = {{std::nullopt, "session.json"},      {"", "session.json"},
                        {"main", "session.json"},            {"p-1a2b", "sessions/p-1a2b.json"},
                        {"w-p-1a2b", "sessions/w-p-1a2b.json"}, {std::string(80, 'k'), "sessions/" + std::string(80, 'k') + ".json"},
                        {std::string(81, 'k'), ""},          {"p-1a.2b", ""},
                        {"../x", ""}};
  for (const auto& c : cases) {
    auto path = session_file_path(folder, c.window);
    if (c.file.empty()) {
      // The window may be dereferenced here because the refused cases all carry a key; the one
      // case without a key expects a path.
      EXPECT_EQ(path.error().message, "bad window key " + *c.window);
    } else {
      EXPECT_EQ(path.value(), *folder / c.file);
    }
  }
}

TEST(HotExitStore, SessionsRoundTripAndUnusableOnesAreSetAside) {
  TempDir dir;
  Folder folder = dir / "Session";
  std::mutex lock;
  // A session that was never written is no error: it reads as null.
  EXPECT_TRUE(read_session(folder, "p-1").value().is_null());
  ASSERT_TRUE(write_session(folder, "main", nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})"), lock));
  EXPECT_EQ(dir.read("Session/session.json"), R"({"a":{"b":3,"y":2},"z":1})");
  // Written as "main" and read without a key, which shows that both names reach the same file.
  EXPECT_EQ(read_session(folder, std::nullopt).value().dump(), R"({"a":{"b":3,"y":2},"z":1})");

  // null is written, but reading sets it aside.
  ASSERT_TRUE(write_session(folder, "p-1", nullptr, lock));
  EXPECT_TRUE(read_session(folder, "p-1").value().is_null());
  EXPECT_FALSE(fs::exists(dir / "Session/sessions/p-1.json"));
  EXPECT_EQ(dir.read("Session/sessions/p-1.damaged.json"), "null");
  // The file was moved aside by the read before, so this one finds nothing and answers like a
  // session never written.
  EXPECT_TRUE(read_session(folder, "p-1").value().is_null());

  // Invalid UTF-8 is an error and the file stays.
  dir.write("Session/sessions/p-2.json", "{\"a\":\"\xff\"}");
  auto bad = read_session(folder, "p-2");
  // The error code is a C string, so it is compared by its characters and not by its address.
  EXPECT_STREQ(bad.error().rudi, "io");
  EXPECT_TRUE(fs::exists(dir / "Session/sessions/p-2.json"));
}

TEST(HotExitStore, ASessionPastTheReadersLimitIsNotWritten) {
  TempDir dir;
  Folder folder = dir / "Session";
  std::mutex lock;
  // This small session is the one that must survive the refused write to the same key further
  // down.
  ASSERT_TRUE(write_session(folder, "p-1", {{"kept", true}}, lock));
  // The compact text just at the limit is written and read back; one byte more is refused and
  // the session written before stays.
  std::string filler(kMaxSessionBytes - std::string(R"({"f":""})").size(), 'x');
  // The wrapping {"f":""} takes 8 bytes and the filler is the limit minus 8, so the stored text
  // has exactly kMaxSessionBytes bytes.
  ASSERT_TRUE(write_session(folder, "p-2", {{"f", filler}}, lock));
  EXPECT_EQ(read_session(folder, "p-2").value()["f"].get<std::string>().size(), filler.size());
  auto refused = write_session(folder, "p-1", {{"f", filler + "x"}}, lock);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().rudi, "io");
  // Only the phrase is looked for, so the message may carry more text around it.
  EXPECT_NE(refused.error().message.find("session too large"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_session(folder, "p-1").value().dump(), R"({"kept":true})");
  // One larger than that (written by other means) is set aside like any unusable one.
  dir.write("Session/sessions/p-3.json", R"({"f":")" + filler + R"(x"})");
  EXPECT_TRUE(read_session(folder, "p-3").value().is_null());
  EXPECT_TRUE(fs::exists(dir / "Session/sessions/p-3.damaged.json"));
}

TEST(HotExitStore, BuffersKeepSnapshotsAndJournals) {
  TempDir dir;
  Folder folder = dir / "Session";
  // An unknown buffer gives an empty optional, which callers can tell apart from a failed read.
  EXPECT_FALSE(read_buffer(folder, "b1").value().has_value());
  // A journal only makes sense on top of a snapshot. The entry here also holds a line break, yet
  // the missing snapshot is what gets reported.
  EXPECT_EQ(append_entries(folder, "b1", {"a\nb"}).error().rudi, std::string("buffer.noSnapshot"));
  ASSERT_TRUE(write_snapshot(folder, "b1", "first"));
  // A carriage return does not end a journal line, so "e2\r" must come back with it.
  ASSERT_TRUE(append_entries(folder, "b1", {"e1", "e2\r"}));
  // One bad entry refuses the whole batch: "ok" stands before it but is not in the journal read
  // next.
  EXPECT_EQ(append_entries(folder, "b1", {"ok", "bad\n"}).error().message, "an entry must be one line");
  auto content = read_buffer(folder, "b1").value();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->snapshot, "first");
  EXPECT_EQ(content->journal, (std::vector<std::string>{"e1", "e2\r"}));

  // A new snapshot takes the next number and starts without entries. The first snapshot and its
  // journal must be gone, or old entries could be replayed onto the new text.
  ASSERT_TRUE(write_snapshot(folder, "b1", "second"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(*folder / "buffers" / "b1")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"snapshot-2.txt"});
  EXPECT_TRUE(read_buffer(folder, "b1").value()->journal.empty());

  // Leftovers: the highest number wins, and only it is replaced.
  dir.write("Session/buffers/b2/snapshot-9.txt", "nine");
  dir.write("Session/buffers/b2/snapshot-10.txt", "ten");
  // The numbers are compared as numbers: as text "snapshot-10" would sort before "snapshot-9" and
  // the older content would win.
  EXPECT_EQ(read_buffer(folder, "b2").value()->snapshot, "ten");
  ASSERT_TRUE(write_snapshot(folder, "b2", "eleven"));
  EXPECT_TRUE(fs::exists(dir / "Session/buffers/b2/snapshot-9.txt"));
  EXPECT_FALSE(fs::exists(dir / "Session/buffers/b2/snapshot-10.txt"));
  EXPECT_EQ(read_buffer(folder, "b2").value()->snapshot, "eleven");

  ASSERT_TRUE(remove_buffer(folder, "b2"));
  // Removing a buffer that is already gone succeeds, so a caller may repeat the removal.
  EXPECT_TRUE(remove_buffer(folder, "b2"));
  EXPECT_FALSE(fs::exists(dir / "Session/buffers/b2"));
}

TEST(HotExitStore, JournalTornLastLineIsDropped) {
  TempDir dir;
  Folder folder = dir / "Session";
  ASSERT_TRUE(write_snapshot(folder, "b1", "s"));
  // An entry counts once its line end is on disk: "a\nb" gives only "a", and "torn" gives nothing.
  // Empty lines are passed over, so "a\n\nb\n" gives two entries, not three.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\nb", {"a"}}, {"a\n\nb\n", {"a", "b"}}, {"", {}}, {"torn", {}}};
  for (const auto& [journal, entries] : cases) {
    // The number has to be that of the current snapshot, which is 1 after the single write above.
    dir.write("Session/buffers/b1/journal-1.jsonl", journal);
    EXPECT_EQ(read_buffer(folder, "b1").value()->journal, entries) << journal;
  }
}

// A write cut short leaves a line without its end; what is appended after it stays readable.
TEST(HotExitStore, AnAppendAfterATornLineKeepsItsEntries) {
  TempDir dir;
  Folder folder = dir / "Session";
  ASSERT_TRUE(write_snapshot(folder, "b1", "s"));
  // With a tail this long the last line end lies far from the end of the file, and the append
  // still has to find it.
  const std::string long_torn(10000, 'x');
  // The torn tail must vanish and not join the new entry: "torn" followed by "new" reads as "new",
  // not "tornnew". In the fourth case a complete line of 10000 characters stays while the equally
  // long tail goes.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\n{\"par", {"a", "new"}}, {"torn", {"new"}}, {"a\n" + long_torn, {"a", "new"}},
      {"a\n" + long_torn + "\n" + long_torn, {"a", long_torn, "new"}}, {"a\n", {"a", "new"}}};
  for (const auto& [journal, entries] : cases) {
    dir.write("Session/buffers/b1/journal-1.jsonl", journal);
    ASSERT_TRUE(append_entries(folder, "b1", {"new"}));
    EXPECT_EQ(read_buffer(folder, "b1").value()->journal, entries) << journal.substr(0, 20);
  }
}

TEST(HotExitStore, BufferIdsAreChecked) {
  TempDir dir;
  Folder folder = dir / "Session";
  // An id has 1 to 64 characters, checked from both sides with 65 here and 64 below. Dots,
  // slashes, backslashes and spaces are refused, which keeps an id to one plain folder name.
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"),
                         std::string("a\\b"), std::string("a b")})
    EXPECT_EQ(buffer_folder(folder, id).error().message, "bad buffer id " + id);
  EXPECT_TRUE(buffer_folder(folder, std::string(64, 'Z')).has_value());
}

TEST(HotExitStore, UndoHistoriesRoundTrip) {
  TempDir dir;
  Folder folder = dir / "Session";
  EXPECT_FALSE(read_undo_history(folder, "h1").value().has_value());
  ASSERT_TRUE(write_undo_history(folder, "h1", "one"));
  // A second write replaces the history as a whole; nothing is appended as in the journal.
  ASSERT_TRUE(write_undo_history(folder, "h1", "two"));
  EXPECT_EQ(read_undo_history(folder, "h1").value(), "two");
  // A lone 0xff byte is never valid UTF-8. It must show up as an error, since an empty answer
  // would look like a buffer without history.
  dir.write("Session/buffers/h1/history.json", "\xff");
  EXPECT_STREQ(read_undo_history(folder, "h1").error().rudi, "io");
  // The history lives in the buffer's folder, so removing the buffer takes it along, even though
  // no snapshot was ever written for "h1".
  ASSERT_TRUE(remove_buffer(folder, "h1"));
  EXPECT_FALSE(read_undo_history(folder, "h1").value().has_value());
}

TEST(HotExitStore, KeepOnlyRemovesBuffersNamedNowhere) {
  TempDir dir;
  Folder folder = dir / "Session";
  std::mutex lock;
  // With nothing on disk yet there is nothing to remove, and the answer is zero rather than an
  // error.
  EXPECT_EQ(keep_only_buffers(folder, {}, "main").value(), 0u);
  for (const char* id : {"b1", "b2", "b3", "h4", "b5"}) ASSERT_TRUE(write_snapshot(folder, id, "x"));
  // Only folders are candidates for removal; a plain file among them must survive.
  dir.write("Session/buffers/plain-file", "stays");
  // Another window names b2 and h4; b5 only in a list or under another key, which protects nothing.
  ASSERT_TRUE(write_session(folder, "p-9",
                            nlohmann::json::parse(R"({"groups":[{"tabs":[{"buffer":"b2","history":"h4"}]}],
                                                      "other":["b5"],"x":{"bufferId":"b5"}})"),
                            lock));
  // One hour back is newer than the buffers, aged two hours below. The age of the session
  // therefore holds nothing back and names alone decide.
  fs::last_write_time(dir / "Session/sessions/p-9.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (const char* id : {"b1", "b2", "b3", "h4", "b5"}) age(dir / "Session/buffers" / id);

  // "b1" is kept by the list passed in, "b2" and "h4" by the session of p-9. The result is the
  // number of buffers removed.
  EXPECT_EQ(keep_only_buffers(folder, {"b1"}, "main").value(), 2u);  // b3 and b5
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir / "Session/buffers")) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"b1", "b2", "h4", "plain-file"}));
}

TEST(HotExitStore, KeepOnlySparesBuffersAnotherWindowWroteSinceItsSession) {
  TempDir dir;
  Folder folder = dir / "Session";
  std::mutex lock;
  // This session names no buffer, so whatever survives here does so because of its time alone.
  ASSERT_TRUE(write_session(folder, "p-9", nlohmann::json::object(), lock));
  fs::last_write_time(dir / "Session/sessions/p-9.json", fs::file_time_type::clock::now() - std::chrono::hours(3));
  ASSERT_TRUE(write_snapshot(folder, "orphan", "x"));
  ASSERT_TRUE(write_snapshot(folder, "fresh", "x"));
  age(dir / "Session/buffers/orphan");
  // The two hours set by age would still be younger than the session's three. Folder and files go
  // back to four hours, so that "orphan" clearly predates the session.
  fs::last_write_time(dir / "Session/buffers/orphan", fs::file_time_type::clock::now() - std::chrono::hours(4));
  for (auto& e : fs::directory_iterator(dir / "Session/buffers/orphan"))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(4));
  // "fresh" was written just now, after p-9's last session write: it may be named next.
  EXPECT_EQ(keep_only_buffers(folder, {}, "main").value(), 1u);
  EXPECT_TRUE(fs::exists(dir / "Session/buffers/fresh"));
  EXPECT_FALSE(fs::exists(dir / "Session/buffers/orphan"));
}

// A window closed for good (gone from the window list) leaves its session file behind. The file
// stays and keeps the buffers it names, but its old time must not keep every younger orphan.
TEST(HotExitStore, KeepOnlyHoldsBackYoungerBuffersOnlyForListedWindows) {
  TempDir dir;
  Folder folder = dir / "Session";
  std::mutex lock;
  auto hours_ago = [](int h) { return fs::file_time_type::clock::now() - std::chrono::hours(h); };
  for (const char* id : {"gone-buf", "open-buf", "orphan"}) ASSERT_TRUE(write_snapshot(folder, id, "x"));
  ASSERT_TRUE(write_session(folder, "p-gone", nlohmann::json::parse(R"({"tabs":[{"buffer":"gone-buf"}]})"), lock));
  ASSERT_TRUE(write_session(folder, "p-open", nlohmann::json::parse(R"({"tabs":[{"buffer":"open-buf"}]})"), lock));
  // p-gone is left out of the list on purpose. The entry with the number 7 as its key must be
  // passed over without making the sweep fail.
  ASSERT_TRUE(write_windows(folder, nlohmann::json::parse(R"([{"key":"p-open"},{"key":7}])")));
  // The buffers, two hours old, are now younger than the session of p-gone but older than that of
  // p-open, which was written just now. If p-gone counted for the time rule, "orphan" would stay.
  fs::last_write_time(dir / "Session/sessions/p-gone.json", hours_ago(5));
  for (const char* id : {"gone-buf", "open-buf", "orphan"}) age(dir / "Session/buffers" / id);  // 2 h

  EXPECT_EQ(keep_only_buffers(folder, {}, "main").value(), 1u);  // the orphan
  EXPECT_FALSE(fs::exists(dir / "Session/buffers/orphan"));
  EXPECT_TRUE(fs::exists(dir / "Session/sessions/p-gone.json"));
  EXPECT_TRUE(fs::exists(dir / "Session/buffers/gone-buf"));
  EXPECT_TRUE(fs::exists(dir / "Session/buffers/open-buf"));

  // A listed window whose last session write is older still holds back what was written since.
  fs::last_write_time(dir / "Session/sessions/p-open.json", hours_ago(5));
  ASSERT_TRUE(write_snapshot(folder, "young", "x"));
  age(dir / "Session/buffers/young");
  // "young" is two hours old and named nowhere, but p-open is listed and last wrote five hours
  // ago, so its next session may still name the buffer.
  EXPECT_EQ(keep_only_buffers(folder, {}, "main").value(), 0u);
  EXPECT_TRUE(fs::exists(dir / "Session/buffers/young"));
}

TEST(HotExitStore, NewFoldersAreMadeWithTheirParents) {
  TempDir dir;
  ASSERT_TRUE(create_folders_durably(dir / "a/b/c"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_folders_durably(dir / "a/b/c")) << "an existing folder is no failure";
  dir.write("file", "x");
  // A plain file in the middle of the path cannot become a folder, so this has to be reported as a
  // failure.
  EXPECT_FALSE(create_folders_durably(dir / "file/sub"));
  // A first entry creates the journal; the buffer folder is flushed for it and it reads back.
  Folder folder = dir / "Session";
  ASSERT_TRUE(write_snapshot(folder, "b", "text"));
  ASSERT_TRUE(append_entries(folder, "b", {"one"}));
  ASSERT_TRUE(append_entries(folder, "b", {"two"}));
  // The second append must extend the existing journal and keep the order of the entries.
  EXPECT_EQ(read_buffer(folder, "b").value()->journal, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace uvo::hot_exit
