// The large-document commands through the real dispatcher, on real files in temporary folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/startup/setup.hpp"
#include "app/state/clipboard.hpp"
#include "app/state/sessions.hpp"
#include "large/index_cache.hpp"
#include "tests/support/app_folders.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

// One test's application: the bridge sends JSON commands through the dispatcher, while files and
// session folders live in a temporary folder of its own. Document ids start at 1 for each
// instance, which several tests rely on.
struct Large : testing_support::CommandBridge {
  testing_support::TempDir dir;
  // The session root lies one level down, so that the folder for UTF-16 working copies,
  // "Session/utf16", lands beside it and still inside the temporary folder.
  Large() { app().state<Sessions>().set_session_root(dir / "Session" / "large"); }

  Sessions& sessions() { return app().state<Sessions>(); }

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    dir.write(name, bytes);
    return dir / name;
  }
  // Opens the file and waits for its index, so that it can be edited.
  uint64_t open(const std::filesystem::path& path) {
    Json info = ok("large_open", {{"path", path.string()}});
    const uint64_t id = info.at("id").get<uint64_t>();
    // EXPECT and not ASSERT, as a fatal check can't be used in a function that returns a value.
    // After a timeout the id is still returned and the test goes on.
    EXPECT_TRUE(testing_support::eventually([&] { return ok("large_status", {{"id", id}}).at("complete").get<bool>(); }))
        << path << " was never indexed";
    return id;
  }
  // Writes "doc.txt" each time, so a test that needs two different files open names them itself
  // through file().
  uint64_t open_text(const std::string& bytes) { return open(file("doc.txt", bytes)); }
  // Asks for the first 1048576 bytes; an end past the document is cut to its length. Longer
  // documents would come back shortened.
  std::string text(uint64_t id) {
    return ok("large_text", {{"id", id}, {"start", 0}, {"end", 1u << 20}}).get<std::string>();
  }
  // Folds the ways a command can fail into one string. A handler's error is an object and gives
  // its code; a payload refused before the handler ran gives a bare string, marked with "bridge:".
  // Tests compare those first 7 characters, so they don't depend on the wording.
  std::string code(const std::string& command, const Json& payload) {
    Json e = error(command, payload);
    if (e.is_object()) return e.at("rudi").get<std::string>();
    return e.is_string() ? "bridge: " + e.get<std::string>() : "no error";
  }
};

// Matching is case-sensitive and not limited to whole words throughout these tests; just the
// pattern and its kind vary.
Json query(const std::string& pattern, bool regex = false) {
  return {{"pattern", pattern}, {"regex", regex}, {"caseSensitive", true}, {"wholeWord", false}};
}

TEST(LargeCommands, OpenDescribesTheDocumentAndClosedIdsStayClosed) {
  Large b;
  const auto path = b.file("crlf.txt",
                           "\xEF\xBB\xBF"
                           "one\r\ntwo\r\n");
  Json info = b.ok("large_open", {{"path", path.string()}});
  // Compares the whole object, so a field added to or dropped from the reply fails here. The size
  // counts the mark: 3 + 5 + 5 = 13 bytes.
  EXPECT_EQ(info, Json::parse(R"({"id":1,"path":")" + path.string() +
                              R"(","name":"crlf.txt","size":13,"lineEnding":"\r\n",)"
                              R"("encoding":"utf-8","bom":true,"recovered":false,"pending":null,)"
                              R"("readonly":false,"agent":false})"));
  // The same path opened again is a second document with its own id, not the first one shared.
  EXPECT_EQ(b.ok("large_open", {{"path", path.string()}}).at("id"), 2);

  EXPECT_EQ(b.ok("large_close", {{"id", 1}, {"discard", false}}), nullptr);
  EXPECT_EQ(b.code("large_status", {{"id", 1}}), "doc.notOpen");
  // A second close of the same id succeeds, even one that asks to discard.
  EXPECT_EQ(b.ok("large_close", {{"id", 1}, {"discard", true}}), nullptr);
  // The closed id 1 isn't handed out again, so a late command for it can't reach another document.
  EXPECT_EQ(b.ok("large_open", {{"path", path.string()}}).at("id"), 3);

  Json missing = b.error("large_open", {{"path", (b.dir / "none.txt").string()}});
  EXPECT_EQ(missing.at("rudi"), "doc.open");
  EXPECT_EQ(missing.at("message"), "could not open " + (b.dir / "none.txt").string() + ": " +
                                       missing.at("detail").get<std::string>());
  // A path of the wrong type is refused while the payload is read, hence a bare string and no
  // "doc.open".
  EXPECT_EQ(b.code("large_open", {{"path", 5}}).substr(0, 7), "bridge:");
}

TEST(LargeCommands, OpenRefusesWhatIsNotARegularFileWithoutWaiting) {
  Large b;
  // A FIFO without a writer would block whoever opens it for reading.
  const auto fifo = b.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The call has to come back by itself: no writer is ever attached, so a blocking open would hang
  // the test here and not fail it.
  Json refused = b.error("large_open", {{"path", fifo.string()}});
  EXPECT_EQ(refused.at("rudi"), "doc.open");
  EXPECT_EQ(refused.at("detail"), "not a regular file");
  EXPECT_EQ(b.error("large_open", {{"path", b.dir.path().string()}}).at("rudi"), "doc.open");
}

