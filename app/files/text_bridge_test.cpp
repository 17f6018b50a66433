// The text commands over the real bridge: the program in browser mode, called over HTTP on
// 127.0.0.1 as the page calls it (raw body + percent-encoded "x-meta", binary replies).

#include <cctype>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/browser_program.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using testing_support::BrowserProgram;
using testing_support::HttpReply;

// Escapes as JavaScript's encodeURIComponent does, so the metadata travels as plain ASCII: the two
// bytes C3 A9 become %C3%A9.
std::string uri_component(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for "%", two digits and the terminating NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::pair<Json, std::string> split_text_reply(const std::string& body) {
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  // The body must hold at least four bytes. The top one is cast before its shift, because as a
  // promoted int it could reach the sign bit.
  uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return {Json::parse(body.substr(4, n)), body.substr(4 + n)};
}

TEST(TextBridge, OpenChangeDetectAndSaveOverHttp) {
  UVO_REQUIRE_PROGRAM();
  // Declared before the program, so the folder outlives it when the test ends.
  testing_support::TempDir home;
  BrowserProgram program(home.path());
  ASSERT_TRUE(program.ready()) << "the program printed no address";

  fs::path file = home / "caf\xC3\xA9.txt";
  // The mark and the CRLF endings must show up in the header, and the accented name has to survive
  // JSON and percent-encoding.
  home.write(file.filename(), "\xEF\xBB\xBFline one\r\nline two\r\n");

  HttpReply opened = program.post("text_open", Json{{"path", file.string()}}.dump(), false);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto [header, text] = split_text_reply(opened.body);
  EXPECT_EQ(header["name"], "caf\u00E9.txt");
  EXPECT_EQ(header["encoding"], "utf-8");
  EXPECT_EQ(header["bom"], true);
  EXPECT_EQ(header["lineEnding"], "crlf");
  // The mark is taken off the text, while the CRLF endings stay as in the file.
  EXPECT_EQ(text, "line one\r\nline two\r\n");

  Json changed_args = {{"path", file.string()}, {"expected", header["fingerprint"]}};
  EXPECT_EQ(program.post("text_changed", changed_args.dump(), false).body, "false");

  Json meta = {{"path", file.string()}, {"encoding", header["encoding"]}, {"bom", true},
               {"lineEnding", "crlf"}, {"expected", header["fingerprint"]}};
  HttpReply saved = program.post("text_save", "line one\nline 2 \u20AC\n", true,
                                 {{"x-meta", uri_component(meta.dump())}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The metadata's bom and lineEnding put the mark back and turn the bare newlines into CRLF.
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFline one\r\nline 2 \u20AC\r\n");
  Json reply = Json::parse(saved.body);
  EXPECT_EQ(reply["name"], "caf\u00E9.txt");
  // The arguments are the same as before, but the file has grown from 23 to 25 bytes.
  EXPECT_EQ(program.post("text_changed", changed_args.dump(), false).body, "true");

  // The old fingerprint no longer matches: refused, the file as the first save left it.
  HttpReply conflict = program.post("text_save", "other\n", true, {{"x-meta", uri_component(meta.dump())}});
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(Json::parse(conflict.body)["rudi"], "save.originalChanged");
  // Without x-meta there is no path either, so the request is refused and the file stays as it
  // was.
  HttpReply missing = program.post("text_save", "other\n", true);
  EXPECT_EQ(Json::parse(missing.body)["message"], "missing x-meta");
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFline one\r\nline 2 \u20AC\r\n");

  // The JSON form, with the new fingerprint.
  meta["expected"] = reply["fingerprint"];
  // Here x-meta is a JSON string within the JSON body and isn't percent-encoded, since this form
  // takes it as it stands.
  HttpReply json_form = program.post("text_save", Json{{"text", "json\n"}, {"x-meta", meta.dump()}}.dump(), false);
  ASSERT_EQ(json_form.status, 200) << json_form.body;
  EXPECT_EQ(home.read(file.filename()), "\xEF\xBB\xBFjson\r\n");
}

}  // namespace
}  // namespace uvo
