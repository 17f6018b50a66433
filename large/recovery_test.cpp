/*
 * Exercises recovery on real files, including a journal left by a child process that is killed
 * while its session is open. The child makes a fixed series of edits, reports one byte and waits;
 * the parent kills it and gets the folder to recover. Two tests build on that folder, checking the
 * restored text, the undo history and the cutting of damaged ends. The others write journals by
 * hand to check which folders are listed, offered, cleaned up or discarded.
 */
#include "large/recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "large/open_document.hpp"
#include "large/test_documents.hpp"
#include "large/test_files.hpp"
#include "platform/file_io.hpp"
#include "tests/support/test_process.hpp"

namespace uvo::large {
namespace {

namespace fs = std::filesystem;
using testing::document_text;
using testing::editor_child_env;
using testing::open_editor_child_document;
using testing::open_indexed;
using testing::TempDir;

// A child edits the file and is killed without closing anything; returns its session folder.
fs::path edit_and_die(const fs::path& file, const fs::path& root) {
  // The child gets the file and the session root through its environment and reports back over a
  // pipe.
  const auto child = testing_support::start_test_child("recovery_editor", editor_child_env(file, root));
  if (child.pid <= 0) {
    ADD_FAILURE() << "the editing process did not start";
    return root;
  }
  char answer = 0;
  // Blocks until the child has flushed its journal or exited, so the kill cannot come before the
  // edits are on disk. A child that died early closes the pipe, and the read then returns 0
  // instead of 1.
  EXPECT_EQ(::read(child.reports, &answer, 1), 1);
  ::close(child.reports);
  ::kill(child.pid, SIGKILL);
  // Waits for the child to be gone before the folder is read, so nothing still writes to it.
  testing_support::wait_test_child(child);
  EXPECT_EQ(answer, 'y');
  auto found = list_recoverable(root);
  EXPECT_EQ(found.size(), 1u);
  // Root stands in as a path when nothing was found; the expectation above has already failed the
  // test.
  return found.empty() ? root : found[0].folder;
}

// The child of edit_and_die: it answers 'y' once its edits are in the journal.
UVO_TEST_CHILD(recovery_editor) {
  // Starting from "line\nmore\n", the two insertions give "new first line\nmore\n". "gone " is
  // inserted and undone, which leaves the text as it was but puts an undo in the journal to be
  // replayed. The copy then takes the first four bytes, "new ", to a target far past the end, and
  // they land at the end of the text.
  auto session = open_editor_child_document();
  bool ok = edit_range(*session, 0, 0, "new ", false).has_value();
  ok = ok && edit_range(*session, 4, 4, "first ", true).has_value();  // one undo step
  ok = ok && edit_range(*session, 0, 0, "gone ", false).has_value();
  ok = ok && undo_redo(*session, Step::Undo).has_value();
  ok = ok && apply_edits(*session, {CopyEdit{0, 4, UINT64_MAX / 2}}, false).has_value();
  ok = ok && flush_journal(*session).has_value();
  const char answer = ok ? 'y' : 'n';
  (void)!::write(testing_support::test_child_reports(), &answer, 1);
  // Never returns, so no closing code runs and the session ends only by the kill.
  for (;;) ::pause();
}

TEST(Recovery, EditsOfAKilledProcessComeBackAndJournalOn) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "line\nmore\n");
  const auto root = dir.path() / "sessions";
  const fs::path folder = edit_and_die(file, root);
  EXPECT_EQ(list_recoverable(root)[0].header.path, file.string());

