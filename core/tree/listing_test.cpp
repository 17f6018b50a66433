/*
 * Runs natural_compare on fixed rows of names and list_folder on real folders built under the
 * system's temporary directory. The ListFolder fixture makes a fresh root for each test, fills it
 * through touch, and removes it afterwards. Tests about order and filtering go through names,
 * which compiles the filters and keeps just the entry names; tests about size, time and link marks
 * call list_folder directly. Expected lists are compared in order, so they check sorting as well
 * as filtering.
 */
#include "core/tree/listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace uvo {
namespace {
namespace fs = std::filesystem;

// Each row isolates a rule. "A" sorts before "a" on the byte tie-break, yet "a" sorts before "B"
// because letters compare in lower case. "x010" sits between "x9" and "x10": its digits are worth
// 10, and the tie with "x10" falls to the bytes, where '0' is below '1'. "_a" before "b" holds
// because '_' is below the small letters, though above the capitals.
TEST(NaturalCompare, OrdersNamesForDisplay) {
  // Each row ascends strictly.
  const std::vector<std::vector<std::string>> rows = {
      {"A", "a", "B"},       {"file2", "File10", "file10"},
      {"x9", "x010", "x10"}, {"2.txt", "_a", "b"},
      {"a", "a0", "ab"},     {"z", "É", "é"},
      {"ǅ1", "ǆ2"},  // title-case digraph lowers like its small form
  };
  for (const auto& row : rows) {
    // Neighbours are checked in both directions, so a comparison that answers "less" whichever way
    // round it is asked fails here. Writing k + 1 < size() avoids the unsigned wrap that size() -
    // 1 would give on an empty row.
    for (size_t k = 0; k + 1 < row.size(); ++k) {
      EXPECT_TRUE(natural_compare(row[k], row[k + 1]) < 0) << row[k] << " < " << row[k + 1];
      EXPECT_TRUE(natural_compare(row[k + 1], row[k]) > 0) << row[k + 1] << " > " << row[k];
    }
  }
  EXPECT_TRUE(natural_compare("x", "x") == 0);
}

class ListFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "uvo-list-XXXXXX").native();
    // mkdtemp replaces the X's inside the string's own buffer, so root_ is taken from tmpl after
    // the call and not before.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates missing parent folders first, so tests can name nested files without preparing them;
  // binary mode keeps the byte count equal to the text's length.
  void touch(const fs::path& rel, std::string_view text = "") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::vector<std::string> names(const std::string& path, ProjectFilters f) {
    auto listed = list_folder(path, PathFilter::from(f));
    // EXPECT is used because ASSERT macros cannot appear in a function that returns a value. A
    // failed listing is recorded here and then yields an empty vector, so a test expecting no
    // names still fails.
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    if (listed)
      for (const auto& e : *listed) out.push_back(e.name);
    return out;
  }
  fs::path root_;
};

TEST_F(ListFolder, FoldersFirstInNaturalOrder) {
  fs::create_directories(root_ / "b");
  fs::create_directories(root_ / "A");
  for (auto n : {"file10.txt", "File2.txt", "file2.txt"}) touch(n);
  // File2.txt and file2.txt tie on letters and on the number 2, so bytes decide and 'F' comes
  // before 'f'; file10.txt follows because 10 is greater than 2.
  EXPECT_EQ(names(root_.native(), {{}, {}, true, false}),
            (std::vector<std::string>{"A", "b", "File2.txt", "file2.txt", "file10.txt"}));
  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(names((root_ / "empty").native(), {{}, {}, true, false}).empty());
}

TEST_F(ListFolder, EntryFieldsPathsAndLinks) {
  touch("src/a.txt", "hello");
  fs::create_directories(root_ / "target");
  fs::create_symlink(root_ / "target", root_ / "src" / "link");
  // The target does not exist, so there is no folder to follow to: the entry is still listed,
  // among the files, with its link mark.
  fs::create_symlink(root_ / "missing", root_ / "src" / "broken");
  touch("src/old");
  // A time 100 seconds before 1970 cannot be held in an unsigned count, so the entry's modified
  // value must be absent.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "src/old").c_str(), times, 0), 0);
  touch("src/early");
  // 900000 nanoseconds is 0.9 milliseconds, which truncates to 0. The value must be present and
  // zero, distinct from the absent one of "old".
  struct timespec early[2] = {{0, 900000}, {0, 900000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ / "src/early").c_str(), early, 0), 0);

  // The same folder is listed with and without a trailing slash, and both must give identical
  // entries.
  for (std::string folder : {(root_ / "src").native(), (root_ / "src").native() + "/"}) {
    auto listed = list_folder(folder, PathFilter::from({{}, {}, true, false}));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 5u);
    const auto& link = (*listed)[0];
    EXPECT_EQ(link.name, "link");
    EXPECT_TRUE(link.is_dir && link.symlink);
    EXPECT_EQ(link.size, 0u);
    const auto& a = (*listed)[1];
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_EQ(a.size, 5u);
    EXPECT_TRUE(a.modified.has_value());
    EXPECT_FALSE(a.symlink);
    const auto& broken = (*listed)[2];
    EXPECT_EQ(broken.name, "broken");
    EXPECT_TRUE(broken.symlink);
    EXPECT_FALSE(broken.is_dir);
    EXPECT_EQ((*listed)[3].name, "early");
    EXPECT_EQ((*listed)[3].modified, std::optional<uint64_t>(0));
    EXPECT_EQ((*listed)[4].name, "old");
    EXPECT_EQ((*listed)[4].modified, std::nullopt);
  }
}

