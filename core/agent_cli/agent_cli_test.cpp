// Finding agent tools, their sign-in state on disk, and Codex's rate limits in its logs; each
// over a folder tree built by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <map>

#include "core/agent_cli/codex_logs.hpp"
#include "core/agent_cli/lookup.hpp"
#include "core/agent_cli/sign_in.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::TempDir;

// The lookup of bare names asks for execute permission, so writing the file is not enough.
void executable(const TempDir& dir, const std::string& relative) {
  dir.write(relative, "#!/bin/sh\n");
  ::chmod((dir / relative).c_str(), 0755);
}

TEST(AgentToolLookup, FoldersInOrderThenTheHomeFolders) {
  TempDir dir;
  executable(dir, "p1/claude");
  executable(dir, "p2/claude");
  executable(dir, "p2/codex");
  dir.write("p1/codex", "not executable");
  executable(dir, "home/.local/bin/agy");
  executable(dir, "home/.npm-global/bin/gemini");
  executable(dir, "home/.local/bin/gemini");
  // A folder that does not exist and a relative entry stand first, and the lookup has to get past
  // both to reach p1.
  std::string path = (dir / "missing").string() + ":relative:" + (dir / "p1").string() + ":" + (dir / "p2").string();
  fs::path home = dir / "home";
  // Both p1 and p2 hold an executable claude, and the earlier folder wins.
  EXPECT_EQ(find_cli_program("claude", path, home), dir / "p1" / "claude");
  EXPECT_EQ(find_cli_program("codex", path, home), dir / "p2" / "codex");  // the unexecutable one is passed over
  EXPECT_EQ(find_cli_program("agy", path, home), home / ".local/bin/agy");
  // Both home folders hold gemini; .local/bin is tried before .npm-global/bin.
  EXPECT_EQ(find_cli_program("gemini", path, home), home / ".local/bin/gemini");
  // agy is in a home folder alone, so without a home there is nothing to find.
  EXPECT_EQ(find_cli_program("agy", path, std::nullopt), std::nullopt);
  EXPECT_EQ(find_cli_program("nothing", path, home), std::nullopt);
  // Absolute paths as they stand: a file (executable or not), never a folder or a missing one.
  EXPECT_EQ(find_cli_program((dir / "p1" / "codex").string(), path, home), dir / "p1" / "codex");
  EXPECT_EQ(find_cli_program((dir / "p1").string(), path, home), std::nullopt);
  EXPECT_EQ(find_cli_program((dir / "none").string(), path, home), std::nullopt);
  // A relative path is never looked up anywhere.
  EXPECT_EQ(find_cli_program("p1/claude", path, dir.path()), std::nullopt);
  EXPECT_EQ(not_installed_text("x y"), "`x y` is not installed (or not in the PATH).");
}