  auto session = read_recovery_journal(file, folder, root, false);
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ(document_text(**session), "new first line\nmore\nnew ");
  auto state = edit_state(**session, std::nullopt);
  EXPECT_TRUE(state.modified);
  EXPECT_TRUE(state.can_undo);
  // The journal goes on: a later edit is there at the next recovery, history included.
  ASSERT_TRUE(edit_range(**session, 0, 3, "NEW", false));
  ASSERT_TRUE(flush_journal(**session));
  // Lets go of the first session before the same folder is recovered again, so two sessions do not
  // write one journal.
  session->reset();
  auto again = read_recovery_journal(file, folder, root, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(document_text(**again), "NEW first line\nmore\nnew ");
  // Three undos lead back to the original: the first restores "new" in place of "NEW", the second
  // takes away the copied "new " at the end, the third removes "new first " in one go.
  ASSERT_TRUE(undo_redo(**again, Step::Undo));
  ASSERT_TRUE(undo_redo(**again, Step::Undo));
  ASSERT_TRUE(undo_redo(**again, Step::Undo));
  EXPECT_EQ(document_text(**again), "line\nmore\n") << "the first two edits were one step";
}

TEST(Recovery, DamagedTailsAreCutAndChangedOriginalsRefused) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "line\nmore\n");
  const auto root = dir.path() / "sessions";
  const fs::path folder = edit_and_die(file, root);
  const auto journal = folder / "journal.uvo";
  const auto sound = fs::file_size(journal);
  // The length 8 is passed explicitly because the literal holds zero bytes, and a plain C string
  // would end at the first of them.
  std::ofstream(journal, std::ios::app | std::ios::binary) << std::string("\x26\0\0\0torn", 8);
  {
    auto session = read_recovery_journal(file, folder, root, false);
    ASSERT_TRUE(session);
    EXPECT_EQ(document_text(**session), "new first line\nmore\nnew ");
    // Recovery has cut the torn bytes off the file itself, not merely skipped them.
    EXPECT_EQ(fs::file_size(journal), sound);
  }
  // Added bytes that no longer match their record end the replay there.
  {
    // Opened for both reading and writing so that the file keeps its other bytes; an output stream
    // alone would truncate it.
    std::fstream added(folder / "added.bin", std::ios::in | std::ios::out | std::ios::binary);
    added.seekp(0);
    added << "X";
  }
  {
    auto session = read_recovery_journal(file, folder, root, false);
    ASSERT_TRUE(session);
    // The damaged byte belongs to the first edit, so the replay stops before any record is
    // applied: the original text comes back with nothing to undo.
    EXPECT_EQ(document_text(**session), "line\nmore\n");
    EXPECT_EQ(edit_state(**session, std::nullopt).can_undo, false);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The appended byte takes the size from 10 to 11, which is enough for the stamp to differ
  // whatever the file time says.
  std::ofstream(file, std::ios::app) << "x";
  auto refused = read_recovery_journal(file, folder, root, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RecoverError::Kind::OriginalChanged);
  EXPECT_TRUE(read_recovery_journal(file, folder, root, true));
  std::ofstream(journal, std::ios::trunc) << "UVOJRNL1";
  // Eight bytes are fewer than a header needs. Force is on, which shows that it excuses a changed
  // original but not an unreadable header.
  auto invalid = read_recovery_journal(file, folder, root, true);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, RecoverError::Kind::Invalid);
  EXPECT_EQ(invalid.error().text, "too short");
}

TEST(Recovery, FoldersThatCanNeverBeRecoveredAreRemoved) {
  TempDir dir;
  const auto root = dir.path() / "sessions";
  const auto file = dir.write("doc.txt", "x\n");
  // The size matches the two bytes of "x\n"; time and identity are left unknown.
  const SourceFingerprint print{2, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::string journal;  // empty with has_journal false: no journal file at all
    bool has_journal;
    bool old;
    bool in_use;
    bool removed;
  };
  const std::string sound = encode_journal_header(print, file.string());
  const std::string orphan = encode_journal_header(print, (dir.path() / "gone.txt").string());
  // The first 16 bytes stay and the payload keeps its length, so the file is refused for its
  // content and not for being short.
  const std::string damaged = sound.substr(0, 16) + std::string(sound.size() - 16, '\xFF');
  // "empty" and "starting" differ only in age. "orphan" is young and still goes, because the age
  // limit applies to refused headers, not to sound ones whose original is gone.
  for (const Case& c : {Case{"empty", "", true, true, false, true},
                        Case{"damaged", damaged, true, true, false, true},
                        Case{"starting", "", true, false, false, false},
                        Case{"orphan", orphan, true, false, false, true},
                        Case{"sound", sound, true, true, false, false},
                        Case{"empty-in-use", "", true, true, true, false},
                        Case{"orphan-in-use", orphan, true, true, true, false},
                        Case{"no-journal", "", false, true, false, false}}) {
    fs::create_directories(root / c.name);
    if (!c.has_journal) continue;
    const auto journal = root / c.name / "journal.uvo";
    std::ofstream(journal, std::ios::binary) << c.journal;
    std::ofstream(root / c.name / "added.bin") << "typed";
    // One hour back is well past the 60 seconds granted to a starting session.
    if (c.old) fs::last_write_time(journal, fs::last_write_time(journal) - std::chrono::hours(1));
  }
  // Another spelling of an open session's folder still counts as that folder.
  remove_unusable_folders(root, {root / "empty-in-use" / "", root / "." / "orphan-in-use"});
  for (const std::string name : {"empty", "damaged", "orphan"})
    EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const std::string name :
       {"starting", "sound", "empty-in-use", "orphan-in-use", "no-journal"})
    EXPECT_TRUE(fs::exists(root / name)) << name;
  EXPECT_TRUE(fs::exists(root / "sound" / "added.bin"));
  remove_unusable_folders(dir.path() / "missing", {});  // a missing root is no failure
}

