// The text commands through the real dispatcher and command table, as the bridge calls them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/files/commands.hpp"
#include "app/files/raw_save_request.hpp"
#include "app/states.hpp"
#include "core/text/encoding.hpp"
#include "shell/command.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

struct Opened {
  Json header;
  std::string text;
};

// Keeps the characters encodeURIComponent keeps and writes the others as %XX, so `{` becomes %7B.
std::string percent_encode(std::string_view s) {
  static const char* keep = "-_.!~*'()";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr(keep, c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class TextCommands : public testing::Test {
 protected:
  // Calls go through the bridge by name, so the binding of arguments is tested along with the
  // command.
  Reply call(const std::string& name, Payload payload, Headers headers = {}) {
    return bridge.call(name, std::move(payload), std::move(headers));
  }

  // `extra` adds arguments such as maxBytes. The early return after a failed expectation keeps the
  // code below from reading a length out of an error reply.
  Opened open(const fs::path& path, Json extra = Json::object()) {
    extra["path"] = path.string();
    Reply r = call("text_open", Payload::json(extra.dump()));
    EXPECT_EQ(r.kind, Reply::Kind::Bytes) << r.body;
    if (r.kind != Reply::Kind::Bytes || r.body.size() < 4) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(r.body.data());
    uint32_t n = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return {Json::parse(r.body.substr(4, n)), r.body.substr(4 + n)};
  }

  // A raw save as the desktop front end sends it.
  Reply save(const std::string& text, const Json& meta) {
    Headers h;
    // Spelled unlike the command's "x-meta", so each save also relies on header names matching
    // whatever their case.
    h.add("X-Meta", percent_encode(meta.dump()));
    return call("text_save", Payload::raw(text), std::move(h));
  }

  static Json error_of(const Reply& r) {
    EXPECT_EQ(r.kind, Reply::Kind::Error) << r.body;
    return Json::parse(r.body);
  }

  void write(const fs::path& p, const std::string& bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Only the file name is used, so this reads files that lie directly in `dir`.
  std::string read(const fs::path& p) { return dir.read(p.filename()); }

  TempDir dir;
  testing_support::CommandBridge bridge{AppConfig{}};
};

std::string shift_jis(std::string_view text) {
  char32_t bad = 0;
  // value() throws if the sample can't be encoded, so a broken sample can't pass unnoticed.
  return encode_text(EncodingId::ShiftJis, text, bad).value();
}

// Opens each sample, turns its text into what the editor holds and saves it with the header's own
// settings; the bytes on disk must come out unchanged.
TEST_F(TextCommands, OpenAndSaveUnchangedGiveTheSameBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
    bool bom;
    Json line_ending;
  };
  // The empty file has no line ending to report, hence null. The UTF-16 samples contain NULs, so
  // their length of 10 is given explicitly; the big-endian one ends in a surrogate pair, D83D DE00
  // for U+1F600. The last two have no mark, so their encoding must be found from the bytes.
  const Case cases[] = {
      {"empty", "", "utf-8", false, nullptr},
      {"lf", "one\ntwo\n", "utf-8", false, "lf"},
      {"bom-crlf", "\xEF\xBB\xBF" "one\r\ntwo\r\n", "utf-8", true, "crlf"},
      {"cr", "one\rtwo", "utf-8", false, "cr"},
      {"utf16le", std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10), "utf-16le", true, "crlf"},
      {"utf16be", std::string("\xFE\xFF\0a\0\n\xD8\x3D\xDE\x00", 10), "utf-16be", true, "lf"},
      {"latin", "Caf\xE9 cr\xE8me, na\xEFve fa\xE7" "ade\r\n", "windows-1252", false, "crlf"},
      {"sjis", shift_jis("日本語のテキストファイルです。\r\n文字コードを判定するための短い文章です。\r\n"),
       "shift_jis", false, "crlf"},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    write(p, c.bytes);
    Opened o = open(p);
    EXPECT_EQ(o.header["kind"], "text") << c.name;
    EXPECT_EQ(o.header["encoding"], c.encoding) << c.name;
    EXPECT_EQ(o.header["bom"], c.bom) << c.name;
    EXPECT_EQ(o.header["lineEnding"], c.line_ending) << c.name;
    EXPECT_EQ(o.header["size"], c.bytes.size()) << c.name;
    // The editor holds lines broken by U+000A alone.
    std::string text;
    for (size_t i = 0; i < o.text.size(); ++i) {
      if (o.text[i] == '\r') {
        // CRLF is one break: the "\n" after "\r" is skipped, so "one\r\ntwo" becomes "one\ntwo",
        // and a lone "\r" also gives one "\n".
        text.push_back('\n');
        if (i + 1 < o.text.size() && o.text[i + 1] == '\n') ++i;
      } else {
        text.push_back(o.text[i]);
      }
    }
    // The metadata must contain a lineEnding string, so "lf" is sent for the empty file, whose
    // header has null.
    Json meta = {{"path", p.string()},
                 {"encoding", o.header["encoding"]},
                 {"bom", o.header["bom"]},
                 {"lineEnding", o.header["lineEnding"].is_null() ? Json("lf") : o.header["lineEnding"]},
                 {"expected", o.header["fingerprint"]}};
    Reply r = save(text, meta);
    ASSERT_EQ(r.kind, Reply::Kind::Json) << c.name << ": " << r.body;
    EXPECT_EQ(read(p), c.bytes) << c.name;
    Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["name"], c.name);
    // No identity is reported here, so the size, time and samples have to carry the comparison.
    EXPECT_EQ(reply["fingerprint"]["fileId"], nullptr);
    EXPECT_TRUE(reply["fingerprint"]["modified"].is_string());
  }
}

