/*
 * Exercises the journal at three levels: the exact bytes of header and records, files with broken
 * tails, and edited documents whose journal is replayed and compared. Recovery is played through
 * by a helper that works from the original and the session folder alone, so a match shows that the
 * files on disk suffice. One test kills a child process while it edits, and two swap in a failing
 * part, a line source or a journal handle, to see what a failure leaves behind. Where a test
 * reaches into session->editing, it holds edit_mutex.
 */
#include "large/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "large/local_source.hpp"
#include "large/open_document.hpp"
#include "large/test_documents.hpp"
#include "large/test_files.hpp"
#include "platform/file_io.hpp"
#include "tests/support/test_process.hpp"

namespace uvo::large {
namespace {

using testing::TempDir;
using testing::document_text;
using testing::editor_child_env;
using testing::open_editor_child_document;
using testing::open_indexed;

// Rebuilds a document from the original and a session folder, as crash recovery does.
std::string recover(const std::filesystem::path& original, const std::filesystem::path& folder) {
  auto contents = read_journal(folder / "journal.uvo");
  EXPECT_TRUE(contents) << contents.error();
  // This session only supplies the source and the line index; the replay runs on a separate state
  // created below.
  auto session = open_indexed(original, std::filesystem::path());
  auto source = session->source;
  auto lines = std::make_shared<LocalLineSource>(session->index, source);
  auto size = std::filesystem::file_size(folder / "added.bin");
  // The store starts empty; bring its length up to the file's without rewriting it.
  EditState state = *new_edit_state(source, lines, std::make_shared<AddedStore>());
  // The bytes of added.bin go into an empty store in one append, so each keeps its offset and the
  // added_offset values of the records still fit.
  std::string bytes(size, '\0');
  FileHandle file = *open_read_only(folder / "added.bin");
  EXPECT_EQ(*read_full_at(file, 0, bytes.data(), size), size);
  EXPECT_TRUE(state.document.added->append(bytes));
  EXPECT_TRUE(replay_journal(state, contents->records));
  std::string out(state.document.length(), '\0');
  EXPECT_TRUE(read_document(state.document, 0, out.data(), out.size()));
  return out;
}

// Finds the session folder without knowing its name. If there is none, the expectation fails and
// root is returned, so that the empty vector is not indexed.
std::filesystem::path only_folder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(root)) found.push_back(entry.path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? root : found[0];
}

// The expected bytes are written out by hand, so a layout change made in both encoder and parser
// would still be noticed.
TEST(Journal, HeaderAndRecordsAsLaidOut) {
  SourceFingerprint print{5, u128{1700000000} * 1000000000 + 42, std::nullopt};
  const std::string header = encode_journal_header(print, "/a/b");
  // Size 5 in eight bytes, then flag 1 for a time. The explicit length is needed because the text
  // contains zero bytes, at which a plain literal would end.
  std::string payload("\x05\0\0\0\0\0\0\0\x01", 9);
  payload += std::string("\x00\xF1\x53\x65\0\0\0\0", 8);  // 1,700,000,000 seconds
  payload += std::string("\x2A\0\0\0", 4);
  // Flag 0 for no identity, then the path length 4 and the path.
  payload += std::string("\0\x04\0\0\0/a/b", 9);
  ASSERT_EQ(header.size(), 16 + payload.size());
  EXPECT_EQ(header.substr(0, 8), "UVOJRNL1");
  EXPECT_EQ(header.substr(16), payload);
  // Compares only the lowest byte of the stored length, which is enough for a payload of 30 bytes.
  EXPECT_EQ(static_cast<unsigned char>(header[8]), payload.size());
  auto parsed = parse_journal_header(header);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second, header.size());
  EXPECT_EQ(parsed->first.path, "/a/b");
  EXPECT_TRUE(parsed->first.modified_ns == print.modified_ns);