TEST(Recovery, OnlySoundJournalsAreListed) {
  TempDir dir;
  const auto root = dir.path() / "sessions";
  EXPECT_TRUE(list_recoverable(root).empty()) << "a missing root";
  const auto file = dir.write("doc.txt", "x\n");
  fs::create_directories(root / "no-journal");
  // A directory named journal.uvo is no regular file and must be passed over.
  fs::create_directories(root / "folder-journal" / "journal.uvo");
  fs::create_directories(root / "short");
  std::ofstream(root / "short" / "journal.uvo") << "UVOJ";
  fs::create_directories(root / "magic");
  // Forty bytes are longer than the fixed 16-byte head, so this one is not refused as too short.
  std::ofstream(root / "magic" / "journal.uvo") << std::string(40, 'Q');
  fs::create_directories(root / "sound");
  SourceFingerprint print{2, std::nullopt, std::nullopt};
  std::ofstream(root / "sound" / "journal.uvo", std::ios::binary)
      << encode_journal_header(print, file.string());
  auto found = list_recoverable(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].folder, root / "sound");
  EXPECT_EQ(found[0].header.size, 2u);
}

TEST(Recovery, JournalsAreFoundByTheExactPath) {
  TempDir dir;
  const auto root = dir.path() / "sessions";
  SourceFingerprint print{2, std::nullopt, std::nullopt};
  for (const char* name : {"lower", "upper"}) fs::create_directories(root / name);
  // Neither path needs to exist: the lookup compares the name stored in the header and does not
  // touch the original.
  std::ofstream(root / "lower" / "journal.uvo", std::ios::binary) << encode_journal_header(print, "/p/a.txt");
  std::ofstream(root / "upper" / "journal.uvo", std::ios::binary) << encode_journal_header(print, "/p/A.txt");
  EXPECT_EQ(find_recoverable_folder(root, "/p/a.txt", {}), root / "lower");
  EXPECT_EQ(find_recoverable_folder(root, "/p/A.txt", {}), root / "upper");
  // Another file's journal is never offered, even when only the case differs.
  EXPECT_EQ(find_recoverable_folder(root, "/p/a.txt", {root / "lower"}), std::nullopt);
  EXPECT_EQ(find_recoverable_folder(root, "/P/a.txt", {}), std::nullopt);
}

TEST(Recovery, DiscardTouchesOnlyFoldersInsideTheRoot) {
  TempDir dir;
  const auto root = dir.path() / "sessions";
  const auto outside = dir.path() / "precious";
  fs::create_directories(root / "kept");
  fs::create_directories(root / "plain");
  fs::create_directories(outside);
  for (const auto& folder : {root / "kept", root / "plain", outside}) {
    std::ofstream(folder / "journal.uvo") << "j";
    std::ofstream(folder / "added.bin") << "a";
  }
  std::ofstream(root / "kept" / "notes") << "mine";
  fs::create_directory_symlink(outside, root / "link");

  // In turn: a folder beside the root, a link inside the root that leads out of it, the root
  // itself, and a path that climbs out through "..".
  for (const fs::path& refused : {outside, root / "link", root, root / "plain" / ".." / ".."}) {
    auto result = discard_session_folder(root, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().kind, RecoverError::Kind::Invalid);
  }
  EXPECT_TRUE(fs::exists(outside / "journal.uvo") && fs::exists(outside / "added.bin"));

  EXPECT_TRUE(discard_session_folder(root, root / "plain"));
  EXPECT_FALSE(fs::exists(root / "plain"));
  // Success although the folder stays: the two session files are deleted, and the foreign file
  // keeps the folder from being removed.
  EXPECT_TRUE(discard_session_folder(root, root / "kept"));
  EXPECT_TRUE(fs::exists(root / "kept" / "notes"));
  EXPECT_FALSE(fs::exists(root / "kept" / "journal.uvo"));
  EXPECT_TRUE(discard_session_folder(root, root / "kept")) << "files already gone";
}

}  // namespace
}  // namespace uvo::large