TEST_F(TextCommands, OpenDescribesLargeBinaryAndForcedFiles) {
  fs::path p = dir / "limit.txt";
  write(p, "abcd\nefgh");
  std::vector<std::string> order;
  Opened text = open(p, {{"maxBytes", 9}, {"maxLine", 4}});
  for (auto& [key, value] : text.header.items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"kind", "path", "name", "size", "encoding", "bom",
                                             "lineEnding", "lossy", "readonly", "fingerprint"}));
  EXPECT_EQ(text.header["kind"], "text");
  EXPECT_EQ(text.text, "abcd\nefgh");
  EXPECT_EQ(open(p, {{"maxBytes", 8}}).header["kind"], "large");
  // A file beyond a limit isn't decoded, so the unknown encoding causes no error.
  Opened large = open(p, {{"maxLine", 3}, {"encoding", "klingon"}});
  EXPECT_EQ(large.header.dump(),
            R"({"kind":"large","path":")" + p.string() +
                R"(","name":"limit.txt","size":9,"encoding":null,"bom":false,"lineEnding":null,"lossy":false,"readonly":false,"fingerprint":null})");
  EXPECT_EQ(large.text, "");

  fs::path bin = dir / "data.bin";
  // The explicit 6 keeps the NUL in the string. Forced open shows it as U+2400 and reads E9 as
  // U+00E9.
  write(bin, std::string("MZ\0\x01\xE9\n", 6));
  EXPECT_EQ(open(bin).header["kind"], "binary");
  Opened forced = open(bin, {{"forceText", true}});
  EXPECT_EQ(forced.header["kind"], "text");
  EXPECT_EQ(forced.header["encoding"], "windows-1252");
  EXPECT_EQ(forced.header["readonly"], true);
  EXPECT_EQ(forced.header["fingerprint"], nullptr);
  EXPECT_EQ(forced.text, "MZ\u2400\u0001\u00E9\n");

  fs::path latin = dir / "latin.txt";
  write(latin, "\xE9t\xE9");
  // The request uses an alias; the header answers with the encoding's own name.
  Opened as = open(latin, {{"encoding", "Latin1"}});
  EXPECT_EQ(as.header["encoding"], "windows-1252");
  EXPECT_EQ(as.text, "\u00E9t\u00E9");
  EXPECT_TRUE(as.header["fingerprint"].is_object());

  // A relative path is answered absolute.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // No folder `sub` exists, so this opens only because "sub/.." is removed from the path as text.
  Opened rel = open("sub/../limit.txt");
  fs::current_path(cwd);
  EXPECT_EQ(rel.header["path"], p.string());
}

