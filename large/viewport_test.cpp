#include "large/viewport.hpp"

#include <gtest/gtest.h>

#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

using Runs = std::vector<std::array<uint32_t, 4>>;

LineIndex complete_index(const std::string& bytes) {
  LineIndex index = new_line_index(IndexConfig{}, bytes.size());
  scan_lines(index, bytes);
  finish_index(index);
  return index;
}

struct Doc {
  explicit Doc(const std::string& bytes, Encoding encoding = Encoding::Utf8) {
    session =
        start_index(*LocalFileSource::open(dir.write("doc", bytes)), IndexConfig{}, std::nullopt,
                    std::nullopt, std::nullopt, complete_index(bytes), std::nullopt);
    session->set_encoding(encoding);
  }
  ViewportReply rows(ViewportReq request) { return *viewport_rows(*session, request); }
  testing::TempDir dir;
  std::shared_ptr<LargeSession> session;
};

TEST(Columns, WidthsAndDecoding) {
  struct Width {
    char32_t c;
    uint64_t col;
    uint64_t width;
  };
  for (const Width& w :
       {Width{'\t', 3, 1},    Width{'\t', 4, 4},   Width{0x01, 0, 1},    Width{0x85, 0, 1},
        Width{0x7F, 0, 1},    Width{0x1100, 0, 2}, Width{0x4E00, 0, 2},  Width{0x1F600, 0, 2},
        Width{0x231A, 0, 2},  Width{0x00AD, 0, 0}, Width{0x0301, 0, 0},  Width{0x200B, 0, 0},
        Width{0xFEFF, 0, 0},  Width{0xFE0F, 0, 0}, Width{0xE0001, 0, 0}, Width{0x1160, 0, 0},
        Width{0xD7B0, 0, 0},  Width{0x17D8, 0, 3}, Width{0x2764, 0, 1},  Width{0xFF61, 0, 1},
        Width{0x1F1E6, 0, 1}, Width{0xE000, 0, 1}})
    EXPECT_EQ(char_width(w.c, w.col, 4), w.width) << std::hex << static_cast<uint32_t>(w.c);

  struct Decode {
    std::string bytes;
    bool final;
    char32_t c;
    size_t len;
    bool incomplete;
  };
  for (const Decode& d :
       {Decode{"\xE0\x41", true, 0xFFFD, 1, false}, Decode{"\x80", true, 0xFFFD, 1, false},
        Decode{"\xE2\x82", false, 0, 0, true}, Decode{"\xE2\x82", true, 0xFFFD, 1, false},
        Decode{"\xE2\x82\xAC", false, 0x20AC, 3, false},
        Decode{"\xED\xA0\x80", true, 0xFFFD, 1, false},
        Decode{"\xC0\x80", true, 0xFFFD, 1, false}}) {
    const DecodedChar got = decode_char(d.bytes, d.final, Encoding::Utf8);
    EXPECT_EQ(got.incomplete, d.incomplete);
    if (!d.incomplete) {
      EXPECT_EQ(got.c, d.c);
      EXPECT_EQ(got.len, d.len);
    }
  }
  EXPECT_EQ(decode_char("\x80", true, Encoding::Windows1252).c, 0x20ACu);
}

TEST(Columns, WrapRows) {
  struct Case {
    std::string content;
    uint64_t count;
    std::vector<std::pair<uint64_t, uint64_t>> starts;
  };
  const std::string wide = "\xE4\xB8\x80";  // U+4E00, two columns
  for (const Case& c : {Case{"aaaaaaaaaa", 1, {{0, 0}}}, Case{"aaaaaaaaaaa", 2, {{0, 0}, {10, 10}}},
                        Case{"aaaaaaaaa" + wide, 1, {{0, 0}, {9, 9}}},
                        Case{"aaaaaaaaa" + wide + "b", 2, {{0, 0}, {9, 9}}}, Case{"", 1, {{0, 0}}},
                        Case{"\xCC\x81\xCC\x81", 1, {{0, 0}}}}) {
    const WrapRows rows = wrap_rows(c.content, 4, 10, Encoding::Utf8);
    EXPECT_EQ(rows.count, c.count) << c.content;
    EXPECT_EQ(rows.starts, c.starts) << c.content;
  }
}

