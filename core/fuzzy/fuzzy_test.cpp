#include "core/fuzzy/fuzzy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uvo {
namespace {

std::vector<std::string> paths_of(const std::vector<FileHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path);
  return out;
}

const std::vector<std::string> kIndex = {
    "/work/site/README.md",           "/work/site/app/Http/Controllers/UserController.php",
    "/work/site/app/Models/User.php", "/work/site/app/user.txt",
    "/work/site/résumé.md",           "/work/site/tests/UserTest.php",
};

TEST(FuzzyQuery, SelectsAndRanks) {
  struct Case {
    std::string query;
    std::vector<std::string> paths;  // in the order expected
  };
  const std::vector<Case> cases = {
      {"usrctrl", {"/work/site/app/Http/Controllers/UserController.php"}},
      {"User.php$", {"/work/site/app/Models/User.php"}},
      {"^app", {}},  // the prefix is tested against the whole path
      {"^/work/site/app/user.txt$", {"/work/site/app/user.txt"}},
      {"'Test", {"/work/site/tests/UserTest.php"}},
      {"User !test",  // equal scores: the shorter file name first
       {"/work/site/app/Models/User.php", "/work/site/app/Http/Controllers/UserController.php"}},
      {"!.php$ !.md$", {"/work/site/app/user.txt"}},
      {"resume", {"/work/site/résumé.md"}},  // plain letters match accented ones
      {"résumé", {"/work/site/résumé.md"}},
      {"rèsume", {}},  // an accented query is matched as written
      {"Uxx", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths_of(fuzzy_query(kIndex, c.query, 100)), c.paths) << c.query;

  // Upper case in the query makes it case-sensitive: only "User" qualifies, not "user".
  auto upper = paths_of(fuzzy_query({"/p/user.txt", "/p/User.txt"}, "User", 10));
  EXPECT_EQ(upper, std::vector<std::string>{"/p/User.txt"});
  // A file-name match right after a delimiter beats a scattered one.
  auto ranked = paths_of(fuzzy_query({"/a/m_a_i_n.c", "/a/main.c"}, "main", 10));
  EXPECT_EQ(ranked.front(), "/a/main.c");
}

TEST(FuzzyQuery, LimitsTiesAndEmptyQueries) {
  EXPECT_TRUE(fuzzy_query(kIndex, "user", 0).empty());
  EXPECT_EQ(fuzzy_query(kIndex, "user", 100).size(), 4u);
  for (std::string q : {"   ", "!", "^"}) {
    auto hits = fuzzy_query(kIndex, q, 2);
    ASSERT_EQ(hits.size(), 2u) << q;
    EXPECT_EQ(hits[0].path, kIndex[0]);
    EXPECT_EQ(hits[1].score, 0u);
    EXPECT_TRUE(hits[1].indices.empty());
  }
  auto negative = fuzzy_query(kIndex, "!user", 10);
  EXPECT_EQ(paths_of(negative), (std::vector<std::string>{kIndex[0], kIndex[4]}));
  EXPECT_EQ(negative[0].score, 0u);
  // Equal scores keep the index order when names and paths are as long.
  auto tie = fuzzy_query({"/p/B.txt", "/p/b.txt"}, "txt", 10);
  EXPECT_EQ(paths_of(tie), (std::vector<std::string>{"/p/B.txt", "/p/b.txt"}));
  EXPECT_EQ(tie[0].score, tie[1].score);
}

TEST(FuzzyQuery, EqualScoresPutTheShorterNameFirst) {
  struct Case {
    std::string query;
    std::vector<std::string> index;  // in index order
    std::vector<std::string> ranked;
  };
  const std::vector<Case> cases = {
      {"tcp.h",
       {"/usr/include/boost/asio/ip/tcp.hpp", "/usr/include/linux/tcp.h"},
       {"/usr/include/linux/tcp.h", "/usr/include/boost/asio/ip/tcp.hpp"}},
      // Same file name: the shorter path.
      {"util.ts", {"/p/src/deep/util.ts", "/p/util.ts"}, {"/p/util.ts", "/p/src/deep/util.ts"}},
      // A shorter path with a longer file name does not win.
      {"main", {"/a/b/c/d/main.c", "/a/main.cpp"}, {"/a/b/c/d/main.c", "/a/main.cpp"}},
      // "\" is a name character here, not a delimiter.
      {"x.h", {"/p/a\\x.h", "/p/qq/x.h"}, {"/p/qq/x.h", "/p/a\\x.h"}},
  };
  for (const auto& c : cases) {
    auto hits = fuzzy_query(c.index, c.query, 10);
    ASSERT_EQ(hits.size(), c.ranked.size()) << c.query;
    EXPECT_EQ(hits[0].score, hits[1].score) << c.query;
    EXPECT_EQ(paths_of(hits), c.ranked) << c.query;
  }
}

TEST(FuzzyQuery, ReportsPositions) {
  struct Case {
    std::string path, query;
    std::vector<uint32_t> indices;
  };
  const std::vector<Case> cases = {
      {"/a/main.c", "main", {3, 4, 5, 6}},
      {"/a/main.c", "main mai", {3, 4, 5, 6}},  // overlapping atoms give each position once
      {"/a/main.c", "^/a .c$", {0, 1, 7, 8}},
      {"/x/e\xCC\x81t\xC3\xA9.md", "t", {4}},  // e + combining accent is one cluster
      {"/x/日本/b", "b", {6}},
  };
  for (const auto& c : cases) {
    auto hits = fuzzy_query({c.path}, c.query, 1);
    ASSERT_EQ(hits.size(), 1u) << c.query;
    EXPECT_EQ(hits[0].indices, c.indices) << c.query;
  }
}

}  // namespace
}  // namespace uvo