TEST_F(TextCommands, OpenFailures) {
  fs::path p = dir / "t.txt";
  write(p, "x");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_directory(dir / "folder.txt");
  struct Case {
    Json args;
    const char* code;
    std::string message;
    Json detail;
  };
  // A blocking open of the FIFO would wait for a writer, and /dev/zero has no end, so both must be
  // refused for their type and not read through.
  const Case cases[] = {
      {{{"path", p.string()}, {"encoding", "klingon"}}, "encoding.unknown", "unknown encoding klingon", "klingon"},
      {{{"path", p.string()}, {"encoding", ""}}, "encoding.unknown", "unknown encoding ", ""},
      {{{"path", (dir / "folder.txt").string()}}, "io", "is a folder", "is a folder"},
      {{{"path", (dir / "fifo").string()}}, "io", "not a regular file", "not a regular file"},
      {{{"path", "/dev/zero"}}, "io", "not a regular file", "not a regular file"},
      {{{"path", ""}}, "io", "cannot make an empty path absolute", "cannot make an empty path absolute"},
      {{{"path", (dir / "none").string()}}, "io", "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Json e = error_of(call("text_open", Payload::json(c.args.dump())));
    EXPECT_EQ(e["rudi"], c.code) << c.args;
    EXPECT_EQ(e["message"], c.message) << c.args;
    EXPECT_EQ(e["detail"], c.detail) << c.args;
  }
}

TEST_F(TextCommands, ChangedAnswersForTouchedAndDeletedFiles) {
  fs::path p = dir / "watched.txt";
  write(p, "same");
  Json fp = open(p).header["fingerprint"];
  auto changed = [&](const Json& expected) {
    Reply r = call("text_changed", Payload::json(Json{{"path", p.string()}, {"expected", expected}}.dump()));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << r.body;
    return r.body;
  };
  EXPECT_EQ(changed(fp), "false");
  // The array form means the same as the object, with the values in the order size, modified,
  // fileId, samples.
  EXPECT_EQ(changed(Json::array({fp["size"], fp["modified"], nullptr, fp["samples"]})), "false");
  Json plus = fp;
  // One leading "+" is accepted when the number is parsed, so the time is still equal.
  plus["modified"] = "+" + fp["modified"].get<std::string>();
  EXPECT_EQ(changed(plus), "false");
  Json letter = fp;
  // This doesn't parse, so the expected time becomes absent and differs from the file's.
  letter["modified"] = "12a";
  EXPECT_EQ(changed(letter), "true");

  // Sets the time to 2,000,000,000 seconds after 1970 and leaves the content alone, so the
  // timestamp has to reveal the change.
  struct timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), later, 0);
  EXPECT_EQ(changed(fp), "true");
  fs::remove(p);
  EXPECT_EQ(changed(fp), "true");

  // An `expected` that doesn't fit its type is refused while the arguments are read, and the error
  // is a plain JSON string, not an object with a code.
  Reply bad = call("text_changed", Payload::json(Json{{"path", p.string()}, {"expected", {{"size", -1}}}}.dump()));
  EXPECT_EQ(bad.kind, Reply::Kind::Error);
  EXPECT_TRUE(Json::parse(bad.body).is_string()) << bad.body;
}

