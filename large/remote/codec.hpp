#pragma once
// The messages between the editor and its helper program on a server: requests the editor sends,
// replies the helper sends back, and the byte layouts both ends share. A frame on the stream is a
// little-endian u32 body length and the body; the helper writes the marker "UVOAGNT1" first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "large/io.hpp"
#include "large/line_index.hpp"
#include "large/search.hpp"

namespace uvo::large::agent {

inline constexpr std::string_view kMarker = "UVOAGNT1";
inline constexpr uint64_t kMaxFrame = 0x40000000;  // 1 GiB
inline constexpr uint32_t kProtocol = 1;
inline constexpr std::string_view kVersion = "0.8.3";

// The helper's record of a file (44 bytes): size, modified (ns since 1970, signed), identity,
// mode and the sample checksum.
struct FileFacts {
  uint64_t size = 0;
  int64_t modified = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t samples = 0;
  bool operator==(const FileFacts&) const = default;
};

// One piece of an edited document: a range of the file on the server, or bytes only the editor has.
struct Segment {
  bool literal = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string bytes;
  bool operator==(const Segment&) const = default;
  uint64_t size() const { return literal ? bytes.size() : length; }
};
using Segments = std::vector<Segment>;

struct SearchSettings {
  uint64_t block = 4194304;
  uint64_t range = 16777216;
  uint64_t regex_longest = 1048576;
  uint64_t hit_cap = 1000000;
  uint64_t threads = 0;
  std::string encoding = "utf-8";
  bool operator==(const SearchSettings&) const = default;
};

struct HelloRequest {
  bool operator==(const HelloRequest&) const = default;
};
struct StatRequest {
  std::string path;
  bool operator==(const StatRequest&) const = default;
};
struct IndexRequest {
  std::string path;
  uint64_t size = 0;
  IndexConfig config;
  bool operator==(const IndexRequest&) const = default;
};
struct SearchRequest {
  std::string path;
  uint64_t size = 0;
  std::optional<Segments> parts;
  QueryDto query;
  SearchSettings settings;
  bool operator==(const SearchRequest&) const = default;
};
struct FindRequest {
  std::string path;
  uint64_t size = 0;
  std::optional<Segments> parts;
  QueryDto query;
  uint64_t from = 0;
  bool forward = true;
  SearchSettings settings;
  bool operator==(const FindRequest&) const = default;
};
struct FindAllRequest {
  std::string path;
  uint64_t size = 0;
  std::optional<Segments> parts;
  QueryDto query;
  uint64_t limit = 10000;
  SearchSettings settings;
  bool operator==(const FindAllRequest&) const = default;
};
struct Replacement {
  QueryDto query;
  std::string text;
  bool operator==(const Replacement&) const = default;
};
struct SaveRequest {
  std::string path;
  FileFacts facts;
  Segments parts;
  IndexConfig config;
  std::optional<Replacement> replace;
  bool operator==(const SaveRequest&) const = default;
};

// The first frame of a helper kept for a connection: after each final reply it reads the next
// request instead of exiting (tag 16).
struct ServeRequest {
  bool operator==(const ServeRequest&) const = default;
};
// Sent to a serving helper while a request runs: the request stops and answers Failed
// "agent.cancelled" (or its own final reply, when it was done already); the helper stays (tag 17).
struct CancelRequest {
  bool operator==(const CancelRequest&) const = default;
};

// Alternatives in tag order (tag = index + 1), then the serving mode's two at 16 and 17.
using Request = std::variant<HelloRequest, StatRequest, IndexRequest, SearchRequest, FindRequest,
                             FindAllRequest, SaveRequest, ServeRequest, CancelRequest>;
inline constexpr uint8_t kServeTag = 16;
inline constexpr uint8_t kCancelTag = 17;

struct HelloReply {
  uint32_t protocol = kProtocol;
  std::string version;
  uint64_t hash = 0;
  bool operator==(const HelloReply&) const = default;
};
struct FactsReply {
  FileFacts facts;
  bool operator==(const FactsReply&) const = default;
};
struct IndexPartReply {
  IndexPiece piece;
  bool operator==(const IndexPartReply& o) const;
};
struct ProgressReply {
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const ProgressReply&) const = default;
};
struct HitsReply {
  std::vector<SearchHit> hits;
  uint64_t count = 0;
  bool operator==(const HitsReply&) const = default;
};
struct FoundReply {
  std::optional<SearchHit> found;
  bool operator==(const FoundReply&) const = default;
};
struct SavedReply {
  FileFacts facts;
  uint64_t replaced = 0;
  bool operator==(const SavedReply&) const = default;
};
struct DoneReply {
  bool operator==(const DoneReply&) const = default;
};
struct FailedReply {
  std::string code;
  std::string message;
  bool operator==(const FailedReply&) const = default;
};

using Reply = std::variant<HelloReply, FactsReply, IndexPartReply, ProgressReply, HitsReply,
                           FoundReply, SavedReply, DoneReply, FailedReply>;

std::string encode_request(const Request& request);
std::string encode_reply(const Reply& reply);

// Failures are invalid-data I/O errors whose text names the fault ("message cut short", "unknown
// request", "unexpected bytes after the message", "text is not UTF-8", "unknown part", "unknown
// encoding", "bad index settings", "bad search settings").
Io<Request> decode_request(std::string_view body);
// Failures: "message cut short", "text is not UTF-8", "unknown reply", "unexpected bytes after
// the message".
Io<Reply> decode_reply(std::string_view body);

// The frame of one body: its u32 little-endian length, then the body.
std::string frame(std::string_view body);

// The search settings the large-file commands send, for a document in `encoding`.
SearchSettings default_search_settings(Encoding encoding);

}  // namespace uvo::large::agent
