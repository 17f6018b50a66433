/*
 * Checks the codec from both ends: values built in memory must come back equal after encoding and
 * decoding, and hand-written byte strings pin the layout itself, which a round trip alone would
 * not notice changing on both sides at once. Further cases feed cut, oversized or out-of-range
 * bodies and compare the text of the fault. The cases share no state and run in any order.
 */
#include "large/remote/codec.hpp"

#include <gtest/gtest.h>

namespace uvo::large::agent {
namespace {

// A successful decode gives an empty string, which equals none of the expected fault texts, so a
// body wrongly accepted fails the comparison instead of crashing on a missing error.
std::string text_of(const Io<Reply>& r) { return r ? "" : r.error().text(); }
std::string text_of(const Io<Request>& r) { return r ? "" : r.error().text(); }

TEST(AgentCodec, EveryRequestSurvivesTheRoundTrip) {
  Segments parts{{false, 0, 10, {}}, {true, 0, 0, "typed"}, {false, 10, 90, {}}};
  QueryDto query{"a.c", true, false, true};
  SearchSettings settings;
  settings.encoding = "windows-1252";
  // Each alternative of the variant appears, and the optional parts and replacement appear both
  // filled and absent, since each takes its own path through the codec. The -5 shows that a time
  // before 1970 keeps its sign.
  const std::vector<Request> all{
      HelloRequest{},
      StatRequest{"/var/log/app.log"},
      IndexRequest{"/x", 77, IndexConfig{}},
      SearchRequest{"/x", 100, parts, query, settings},
      SearchRequest{"/x", 100, std::nullopt, query, settings},
      FindRequest{"/x", 100, parts, query, 42, false, settings},
      FindAllRequest{"/x", 100, std::nullopt, query, 10000, settings},
      SaveRequest{"/x", FileFacts{100, -5, 3, 4, 0100644, 99}, parts, IndexConfig{}, std::nullopt},
      SaveRequest{"/x", FileFacts{}, {}, IndexConfig{}, Replacement{query, "$1!"}},
      ServeRequest{},
      CancelRequest{},
  };
  for (const Request& request : all) {
    auto back = decode_request(encode_request(request));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, request);
  }
}

TEST(AgentCodec, EveryReplySurvivesTheRoundTrip) {
  IndexPiece piece;
  piece.checkpoints = {{1024, 5000}, {2048, 9000}};
  piece.long_lines = {{7, 100, 2000000}};
  piece.line_breaks = 3000;
  piece.scanned = 12000;
  piece.total = 20000;
  piece.line_start = 11990;
  piece.longest = 1999900;
  piece.complete = true;
  const std::vector<Reply> all{
      HelloReply{1, "0.8.3", 0xfeedULL},
      FactsReply{FileFacts{1, 2, 3, 4, 5, 6}},
      IndexPartReply{piece},
      ProgressReply{300, 1000},
      HitsReply{{{5, 3}, {90, 1}}, 2},
      FoundReply{std::nullopt},
      FoundReply{SearchHit{12, 4}},
      SavedReply{FileFacts{9, 8, 7, 6, 5, 4}, 3},
      DoneReply{},
      FailedReply{"fs.notFound", "No such file or directory (os error 2)"},
  };
  for (const Reply& reply : all) {
    auto back = decode_reply(encode_reply(reply));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, reply);
  }
}

TEST(AgentCodec, TheLayoutsAreThoseOnTheWire) {
  EXPECT_EQ(encode_request(HelloRequest{}), std::string("\x01", 1));
  // The serving mode's two stand apart from the request kinds, whose next tag stays unknown.
  EXPECT_EQ(encode_request(ServeRequest{}), std::string("\x10", 1));
  EXPECT_EQ(encode_request(CancelRequest{}), std::string("\x11", 1));
  // A save without a replacement ends with the single byte 0, with one with 1.
  SaveRequest save{"p", FileFacts{}, {}, IndexConfig{}, std::nullopt};
  // The size adds up as tag 1, path 4 + 1, facts 44, part count 4, index settings 40 and
  // replacement flag 1, 95 bytes in all.
  EXPECT_EQ(encode_request(save).back(), '\0');
  EXPECT_EQ(encode_request(save).size(), 1 + 5 + 44 + 4 + 40 + 1u);
  EXPECT_EQ(encode_reply(FoundReply{}), std::string("\x06\x00", 2));
  // The literal is split because "a" and "b" are hex digits and would otherwise be read into the
  // escape before them. The explicit length keeps the embedded zeros.
  EXPECT_EQ(frame("ab"), std::string("\x02\x00\x00\x00" "ab", 6));
}

