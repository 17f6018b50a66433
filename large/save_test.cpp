/*
 * Runs saves against real files in a temporary folder and compares three things afterwards: the
 * bytes on disk, the text of the reopened session and the siblings left beside the file. The
 * siblings tell which way a save went, "bak" for a replacement and "copy" for a rewrite in place,
 * and an empty list shows that a failure cleaned up after itself. Several tests drop the old
 * session before the last check, because its source keeps such a sibling as long as it is read.
 */
#include "large/save.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "large/open_document.hpp"
#include "large/test_documents.hpp"
#include "large/test_files.hpp"
#include "platform/file_io.hpp"

namespace uvo::large {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::document_text;
using testing::open_indexed;

std::string file_text(const fs::path& path) {
  return *read_regular_file(path);
}

// Returns just the tags: a name that begins with ".doc.txt.uvo-code-bak-" gives "bak". Sorted,
// since a directory is listed in no fixed order.
std::vector<std::string> siblings(const fs::path& file) {
  std::vector<std::string> out;
  const std::string prefix = "." + file.filename().string() + ".uvo-code-";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix))
      out.push_back(name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A success or another type of fault comes back as a plain Io error, so the comparison in the test
// fails instead of std::get throwing. It is static because the function returns a reference.
const SaveError& save_error(const std::expected<std::shared_ptr<LargeSession>, SaveFault>& r) {
  static const SaveError none{SaveError::Kind::Io};
  if (r || !std::holds_alternative<SaveError>(r.error())) return none;
  return std::get<SaveError>(r.error());
}

TEST(LargeSave, SavesEditsReplacingTheFileAndHandsTheEditsOn) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "alpha\nbeta\ngamma\n");
  const auto root = dir.path() / "sessions";
  auto session = open_indexed(file, root);
  SaveRecord record;
  // No edits and no conversion asked for, so the save returns null and the file is not touched.
  EXPECT_EQ(*save_document(*session, record, false), nullptr) << "nothing to write";

  ASSERT_TRUE(edit_range(*session, 6, 10, "BETA", false));
  ASSERT_TRUE(journal_folder(*session));
  // Noted before the save, so that the test can check later that this very folder is gone.
  const fs::path folder = *journal_folder(*session);
  const auto before = fs::status(file).permissions();
  auto saved = save_document(*session, record, false);
  ASSERT_TRUE(saved);
  ASSERT_NE(*saved, nullptr);
  EXPECT_EQ(file_text(file), "alpha\nBETA\ngamma\n");
  // The temporary file is created with mode 0600, so equal permissions show that the replacement
  // took over the old file's mode.
  EXPECT_EQ(fs::status(file).permissions(), before);
  EXPECT_EQ(document_text(**saved), "alpha\nBETA\ngamma\n");
  EXPECT_FALSE(edit_state(**saved, std::nullopt).modified);
  // 6 + 5 + 6 bytes, the length of the edited document.
  EXPECT_EQ(record.total.load(), 17u);
  EXPECT_EQ(record.written.load(), 17u);
  EXPECT_FALSE(fs::exists(folder)) << "the old journal goes once the new session holds all";
  // The old content stays readable for holders of the old session until it is let go.
  EXPECT_EQ(siblings(file), std::vector<std::string>{"bak"});
  // The old session still reads its unchanged pieces, now from the backup.
  EXPECT_EQ(document_text(*session), "alpha\nBETA\ngamma\n");
  // Edits that reach the old session go to its successor.
  ASSERT_TRUE(edit_range(*session, 0, 5, "ALPHA", false));
  EXPECT_EQ(document_text(**saved), "ALPHA\nBETA\ngamma\n");
  // The old session was the last to read the backup, so the file goes with it.
  session.reset();
  EXPECT_TRUE(siblings(file).empty());
}