TEST(Columns, ColumnOfShortAndLongLines) {
  std::string line = "\tabc";
  for (size_t length : {size_t{65536}, size_t{65537}, size_t{200000}}) {
    std::string text = "\t" + std::string(length - 1, 'a');
    Doc doc(text + "\nz");
    Snapshot snapshot = read_snapshot(*doc.session);
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{70000}, uint64_t{length - 1}}) {
      if (1 + k > length) continue;
      EXPECT_EQ(*column_of(*doc.session, snapshot, 0, 0, 1 + k, 4), 4 + k) << length;
    }
    std::lock_guard lock(doc.session->column_caches_mutex);
    EXPECT_EQ(doc.session->column_caches.size(), length > 65536 ? 1u : 0u) << length;
  }
  // A document ending with a carriage return: the last line's content excludes it.
  Doc crlf("ab\r\ncd\r");
  Snapshot snapshot = read_snapshot(*crlf.session);
  EXPECT_EQ(line_extent(snapshot, 1, 4)->content_end, 6u);
  EXPECT_EQ(line_extent(snapshot, 0, 0)->content_end, 2u);
}

TEST(Columns, RowStepStopsAtTheEnds) {
  Doc doc(std::string(25, 'a') + "\nbb\n" + std::string(12, 'c'));
  Snapshot snapshot = read_snapshot(*doc.session);
  const TextView view = text_view(*doc.session, snapshot);
  auto step = [&](uint64_t line, uint64_t row, int64_t delta) {
    return **row_step(*doc.session, snapshot, view, line, row, delta, 10, 4);
  };
  EXPECT_EQ(step(0, 0, -5), (RowPosition{0, 0, 0}));
  EXPECT_EQ(step(0, 0, 3), (RowPosition{1, 0, 26}));
  EXPECT_EQ(step(0, 1, 3), (RowPosition{2, 0, 29}));
  EXPECT_EQ(step(2, 1, 1), (RowPosition{2, 1, 29}));
  EXPECT_EQ(step(2, 0, -2), (RowPosition{0, 2, 0}));
  EXPECT_EQ(step(0, 9, 0), (RowPosition{0, 2, 0}));
}

TEST(Viewport, UnwrappedRowsAsDrawn) {
  Doc doc("a\tb\n" + std::string("A\0B", 3) + "\nx\xE4\xB8\x80y\ne\xCC\x81\n");
  const ViewportReq base{0, 10, 0, 80, 4, std::nullopt, 0, 0, 0};
  ViewportReply reply = doc.rows(base);
  ASSERT_EQ(reply.lines.size(), 5u);
  const ViewportRow& tab = reply.lines[0];
  EXPECT_EQ(tab.text, "a   b");
  EXPECT_EQ(tab.runs, (Runs{{1, 1, 1, 1}, {1, 1, 3, 3}, {1, 1, 1, 1}}));
  EXPECT_EQ(tab.width, 5u);
  EXPECT_FALSE(tab.more_left);
  EXPECT_FALSE(tab.more_right);
  EXPECT_EQ(reply.lines[1].text,
            "A\xEF\xBF\xBD"
            "B");
  EXPECT_EQ(reply.lines[1].runs, (Runs{{3, 1, 1, 1}}));
  EXPECT_EQ(reply.lines[2].wide, (std::vector<uint32_t>{1}));
  EXPECT_EQ(reply.lines[3].runs, (Runs{{1, 1, 1, 1}, {1, 2, 1, 0}}));
  // The last line of a document ending with a line feed: empty, width 0.
  EXPECT_EQ(reply.lines[4].text, "");
  EXPECT_EQ(reply.lines[4].width, 0u);
  EXPECT_EQ(reply.lines[4].text_start, reply.lines[4].start);

  ViewportReq cut = base;
  cut.first_col = 2;
  cut.cols = 2;
  const ViewportReply cut_reply = doc.rows(cut);
  const ViewportRow& part = cut_reply.lines[0];
  EXPECT_EQ(part.text, "  ");
  EXPECT_EQ(part.start_col, 1u);
  EXPECT_EQ(part.runs, (Runs{{1, 1, 2, 3}}));
  EXPECT_TRUE(part.more_left);
  EXPECT_TRUE(part.more_right);
  // A wide character cut by either edge shows as one space and is not listed as wide.
  cut.first_col = 2;
  cut.cols = 10;
  EXPECT_EQ(doc.rows(cut).lines[2].text, " y");
  EXPECT_EQ(doc.rows(cut).lines[2].start_col, 1u);
  cut.first_col = 0;
  cut.cols = 2;
  EXPECT_EQ(doc.rows(cut).lines[2].text, "x ");
  EXPECT_TRUE(doc.rows(cut).lines[2].wide.empty());
  // A combining mark goes with its base, also when the base is not shown.
  cut.first_col = 1;
  cut.cols = 5;
  EXPECT_EQ(doc.rows(cut).lines[3].text, "");

  ViewportReq margin = base;
  margin.first_line = 3;
  margin.before = 10;
  reply = doc.rows(margin);
  EXPECT_EQ(reply.top, 3u);
  EXPECT_EQ(reply.lines.front().line, 0u);
}

