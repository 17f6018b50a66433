#include "core/lsp/framing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/lsp/writer.hpp"

namespace uvo {
namespace {

// The bodies a reader takes from these bytes, and why it stopped.
struct Read {
  std::vector<std::string> bodies;
  FrameEnd end;
};

Read read_all(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  Read result{{}, FrameEnd::Stream};
  PipeReader reader(fds[0]);
  for (;;) {
    auto body = read_frame(reader);
    if (!body) {
      result.end = body.error();
      break;
    }
    result.bodies.push_back(*body);
  }
  ::close(fds[0]);
  writer.join();
  return result;
}

TEST(LspFraming, HeaderFormsThatAnnounceTheLength) {
  const std::string cases[] = {
      "Content-Length: 2\r\n\r\n{}",
      "content-length: 2\r\n\r\n{}",
      "CONTENT-LENGTH: 2\r\n\r\n{}",
      "  Content-Length  :2\r\n\r\n{}",
      "Content-Length: +2\r\n\r\n{}",
      "Content-Length: 2\n\n{}",
      "Content-Length: 2\r\r\n\r\n{}",
      "\r\n\r\nContent-Length: 2\r\n\r\n{}",
      "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}",
      "Content-Length: 2\r\nContent-Type: x\r\n\r\n{}",
      "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}",
  };
  for (const auto& bytes : cases) {
    Read read = read_all(bytes);
    ASSERT_EQ(read.bodies.size(), 1u) << bytes;
    EXPECT_EQ(read.bodies[0], "{}") << bytes;
    EXPECT_EQ(read.end, FrameEnd::Stream);
  }
}

TEST(LspFraming, ValuesThatLeaveTheLengthUnset) {
  // The empty line is skipped and the body's bytes are read as header lines.
  for (const std::string value : {"-2", "2x", "", "123456789012345678901", "2 3"}) {
    Read read = read_all("Content-Length: " + value + "\r\n\r\n{}\r\n");
    EXPECT_TRUE(read.bodies.empty()) << value;
    EXPECT_EQ(read.end, FrameEnd::Stream) << value;
  }
  EXPECT_EQ(parse_content_length(" 42 "), 42u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_content_length("18446744073709551616"), std::nullopt);
}

TEST(LspFraming, FramesInOneReadAndInPieces) {
  Read two = read_all("Content-Length: 1\r\n\r\naContent-Length: 0\r\n\r\nContent-Length: 1\r\n\r\nb");
  EXPECT_EQ(two.bodies, (std::vector<std::string>{"a", "", "b"}));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread slow([&] {
    for (char c : std::string("Content-Length: 5\r\n\r\nhello")) {
      (void)!::write(fds[1], &c, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fds[1]);
  });
  PipeReader reader(fds[0]);
  auto body = read_frame(reader);
  slow.join();
  ::close(fds[0]);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");
}

TEST(LspFraming, BadBytesLimitsAndShortBodies) {
  Read lossy = read_all("Content-Length: 3\r\n\r\na\xff" "b");
  ASSERT_EQ(lossy.bodies.size(), 1u);
  EXPECT_EQ(lossy.bodies[0], "a\xef\xbf\xbd" "b");

  EXPECT_EQ(read_all("Content-\xff: 1\r\n\r\na").end, FrameEnd::BadHeader);
  // Refused on the announcement, before any of the body is read or allocated.
  Read huge = read_all("Content-Length: 268435457\r\n\r\nabc");
  EXPECT_TRUE(huge.bodies.empty());
  EXPECT_EQ(huge.end, FrameEnd::TooLarge);
  EXPECT_EQ(read_all("Content-Length: 10\r\n\r\nabc").end, FrameEnd::ShortBody);
  // A header line that never ends stops the reader once it passes the bound.
  EXPECT_EQ(read_all(std::string(kMaxPipeLine + 10, 'x')).end, FrameEnd::LongLine);
}

TEST(LspFraming, OutgoingFrameCountsBytes) {
  EXPECT_EQ(lsp_frame("a\xc3\xa9z"), "Content-Length: 4\r\n\r\na\xc3\xa9z");
}

TEST(LspFraming, ReadPipeLineKeepsLineEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)!::write(fds[1], "one\r\ntwo", 8);
  ::close(fds[1]);
  PipeReader reader(fds[0], 3);  // lines longer than the buffer
  std::string line;
  EXPECT_EQ(read_pipe_line(reader, line), 5u);
  EXPECT_EQ(line, "one\r\n");
  line.clear();
  EXPECT_EQ(read_pipe_line(reader, line), 3u);
  EXPECT_EQ(line, "two");
  EXPECT_EQ(read_pipe_line(reader, line), 0u);
  ::close(fds[0]);
}

TEST(LspFraming, ALineCutAtTheLimitIsSkippedToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)!::write(fds[1], "0123456789\nnext\nlast", 21);
  ::close(fds[1]);
  PipeReader reader(fds[0], 3);
  std::string line;
  auto n = read_pipe_line(reader, line, 4);
  EXPECT_EQ(n, 6u);  // stopped past the limit, before the line feed
  EXPECT_FALSE(line.ends_with('\n'));
  ASSERT_TRUE(skip_pipe_line(reader));
  line.clear();
  EXPECT_EQ(read_pipe_line(reader, line, 4), 5u);
  EXPECT_EQ(line, "next\n");
  ASSERT_TRUE(skip_pipe_line(reader));  // up to the end of the stream
  line.clear();
  EXPECT_EQ(read_pipe_line(reader, line), 0u);
  ASSERT_TRUE(skip_pipe_line(reader));
  ::close(fds[0]);
}

TEST(LspFraming, StderrTailKeepsTheLastBytes) {
  StderrTail tail;
  std::string written;
  for (int i = 0; i < 20000; ++i) written.push_back(static_cast<char>('a' + i % 26));
  for (size_t at = 0; at < written.size(); at += 4096) tail.append(written.substr(at, 4096));
  EXPECT_EQ(tail.bytes(), written.substr(written.size() - 8192));
}

// A server that stops reading: sends go on answering at once, then are refused once the queue
// is full; when the server reads again every frame arrives, in order.
// The exit report waits for the reader of standard error: what a server wrote just before it
// ended is still in the pipe when its exit is seen.
TEST(LspFraming, StderrTailOnceEndedHasWhatWasStillInThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StderrTail tail;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    collect_stderr(fds[0], tail);
  });
  ASSERT_EQ(::write(fds[1], "panic: last words", 17), 17);
  ::close(fds[1]);
  EXPECT_EQ(tail.bytes_once_ended(std::chrono::seconds(20)), "panic: last words");
  reader.join();
  // A pipe still held open elsewhere: the tail as it stands once the limit has passed.
  StderrTail open;
  open.append("so far");
  EXPECT_EQ(open.bytes_once_ended(std::chrono::milliseconds(10)), "so far");
}