// Long unchanged pieces are copied by the kernel and their lines taken from the old index:
// the file and the reopened document's lines are those of the text as edited.
TEST(LargeSave, LongUnchangedPiecesKeepTheirLines) {
  TempDir dir;
  std::string text;
  // Line lengths vary from line to line, so a shift in the offsets taken from the old index cannot
  // hide behind a regular pattern.
  for (int i = 0; text.size() < 3u * 1048576; ++i)
    text += "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.') + "\n";
  const auto file = dir.write("doc.txt", text);
  auto session = open_indexed(file, std::nullopt);
  // An edit in the middle of 3 MiB leaves about 1.5 MiB on either side, above the 1 MiB from which
  // pieces are copied by the kernel.
  const uint64_t middle = text.size() / 2;
  ASSERT_TRUE(edit_range(*session, middle, middle + 3, "X\nY\n\n", false));
  // Comes second, so that it does not shift middle. The string below is changed in the same order
  // for the same reason.
  ASSERT_TRUE(edit_range(*session, 10, 10, "\n", false));
  std::string edited = text;
  edited.replace(middle, 3, "X\nY\n\n");
  edited.insert(10, "\n");
  SaveRecord record;
  auto saved = save_document(*session, record, false);
  ASSERT_TRUE(saved && *saved);
  ASSERT_EQ(file_text(file), edited);
  EXPECT_EQ(record.written.load(), edited.size());

  const LineIndex& index = (*saved)->index->index;
  // A plain scan of the expected text is the reference for the index put together from spans.
  LineIndex scanned = new_line_index(index.config, edited.size());
  scan_lines(scanned, edited);
  finish_index(scanned);
  EXPECT_TRUE(index.complete);
  EXPECT_EQ(index.line_breaks, scanned.line_breaks);
  EXPECT_EQ(document_status(**saved).line_count, scanned.line_breaks + 1);
  auto read = reader_of(*(*saved)->source);
  // Samples every 997th line; the loop after it adds the last two, which the step may miss.
  for (uint64_t line = 0; line <= scanned.line_breaks; line += 997)
    ASSERT_EQ(*line_start(index, line, read), *line_start(scanned, line, read)) << line;
  for (uint64_t line : {scanned.line_breaks - 1, scanned.line_breaks})
    EXPECT_EQ(*line_start(index, line, read), *line_start(scanned, line, read)) << line;
}

TEST(LargeSave, TypingDuringASaveIsCarriedOverNotWritten) {
  TempDir dir;
  // 99 characters and the line break make 100 bytes a line, 12000000 in all, more than the 8388608
  // of one buffer.
  const std::string line(99, 'x');
  std::string big;
  for (int i = 0; i < 120000; ++i) big += line + "\n";  // 12 MB: two chunks
  const auto file = dir.write("big.txt", big);
  auto session = open_indexed(file, dir.path() / "sessions");
  ASSERT_TRUE(edit_range(*session, 0, 1, "A", false));
  SaveRecord record;
  record.allow_edits = true;
  // Ends the typist's wait when the save fails before any progress; otherwise join would hang.
  std::atomic<bool> finished{false};
  // Progress above zero means that the document was already copied for the save, so this edit can
  // only get into the list of later edits.
  std::thread typist([&] {
    while (record.written.load() == 0 && !finished) std::this_thread::yield();
    EXPECT_TRUE(edit_range(*session, 1, 2, "B", false));
  });
  auto saved = save_document(*session, record, false);
  finished = true;
  typist.join();
  ASSERT_TRUE(saved && *saved);
  // Four bytes tell the outcomes apart, without reading 12 MB: "A" was saved, "B" was typed
  // meanwhile.
  std::string head(4, '\0');
  auto got = read_fully(*search_source(**saved), 0, head.data(), 4);
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(head, "ABxx") << "the typing is in the reopened session";
  EXPECT_EQ(file_text(file).substr(0, 4), "Axxx") << "and not in the file until the next save";
  // The carried edit was applied to the new session as an edit, so it can be undone there.
  EXPECT_TRUE(edit_state(**saved, std::nullopt).can_undo);
  EXPECT_TRUE(journal_folder(**saved)) << "the carried edit is journaled";
}