TEST(Viewport, WrappedRowsAndHighlights) {
  Doc doc("xabyab\n" + std::string(25, 'w') + "\nend");
  const ViewportReq base{0, 10, 0, 80, 4, 10, 0, 0, 0};
  ViewportReq back = base;
  back.skip_rows = -1;
  ViewportReply reply = doc.rows(back);
  EXPECT_EQ(reply.top, 0u);
  ASSERT_EQ(reply.lines.size(), 5u);
  EXPECT_EQ(reply.lines[2].row, 1u);
  EXPECT_EQ(reply.lines[2].first_col, 10u);
  EXPECT_TRUE(reply.lines[2].more_left);
  EXPECT_TRUE(reply.lines[2].more_right);
  EXPECT_EQ(reply.lines[3].text, "wwwww");
  EXPECT_EQ(reply.lines[3].width, 25u);

  {
    std::lock_guard lock(doc.session->search_mutex);
    doc.session->current_search =
        LargeSession::SearchRecord{{"ab", false, true, false},
                                   nullptr,
                                   *compile_query({"ab", false, true, false}, kRegexLongest),
                                   1,
                                   0};
  }
  const auto highlights = doc.rows(base).lines[0].highlights;
  using H = std::tuple<uint32_t, uint32_t, uint64_t>;
  EXPECT_EQ(highlights, (std::vector<H>{{1, 2, 1}, {4, 2, 4}}));
  ViewportReq top = base;
  top.first_line = 1;
  top.first_row = 2;
  top.before = 2;
  reply = doc.rows(top);
  EXPECT_EQ(reply.lines[reply.top].line, 1u);
  EXPECT_EQ(reply.lines[reply.top].row, 2u);
  EXPECT_EQ(reply.top, 2u);
}

TEST(Viewport, AnExpressionAtTheEnginesLimitsStillDrawsEveryRowAndStopsMatching) {
  // The "b" after the run keeps the engine from giving up early: it backtracks through the a's.
  // Rows before the first limit keep their matches; from it on nothing is matched any more, so
  // the matchable row after it has none (every runaway row would cost the engine's whole budget).
  const std::string runaway = std::string(40, 'a') + "c b\n";
  Doc doc("plain ab\n" + runaway + "plain ab\n" + runaway + runaway);
  const QueryDto query{"(a+)+b", true, true, false};
  {
    std::lock_guard lock(doc.session->search_mutex);
    doc.session->current_search =
        LargeSession::SearchRecord{query, nullptr, *compile_query(query, kRegexLongest), 1, 0};
  }
  using H = std::tuple<uint32_t, uint32_t, uint64_t>;
  for (const std::optional<uint32_t> wrap :
       {std::optional<uint32_t>{}, std::optional<uint32_t>{80}}) {
    const ViewportReply reply = doc.rows(ViewportReq{0, 10, 0, 80, 4, wrap, 0, 0, 0});
    ASSERT_EQ(reply.lines.size(), 6u);
    EXPECT_EQ(reply.lines[0].highlights, (std::vector<H>{{6, 2, 6}}));
    for (size_t i = 1; i < reply.lines.size(); ++i)
      EXPECT_TRUE(reply.lines[i].highlights.empty()) << i;
    EXPECT_EQ(reply.lines[2].text, "plain ab");
    ASSERT_TRUE(reply.match_limit);
    EXPECT_NE(reply.match_limit->find("could not be matched"), std::string::npos);
  }
}

TEST(Viewport, LongLinesUseTheColumnCache) {
  const std::string text = std::string(300000, 'q') + "\nshort";
  Doc doc(text);
  const ViewportReq base{0, 2, 70000, 20, 4, std::nullopt, 0, 0, 0};
  ViewportReply reply = doc.rows(base);
  ASSERT_EQ(reply.lines.size(), 2u);
  EXPECT_EQ(reply.lines[0].text, std::string(20, 'q'));
  EXPECT_EQ(reply.lines[0].text_start, 70000u);
  EXPECT_EQ(reply.lines[0].width, std::nullopt);
  EXPECT_TRUE(reply.lines[0].more_right);
  ViewportReq far = base;
  far.first_col = 299990;
  reply = doc.rows(far);
  EXPECT_EQ(reply.lines[0].text, std::string(10, 'q'));
  EXPECT_EQ(reply.lines[0].width, 300000u);
  EXPECT_FALSE(reply.lines[0].more_right);
  ViewportReq wrapped = base;
  wrapped.wrap = 2000;
  wrapped.first_row = 149;
  reply = doc.rows(wrapped);
  EXPECT_EQ(reply.lines[0].row, 149u);
  EXPECT_FALSE(reply.lines[0].more_right);
  EXPECT_EQ(reply.lines[1].line, 1u);
}

}  // namespace
}  // namespace uvo::large