TEST_F(TextCommands, SaveRefusesConflictsAndLeavesTheFileAlone) {
  fs::path p = dir / "doc.txt";
  write(p, "v1\n");
  Json fp = open(p).header["fingerprint"];
  // The file grows from 3 to 22 bytes, so the conflict shows even if both writes got the same
  // time.
  write(p, "v2 by another program\n");
  Json meta = {{"path", p.string()}, {"encoding", "utf-8"}, {"bom", false}, {"lineEnding", "LF"},
               {"expected", fp}};
  Json e = error_of(save("mine\n", meta));
  EXPECT_EQ(e["rudi"], "save.originalChanged");
  EXPECT_EQ(e["message"], "the file changed on disk since it was opened");
  EXPECT_EQ(read(p), "v2 by another program\n");

  fs::remove(p);
  // A fingerprint requires the file to exist, so the save doesn't bring a deleted one back.
  EXPECT_EQ(error_of(save("mine\n", meta))["rudi"], "save.originalMissing");
  EXPECT_FALSE(fs::exists(p));

  // No fingerprint: create, then refuse; with overwrite, replace.
  meta.erase("expected");
  ASSERT_EQ(save("new\n", meta).kind, Reply::Kind::Json);
  // With neither fingerprint nor overwrite a save may only create, so the second one is refused.
  EXPECT_EQ(error_of(save("again\n", meta))["rudi"], "save.exists");
  meta["overwrite"] = true;
  ASSERT_EQ(save("over\n", meta).kind, Reply::Kind::Json);
  EXPECT_EQ(read(p), "over\n");
  // A single entry means that neither the refused nor the successful saves left other files in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(TextCommands, SaveFailuresCarryTheirCodesAndTexts) {
  fs::path p = dir / "keep.txt";
  write(p, "kept");
  Json fp = open(p).header["fingerprint"];
  Json meta = {{"path", p.string()}, {"encoding", "windows-1252"}, {"bom", false},
               {"lineEnding", "crlf"}, {"expected", fp}};

  // windows-1252 has no such character; the detail is the bare character, apart from the message.
  Json emoji = error_of(save("ok \U0001F600", meta));
  EXPECT_EQ(emoji["rudi"], "edit.unencodable");
  EXPECT_EQ(emoji["message"], "the character '\U0001F600' does not exist in this encoding");
  EXPECT_EQ(emoji["detail"], "\U0001F600");

  // Unlike opening, saving gives no detail for an unknown encoding.
  meta["encoding"] = "klingon";
  Json klingon = error_of(save("x", meta));
  EXPECT_EQ(klingon["rudi"], "encoding.unknown");
  EXPECT_EQ(klingon["message"], "unknown encoding klingon");
  EXPECT_EQ(klingon["detail"], nullptr);
  meta["encoding"] = "utf-8";

  struct Case {
    Payload payload;
    std::optional<std::string> header;
    std::string message;
  };
  // These fail in turn on the request's form, the JSON, its fields, the text's UTF-8 and the path.
  // An unescaped non-ASCII byte makes the header count as missing. Index 1 is the C3 after "a"; E2
  // 82 after "ab" lacks its third byte, hence index 2.
  const Case cases[] = {
      {Payload::raw("text"), std::nullopt, "missing x-meta"},
      {Payload::raw("text"), "{\"path\":\"\xC3\xA9\"}", "missing x-meta"},
      {Payload::json(R"({"text":5,"x-meta":"{}"})"), std::nullopt, "missing text"},
      {Payload::json(R"([1])"), std::nullopt, "missing text"},
      {Payload::json(R"({})"), std::nullopt, "missing text"},
      {Payload::json(R"({"text":"a"})"), std::nullopt, "missing x-meta"},
      {Payload::raw("text"), "%7B%22path%22", "syntax error"},
      {Payload::raw("text"), "%7B%7D", "missing field `path`"},
      {Payload::raw("a\xC3\x28"), percent_encode(meta.dump()), "invalid utf-8 sequence of 1 bytes from index 1"},
      {Payload::raw("ab\xE2\x82"), percent_encode(meta.dump()), "incomplete utf-8 byte sequence from index 2"},
      {Payload::raw("x"), percent_encode(Json{{"path", ""}, {"encoding", "utf-8"}, {"bom", false}, {"lineEnding", ""}}.dump()),
       "cannot make an empty path absolute"},
      {Payload::raw("x"), percent_encode(Json{{"path", (dir / "no" / "a.txt").string()}, {"encoding", "utf-8"}, {"bom", false}, {"lineEnding", ""}}.dump()),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.header) h.add("x-meta", *c.header);
    Json e = error_of(call("text_save", c.payload, std::move(h)));
    EXPECT_EQ(e["rudi"], "io") << c.message;
    // Only the beginning is compared, since a JSON error's message goes on with its position.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.message)) << e["message"];
  }
  Headers h;
  h.add("x-meta", "%7B%0A%22path%22");
  std::string position = error_of(call("text_save", Payload::raw("t"), std::move(h)))["message"];
  EXPECT_TRUE(position.ends_with(" at line 2 column 7")) << position;
  // No refusal touched the file, and the absent folder wasn't created.
  EXPECT_EQ(read(p), "kept");
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(TextCommands, SaveTakesTheJsonFormAndRelativePaths) {
  Json meta = {{"path", "rel.txt"}, {"encoding", "utf-16"}, {"bom", true}, {"lineEnding", "unix"}};
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  Reply r = call("text_save", Payload::json(Json{{"text", "a\nb"}, {"x-meta", meta.dump()}}.dump()));
  // Put back before the first ASSERT, which leaves the test on failure and would keep the whole
  // process in this folder.
  fs::current_path(cwd);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["path"], (dir / "rel.txt").string());
  EXPECT_EQ(reply["name"], "rel.txt");
  // "utf-16" is written little-endian: the mark FF FE, then "a", the newline and "b" in two bytes
  // each, eight in all.
  EXPECT_EQ(read(dir / "rel.txt"), std::string("\xFF\xFE" "a\0\n\0b\0", 8));
}

TEST(RawSaveRequest, PercentDecodesHeadersIntoText) {
  // The escapes themselves are percent_decode's; here the bytes are read as UTF-8.
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC%7B"), "\u20AC{");
  // FF can't occur in UTF-8, so the lossy reading turns it into U+FFFD.
  EXPECT_EQ(percent_decode_lossy("%FF"), "\uFFFD");
  // With decoding off a raw header passes unchanged, and an empty body is no error.
  auto off = read_raw_save_request(true, false, "", std::string("%41"), "x-buffer", false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->header, "%41");
  EXPECT_EQ(off->body, "");
  // The JSON form keeps the header as it is although decoding is asked for, and accepts non-ASCII
  // characters in it.
  auto json = read_raw_save_request(false, false, "t", std::string("%41\u00E9"), "x-meta", true);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->header, "%41\u00E9");
}

}  // namespace
}  // namespace uvo