TEST(LargeSave, RefusalsLeaveTheFileAsItWas) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "one\ntwo\n");
  auto session = open_indexed(file, std::nullopt);
  ASSERT_TRUE(edit_range(*session, 0, 3, "ONE", false));
  {
    SaveRecord record;
    // Raised before the start. The stream sees the flag on its first turn, when the temporary file
    // already exists, so the empty sibling list below also tests its removal.
    record.cancel = true;
    EXPECT_EQ(save_error(save_document(*session, record, false)).kind, SaveError::Kind::Cancelled);
    EXPECT_EQ(file_text(file), "one\ntwo\n");
    EXPECT_TRUE(siblings(file).empty());
  }
  // Another program writes the file: the save refuses and keeps that program's content.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The unnamed stream closes at the end of the statement, so the content is in the file before
  // the save begins.
  std::ofstream(file, std::ios::trunc) << "theirs\n";
  SaveRecord record;
  auto refused = save_document(*session, record, false);
  EXPECT_EQ(save_error(refused).kind, SaveError::Kind::ChangedOnDisk);
  EXPECT_EQ(save_error_key(save_error(refused)), std::string("save.originalChanged"));
  EXPECT_EQ(file_text(file), "theirs\n");
  EXPECT_TRUE(siblings(file).empty());
  fs::remove(file);
  EXPECT_EQ(save_error(save_document(*session, record, false)).kind, SaveError::Kind::Deleted);
}

// A replacement would give doc.txt a new inode and leave other.txt with the old text, so a file
// with a second name must keep its inode.
TEST(LargeSave, HardLinkedFilesAreRewrittenInPlace) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "shared text\n");
  const auto link = dir.path() / "other.txt";
  fs::create_hard_link(file, link);
  struct stat was {};
  ::stat(file.c_str(), &was);
  auto session = open_indexed(file, std::nullopt);
  ASSERT_TRUE(edit_range(*session, 0, 6, "SHARED", false));
  SaveRecord record;
  auto saved = save_document(*session, record, false);
  ASSERT_TRUE(saved && *saved);
  struct stat now {};
  ::stat(file.c_str(), &now);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(file_text(link), "SHARED text\n");
  // The copy is still there because the old session reads from it; its tag alone in the list means
  // that the "inplace" marker was removed.
  EXPECT_EQ(siblings(file), std::vector<std::string>{"copy"}) << "no marker is left";
  EXPECT_EQ(document_text(*session), "SHARED text\n");
  session.reset();
  EXPECT_TRUE(siblings(file).empty());
}

TEST(LargeSave, ADocumentOpenedThroughALinkWritesTheFileItNames) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const auto target = dir.write("real/doc.txt", "one\ntwo\n");
  const auto link = dir.path() / "link.txt";
  // A relative link is read from the folder it lies in, not from the working directory.
  fs::create_symlink("real/doc.txt", link);
  auto session = open_indexed(link, dir.path() / "sessions");
  ASSERT_TRUE(edit_range(*session, 0, 3, "ONE", false));
  SaveRecord record;
  auto saved = save_document(*session, record, false);
  ASSERT_TRUE(saved);
  ASSERT_NE(*saved, nullptr);
  // Renaming over the link's own path would have put a regular file there.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/doc.txt");
  EXPECT_EQ(file_text(target), "ONE\ntwo\n");
  EXPECT_EQ(document_text(**saved), "ONE\ntwo\n");
  // The second save goes the same way, from the reopened document.
  ASSERT_TRUE(edit_range(**saved, 4, 7, "TWO", false));
  ASSERT_TRUE(save_document(**saved, record, false));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(file_text(target), "ONE\nTWO\n");
  // Both sessions are dropped before the last check, as each of them may keep a backup beside the
  // file.
  session.reset();
  saved->reset();
  EXPECT_TRUE(siblings(target).empty());
  EXPECT_TRUE(siblings(link).empty());
}