// A folder big enough to have its metadata read in stretches: every entry still carries its own
// size, kind and link mark, in display order, with the excludes applied by kind.
TEST_F(ListFolder, ABigFolderKeepsEachEntrysOwnMetadata) {
  constexpr int kFiles = 9000;
  // File i holds i % 97 bytes, so neighbouring files differ in size and metadata attached to the
  // wrong entry shows up; f100.txt, for example, has 3 bytes.
  for (int i = 0; i < kFiles; ++i) touch("big/f" + std::to_string(i) + ".txt", std::string(i % 97, 'x'));
  for (int i = 0; i < 30; ++i) fs::create_directories(root_ / "big" / ("d" + std::to_string(i)));
  fs::create_symlink(root_ / "big" / "d3", root_ / "big" / "to-d3");
  fs::create_symlink(root_ / "nowhere", root_ / "big" / "f5.txt.link");
  fs::create_directories(root_ / "big" / "skip.txt");  // a folder: the file pattern leaves it alone
  // f5.txt.link dangles, so it counts as a file and "*.link" removes it. If it stayed, the link
  // check on files below would fail.
  auto listed = list_folder((root_ / "big").native(), PathFilter::from({{"d1*"}, {"*.link", "f7*"}, true, false}));
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> folders;
  size_t files = 0;
  for (size_t k = 0; k < listed->size(); ++k) {
    const auto& e = (*listed)[k];
    if (k > 0) {
      const auto& before = (*listed)[k - 1];
      if (before.is_dir != e.is_dir)
        EXPECT_TRUE(before.is_dir) << e.name;
      else
        EXPECT_TRUE(natural_compare(before.name, e.name) < 0) << before.name << " before " << e.name;
    }
    if (e.is_dir) {
      folders.push_back(e.name);
      EXPECT_EQ(e.size, 0u);
      EXPECT_EQ(e.symlink, e.name == "to-d3") << e.name;
      continue;
    }
    ++files;
    // stoi stops at the dot, so "f123.txt" gives back 123 and with it the expected size.
    int n = std::stoi(e.name.substr(1));
    EXPECT_EQ(e.size, static_cast<uint64_t>(n % 97)) << e.name;
    EXPECT_FALSE(e.symlink);
    EXPECT_NE(e.name.substr(0, 2), "f7") << e.name;
  }
  // Counts the numbers whose first digit is 7, which "f7*" removes: 1 + 10 + 100 + 1000 = 1111,
  // leaving 7889 files.
  size_t sevens = 0;
  for (int i = 0; i < kFiles; ++i) sevens += std::to_string(i)[0] == '7';
  EXPECT_EQ(files, kFiles - sevens);
  // d1 and d10 … d19 are excluded as folders; the link to a folder is listed as one.
  EXPECT_EQ(folders.size(), 30u - 11u + 2u);
  EXPECT_EQ(folders.front(), "d0");
  EXPECT_EQ(folders[1], "d2");
  EXPECT_NE(std::find(folders.begin(), folders.end(), "skip.txt"), folders.end());
}

// One tree is listed under three filter sets, so each difference in the results comes from the
// filters alone.
TEST_F(ListFolder, HiddenIgnoredAndExcluded) {
  fs::create_directories(root_ / "p" / ".git");
  fs::create_directories(root_ / "p" / "node_modules");
  fs::create_directories(root_ / "p" / "x.log");
  for (auto n : {"p/.env", "p/.hidden", "p/a.log", "p/node_modules.txt", "p/keep.txt"}) touch(n);
  touch(".gitignore", "*.log\n");  // an ancestor's file, with no repository anywhere
  touch("p/.gitignore", "!.env\n");

  auto excludes = ProjectFilters{{"node_modules"}, {"*.log"}, false, false};
  // x.log is a folder, so the file pattern "*.log" does not touch it, while a.log goes;
  // node_modules.txt stays because that pattern applies to folders.
  EXPECT_EQ(names((root_ / "p").native(), excludes),
            (std::vector<std::string>{"x.log", "keep.txt", "node_modules.txt"}));

  auto everything = ProjectFilters{{}, {}, true, false};
  EXPECT_EQ(names((root_ / "p").native(), everything),
            (std::vector<std::string>{".git", "node_modules", "x.log", ".env", ".gitignore",
                                      ".hidden", "a.log", "keep.txt", "node_modules.txt"}));

  // The ancestor's *.log hides a.log and the folder x.log; the re-included .env shows though
  // hidden.
  auto gitignore = ProjectFilters{{}, {}, false, true};
  EXPECT_EQ(names((root_ / "p").native(), gitignore),
            (std::vector<std::string>{"node_modules", ".env", "keep.txt", "node_modules.txt"}));
}

// An existing regular file gives the same message as a missing path, so the text alone does not
// tell a caller which it was.
TEST_F(ListFolder, RefusesWhatIsNotAFolder) {
  touch("file");
  for (auto p : {(root_ / "file").native(), (root_ / "missing").native(), std::string()}) {
    auto listed = list_folder(p, PathFilter::from({}));
    ASSERT_FALSE(listed.has_value()) << p;
    EXPECT_EQ(listed.error().text(), "not a folder");
  }
}

}  // namespace
}  // namespace uvo