// Keeping comes first on purpose. The second round opens a file that has a journal left over from
// the first, so what it discards is a recovered session and the old edits with it.
TEST(LargeCommands, DiscardingRemovesTheJournalAndKeepingLeavesIt) {
  Large b;
  const auto path = b.file("doc.txt", "abc\n");
  for (bool discard : {false, true}) {
    const uint64_t id = b.open(path);
    b.ok("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "x"}, {"continues", false}});
    // Fetched while the session is open, because the id can't be looked up after the close.
    auto folder = *large::journal_folder(*b.sessions().find_session(id).value());
    EXPECT_TRUE(std::filesystem::exists(folder / "journal.uvo"));
    EXPECT_EQ(b.ok("large_close", {{"id", id}, {"discard", discard}}), nullptr);
    EXPECT_EQ(std::filesystem::exists(folder / "journal.uvo"), !discard);
    EXPECT_EQ(std::filesystem::exists(folder), !discard);
  }
}

// Follows one journal through its states: left behind, replayed at once, in use by an open
// document, waiting because the file changed, replayed by force, and removed.
TEST(LargeCommands, ReopeningACrashedFileRestoresOrOffersItsEdits) {
  Large b;
  const auto path = b.file("doc.txt", "abc\n");
  const uint64_t first = b.open(path);
  b.ok("large_edit",
       {{"id", first}, {"start", 3}, {"end", 3}, {"text", "d"}, {"continues", false}});
  const std::string folder =
      large::journal_folder(*b.sessions().find_session(first).value())->string();
  b.ok("large_close", {{"id", first}, {"discard", false}});  // left behind, as after a crash

  // The file is as the journal knew it: the edits are back at once, journaling on.
  Json restored = b.ok("large_open", {{"path", path.string()}});
  EXPECT_EQ(restored.at("recovered"), true);
  EXPECT_EQ(restored.at("pending"), nullptr);
  const uint64_t second = restored.at("id").get<uint64_t>();
  EXPECT_EQ(b.text(second), "abcd\n");
  // Its folder is in use: not offered again, neither recovered nor discarded under it.
  Json again = b.ok("large_open", {{"path", path.string()}});
  // The second opening shows the file from disk; the edits belong to the first session and its
  // journal.
  EXPECT_EQ(again.at("recovered"), false);
  EXPECT_EQ(again.at("pending"), nullptr);
  // `force` overrides a changed original but not a folder in use.
  EXPECT_EQ(b.code("large_recover", {{"dir", folder}, {"force", true}}), "recover.inUse");
  // The added slash spells the same folder differently; the in-use check has to recognise it all
  // the same.
  EXPECT_EQ(b.code("large_discard_recovery", {{"dir", folder + "/"}}), "recover.inUse");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "journal.uvo"));
  b.ok("large_close", {{"id", again.at("id")}, {"discard", false}});
  // Closed without discarding, so the folder is left behind a second time for the next part.
  b.ok("large_close", {{"id", second}, {"discard", false}});

  // The file changed since: it opens as it is and the folder waits for the user.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  // The bytes and the size are the same as before, and just the modification time moved by 5
  // seconds. That is enough for the journal to count the original as changed.
  Json changed = b.ok("large_open", {{"path", path.string()}});
  EXPECT_EQ(changed.at("recovered"), false);
  EXPECT_EQ(changed.at("pending"), (Json{{"dir", folder}, {"rudi", "recover.originalChanged"}}));
  EXPECT_EQ(b.text(changed.at("id").get<uint64_t>()), "abc\n");
  // With `force` the journal is replayed over the changed file, bringing back the "d" inserted at
  // offset 3.
  Json applied = b.ok("large_recover", {{"dir", folder}, {"force", true}});
  EXPECT_EQ(b.text(applied.at("id").get<uint64_t>()), "abcd\n");
  b.ok("large_close", {{"id", applied.at("id")}, {"discard", true}});
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(b.ok("large_open", {{"path", path.string()}}).at("pending"), nullptr);
}

TEST(LargeCommands, AReopenedFileTakesItsLineCountFromTheIndexCache) {
  Large b;
  // Switched on the way set-up does it, in the folder set-up hands out.
  const auto& data = testing_support::app_data_for_tests();
  // The cache folder is set for the whole process and not for one test's application, so it lies
  // in the shared test data folder and not in `dir`.
  use_line_index_cache();
  ASSERT_EQ(large::index_cache_folder(), data / "Cache" / "LineIndex")
      << "set-up left the line-index cache off";
  // A sparse file of 256 MiB with a few lines at each end: cheap to make, long to scan (the
  // 2 GiB figure is the benchmark's).
  const auto path = b.file("big.log", "one\ntwo\nthree\n");
  // Growing the file leaves a hole that reads as zero bytes, so it takes little disk space
  // although the index has to pass through 256 MiB.
  std::filesystem::resize_file(path, uint64_t{256} << 20);
  // Append mode puts the last line behind the hole; without it the stream would empty the file.
  std::ofstream(path, std::ios::binary | std::ios::app) << "tail\n";
  const uint64_t size = std::filesystem::file_size(path);
  // open() waits until the index is complete, so there is a finished index for the second opening
  // to take over.
  const uint64_t first = b.open(path);
  Json indexed = b.ok("large_status", {{"id", first}});
  ASSERT_EQ(indexed.at("complete"), true);
  b.ok("large_close", {{"id", first}, {"discard", false}});

  // Goes through the plain command and not through open(), whose waiting would hide a missing
  // cache. The status is read once, straight after.
  Json reopened = b.ok("large_open", {{"path", path.string()}});
  Json status = b.ok("large_status", {{"id", reopened.at("id")}});
  EXPECT_EQ(status.at("complete"), true) << "indexed again instead of read from the cache";
  EXPECT_EQ(status.at("lineCount"), indexed.at("lineCount"));
  const uint64_t lines = status.at("lineCount").get<uint64_t>();
  EXPECT_GE(lines, 4u);
  // Editable and at its end at once.
  EXPECT_TRUE(b.ok("large_edit", {{"id", reopened.at("id")},
                                  {"start", 0},
                                  {"end", 0},
                                  {"text", "x"},
                                  {"continues", false}})
                  .is_object());
  // The last line is the empty one after the final line feed, so it starts at the end of the file.
  // The inserted "x" moves that from `size` to `size + 1`.
  EXPECT_EQ(b.ok("large_line_start", {{"id", reopened.at("id")}, {"line", lines - 1}}), size + 1);
}