TEST(LargeSave, ConvertsASingleByteDocumentToUtf8) {
  TempDir dir;
  // The lone byte E9 before a line break is not valid UTF-8, so the document opens as
  // Windows-1252.
  const auto file = dir.write("latin.txt", "caf\xE9\n");
  auto session = open_indexed(file, std::nullopt);
  ASSERT_EQ(session->encoding(), Encoding::Windows1252);
  SaveRecord record;
  // There are no edits, so this save runs over the whole original as a single piece. E9 becomes C3
  // A9, and the file grows from 5 bytes to 6.
  auto saved = save_document(*session, record, true);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(file_text(file), "caf\xC3\xA9\n");
  EXPECT_EQ((*saved)->encoding(), Encoding::Utf8);
  EXPECT_EQ(document_status(**saved).line_count, 2u) << "the index built while writing";
}

TEST(LargeSave, AFullDiskIsNoSpace) {
  // The device that is always full: the stream's write error is the storage-full kind.
  auto full = open_read_write("/dev/full");
  if (!full) GTEST_SKIP() << "/dev/full is not available";
  TempDir dir;
  const auto file = dir.write("doc.txt", "bytes\n");
  auto session = open_indexed(file, std::nullopt);
  Document doc;
  doc.source = session->source;
  doc.root = make_node(nullptr, Piece{0, 6, 1, PieceSource::Original}, 1, nullptr);
  SaveRecord record;
  // Without an original index the kernel copy is off, so the error comes from the buffered write.
  StreamTarget target{&*full, nullptr, &record, nullptr, std::nullopt};
  bool cancelled = false;
  auto streamed = stream_document(doc, target, cancelled);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(io_to_save_error(streamed.error()).kind, SaveError::Kind::NoSpace);
}

// A small tmpfs of its own (a user and mount namespace in a child): the save refuses before
// writing anything, naming what it needs and what is free.
TEST(LargeSave, ASmallVolumeRefusesWithNoSpace) {
  TempDir dir;
  // The child cannot report through the test framework, so it sends its findings through this pipe
  // as one line.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // _exit skips destructors and exit handlers; otherwise the child would delete the parent's
    // folder. Exit code 2 means that the system does not allow the setup, 1 that the test failed.
    auto say = [&](const std::string& text, int code) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("no namespaces", 2);
    // An unprivileged process may write gid_map only after setgroups has been denied.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    const auto mount_point = dir.path() / "small";
    fs::create_directory(mount_point);
    // The volume holds 4 MiB in all, while a save asks for at least 64 MiB beyond the document, so
    // the refusal is certain.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") != 0) say("no tmpfs", 2);
    std::ofstream(mount_point / "doc.txt") << std::string(1 << 20, 'a') << "\n";
    const auto file = mount_point / "doc.txt";
    auto session = open_indexed(file, std::nullopt);
    if (!edit_range(*session, 0, 1, "b", false)) say("edit failed", 1);
    SaveRecord record;
    auto saved = save_document(*session, record, false);
    const SaveError& error = save_error(saved);
    const std::string original = file_text(file);
    // One byte of 'a' was edited to 'b' in the document only; an untouched file still starts with
    // 'a' and has its full length.
    const bool intact = original.size() == (1u << 20) + 1 && original[0] == 'a';
    say(std::string(save_error_key(error)) + "|" + save_error_text(error) + "|" +
            (intact ? "intact" : "changed") + "|" + std::to_string(siblings(file).size()),
        0);
  }
  ::close(fds[1]);
  std::string reply;
  char buffer[512];
  // Zero, the end of the pipe, arrives only when every write end is closed, which is why the
  // parent gives up its own before this loop.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "unprivileged user and mount namespaces are not available: " << reply;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reply;
  // 1048577 + 67108864 = 68157441 bytes; the edit swaps one byte for one, so the document is as
  // long as the file.
  const std::string needed = std::to_string((1u << 20) + 1 + kSpaceMargin);
  EXPECT_TRUE(
      reply.starts_with("save.noSpace|not enough disk space: " + needed + " bytes needed, "))
      << reply;
  // The "0" counts siblings: the refusal comes before the temporary file is created.
  EXPECT_TRUE(reply.ends_with("|intact|0")) << reply;
}