TEST(AgentSignIn, Gemini) {
  TempDir dir;
  std::map<std::string, std::string> vars;
  // The lookup reads the map by reference, so each change to `vars` below is seen at once and the
  // real environment plays no part.
  EnvLookup env = [&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  fs::path home = dir.path();
  EXPECT_EQ(gemini_auth(env, home), nullptr);
  // An empty key counts as unset, so the second variable decides. The check below also passes no
  // home: keys are looked at before any folder is needed.
  vars["GEMINI_API_KEY"] = "";
  vars["GOOGLE_API_KEY"] = "k";
  EXPECT_EQ(gemini_auth(env, std::nullopt).dump(), R"({"method":"API key","account":null})");
  vars.clear();
  dir.write(".gemini/settings.json", R"({"security":{"auth":{"selectedType":"oauth-personal"}}})");
  dir.write(".gemini/google_accounts.json", R"({"active":"me@example.com"})");
  EXPECT_EQ(gemini_auth(env, home).dump(), R"({"method":"oauth-personal","account":"me@example.com"})");
  // The nested entry exists, so the top-level "x" is not consulted. As 5 is not a string, no
  // method is selected, and the account alone does not count as signed in.
  dir.write(".gemini/settings.json", R"({"security":{"auth":{"selectedType":5}},"selectedAuthType":"x"})");
  EXPECT_EQ(gemini_auth(env, home), nullptr);
  // Without the nested entry the top-level one is used. The accounts file from above is still
  // there and gives the address.
  dir.write(".gemini/settings.json", R"({"selectedAuthType":"vertex-ai"})");
  EXPECT_EQ(gemini_auth(env, home).dump(), R"({"method":"vertex-ai","account":"me@example.com"})");
  // The comment makes the settings invalid JSON, which counts as no settings. A folder in the
  // place of the credentials file does not count as one either, so the answer is null.
  dir.write(".gemini/settings.json", "{// comment\n\"selectedAuthType\":\"x\"}");
  fs::create_directories(home / ".gemini" / "oauth_creds.json");
  EXPECT_EQ(gemini_auth(env, home), nullptr);
  fs::remove(home / ".gemini" / "oauth_creds.json");
  // The presence of this file is enough; its content is not read. With the accounts file gone the
  // account becomes null, but the method stays.
  dir.write(".gemini/oauth_creds.json", "{}");
  fs::remove(home / ".gemini" / "google_accounts.json");
  EXPECT_EQ(gemini_auth(env, home).dump(), R"({"method":"oauth-personal","account":null})");
}

TEST(AgentSignIn, AntigravityLatestLogDecides) {
  TempDir dir;
  fs::path home = dir.path();
  const std::string logs = ".gemini/antigravity-cli/log/";
  // The first log is dated 100 hours back, the next 99, and so on, which makes each log the latest
  // at the time it is written.
  int age = 0;
  auto log = [&](const std::string& name, const std::string& text) {
    dir.write(logs + name, text);
    // Older the earlier it is written.
    fs::last_write_time(dir / (logs + name), fs::file_time_type::clock::now() - std::chrono::hours(100 - age++));
  };
  EXPECT_EQ(antigravity_auth(home), nullptr);
  log("a.log", "applyAuthResult: email=old@example.com\n");
  log("b.log", "nothing to see");
  // b.log is later but records neither a sign-in nor a sign-out, so the search goes on to a.log.
  EXPECT_EQ(antigravity_auth(home), "old@example.com");
  log("c.log", "x applyAuthResult: email=new@example.com, more\nlater\n");
  // This log and the next are later than c.log and would win if their names were accepted. A name
  // that is just ".log" and an extension in capitals are both passed over.
  log(".log", "applyAuthResult: email=dot@example.com\n");
  log("d.LOG", "applyAuthResult: email=caps@example.com\n");
  EXPECT_EQ(antigravity_auth(home), "new@example.com");
  log("e.log", "applyAuthResult: email=e@example.com\nSigned out\n");
  EXPECT_EQ(antigravity_auth(home), nullptr);  // a later sign-out ends the search
  // A sign-in marker with no address after it decides the answer too: null, with no look at older
  // logs.
  log("f.log", "applyAuthResult: email=\nrest");
  EXPECT_EQ(antigravity_auth(home), nullptr);
  fs::remove(dir / (logs + "e.log"));
  fs::remove(dir / (logs + "f.log"));
  // With e.log and f.log gone, c.log would give an address again, but these 20 later logs put it
  // past the limit.
  for (int i = 0; i < 20; ++i) log("z" + std::to_string(i) + ".log", "quiet");
  EXPECT_EQ(antigravity_auth(home), nullptr);  // only 20 logs are read
}

TEST(CodexLogs, LatestRateLimitsOfAThread) {
  TempDir dir;
  std::map<std::string, std::string> vars{{"HOME", dir.path().string()}};
  EnvLookup env = [&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(codex_sessions_folder(env), dir / ".codex" / "sessions");
  // The search goes from the last line up. The last line is not JSON. The one above has a null
  // under payload, which hides its top-level entry. The next gives 20 through payload.info, so the
  // 10 on the first line is not reached.
  dir.write(".codex/sessions/2026/12/16/rollout-2026-abc-12ab.jsonl",
            "{\"payload\":{\"rate_limits\":{\"primary\":{\"used_percent\":10}}}}\r\n"
            "{\"payload\":{\"info\":{\"rate_limits\":{\"primary\":{\"used_percent\":20}}}}}\n"
            "{\"payload\":{\"rate_limits\":null},\"rate_limits\":{\"x\":1}}\n"
            "not json \"rate_limits\"\n");
  EXPECT_EQ(codex_limits("12ab", env).dump(), R"({"primary":{"used_percent":20}})");
  // Hex digits and dashes are accepted: the empty text, the slash, the space and the "g" each make
  // the answer null.
  for (const char* bad : {"", "12/ab", "12 ab", "12ag"}) EXPECT_EQ(codex_limits(bad, env), nullptr) << bad;
  // Only 31 day folders are looked at, latest first.
  for (int d = 1; d <= 31; ++d) dir.write(".codex/sessions/2027/01/" + std::to_string(10 + d) + "/rollout-x.jsonl", "");
  // The folders 11 to 41 of 2027 use up the 31, since they sort before 2026/12/16, which would be
  // the 32nd. They need not be real dates, as names are compared as text.
  EXPECT_EQ(codex_limits("12ab", env), nullptr);
  vars["CODEX_HOME"] = (dir / "elsewhere").string();
  EXPECT_EQ(codex_sessions_folder(env), dir / "elsewhere" / "sessions");
  // CODEX_HOME is still set here, yet without HOME there is no folder.
  vars.erase("HOME");
  EXPECT_EQ(codex_sessions_folder(env), std::nullopt);
  EXPECT_EQ(codex_limits("12ab", env), nullptr);
}

TEST(CodexLogs, AFollowedLogIsReadInBoundedPiecesAndOverlongLinesArePassedOver) {
  TempDir dir;
  std::vector<std::string> got;
  // At most 64 bytes a read: the log below takes several reads, and its long lines fit in none.
  CodexFollower follower([&](Json record) { got.push_back(record["line"].get<std::string>()); }, {}, 64);
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before changed() reads it.
  auto append = [&](const std::string& text) { std::ofstream(dir / "rollout-t1.jsonl", std::ios::app) << text; };
  const std::string head = R"({"payload":{"id":"t1","originator":"uvo-code"}})";
  // 161 bytes, so it covers at least one whole 64-byte read without a line feed wherever it
  // starts.
  const std::string long_line = R"({"long":")" + std::string(150, 'x') + R"("})";
  // With line feeds, the head and the first two records take 48 + 8 + 8 = 64 bytes, exactly one
  // read. The next two reads hold nothing but the long line, and the third holds its end, record 3
  // and the open record, which is left for later.
  append(head + "\n" + R"({"n":1})" "\n" R"({"n":2})" "\n" + long_line + "\n" R"({"n":3})" "\n" R"({"n":)");
  follower.changed((dir / "rollout-t1.jsonl").string());
  EXPECT_EQ(got, (std::vector<std::string>{head, R"({"n":1})", R"({"n":2})", R"({"n":3})"}));  // the head, 48 bytes, fits
  got.clear();
  // A long line still being written is passed over once its end arrives; what follows is sent.
  append("4}\n" + long_line.substr(0, 100));
  // This call stops inside the long line, so the follower has to remember between calls that it is
  // skipping.
  follower.changed((dir / "rollout-t1.jsonl").string());
  EXPECT_EQ(got, std::vector<std::string>{R"({"n":4})"});
  got.clear();
  append(long_line.substr(100) + "\n" R"({"n":5})" "\n");
  follower.changed((dir / "rollout-t1.jsonl").string());
  EXPECT_EQ(got, std::vector<std::string>{R"({"n":5})"});
  got.clear();
  // A log whose first line does not fit is never parsed nor followed, whatever comes after it.
  auto other = [&](const std::string& text) { std::ofstream(dir / "rollout-t2.jsonl", std::ios::app) << text; };
  // The originator is the right one, so the length alone, 96 bytes against 64, keeps this log from
  // being followed.
  other(R"({"payload":{"id":"t2","originator":"uvo-code","pad":")" + std::string(40, 'p') + "\"}}\n");
  follower.changed((dir / "rollout-t2.jsonl").string());
  other(R"({"n":6})" "\n");
  follower.changed((dir / "rollout-t2.jsonl").string());
  EXPECT_EQ(got, std::vector<std::string>{});
}

}  // namespace
}  // namespace uvo