  struct Case {
    std::string bytes;
    const char* error;
  };
  std::string damaged = header;
  // Changes the last byte of the path, so that the payload no longer matches its checksum.
  damaged.back() ^= 1;
  // The first case holds nothing but the eight magic bytes, so it is the length that is refused
  // there; the second has the wrong magic but is otherwise intact.
  for (const Case& c : {Case{"UVOJRNL1", "too short"},
                        Case{"UVOJRNLX" + header.substr(8), "not a Uvo Rudi journal"},
                        Case{damaged, "damaged header"}})
    EXPECT_EQ(parse_journal_header(c.bytes).error(), c.error);

  const std::string edit = encode_journal_record(EditRecord{1, 2, true, 3, 4, 0xAABBCCDD});
  // 4 bytes of length, 38 of payload and 4 of checksum. Payload positions shift by 4 in the frame:
  // the flag at 17 lies at 21, and the added CRC at 34 lies at 38, lowest byte first.
  ASSERT_EQ(edit.size(), 46u);
  EXPECT_EQ(edit.substr(0, 5), std::string("\x26\0\0\0\x01", 5));
  EXPECT_EQ(edit[21], 1);  // continues
  EXPECT_EQ(edit.substr(38, 4), "\xDD\xCC\xBB\xAA");
  EXPECT_EQ(encode_journal_record(UndoRecord{}).size(), 9u);
  EXPECT_EQ(encode_journal_record(CopyRecord{1, 2, 3, false}).size(), 34u);
  // The well-known check value of CRC-32 for these nine digits, which pins the algorithm itself
  // and not just that writer and reader agree.
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
}

TEST(Journal, TornTailsEndTheValidJournal) {
  TempDir dir;
  const std::string header = encode_journal_header({}, "/x");
  const std::string good = encode_journal_record(UndoRecord{});
  // A copy payload whose length says 38: the CRC matches but the kind's length does not.
  std::string wrong = encode_journal_record(EditRecord{});
  wrong[4] = 4;
  // The checksum is made to fit again, so that only the length rule of the kind can refuse the
  // record. memcpy stores it in host order, which is the order of the format on a little-endian
  // machine.
  uint32_t crc = crc32_of(std::string_view(wrong).substr(4, 38));
  std::memcpy(wrong.data() + 42, &crc, 4);
  // The tails are a record cut after its kind byte, a kind with the wrong length, and a zero
  // length. The good record behind each must not be counted, since reading ends at the first bad
  // one.
  for (const std::string& tail : {good.substr(0, 5), wrong, std::string(4, '\0')}) {
    auto file = dir.write("journal.uvo", header + good + tail + good);
    auto contents = read_journal(file);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->records.size(), 1u);
    EXPECT_EQ(contents->valid_length, header.size() + good.size());
  }
}

TEST(Journal, EditsAreRecoveredAndCompactionKeepsTheDocument) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "row " + std::to_string(i) + "\n";
  const auto file = dir.write("doc.txt", text);
  const auto root = dir.path() / "sessions";
  auto session = open_indexed(file, root);
  // The fixed seed repeats the same edits on every run. pick(n) can return n itself, so edits at
  // the very end of the document are possible too.
  std::mt19937 rng(7);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  for (int i = 0; i < 300; ++i) {
    const uint64_t n = edit_state(*session, std::nullopt).length;
    // Every tenth turn is an undo or a redo in alternation: i = 9 undoes, i = 19 redoes. This
    // comes first, so i = 49 is an undo although it is a multiple of 7.
    if (i % 10 == 9) {
      ASSERT_TRUE(undo_redo(*session, i % 20 == 9 ? Step::Undo : Step::Redo));
    } else if (i % 7 == 0) {
      const uint64_t start = pick(n);
      ASSERT_TRUE(apply_edits(*session, {CopyEdit{start, std::min(n, start + 9), pick(n)}}, false));
    } else {
      const uint64_t start = pick(n);
      ASSERT_TRUE(edit_range(*session, start, std::min(n, start + pick(5)), "ab\ncd", i % 3 == 0));
    }
  }
  // Two steps are left to redo, so the compaction below has a redo side to carry over.
  ASSERT_TRUE(undo_redo(*session, Step::Undo));
  ASSERT_TRUE(undo_redo(*session, Step::Undo));
  const std::string expected = document_text(*session);
  const auto folder = only_folder(root);
  EXPECT_EQ(recover(file, folder), expected);

  // Compaction rewrites the journal from the history; replaying it gives the same document,
  // and undo and redo still reach the same states.
  {
    // The state is used directly here, so the lock has to keep the journal thread away while the
    // file is swapped.
    std::lock_guard lock(session->edit_mutex);
    const auto before = std::filesystem::file_size(folder / "journal.uvo");
    ASSERT_TRUE(compact_journal(*session->editing));
    EXPECT_LT(std::filesystem::file_size(folder / "journal.uvo"), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "journal.uvo.new"));
  }
  EXPECT_EQ(recover(file, folder), expected);
  // The redo relies on history carried through the compaction. The edit after it is appended at
  // the new write position, and recovery has to read it together with the compacted records.
  ASSERT_TRUE(undo_redo(*session, Step::Redo));
  ASSERT_TRUE(edit_range(*session, 0, 3, "new", false));
  EXPECT_EQ(recover(file, folder), document_text(*session));
  ASSERT_TRUE(close_storage(*session));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A process killed while editing: every edit it acknowledged is recovered.