TEST(LargeSave, FreeSpaceRule) {
  // A fiftieth of 100 MiB is only 2 MiB, so the flat margin applies.
  EXPECT_EQ(space_needed(100 << 20), (100u << 20) + kSpaceMargin);
  // A fiftieth of 5 GiB is about 102 MiB and beats the margin.
  EXPECT_EQ(space_needed(5ull << 30), (5ull << 30) + (5ull << 30) / 50);
  EXPECT_TRUE(free_space("/"));
  EXPECT_FALSE(free_space("/no/such/folder/at/all"));
}

TEST(LargeSave, RangesGoToAnotherFileThroughATemporaryFile) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "0123456789");
  auto session = open_indexed(file, std::nullopt);
  ASSERT_TRUE(edit_range(*session, 0, 1, "AB", false));  // "AB123456789"
  const auto target = dir.path() / "part.txt";
  SaveRecord record;
  ASSERT_TRUE(save_range(*session, record, 1, 4, target));
  EXPECT_EQ(file_text(target), "B12");
  // An end far beyond the 11 bytes is cut to the length, which leaves bytes 8 to 10.
  ASSERT_TRUE(save_range(*session, record, 8, (1ull << 53) - 1, target));
  EXPECT_EQ(file_text(target), "789") << "an existing target is replaced";
  // A start beyond the end is no error; the target becomes an empty file.
  ASSERT_TRUE(save_range(*session, record, 20, 30, target));
  EXPECT_EQ(file_text(target), "");
  EXPECT_TRUE(siblings(target).empty());
  // The document's own file, also through a link and another spelling of its path.
  fs::create_symlink(file, dir.path() / "link.txt");
  for (const fs::path& same : {file, dir.path() / "link.txt", dir.path() / "." / "doc.txt"})
    EXPECT_EQ(save_range(*session, record, 0, 3, same).error().kind, SaveError::Kind::SameFile);
  EXPECT_EQ(file_text(file), "0123456789");
  record.cancel = true;
  // The range loop meets the flag after the temporary file was created, so neither the target nor
  // a sibling may remain.
  EXPECT_EQ(save_range(*session, record, 0, 3, dir.path() / "new.txt").error().kind,
            SaveError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dir.path() / "new.txt"));
  EXPECT_TRUE(siblings(dir.path() / "new.txt").empty());
}