TEST(LargeCommands, Utf16FilesOpenThroughOneWorkingCopy) {
  Large b;
  // "héllo\n" in UTF-16LE with a mark.
  const std::string le("\xFF\xFEh\0\xE9\0l\0l\0o\0\n\0", 14);
  const auto path = b.file("wide.txt", le);

  // Opens at the same moment share the copy and never write it at once.
  std::vector<uint64_t> ids(4);
  std::vector<std::thread> openers;
  for (auto& id : ids)
    openers.emplace_back([&] { id = b.ok("large_open", {{"path", path.string()}}).at("id"); });
  // The ids may be read only after the joins.
  for (auto& t : openers) t.join();
  Json info = b.ok("large_open", {{"path", path.string()}});
  EXPECT_EQ(info.at("encoding"), "utf-16le");
  EXPECT_EQ(info.at("bom"), true);
  // The size of the original on disk; the copy these documents read is smaller.
  EXPECT_EQ(info.at("size"), 14);
  EXPECT_EQ(info.at("path"), path.string());
  ids.push_back(info.at("id"));
  for (uint64_t id : ids) EXPECT_EQ(b.text(id), "h\xC3\xA9llo\n");

  // The first id stands for the group, since the documents read the same copy.
  const auto working = b.sessions().working_copy(ids[0])->working;
  EXPECT_EQ(working.parent_path(), b.dir / "Session" / "utf16");
  EXPECT_TRUE(std::filesystem::exists(working.parent_path() / (working.stem().string() + ".json")));
  // Readable and writable by the owner alone, as the copy holds the user's text.
  EXPECT_EQ(std::filesystem::status(working).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The copy stays while another document reads it, and goes with the last one.
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    b.ok("large_close", {{"id", ids[i]}, {"discard", true}});
  EXPECT_TRUE(std::filesystem::exists(working));
  // The fifth document was the last reader, so its close takes the copy and its record away.
  b.ok("large_close", {{"id", ids.back()}, {"discard", true}});
  EXPECT_FALSE(std::filesystem::exists(working));
  EXPECT_FALSE(
      std::filesystem::exists(working.parent_path() / (working.stem().string() + ".json")));

  // Closed with its edits kept, the copy stays for the journal that names it.
  const uint64_t id = b.open(path);
  // Offset 0 is the letter "h": the mark isn't part of the copy's text, so replacing one byte
  // gives "Héllo".
  b.ok("large_edit", {{"id", id}, {"start", 0}, {"end", 1}, {"text", "H"}, {"continues", false}});
  b.ok("large_close", {{"id", id}, {"discard", false}});
  EXPECT_TRUE(std::filesystem::exists(working));
  ASSERT_EQ(b.ok("large_open", {{"path", path.string()}}).at("recovered"), true);
  // Relies on ids counting up by one: the reopening on the line before got `id + 1`. Discarding it
  // removes the journal, and with that the last reason to keep the copy.
  b.ok("large_close", {{"id", id + 1}, {"discard", true}});
  EXPECT_FALSE(std::filesystem::exists(working));

  // A session without edits of its own keeps the copy while another's kept journal names it.
  const uint64_t edited = b.open(path);
  const uint64_t plain = b.open(path);
  b.ok("large_edit",
       {{"id", edited}, {"start", 0}, {"end", 1}, {"text", "H"}, {"continues", false}});
  b.ok("large_close", {{"id", edited}, {"discard", false}});
  // `plain` is discarded and no other document is open, yet the journal of `edited` still needs
  // the copy. Deleting it here would leave those edits without the text they apply to.
  b.ok("large_close", {{"id", plain}, {"discard", true}});
  EXPECT_TRUE(std::filesystem::exists(working));
  Json back = b.ok("large_open", {{"path", path.string()}});
  EXPECT_EQ(back.at("recovered"), true);
  EXPECT_EQ(b.text(back.at("id").get<uint64_t>()), "H\xC3\xA9llo\n");
}

// The clean-up isn't tied to the file being opened: opening "other.txt" removes the folder that
// belonged to "gone.txt".
TEST(LargeCommands, FoldersWhoseFileIsGoneAreRemovedAtTheNextOpen) {
  Large b;
  const auto gone = b.file("gone.txt", "abc\n");
  const uint64_t id = b.open(gone);
  b.ok("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "x"}, {"continues", false}});
  const auto folder = *large::journal_folder(*b.sessions().find_session(id).value());
  // Keeps the journal, so the folder is still there when its file disappears.
  b.ok("large_close", {{"id", id}, {"discard", false}});
  std::filesystem::remove(gone);
  b.open(b.file("other.txt", "def\n"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(LargeCommands, ViewportStatusAndLocate) {
  Large b;
  const uint64_t id = b.open_text("a\tb\n\nxyz");
  Json view = b.ok("large_viewport", {{"id", id},
                                      {"req",
                                       {{"firstLine", 1},
                                        {"rows", 10000},
                                        {"firstCol", 0},
                                        {"cols", 80},
                                        {"tabWidth", 0},
                                        {"before", 10}}}});
  ASSERT_EQ(view.at("lines").size(), 3u);
  EXPECT_EQ(view.at("top"), 1);
  const Json& first = view.at("lines")[0];
  EXPECT_EQ(first.at("text"), "a b");  // tab width 0 works as 1
  EXPECT_EQ(first.at("runs"), Json::parse("[[3,1,1,1]]"));
  EXPECT_EQ(first.at("highlights"), Json::array());
  const Json& empty = view.at("lines")[1];
  EXPECT_EQ(empty.at("text"), "");
  // An empty line has the known width 0, which is not the same as the null of an unknown width.
  EXPECT_EQ(empty.at("width"), 0);
  EXPECT_EQ(empty.at("textStart"), empty.at("start"));
  // The index memory isn't a fixed figure, so it is copied from the reply itself and the other
  // fields are compared exactly.
  EXPECT_EQ(view.at("status"), Json::parse(R"({"totalBytes":8,"scannedBytes":8,"knownLines":3,)"
                                           R"("lineCount":3,"longestLine":3,"indexMemory":)" +
                                           view.at("status").at("indexMemory").dump() +
                                           R"(,"complete":true,"error":null})"));
  // "rows" is missing, so the request is refused before the viewport is built.
  EXPECT_EQ(b.code("large_viewport",
                   {{"id", id}, {"req", {{"firstLine", 0}, {"cols", 5}, {"firstCol", 0}}}})
                .substr(0, 7),
            "bridge:");

  for (auto [offset, line] : {std::pair<int, Json>{0, 0}, {3, 0}, {4, 1}, {5, 2}, {99, nullptr}})
    EXPECT_EQ(b.ok("large_locate_byte", {{"id", id}, {"offset", offset}}), line) << offset;
  EXPECT_EQ(b.code("large_status", {{"id", 9}}), "doc.notOpen");
}

TEST(LargeCommands, CaretMotions) {
  Large b;
  // Offsets: "a" at 0, the euro sign at 1 to 3, "b" at 4, CR at 5, LF at 6, "xyz" from 7, end at
  // 10.
  const uint64_t id = b.open_text(
      "a\xE2\x82\xAC"
      "b\r\nxyz");
  auto move = [&](uint64_t offset, const char* motion) {
    return b.ok("large_move", {{"id", id}, {"offset", offset}, {"motion", motion}});
  };
  // Offset 2 is inside the euro sign; the caret goes back to its first byte.
  EXPECT_EQ(move(2, "stay"), Json::parse(R"({"offset":1,"line":0,"col":1,"row":0})"));
  EXPECT_EQ(move(6, "stay").at("offset"), 5);  // between CR and LF
  EXPECT_EQ(move(99, "stay").at("offset"), 10);
  EXPECT_EQ(move(7, "left").at("offset"), 5);
  EXPECT_EQ(move(0, "docEnd"), Json::parse(R"({"offset":10,"line":1,"col":3,"row":0})"));
  EXPECT_EQ(b.code("large_move", {{"id", id}, {"offset", 0}, {"motion", "sideways"}}).substr(0, 7),
            "bridge:");

  Json many = b.ok("large_move_many", {{"id", id},
                                       {"offsets", {8, 1}},
                                       {"motion", "up"},
                                       {"goals", {nullptr}},
                                       {"tabWidth", nullptr}});
  EXPECT_EQ(many, Json::parse(R"([{"offset":1,"goal":1},{"offset":0,"goal":1}])"));
  std::vector<uint64_t> offsets(12000, 0);
  Json left =
      b.ok("large_move_many",
           {{"id", id}, {"offsets", offsets}, {"motion", "left"}, {"goals", Json::array()}});
  // Of 12000 carets the first 10000 are answered.
  ASSERT_EQ(left.size(), 10000u);
  EXPECT_EQ(left[0], Json::parse(R"({"offset":0,"goal":null})"));
}

TEST(LargeCommands, EditsUndoRedoAndTheirState) {
  Large b;
  const uint64_t id = b.open_text("0123456789abcdef");
  EXPECT_EQ(b.ok("large_edit_state", {{"id", id}}),
            Json::parse(R"({"version":0,"len":16,"modified":false,"canUndo":false,)"
                        R"("canRedo":false,"editable":true,"saving":false,"change":null})"));
  // Bytes 10 and 11 give way to three, so the length is 16 - 2 + 3 = 17 and the new text takes up
  // [10,13].
  Json edit = b.ok("large_edit",
                   {{"id", id}, {"start", 10}, {"end", 12}, {"text", "XYZ"}, {"continues", false}});
  EXPECT_EQ(edit.at("change"), Json::parse("[10,13]"));
  EXPECT_EQ(edit.at("len"), 17);
  // `continues` joins this edit to the one before, so that one undo has to take both back.
  b.ok("large_edit", {{"id", id}, {"start", 13}, {"end", 13}, {"text", "!"}, {"continues", true}});
  // Target 99 is past the end and is cut to the length 18, so the 4 copied bytes land in [18,22].
  Json copy =
      b.ok("large_apply", {{"id", id},
                           {"ops", {{{"kind", "copy"}, {"start", 0}, {"end", 4}, {"to", 99}}}},
                           {"continues", false}});
  EXPECT_EQ(copy.at("change"), Json::parse("[18,22]"));
  EXPECT_EQ(b.text(id), "0123456789XYZ!cdef0123");
  // An empty batch isn't an error; its null "change" says that nothing moved.
  EXPECT_EQ(
      b.ok("large_apply", {{"id", id}, {"ops", Json::array()}, {"continues", false}}).at("change"),
      nullptr);

  // Takes back the copy, which was a step of its own.
  b.ok("large_undo", {{"id", id}});
  Json undone = b.ok("large_undo", {{"id", id}});  // the two joined edits go at once
  EXPECT_EQ(undone.at("modified"), false);
  EXPECT_EQ(undone.at("canUndo"), false);
  EXPECT_EQ(b.text(id), "0123456789abcdef");
  // With nothing left to undo the command still succeeds and reports no change.
  EXPECT_EQ(b.ok("large_undo", {{"id", id}}).at("change"), nullptr);
  // The first redo brings back the two joined edits; the copy is still waiting, so another redo is
  // possible.
  EXPECT_EQ(b.ok("large_redo", {{"id", id}}).at("canRedo"), true);

  EXPECT_EQ(b.code("large_apply", {{"id", id}, {"ops", {{{"kind", "move"}}}}, {"continues", false}})
                .substr(0, 7),
            "bridge:");
  EXPECT_EQ(b.code("large_edit",
                   {{"id", 42}, {"start", 0}, {"end", 0}, {"text", ""}, {"continues", false}}),
            "doc.notOpen");
}

TEST(LargeCommands, TextInSingleByteEncodings) {
  Large b;
  const uint64_t id = b.open_text("caf\xE9 \x80\n");  // not UTF-8: read as windows-1252
  EXPECT_EQ(b.text(id), "caf\xC3\xA9 \xE2\x82\xAC\n");
  EXPECT_EQ(b.ok("large_set_encoding", {{"id", id}, {"encoding", "iso-8859-1"}}), nullptr);
  // The euro sign has no byte in ISO-8859-1; a batch that needs it changes nothing.
  Json refused = b.error(
      "large_apply", {{"id", id},
                      {"ops",
                       {{{"kind", "replace"}, {"start", 0}, {"end", 1}, {"text", "C"}},
                        {{"kind", "replace"}, {"start", 1}, {"end", 2}, {"text", "\xE2\x82\xAC"}}}},
                      {"continues", false}});
  // Message and detail both name the character that doesn't fit, so the user can find it.
  EXPECT_EQ(refused, Json::parse(R"({"rudi":"edit.unencodable","message":"€","detail":"€"})"));
  // The first replacement could have been encoded, but the "c" is still there: nothing of the
  // batch was applied.
  EXPECT_EQ(b.text(id).substr(0, 1), "c");
  b.ok("large_edit",
       {{"id", id}, {"start", 0}, {"end", 0}, {"text", "\xC3\xA9"}, {"continues", false}});
  // Reads the raw bytes from the session, because large_text decodes and could not show whether
  // "é" was stored as one byte or two.
  auto session = b.sessions().find_session(id).value();
  EXPECT_EQ(*large::text_of_range(*session, 0, 1), "\xE9");

  // These spellings are refused although "utf-8" in lower case is a valid name. Id 77 isn't open
  // and yields the same error, which shows that the name is checked before the document.
  for (const char* name : {"UTF-8", "utf8", ""}) {
    for (uint64_t which : {id, uint64_t{77}}) {
      Json e = b.error("large_set_encoding", {{"id", which}, {"encoding", name}});
      EXPECT_EQ(e, Json::parse(std::string(R"({"rudi":"io","message":"unknown encoding )") + name +
                               R"(","detail":null})"));
    }
  }
}

TEST(LargeCommands, SavesHoldEditsBack) {
  Large b;
  const uint64_t id = b.open_text("abc\n");
  b.ok("large_edit", {{"id", id}, {"start", 0}, {"end", 0}, {"text", "x"}, {"continues", false}});
  const Json edit = {{"id", id}, {"start", 0}, {"end", 0}, {"text", "y"}, {"continues", false}};
  // Line operations change text as well, so they have to obey the same hold as edits.
  const Json line_op = {{"id", id}, {"op", "duplicate"}, {"selections", {{0, 0}}}};

  // A save started with {false} holds edits back, one with {true} lets them go on. One document
  // has one save at a time, so the second start fails.
  ASSERT_TRUE(b.sessions().begin_save(id, {false}));
  EXPECT_FALSE(b.sessions().begin_save(id, {true}));
  for (const auto& [command, payload] : {std::pair{"large_edit", edit},
                                         {"large_line_op", line_op},
                                         {"large_undo", Json{{"id", id}}}})
    EXPECT_EQ(b.error(command, payload),
              Json::parse(R"({"rudi":"edit.saving","message":"the document is being saved",)"
                          R"("detail":null})"))
        << command;
  // The state command itself isn't refused during a save; it reports the document as not editable.
  EXPECT_EQ(b.ok("large_edit_state", {{"id", id}}).at("editable"), false);
  b.sessions().end_save(id);

  ASSERT_TRUE(b.sessions().begin_save(id, {true}));
  Json during = b.ok("large_edit", edit);
  EXPECT_EQ(during.at("saving"), true);
  // There are edits to undo, but undo is refused until the save ends, so the reply doesn't offer
  // it.
  EXPECT_EQ(during.at("canUndo"), false);
  EXPECT_EQ(b.ok("large_line_op", line_op).at("state").at("saving"), true);
  // Refused because of the save, before it matters whether there is anything to redo.
  EXPECT_EQ(b.code("large_redo", {{"id", id}}), "edit.saving");
  b.sessions().end_save(id);
  // Ending the save makes the undo history available again, including the edits made meanwhile.
  EXPECT_EQ(b.ok("large_edit_state", {{"id", id}}).at("canUndo"), true);
}

TEST(LargeCommands, NavigationAndTextOfRanges) {
  Large b;
  // Offsets: tab at 0, "ab_c1" from 1, a blank at 6, "été" in 5 bytes from 7, two blanks at 12 and
  // 13, "x" at 14, CR LF at 15, the empty line at 17, "end" from 19.
  const uint64_t id = b.open_text("\tab_c1 \xC3\xA9t\xC3\xA9  x\r\n\r\nend");
  struct Pos {
    uint64_t offset;
    Json tab;
    Json expected;
  };
  // Offset 1 comes right after the tab, so its column is the tab width in effect: 4 when none is
  // sent, 1 for 0, and 16 for 40. Offset 99 is past the end and gives null.
  for (const Pos& p :
       {Pos{1, nullptr, Json{{"line", 0}, {"col", 4}}}, Pos{1, 0, Json{{"line", 0}, {"col", 1}}},
        Pos{1, 40, Json{{"line", 0}, {"col", 16}}}, Pos{99, nullptr, nullptr}}) {
    Json args = {{"id", id}, {"offset", p.offset}};
    // A null width stands for leaving the key out, which is the case that brings in the default.
    if (!p.tab.is_null()) args["tabWidth"] = p.tab;
    EXPECT_EQ(b.ok("large_position_of_offset", args), p.expected) << p.offset << " " << p.tab;
  }
  EXPECT_EQ(b.ok("large_line_start", {{"id", id}, {"line", 0}}), 0);
  EXPECT_EQ(b.ok("large_line_start", {{"id", id}, {"line", 2}}), 19);
  EXPECT_EQ(b.ok("large_line_start", {{"id", id}, {"line", 3}}), nullptr);

  // Word ranges: a word, a word with accents, blanks, after the last letter before CR LF, an
  // empty line, inside a character.
  struct Word {
    uint64_t offset;
    uint64_t start, end;
  };
  // Offset 15 is at the line's end with nothing to its right, so the word before it, [14,15], is
  // chosen. Offset 8 is the second byte of "é" and still gives the whole word [7,12].
  for (const Word& w : {Word{2, 1, 6}, Word{6, 6, 7}, Word{9, 7, 12}, Word{13, 12, 14},
                        Word{15, 14, 15}, Word{17, 17, 17}, Word{8, 7, 12}})
    EXPECT_EQ(b.ok("large_word_at", {{"id", id}, {"offset", w.offset}}),
              Json::array({w.start, w.end}))
        << w.offset;

  // Each piece ends before its line break: [2,15] leaves out CR LF, and the empty line gives
  // [17,17]. The end, 19, is the start of "end", which adds no piece.
  EXPECT_EQ(b.ok("large_split_lines", {{"id", id}, {"start", 2}, {"end", 19}}),
            Json::parse("[[2,15],[17,17]]"));
  EXPECT_EQ(b.ok("large_text", {{"id", id}, {"start", 1}, {"end", 6}}), "ab_c1");
  EXPECT_EQ(b.ok("large_text", {{"id", id}, {"start", 6}, {"end", 1}}), "");
  // Byte 8 alone is the second half of "é", which isn't a character, so the replacement character
  // comes back.
  EXPECT_EQ(b.ok("large_text", {{"id", id}, {"start", 8}, {"end", 9}}), "\xEF\xBF\xBD");
}

TEST(LargeCommands, TextStopsAtOneMegabyteAndSplitsStopAtTenThousand) {
  Large b;
  std::string lines;
  // 20000 lines of 5 bytes fill exactly 100000 bytes, so the long run of "z" starts at offset
  // 100000, where the text request below begins.
  for (int i = 0; i < 20000; ++i) lines += "line\n";
  lines += std::string(3 << 20, 'z');
  const uint64_t id = b.open_text(lines);
  // About 3 MiB follow that offset, so the reply is shortened by the limit of 1048576 bytes and
  // not by the end of the document.
  EXPECT_EQ(b.ok("large_text", {{"id", id}, {"start", 100000}, {"end", 4000000}})
                .get<std::string>()
                .size(),
            1048576u);
  Json split = b.ok("large_split_lines", {{"id", id}, {"start", 0}, {"end", 100000}});
  ASSERT_EQ(split.size(), 10000u);
  // The piece with index 9999 starts at 9999 * 5 = 49995 and ends before its line feed.
  EXPECT_EQ(split[9999], Json::parse("[49995,49999]"));
}

// Polls until the current search is done.
Json finished_status(Large& b, uint64_t id) {
  Json status;
  // The status lives outside the lambda, so the last one polled is both returned and shown on a
  // timeout. The object check comes first because the status is null while there is no search.
  EXPECT_TRUE(testing_support::eventually([&] {
    status = b.ok("large_search_status", {{"id", id}});
    return status.is_object() && status.at("done").get<bool>();
  })) << "the search never finished: " << status.dump();
  return status;
}

TEST(LargeCommands, BackgroundSearch) {
  Large b;
  // The matches of "cat" start at offsets 4, 12 and 27, and the numbers below follow from these.
  const uint64_t id = b.open_text("one cat\ntwo cats\r\nno\nthree cat\n");
  // Before the first search these three commands answer with null or an empty list and not with an
  // error.
  EXPECT_EQ(b.ok("large_search_status", {{"id", id}}), nullptr);
  EXPECT_EQ(b.ok("large_search_hits", {{"id", id}, {"from", 0}, {"max", 10}}), Json::array());
  EXPECT_EQ(b.ok("large_search_index_at", {{"id", id}, {"offset", 0}}), nullptr);

  EXPECT_EQ(b.ok("large_search_start", {{"id", id}, {"query", query("cat")}}), 1);
  struct Refused {
    Json query;
    const char* code;
    Json detail;
  };
  // A pattern is checked before the running search is replaced, so a mistyped one doesn't cost the
  // user the results on screen.
  for (const Refused& r :
       {Refused{query(""), "search.emptyPattern", nullptr},
        Refused{query("(", true), "search.invalidRegex", "missing closing parenthesis"},
        Refused{query("x*", true), "search.matchesEmpty", nullptr}}) {
    Json e = b.error("large_search_start", {{"id", id}, {"query", r.query}});
    EXPECT_EQ(e.at("rudi"), r.code);
    EXPECT_EQ(e.at("detail"), r.detail);
  }
  Json status = finished_status(b, id);
  EXPECT_EQ(status.at("id"), 1);  // the refused starts kept the running search
  EXPECT_EQ(status.at("count"), 3);
  EXPECT_EQ(status.at("stored"), 3);
  EXPECT_EQ(status.at("stale"), false);
  EXPECT_EQ(status.at("error"), nullptr);

  // `from` counts matches, so 1 skips the one at offset 4. "previewMatch" is position and length
  // within the preview: "cat" starts at 4 in "two cats". The preview leaves out the line break.
  Json hits = b.ok("large_search_hits", {{"id", id}, {"from", 1}, {"max", 5000}});
  EXPECT_EQ(
      hits,
      Json::parse(R"([{"offset":12,"len":3,"line":1,"preview":"two cats","previewMatch":[4,3]},)"
                  R"({"offset":27,"len":3,"line":3,"preview":"three cat","previewMatch":[6,3]}])"));
  EXPECT_EQ(b.ok("large_search_hits", {{"id", id}, {"from", 3}, {"max", 5}}), Json::array());
  EXPECT_EQ(b.ok("large_search_hits", {{"id", id}, {"from", 0}, {"max", 0}}), Json::array());
  // Counts the matches that start before the offset: the one at 12 isn't counted at 12 but is at
  // 13, and far past the end it is 3 of 3.
  for (auto [offset, number] : {std::pair{0, 0}, {12, 1}, {13, 2}, {1000, 3}})
    EXPECT_EQ(b.ok("large_search_index_at", {{"id", id}, {"offset", offset}}), number);

  // Find next answers from the finished search, and scans once the document changed.
  EXPECT_EQ(
      b.ok("large_find", {{"id", id}, {"query", query("cat")}, {"from", 5}, {"forward", true}}),
      Json::parse(R"({"offset":12,"len":3})"));
  b.ok("large_edit",
       {{"id", id}, {"start", 0}, {"end", 0}, {"text", "cat "}, {"continues", false}});
  EXPECT_EQ(b.ok("large_search_status", {{"id", id}}).at("stale"), true);
  // The match at 0 came with the edit and isn't among the stored results, so finding it proves
  // that the text was scanned anew.
  EXPECT_EQ(
      b.ok("large_find", {{"id", id}, {"query", query("cat")}, {"from", 1}, {"forward", false}}),
      Json::parse(R"({"offset":0,"len":3})"));
  b.ok("large_undo", {{"id", id}});
  // The undo brings back the searched text, but the results stay stale: what counts is that the
  // document changed, not what it now contains.
  EXPECT_EQ(b.ok("large_search_status", {{"id", id}}).at("stale"), true);

  EXPECT_EQ(b.ok("large_search_start", {{"id", id}, {"query", query("two")}}), 2);
  EXPECT_EQ(b.ok("large_search_clear", {{"id", id}}), nullptr);
  EXPECT_EQ(b.ok("large_search_status", {{"id", id}}), nullptr);
  // Clearing doesn't restart the numbering, so a late status of search 2 can't be mistaken for
  // search 3.
  EXPECT_EQ(b.ok("large_search_start", {{"id", id}, {"query", query("two")}}), 3);
}

TEST(LargeCommands, FindWrapsAndFindAllStopsAtTenThousand) {
  Large b;
  std::string text;
  for (int i = 0; i < 25000; ++i) text += "ab\n";
  const uint64_t many = b.open(b.file("many.txt", text));
  Json all = b.ok("large_find_all", {{"id", many}, {"query", query("ab")}});
  ASSERT_EQ(all.size(), 10000u);
  // Each line is 3 bytes, so match 9999 starts at 29997. The 15000 matches after it are left out.
  EXPECT_EQ(all[9999], Json::parse(R"({"offset":29997,"len":2})"));

  const uint64_t id = b.open(b.file("few.txt", "x ab y ab z"));
  struct Find {
    uint64_t from;
    bool forward;
    Json offset;
  };
  // The matches are at 2 and 7. Forward takes a match starting at `from` itself, so 2 gives 2;
  // backward takes one starting before it, so 7 gives 2. Past the last match or before the first,
  // the search wraps: forward from 8 gives 2, backward from 0 gives 7.
  for (const Find& f : {Find{0, true, 2}, Find{2, true, 2}, Find{3, true, 7}, Find{8, true, 2},
                        Find{99, true, 2}, Find{0, false, 7}, Find{7, false, 2}, Find{8, false, 7}})
    EXPECT_EQ(b.ok("large_find",
                   {{"id", id}, {"query", query("ab")}, {"from", f.from}, {"forward", f.forward}})
                  .at("offset"),
              f.offset)
        << f.from << " " << f.forward;
  EXPECT_EQ(b.ok("large_find", {{"id", id}, {"query", query("q")}, {"from", 0}, {"forward", true}}),
            nullptr);
  EXPECT_EQ(b.ok("large_find_all", {{"id", id}, {"query", query("q")}}), Json::array());
  EXPECT_EQ(b.code("large_find_all", {{"id", id}, {"query", query("")}}), "search.emptyPattern");
}

TEST(LargeCommands, LineOperations) {
  Large b;
  const uint64_t id = b.open_text("a\nb\nc\n");
  // The carets are on neighbouring lines "a" and "b", which move as a block below "c" and keep
  // their order. Each caret moves along by the 2 bytes of "c" and its line feed.
  Json moved =
      b.ok("large_line_op", {{"id", id}, {"op", "moveDown"}, {"selections", {{0, 0}, {2, 2}}}});
  EXPECT_EQ(moved.at("selections"), Json::parse("[[2,2],[4,4]]"));
  EXPECT_EQ(moved.at("state").at("canUndo"), true);
  EXPECT_EQ(b.text(id), "c\na\nb\n");
  // The first line can't move up, so the reply keeps the selection and reports no change.
  Json none = b.ok("large_line_op", {{"id", id}, {"op", "moveUp"}, {"selections", {{0, 0}}}});
  EXPECT_EQ(none.at("state").at("change"), nullptr);
  EXPECT_EQ(none.at("selections"), Json::parse("[[0,0]]"));
  // An end past the document gives null and deletes nothing, as the text checked below shows.
  EXPECT_EQ(b.ok("large_line_op", {{"id", id}, {"op", "delete"}, {"selections", {{0, 99}}}}),
            nullptr);

  // The 12000 carets share one line, which must be deleted once and not once per caret. The list
  // of selections is also cut to 10000.
  std::vector<std::vector<uint64_t>> carets(12000, {0, 0});
  Json lots = b.ok("large_line_op", {{"id", id}, {"op", "delete"}, {"selections", carets}});
  EXPECT_EQ(lots.at("selections").size(), 10000u);
  EXPECT_EQ(b.text(id), "a\nb\n");

  // An unknown operation, a selection of three numbers and a negative offset are refused while the
  // payload is read, so the document isn't involved.
  for (const Json& bad : {Json{{"id", id}, {"op", "swap"}, {"selections", Json::array()}},
                          Json{{"id", id}, {"op", "delete"}, {"selections", {{1, 2, 3}}}},
                          Json{{"id", id}, {"op", "delete"}, {"selections", {{-1, 2}}}}})
    EXPECT_EQ(b.code("large_line_op", bad).substr(0, 7), "bridge:") << bad.dump();
}

TEST(LargeCommands, CopyingAndTheClipboard) {
  Large b;
  EXPECT_EQ(b.ok("clipboard_text", Json::object()), "");
  // The length of 12 keeps the zero byte in the string. The clipboard keeps the text up to that
  // byte.
  EXPECT_EQ(b.ok("clipboard_set_text", {{"text", std::string("before\0after", 12)}}), nullptr);
  EXPECT_EQ(b.ok("clipboard_text", Json::object()), "before");

  const uint64_t id = b.open_text("0123456789\n");
  // Pieces are joined by line feeds. The reversed range and the one past the end give empty pieces
  // that still take their place, hence the double line feed and the one at the end.
  EXPECT_EQ(b.ok("large_copy_text", {{"id", id}, {"ranges", {{0, 3}, {9, 5}, {6, 8}, {50, 60}}}}),
            "012\n\n67\n");
  EXPECT_EQ(b.ok("large_copy", {{"id", id}, {"ranges", {{2, 4}}}}), nullptr);
  EXPECT_EQ(b.ok("clipboard_text", Json::object()), "23");

  // One byte over 256 MiB. Id 99 isn't open, yet the size error comes back, so the size is checked
  // from the ranges alone before the document is looked up.
  Json too_large = b.error("large_copy_text", {{"id", 99}, {"ranges", {{0, 268435457}}}});
  EXPECT_EQ(too_large,
            Json::parse(R"({"rudi":"copy.tooLarge","message":"the selection is too large )"
                        R"(to copy","detail":"256 MB"})"));
  // Exactly 256 MiB is still allowed, so this call gets as far as the missing document.
  EXPECT_EQ(b.code("large_copy_text", {{"id", 99}, {"ranges", {{0, 268435456}}}}), "doc.notOpen");

  const uint64_t latin = b.open(b.file("latin.txt", "\x80 \xFF\n"));
  EXPECT_EQ(b.ok("large_copy_text", {{"id", latin}, {"ranges", {{0, 3}}}}),
            "\xE2\x82\xAC \xC3\xBF");
  // The same byte 80 was a euro sign a moment ago; read as UTF-8 it isn't a character. The new
  // encoding changes how the bytes are read and not the bytes.
  b.ok("large_set_encoding", {{"id", latin}, {"encoding", "utf-8"}});
  EXPECT_EQ(b.ok("large_copy_text", {{"id", latin}, {"ranges", {{0, 1}}}}), "\xEF\xBF\xBD");
}

TEST(LargeCommands, BudgetAndMemory) {
  Large b;
  EXPECT_EQ(b.ok("large_memory", Json::object()),
            Json::parse(R"({"budget":268435456,"files":[]})"));
  const uint64_t id = b.open_text("abc\n");
  // The same file a second time, which counts as a second document with a share of its own.
  b.ok("large_open", {{"path", (b.dir / "doc.txt").string()}});
  EXPECT_EQ(b.ok("large_set_budget", {{"mb", 0}}), nullptr);
  Json memory = b.ok("large_memory", Json::object());
  // A request for 0 is raised to the least budget, 32 MiB.
  EXPECT_EQ(memory.at("budget"), 33554432);
  ASSERT_EQ(memory.at("files").size(), 2u);
  for (const Json& f : memory.at("files")) {
    // Two documents get 12 MiB each, which together is 24 MiB, three quarters of the 32.
    EXPECT_EQ(f.at("budget"), 12582912);
    EXPECT_EQ(f.at("inUse"), 0);
  }
  b.ok("large_close", {{"id", id}, {"discard", true}});
  // Closing one document hands its share over at once: the one left now has the full 24 MiB.
  EXPECT_EQ(b.ok("large_memory", Json::object()).at("files")[0].at("budget"), 25165824);
  EXPECT_EQ(b.code("large_set_budget", {{"mb", -1}}).substr(0, 7), "bridge:");
}

}  // namespace
}  // namespace uvo