TEST(AgentCodec, BrokenRepliesAreRefusedWithTheirFault) {
  struct Case {
    std::string body;
    const char* text;
  };
  const std::vector<Case> cases{
      {"", "message cut short"},
      {std::string("\x08\x00", 2), "unexpected bytes after the message"},
      {std::string("\x0a", 1), "unknown reply"},
      {std::string("\x06\x01\x01\x00", 4), "message cut short"},
      // An error whose key says 10 bytes with only 4 behind it.
      {std::string("\x09\x0a\x00\x00\x00" "abcd", 9), "message cut short"},
      {std::string("\x09\x01\x00\x00\x00\xff\x00\x00\x00\x00", 10), "text is not UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(decode_reply(c.body)), c.text);
  EXPECT_TRUE(decode_reply(std::string("\x06\x00", 2)));
}

TEST(AgentCodec, HostileCountsFailWithoutReservingForThem) {
  // 4,294,967,295 hits (or checkpoints) stated in a frame of a few bytes.
  EXPECT_EQ(text_of(decode_reply(std::string("\x05\xff\xff\xff\xff\x01\x02", 7))),
            "message cut short");
  EXPECT_EQ(text_of(decode_reply(std::string("\x03\xff\xff\xff\xff", 5))), "message cut short");
  // Tag 4 is a search: path "p", a size of 0, the flag for parts present, then a part count with
  // no parts behind it.
  std::string parts("\x04\x01\x00\x00\x00" "p" "\x00\x00\x00\x00\x00\x00\x00\x00" "\x01"
                    "\xff\xff\xff\xff",
                    19);
  EXPECT_EQ(text_of(decode_request(parts)), "message cut short");
}

TEST(AgentCodec, TheHelperChecksWhatItDecodes) {
  auto with_config = [](IndexConfig c) { return encode_request(IndexRequest{"/x", 1, c}); };
  IndexConfig too_big;
  // This is 256 MiB plus one byte.
  too_big.scan_block_bytes = 268435457;
  IndexConfig zero;
  zero.lines_per_checkpoint = 0;
  SearchSettings threads;
  threads.threads = 65;
  SearchSettings encoding;
  encoding.encoding = "utf-16";
  SearchRequest search{"/x", 1, std::nullopt, QueryDto{"a"}, threads};
  std::string bad_part = encode_request(SearchRequest{"/x", 1, Segments{{}}, QueryDto{"a"}, {}});
  bad_part[1 + 6 + 8 + 1 + 4] = 2;  // the first part's tag
  std::string hello_extra = encode_request(HelloRequest{}) + "x";
  // Tag 8 is where ServeRequest would fall by its position in the variant, but the serving pair
  // uses 16 and 17, so 8 must be refused.
  const std::vector<std::pair<std::string, const char*>> cases{
      {with_config(too_big), "bad index settings"},
      {with_config(zero), "bad index settings"},
      {encode_request(search), "bad search settings"},
      {encode_request(SearchRequest{"/x", 1, std::nullopt, QueryDto{"a"}, encoding}),
       "unknown encoding"},
      {bad_part, "unknown part"},
      {hello_extra, "unexpected bytes after the message"},
      {std::string("\x08", 1), "unknown request"},
      {"", "message cut short"},
      {std::string("\x02\x01\x00\x00\x00\xc3", 6), "text is not UTF-8"},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(text_of(decode_request(body)), text) << text;
  // Any non-zero byte reads as true.
  std::string find = encode_request(FindRequest{"/x", 1, std::nullopt, QueryDto{"a"}, 0, false, {}});
  // Offset 32 is reached past tag 1, path 4 + 2, size 8, parts flag 1, query text 4 + 1, three
  // query flags and the start offset 8.
  const size_t forward_at = 1 + 6 + 8 + 1 + 5 + 3 + 8;
  ASSERT_EQ(find[forward_at], 0);
  find[forward_at] = 2;
  auto read = decode_request(find);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::get<FindRequest>(*read).forward);
}

}  // namespace
}  // namespace uvo::large::agent