TEST(LargeSave, Utf16TargetsAreConvertedBesideThemAndReplacedOnlyWhenWhole) {
  TempDir dir;
  // The working copy of a UTF-16 file: UTF-8, with a character outside the BMP.
  const auto file = dir.write("working.txt", "h\xC3\xA9\xF0\x9F\x98\x80!\n");
  auto session = open_indexed(file, std::nullopt);
  const auto target = dir.write("out.txt", "old contents");
  ::chmod(target.c_str(), 0640);
  SaveRecord record;
  RangeTarget wide(target);
  wide.utf16 = Utf16Kind{false, true};
  ASSERT_TRUE(save_range(*session, record, 0, 100, wide));
  // The mark, then h, é, the surrogate pair D83D DE00, "!" and the line break, all with the low
  // byte first. The length is given because the string contains zero bytes.
  EXPECT_EQ(file_text(target), std::string("\xFF\xFEh\0\xE9\0\x3D\xD8\x00\xDE!\0\n\0", 14));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Cut inside the emoji: the broken character becomes U+FFFD.
  wide.utf16 = Utf16Kind{true, false};
  // The emoji takes bytes 3 to 6, so this range holds its first two. Together they give one
  // U+FFFD, written high byte first and without a mark.
  ASSERT_TRUE(save_range(*session, record, 3, 5, wide));
  EXPECT_EQ(file_text(target), std::string("\xFF\xFD", 2));
  EXPECT_TRUE(siblings(target).empty());
  // The UTF-16 original the working copy stands for is the document's own file as well.
  const auto original = dir.write("wide.txt", "\xFF\xFEx\0");
  RangeTarget over(original);
  over.utf16 = Utf16Kind{false, true};
  // The session's own path is working.txt, so only this field makes the target count as the
  // document's file.
  over.original = original;
  EXPECT_EQ(save_range(*session, record, 0, 3, over).error().kind, SaveError::Kind::SameFile);

  // A conversion that fails (the input cannot be read) leaves the target as it was.
  const auto folder = dir.path() / "not-a-file";
  fs::create_directory(folder);
  // The folder passes stat and the space check, so the failure happens in the conversion, with a
  // temporary file already there to clean up.
  auto failed = write_utf16_over(folder, target, Utf16Kind{false, true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SaveError::Kind::Io);
  EXPECT_EQ(file_text(target), std::string("\xFF\xFD", 2));
  EXPECT_TRUE(siblings(target).empty());
  // A target that is a link is written through and stays a link.
  fs::create_symlink(target, dir.path() / "link.txt");
  ASSERT_TRUE(write_utf16_over(file, dir.path() / "link.txt", Utf16Kind{true, true}));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.txt"));
  EXPECT_EQ(file_text(target).substr(0, 4), std::string("\xFE\xFF\0h", 4));
}

TEST(LargeReplaceAll, ReplacesWhileWritingAndReopens) {
  TempDir dir;
  const auto file = dir.write("doc.txt", "cat concat cat.\nkey=value\n");
  const auto root = dir.path() / "sessions";
  auto session = open_indexed(file, root);
  // Not saved before the replacement, so the first "dog" in the result shows that the search runs
  // over the edited text and not over the file.
  ASSERT_TRUE(edit_range(*session, 0, 0, "cat ", false));
  const fs::path folder = *journal_folder(*session);
  SaveRecord record;
  // The last flag asks for whole words, which leaves "concat" alone and gives 3 matches.
  auto replaced = replace_all_document(*session, record, {"cat", false, true, true}, "dog");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->count, 3u);
  EXPECT_EQ(file_text(file), "dog dog concat dog.\nkey=value\n");
  EXPECT_EQ(document_text(*replaced->session), file_text(file));
  // The replacement is already part of the reopened file, so there is no edit to take back.
  EXPECT_FALSE(edit_state(*replaced->session, std::nullopt).can_undo);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(document_status(*replaced->session).line_count, 3u);

  // Runs on the reopened session, which has no edits, so the whole original is streamed as one
  // piece.
  auto swapped = replace_all_document(*replaced->session, record,
                                      {"(\\w+)=(\\w+)", true, true, false}, "$2=$1");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(file_text(file), "dog dog concat dog.\nvalue=key\n");

  // Each of these is refused while the query is compiled, before the file is touched. Only the
  // start of the message is compared, since the last one goes on with the details of the
  // expression's error.
  struct Refusal {
    QueryDto query;
    const char* text;
  } refusals[] = {
      {{"", false, true, false}, "empty search pattern"},
      {{"a*", true, true, false}, "the expression matches empty text"},
      {{"(", true, true, false}, "invalid regular expression: "},
  };
  for (const Refusal& r : refusals) {
    auto refused = replace_all_document(*swapped->session, record, r.query, "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(save_error_text(std::get<SaveError>(refused.error())).starts_with(r.text));
  }
  EXPECT_EQ(file_text(file), "dog dog concat dog.\nvalue=key\n");
}

TEST(LargeReplaceAll, SingleByteDocumentsTakeAsciiOnly) {
  TempDir dir;
  const auto file = dir.write("latin.txt", "a caf\xE9 a\n");
  auto session = open_indexed(file, std::nullopt);
  SaveRecord record;
  // "é" as UTF-8 would put two bytes into a file that uses one byte a character.
  auto refused = replace_all_document(*session, record, {"a", false, true, false}, "\xC3\xA9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(save_error_text(std::get<SaveError>(refused.error())),
            "replace all needs UTF-8, or ASCII text in this encoding");
  auto replaced = replace_all_document(*session, record, {"a", false, true, false}, "b");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->count, 3u);
  // The filter works on raw bytes and nothing is converted, so E9 passes through and the file
  // keeps its encoding.
  EXPECT_EQ(file_text(file), "b cbf\xE9 b\n");
}

}  // namespace
}  // namespace uvo::large