TEST(Journal, SigkillLosesNoAcknowledgedEdit) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const auto file = dir.write("doc.txt", "first line\nsecond line\n");
    const auto root = dir.path() / "sessions";
    const auto child = testing_support::start_test_child("journal_editor", editor_child_env(file, root));
    ASSERT_GT(child.pid, 0);
    uint32_t acknowledged = 0, value = 0;
    // Waits for at least 200, 500 and 800 reported edits in the three rounds, unless the reports
    // end early, so that the kill comes after different amounts of work.
    while (acknowledged < static_cast<uint32_t>(200 + round * 300) &&
           ::read(child.reports, &value, sizeof value) == sizeof value)
      acknowledged = value;
    ::kill(child.pid, SIGKILL);
    // Once the child is gone it can report nothing more, and the loop below drains what it had
    // sent but was not yet read. Those edits count as acknowledged too.
    testing_support::wait_test_child(child);
    while (::read(child.reports, &value, sizeof value) == sizeof value) acknowledged = value;
    ::close(child.reports);
    ASSERT_GT(acknowledged, 0u);
    const std::string recovered = recover(file, only_folder(root));
    // The original has 11 + 12 = 23 bytes and each edit adds one digit in front, so the rest is
    // the number of recovered edits. It may exceed the acknowledged number, as the kill can fall
    // between an edit and its report.
    const size_t typed = recovered.size() - 23;
    EXPECT_GE(typed, acknowledged) << "round " << round;
    EXPECT_TRUE(recovered.ends_with("first line\nsecond line\n"));
  }
}

// The editor that SigkillLosesNoAcknowledgedEdit kills: it reports the number of each edit once
// the edit has returned.
UVO_TEST_CHILD(journal_editor) {
  auto session = open_editor_child_document();
  const int reports = testing_support::test_child_reports();
  // Runs until it is killed or a call fails. i % 10 keeps each insertion at one byte, on which the
  // count in the parent rests.
  for (uint32_t i = 1;; ++i) {
    if (!edit_range(*session, 0, 0, std::to_string(i % 10), false)) ::_exit(3);
    if (::write(reports, &i, sizeof i) != sizeof i) ::_exit(4);
  }
}

TEST(Journal, EditsWaitForTheIndexAndNeedAFolderForAJournal) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "abc\n");
  auto source = *LocalFileSource::open(file);
  auto growing = start_index(source, IndexConfig{}, file, std::nullopt, dir.path() / "s",
                             new_line_index(IndexConfig{}, 4), std::nullopt);
  auto refused = edit_range(*growing, 0, 0, "x", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the file can be edited once indexing finishes");
  EXPECT_EQ(refused.error().key(), std::string("edit.notIndexed"));
  // A refused edit must not leave a session folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));

  // Without a folder root the session edits in memory only.
  auto memory = open_indexed(file, {});
  memory->session_root.reset();
  ASSERT_TRUE(edit_range(*memory, 0, 0, "x", false));
  EXPECT_EQ(journal_folder(*memory), std::nullopt);
  EXPECT_EQ(document_text(*memory), "xabc\n");
}