TEST(LspWriter, ServerThatStopsReadingNeverBlocksTheSender) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FrameWriter writer(fds[1], 1 << 20);
  std::string frame(64 * 1024, 'x');
  int sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    frame[0] = static_cast<char>('0' + sent % 10);
    auto result = writer.send(frame);
    if (!result) {
      EXPECT_EQ(result.error().why, FrameWriter::Refusal::Full);
      break;
    }
    ++sent;
    ASSERT_LT(sent, 1000);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_GT(sent, 10);  // the pipe's own room and the queue's megabyte

  std::string received;
  size_t expected = static_cast<size_t>(sent) * frame.size();
  std::vector<char> buffer(1 << 16);
  while (received.size() < expected) {
    ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  for (int i = 0; i < sent; ++i)
    ASSERT_EQ(received[static_cast<size_t>(i) * frame.size()], '0' + i % 10) << i;
  EXPECT_TRUE(writer.send("after"));
  writer.close();
  EXPECT_EQ(writer.send("late").error().why, FrameWriter::Refusal::Closed);
  ::close(fds[0]);
}

TEST(LspWriter, WriteToAServerThatEndedFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FrameWriter writer(fds[1]);
  auto result = writer.send("hello");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().why, FrameWriter::Refusal::WriteFailed);
  EXPECT_NE(result.error().text.find("Broken pipe"), std::string::npos) << result.error().text;
}

}  // namespace
}  // namespace uvo
