/*
 * Drives the search commands through a command bridge, as JSON calls from a window, against real
 * files in a temporary folder. Replies are checked directly, while search results are collected
 * from numbered channels until a final record arrives. The tests cover streaming, limits and
 * cancelling, the index kept per window, and replacing both in files and in open texts. Within a
 * test the calls build on each other: job ids keep counting, an index stays until it is dropped,
 * and files keep earlier replacements.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/command_bridge.hpp"
#include "tests/support/search_batch.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::search_commands_test {  // named: its ordered `json` meets other tests' `json` in one unity file
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class SearchCommands : public testing::Test {
 protected:
  // Calls come from "main" unless a test names another window; "w-2" is the second one, used to
  // show that indexes are not shared.
  SearchCommands() { bridge_.listen("w-2"); }

  void file(const std::string& rel, const std::string& bytes) {
    fs::path p = root_ / rel;
    // Parent folders are made on demand, so tests can name nested paths directly. Binary mode
    // keeps CR LF and non-text bytes exactly as given.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The reply: its JSON, or for a failure {"error": <the failure's JSON>}.
  json call(const std::string& name, const json& payload, const std::string& window = "main") {
    Reply r = bridge_.call(name, payload, window);
    if (r.kind == Reply::Kind::Error) return json{{"error", json::parse(r.body)}};
    return json::parse(r.body);
  }

  // Every record of a channel once its final one ("done" or "error") arrived, its binary
  // batches read as the page reads them.
  std::vector<json> until_final(uint64_t channel) {
    auto records = bridge_.channel_records_until(
        channel, testing_support::search_batch_json,
        [](const std::vector<json>& m) { return !m.empty() && m.back()["kind"] != "batch"; });
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(!records.empty() && records.back()["kind"] != "batch");
    return records;
  }

  // Defaults to a case-sensitive literal search with room for 5000 results. Tests change single
  // fields of the returned object. Replace tests leave the roots empty, since their files come
  // from "paths".
  json request(const std::string& pattern, std::vector<std::string> roots, bool regex = false) {
    return {{"pattern", pattern},
            {"regex", regex},
            {"caseSensitive", true},
            {"wholeWord", false},
            {"masks", json::array()},
            {"roots", roots},
            {"filters",
             {{"folderExcludes", {".git"}},
              {"fileExcludes", json::array()},
              {"showHidden", false},
              {"useGitignore", true}}},
            {"maxResults", 5000},
            {"maxFileSize", nullptr}};
  }

  testing_support::CommandBridge bridge_{AppConfig{}};
  testing_support::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  const fs::path root_ = dir_.path();
};

// One call mixes a local folder with a server that has no session, then the same folder is
// searched alone to see the normal ending.
TEST_F(SearchCommands, FindStreamsBatchesThenOneDone) {
  file("a.txt", "alpha\nneedle one\n");
  file("b/c.txt", "needle two\r\nneedle three\n");
  file("d.txt", "nothing\n");
  json first =
      call("find_in_files",
           {{"request", request("needle", {root_.string(), "ssh://offline/srv"})}, {"channel", 7}});
  // A refused call would give an object with "error" here instead of a number.
  ASSERT_TRUE(first.is_number_unsigned()) << first.dump();
  auto records = until_final(7);
  std::vector<json> lines;
  // Stops before the last record, which is the final one. Writing i + 1 < size avoids the wrap
  // that size - 1 would give for an empty list.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    ASSERT_EQ(records[i]["kind"], "batch");
    for (auto& m : records[i]["matches"]) lines.push_back(m);
  }
  // The local folder's matches arrive; the server that is not connected makes the end an error
  // naming it rather than a "done" that reads as no match there.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(records.back().dump(),
            R"({"kind":"error","message":"offline: not connected; its files were not searched"})");
  // "needle two" ends in CR LF on disk; the CR belongs to the line break and must not show up in
  // the text.
  for (auto& m : lines) EXPECT_FALSE(m["text"].get<std::string>().ends_with("\r"));
  call("find_in_files", {{"request", request("needle", {root_.string()})}, {"channel", 6}});
  // "files" counts files with a match: a.txt and b/c.txt, but not d.txt. The three lines are one
  // from the first and two from the second.
  EXPECT_EQ(until_final(6).back().dump(),
            R"({"kind":"done","files":2,"lines":3,"limited":0,"truncated":false,"cancelled":false})");

  // Ids are consecutive; an empty request and a bad pattern each end with one final record.
  json second = call("find_in_files", {{"request", request("x", {})}, {"channel", 8}});
  // The search on channel 6 took the id in between, hence plus two.
  EXPECT_EQ(second.get<uint64_t>(), first.get<uint64_t>() + 2);
  // Without roots the local part still runs and finishes, so the caller is not left waiting for an
  // end.
  EXPECT_EQ(until_final(8).back().dump(),
            R"({"kind":"done","files":0,"lines":0,"limited":0,"truncated":false,"cancelled":false})");
  call("find_in_files", {{"request", request("(", {root_.string()}, true)}, {"channel", 9}});
  auto bad = until_final(9);
  // The pattern error is the only record: no batch comes before it, and the call itself was not
  // refused.
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["kind"], "error");
  EXPECT_TRUE(bad[0]["message"].get<std::string>().starts_with("invalid pattern: "));

  // A request that cannot be read is refused before any id is taken.
  json broken = request("x", {});
  // A fraction cannot be read as a result count, so the request fails while its arguments are
  // being read.
  broken["maxResults"] = 2.5;
  EXPECT_TRUE(call("find_in_files", {{"request", broken}, {"channel", 10}}).contains("error"));
  json third = call("find_in_files", {{"request", request("x", {})}, {"channel", 11}});
  // The bad pattern on channel 9 used one id and the unreadable request none, so this is again
  // plus two.
  EXPECT_EQ(third.get<uint64_t>(), second.get<uint64_t>() + 2);
  // A wait of zero is enough, as the refused call never started a job that could write to channel
  // 10.
  EXPECT_TRUE(bridge_.channel(10, 0, std::chrono::milliseconds(0)).empty());
}

// Covers the two ways a search stops early: reaching its result limit and being cancelled.
TEST_F(SearchCommands, FindTruncatesAndCancels) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "hit\n";
  // 40 files of 300 lines hold 12,000 matches, far above the limit of 100 set below.
  for (int f = 0; f < 40; ++f) file("f" + std::to_string(f) + ".txt", many);
  json limited = request("hit", {root_.string()});
  limited["maxResults"] = 100;
  call("find_in_files", {{"request", limited}, {"channel", 1}});
  auto records = until_final(1);
  // The limit is exact even though a single file already holds more matches than allowed.
  EXPECT_EQ(records.back()["lines"], 100);
  EXPECT_EQ(records.back()["truncated"], true);

  // Cancelling: the job still ends with one "done", marked cancelled unless it was over first.
  for (int f = 0; f < 2000; ++f) file("more/g" + std::to_string(f) + ".txt", many);
  json unlimited = request("hit", {root_.string()});
  // Far above the 612,000 matches present, so the limit cannot be what ends this search.
  unlimited["maxResults"] = 1000000000;
  json id = call("find_in_files", {{"request", unlimited}, {"channel", 2}});
  EXPECT_TRUE(call("find_cancel", {{"id", id}}).is_null());
  auto cancelled = until_final(2);
  EXPECT_EQ(cancelled.back()["kind"], "done");
  // The cancel races with the search, so both outcomes are accepted: marked as cancelled, or
  // complete with 2040 files times 300 lines.
  EXPECT_TRUE(cancelled.back()["cancelled"] == true || cancelled.back()["lines"] == 2040 * 300);
  size_t sent = 0;
  for (auto& r : cancelled) sent += r["kind"] == "batch" ? r["matches"].size() : 0;
  // Holds for a cancelled search too: the final count equals the matches that really were sent,
  // with none lost or counted twice.
  EXPECT_EQ(sent, cancelled.back()["lines"].get<size_t>());
  EXPECT_TRUE(call("find_cancel", {{"id", id}}).is_null());  // already removed: no error
  EXPECT_TRUE(call("find_cancel", {{"id", 999999}}).is_null());
}

// Follows one window's index through its life: absent, built, queried, dropped, and built again
// with nothing in it.
TEST_F(SearchCommands, IndexQueryAndInvalidate) {
  // Only the two PHP files should be indexed: node_modules is an excluded folder and .env is
  // hidden.
  file("app/Models/User.php", "");
  file("app/Http/UserController.php", "");
  file("node_modules/x/User.js", "");
  file(".env", "");
  json filters = {{"folderExcludes", {".git", "node_modules"}},
                  {"fileExcludes", json::array()},
                  {"showHidden", false},
                  {"useGitignore", true}};
  // Null because no index exists yet, unlike the empty array expected at the end of this test.
  EXPECT_TRUE(call("files_query", {{"query", "user"}, {"limit", 60}}).is_null());
  // The missing root adds nothing and does not fail the call, so the count is the two PHP files.
  EXPECT_EQ(call("files_index",
                 {{"roots", {root_.string(), (root_ / "missing").string()}}, {"filters", filters}}),
            2);
  // The closing "$" ties the match to the end of the path, which leaves out UserController.php.
  json rows = call("files_query", {{"query", "User.php$"}, {"limit", 60}});
  ASSERT_EQ(rows.size(), 1u);
  std::string path = (root_ / "app/Models/User.php").string();
  EXPECT_EQ(rows[0]["path"], path);
  // One index for each of the 8 characters of "User.php" and none for the "$". They count from the
  // start of the full path, so the first is its length minus 8.
  EXPECT_EQ(rows[0]["indices"].size(), 8u);
  EXPECT_EQ(rows[0]["indices"][0], path.size() - 8);
  // Both indexed names contain "User", so it is the limit that leaves one row.
  EXPECT_EQ(call("files_query", {{"query", "user"}, {"limit", 1}}).size(), 1u);
  EXPECT_TRUE(
      call("files_query", {{"query", "user"}, {"limit", 60}}, "w-2").is_null());  // per window
  // The limit is unsigned; a negative number is refused instead of wrapping to a huge one.
  EXPECT_TRUE(call("files_query", {{"query", "user"}, {"limit", -1}}).contains("error"));
  // Filters with missing fields are refused rather than filled with defaults.
  EXPECT_TRUE(call("files_index", {{"roots", json::array()}, {"filters", {{"showHidden", true}}}})
                  .contains("error"));

  EXPECT_TRUE(call("files_invalidate", json::object()).is_null());
  EXPECT_TRUE(call("files_query", {{"query", "user"}, {"limit", 60}}).is_null());
  // Dropping an index that is already gone is not an error.
  EXPECT_TRUE(call("files_invalidate", json::object()).is_null());
  EXPECT_EQ(call("files_index", {{"roots", json::array()}, {"filters", filters}}), 0);
  // An index over no roots still exists, so the answer is an empty array and not null.
  EXPECT_EQ(call("files_query", {{"query", "user"}, {"limit", 60}}), json::array());
}

// Nine paths cover each way a file can end up: rewritten, without a match, or skipped with a
// reason. Later calls work on the files as the first one left them.
TEST_F(SearchCommands, ReplaceKeepsEncodingsAndLineEnds) {
  file("crlf.txt", "a-b\r\nc-d\r\n");
  // Holds LF, CR LF and a lone CR; converting to any single style would change the file.
  file("mixed.txt", "a-b\nx\r\na-b\r");
  std::string utf16("\xFF\xFE", 2);
  // Little-endian UTF-16 after its byte order mark: each ASCII character is followed by a zero
  // byte.
  for (char c : std::string("a-b\r\n")) utf16 += c, utf16 += '\0';
  file("utf16.txt", utf16);
  file("latin.txt", "caf\xE9 a-b\n");  // windows-1252
  file("none.txt", "nothing here\n");
  // The explicit length keeps the zero byte, where a plain literal would end. That byte is what
  // makes the file binary.
  file("binary.bin", std::string("a-b\0", 4));
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \xBF escape.
  file("lossy.txt",
       "\xEF\xBB\xBF"
       "a-b \xFF\n");  // marked UTF-8 holding a byte that is not
  fs::create_directories(root_ / "folder");
  std::vector<std::string> paths;
  for (auto n : {"crlf.txt", "mixed.txt", "utf16.txt", "latin.txt", "none.txt", "binary.bin",
                 "folder", "gone.txt", "lossy.txt"})
    paths.push_back((root_ / n).string());
  json req = request("(\\w)-(\\w)", {}, true);
  // "$2-$1" swaps the two groups and "$$" gives one plain "$", so "a-b" becomes "b-a$".
  json summary =
      call("replace_in_files", {{"paths", paths}, {"request", req}, {"replacement", "$2-$1$$"}});
  // Two matches each in crlf.txt and mixed.txt and one each in utf16.txt and latin.txt make 6 in 4
  // files. none.txt is neither counted nor skipped.
  EXPECT_EQ(summary["files"], 4) << summary.dump();
  EXPECT_EQ(summary["replacements"], 6);
  ASSERT_EQ(summary["skipped"].size(), 4u);
  // Skips follow the order of the paths: binary.bin, folder, gone.txt, lossy.txt.
  EXPECT_EQ(summary["skipped"][0].dump(),
            json({{"path", paths[5]}, {"reason", "large or binary"}}).dump());
  EXPECT_EQ(summary["skipped"][1]["reason"], "is a folder");
  EXPECT_EQ(summary["skipped"][2]["path"], paths[7]);
  EXPECT_EQ(summary["skipped"][3]["reason"], "the file holds bytes its encoding cannot decode");
  // It does contain "a-b", but rewriting it would lose the byte that could not be decoded.
  EXPECT_EQ(read("lossy.txt"),
            "\xEF\xBB\xBF"
            "a-b \xFF\n");
  EXPECT_EQ(read("crlf.txt"), "b-a$\r\nd-c$\r\n");
  EXPECT_EQ(read("mixed.txt"), "b-a$\nx\r\nb-a$\r");
  std::string expected16("\xFF\xFE", 2);
  for (char c : std::string("b-a$\r\n")) expected16 += c, expected16 += '\0';
  EXPECT_EQ(read("utf16.txt"), expected16);
  EXPECT_EQ(read("latin.txt"), "caf\xE9 b-a$\n");

  // A character the encoding cannot hold leaves the file as it was.
  json literal = request("caf", {});
  // Windows-1252 has no "日". Encoding fails before the write is reached, so the file on disk is
  // not opened for writing.
  json refused = call(
      "replace_in_files",
      {{"paths", {(root_ / "latin.txt").string()}}, {"request", literal}, {"replacement", "日"}});
  EXPECT_EQ(refused["files"], 0);
  EXPECT_NE(
      refused["skipped"][0]["reason"].get<std::string>().find("does not exist in this encoding"),
      std::string::npos);
  EXPECT_EQ(read("latin.txt"), "caf\xE9 b-a$\n");

  // Invalid patterns fail the call even without paths; "$" at a CR LF end matches before the CR.
  json bad =
      call("replace_in_files",
           {{"paths", json::array()}, {"request", request("(", {}, true)}, {"replacement", ""}});
  EXPECT_EQ(bad["error"]["rudi"], "search.pattern");
  // The first "$" is escaped and literal, the second is the anchor. Each line now ends in "$"
  // before its CR LF, so both match and the line breaks survive.
  json anchored = call("replace_in_files", {{"paths", {(root_ / "crlf.txt").string()}},
                                            {"request", request("\\$$", {}, true)},
                                            {"replacement", "!"}});
  EXPECT_EQ(anchored["replacements"], 2);
  EXPECT_EQ(read("crlf.txt"), "b-a!\r\nd-c!\r\n");
}

// Open texts are answered with positions and inserts for the editor to apply, while the files
// behind them stay as they are.
TEST_F(SearchCommands, ReplaceInOpenTextsAnswersEditorChangesAndLeavesTheirFiles) {
  file("open.txt", "café on disk\n");
  std::string path = (root_ / "open.txt").string();
  // Positions are UTF-16 units: "𝄞" counts two, "é" one. Whole words follow Unicode, so
  // "écafé" holds no word "café"; case folding is Unicode too.
  json open = json::array({
      {{"path", path}, {"text", "𝄞 café écafé CAFÉ\n"}},
      {{"path", (root_ / "Open.txt").string()}, {"text", "nothing"}},
      {{"path", "/elsewhere/b.txt"}, {"text", "ca-fé café"}},
  });
  json req = request("café", {});
  req["wholeWord"] = true;
  req["caseSensitive"] = false;
  json summary = call("replace_in_files", {{"paths", json::array()},
                                           {"request", req},
                                           {"replacement", "$1x"},
                                           {"open", open}});
  // Only rewritten files are counted, so changes to open texts leave "files" at 0.
  EXPECT_EQ(summary["files"], 0) << summary.dump();
  ASSERT_EQ(summary["open"].size(), 2u) << summary.dump();
  // "𝄞" and a space take units 0 to 3, so "café" is 3 to 7. "écafé" fills 8 to 13 and is passed
  // over, which puts "CAFÉ" at 14 to 18. The search is literal, so "$1x" is inserted unexpanded.
  EXPECT_EQ(summary["open"][0].dump(),
            json({{"path", path},
                  {"changes",
                   {{{"from", 3}, {"to", 7}, {"insert", "$1x"}},
                    {{"from", 14}, {"to", 18}, {"insert", "$1x"}}}}})
                .dump());
  EXPECT_EQ(summary["open"][1]["path"], "/elsewhere/b.txt");
  // "ca-fé" and the space take six units, so the only match starts at 6.
  EXPECT_EQ(summary["open"][1]["changes"][0]["from"], 6);
  EXPECT_EQ(read("open.txt"), "café on disk\n");

  // Group references expand per match; a call without open texts answers as before.
  json groups = call("replace_in_files",
                     {{"paths", json::array()},
                      {"request", request("(\\w)-(\\w)", {}, true)},
                      {"replacement", "$2+$1"},
                      {"open", json::array({{{"path", path}, {"text", "a-b\nc-d"}}})}});
  // "a-b" and the line break fill units 0 to 4, so "c-d" is 4 to 7, and "$2+$1" turns it into
  // "d+c".
  EXPECT_EQ(groups["open"][0]["changes"][1].dump(),
            json({{"from", 4}, {"to", 7}, {"insert", "d+c"}}).dump());
  json plain = call("replace_in_files",
                    {{"paths", json::array()}, {"request", req}, {"replacement", "x"}});
  EXPECT_FALSE(plain.contains("open"));
  // An open text without its "text" field makes the whole call fail instead of counting as empty.
  json wrong = call("replace_in_files", {{"paths", json::array()},
                                         {"request", req},
                                         {"replacement", "x"},
                                         {"open", json::array({{{"path", path}}})}});
  EXPECT_TRUE(wrong.contains("error")) << wrong.dump();
}

}  // namespace
}  // namespace uvo::search_commands_test