// Line answers that fail once told to, so that a split inside an original piece fails.
class FailingLines final : public LineSource {
 public:
  explicit FailingLines(std::shared_ptr<const LineSource> inner) : inner_(std::move(inner)) {}
  Io<uint64_t> line_of_offset(uint64_t offset) const override {
    if (failing) return io_fail("lookup failed");
    return inner_->line_of_offset(offset);
  }
  // Keeps answering while failing is set, so that the failure hits only lookups by offset.
  Lookup<uint64_t> line_start(uint64_t line) const override { return inner_->line_start(line); }
  mutable bool failing = false;

 private:
  std::shared_ptr<const LineSource> inner_;
};

TEST(Journal, AFailedEditLeavesNoRecord) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "abcdef\n");
  auto session = open_indexed(file, {});
  auto lines = std::make_shared<FailingLines>(
      std::make_shared<LocalLineSource>(session->index, session->source));
  const auto folder = dir.path() / "s";
  std::filesystem::create_directories(folder);
  auto added = std::make_shared<AddedStore>(*create_truncated(folder / "added.bin"));
  EditState state = *new_edit_state(session->source, lines, added);
  const std::string header = encode_journal_header({7}, file.string());
  FileHandle journal = *create_truncated(folder / "journal.uvo");
  ASSERT_TRUE(write_all_at(journal, header, 0));
  // No session creates a journal here, so it is attached by hand. The write position has to be
  // right behind the header, where the first record goes.
  state.journal = EditJournal{folder, std::move(journal), header.size()};
  state.header_len = header.size();

  lines->failing = true;
  // Inserting at 3 splits the only original piece, which needs the line lookup that now fails.
  ASSERT_FALSE(replace_range(state, 3, 3, "X", false));
  // A record left in the file or pending would describe a change that the document never got, and
  // replay would then differ from it.
  EXPECT_EQ(state.journal->write_position, header.size());
  EXPECT_EQ(std::filesystem::file_size(folder / "journal.uvo"), header.size());
  EXPECT_FALSE(state.pending_record);
  EXPECT_EQ(state.version, 0u);

  lines->failing = false;
  ASSERT_TRUE(replace_range(state, 3, 3, "Y", false));
  auto contents = read_journal(folder / "journal.uvo");
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->records.size(), 1u);
  // Offset 1 shows that the "X" of the failed edit stayed in the added bytes at 0, though no
  // record names it.
  EXPECT_EQ(std::get<EditRecord>(contents->records[0]).added_offset, 1u);
}

// A flush that fails is shown in the status and retried; once it works the document is editable
// again.
TEST(Journal, TransientFlushFailuresAreRetried) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "abc\n");
  auto session = open_indexed(file, dir.path() / "sessions");
  ASSERT_TRUE(edit_range(*session, 0, 0, "x", false));
  const auto folder = *journal_folder(*session);
  {
    std::lock_guard lock(session->edit_mutex);
    // fsync of a character device fails with EINVAL.
    session->editing->journal->file = *open_read_write("/dev/null");
  }
  // Set by hand, since swapping the handle is not an edit that would leave something to flush.
  session->journal_dirty = true;
  // The journal thread may run this flush first; either way the status tells.
  (void)flush_journal(*session);
  const auto error = document_status(*session).error;
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("journal: ")) << *error;
  EXPECT_FALSE(edit_state(*session, std::nullopt).editable);
  {
    std::lock_guard lock(session->edit_mutex);
    // With a handle on the real journal the next flush can succeed, and that has to clear the
    // error and allow edits again.
    session->editing->journal->file = *open_read_write(folder / "journal.uvo");
  }
  (void)flush_journal(*session);
  EXPECT_EQ(document_status(*session).error, std::nullopt);
  EXPECT_TRUE(edit_state(*session, std::nullopt).editable);
}

}  // namespace
}  // namespace uvo::large
