/*
 * Turns requests and replies into byte strings and back. A message is one tag byte followed by its
 * fields in a fixed order, without names or padding, so each encoder branch and the matching
 * decoder case must list the same fields in the same order. Writer appends to a string; Reader
 * consumes a view from the front and throws Fault on the first thing it cannot accept. The two
 * decode functions catch that Fault and return it as an error. The length prefix is separate:
 * frame adds it, and the decoders expect a body without it.
 */
#include "large/remote/codec.hpp"

#include <algorithm>
#include <cstring>

#include "platform/utf8.hpp"

namespace uvo::large::agent {
namespace {

// Room reserved before a list's elements arrive: a hostile count cannot make the reader
// allocate for billions of elements it will never receive.
constexpr uint32_t kCheckpointReserve = 1048576;
// These caps limit only the first reservation. A longer list is still read in full, with the
// vector growing as its elements arrive.
constexpr uint32_t kLongLineReserve = 65536;
constexpr uint32_t kHitReserve = 65536;
constexpr uint32_t kPartReserve = 65536;
// Largest block size a decoded message may ask for, 256 MiB. It applies to the index blocks and to
// the search block.
constexpr uint64_t kSettingsBlockMax = 268435456;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(char(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Least significant byte first, whatever the machine's own order: 258 is written as 02 01 00 00.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * i)));
  }
  // Strings carry their byte count in front: "ab" becomes 02 00 00 00 61 62. Content is not
  // checked here, only on reading through Reader::text.
  void bytes(std::string_view v) {
    u32(uint32_t(v.size()));
    out_.append(v);
  }
  void facts(const FileFacts& f) {
    u64(f.size);
    // The signed time travels as its 64-bit pattern and is cast back in Reader::facts, so times
    // before the epoch survive.
    u64(uint64_t(f.modified));
    u64(f.device);
    u64(f.inode);
    u32(f.mode);
    u64(f.samples);
  }
  void config(const IndexConfig& c) {
    u64(c.lines_per_checkpoint);
    u64(c.bytes_per_checkpoint);
    u64(c.long_line_bytes);
    u64(c.scan_block_bytes);
    u64(c.lookup_block_bytes);
  }
  void query(const QueryDto& q) {
    bytes(q.pattern);
    boolean(q.regex);
    boolean(q.case_sensitive);
    boolean(q.whole_word);
  }
  void settings(const SearchSettings& s) {
    u64(s.block);
    u64(s.range);
    u64(s.regex_longest);
    u64(s.hit_cap);
    u64(s.threads);
    bytes(s.encoding);
  }
  // Each part starts with a tag: 1 for bytes carried in the message, 0 for a range given by offset
  // and length.
  void parts(const Segments& parts) {
    u32(uint32_t(parts.size()));
    for (const Segment& p : parts) {
      u8(p.literal ? 1 : 0);
      if (p.literal) {
        bytes(p.bytes);
      } else {
        u64(p.offset);
        u64(p.length);
      }
    }
  }
  void optional_parts(const std::optional<Segments>& parts) {
    // The flag keeps "no parts" apart from an empty list: the first is 00, the second 01 followed
    // by a count of zero.
    boolean(parts.has_value());
    // The parameter hides the method of the same name, hence this->.
    if (parts) this->parts(*parts);
  }
  // Moves the buffer out, so it is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Thrown inside Reader and caught in the decode functions; it does not leave this code. The text
// points to string literals, so nothing has to be kept alive for it.
struct Fault {
  const char* text;
};

// Holds a view, not a copy: the body must outlive the Reader. Strings are copied out, so decoded
// messages do not depend on the body afterwards. Each read checks the remaining length before
// touching a byte.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  uint8_t u8() {
    need(1);
    const uint8_t v = uint8_t(rest_[0]);
    rest_.remove_prefix(1);
    return v;
  }
  bool boolean() { return u8() != 0; }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    // The inner cast to uint8_t comes first because char may be signed: byte FF would otherwise
    // spread ones over the higher bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(rest_[i])) << (8 * i);
    rest_.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(rest_[i])) << (8 * i);
    rest_.remove_prefix(8);
    return v;
  }
  std::string bytes() {
    const uint32_t n = u32();
    // Checked before the copy, so a count larger than the rest of the message is refused without
    // allocating for it.
    need(n);
    std::string v(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return v;
  }
  // For fields meant as text, such as paths, patterns and messages. Literal parts use bytes()
  // instead, since they may hold any byte values.
  std::string text() {
    std::string v = bytes();
    if (!is_valid_utf8(v)) throw Fault{"text is not UTF-8"};
    return v;
  }
  FileFacts facts() {
    FileFacts f;
    f.size = u64();
    f.modified = int64_t(u64());
    f.device = u64();
    f.inode = u64();
    f.mode = u32();
    f.samples = u64();
    return f;
  }
  // With check set, a zero checkpoint distance and a block size outside 1 to 268435456 are
  // refused, so such values do not reach the code that scans with them.
  IndexConfig config(bool check) {
    IndexConfig c;
    c.lines_per_checkpoint = u64();
    c.bytes_per_checkpoint = u64();
    c.long_line_bytes = u64();
    c.scan_block_bytes = u64();
    c.lookup_block_bytes = u64();
    auto block_ok = [](uint64_t v) { return v >= 1 && v <= kSettingsBlockMax; };
    if (check && (c.lines_per_checkpoint == 0 || c.bytes_per_checkpoint == 0 ||
                  !block_ok(c.scan_block_bytes) || !block_ok(c.lookup_block_bytes)))
      throw Fault{"bad index settings"};
    return c;
  }
  QueryDto query() {
    QueryDto q;
    q.pattern = text();
    q.regex = boolean();
    q.case_sensitive = boolean();
    q.whole_word = boolean();
    return q;
  }
  SearchSettings settings() {
    SearchSettings s;
    s.block = u64();
    s.range = u64();
    s.regex_longest = u64();
    s.hit_cap = u64();
    s.threads = u64();
    s.encoding = text();
    // The label is looked up before the numbers are checked, so a message wrong in both ways
    // reports the encoding.
    if (!encoding_from_label(s.encoding)) throw Fault{"unknown encoding"};
    // Upper limits are inclusive: a longest regex match of 67108864 bytes and 64 threads still
    // pass, and so does a thread count of 0.
    if (s.block < 1 || s.block > kSettingsBlockMax || s.range == 0 ||
        s.regex_longest > 67108864 || s.threads > 64)
      throw Fault{"bad search settings"};
    return s;
  }
  Segments parts() {
    const uint32_t n = u32();
    Segments out;
    // A count of 4294967295 reserves room for 65536 parts; the loop then fails at the first part
    // that is not there.
    out.reserve(std::min(n, kPartReserve));
    for (uint32_t i = 0; i < n; ++i) {
      Segment p;
      const uint8_t tag = u8();
      if (tag == 0) {
        p.offset = u64();
        p.length = u64();
      } else if (tag == 1) {
        p.literal = true;
        p.bytes = bytes();
      } else {
        // An unknown tag ends decoding, because the length of what follows it cannot be known and
        // the reader could not find the next part.
        throw Fault{"unknown part"};
      }
      out.push_back(std::move(p));
    }
    return out;
  }
  std::optional<Segments> optional_parts() {
    if (!boolean()) return std::nullopt;
    return parts();
  }
  // Reads a count and then calls element once per entry. The callback must consume exactly one
  // entry from this same Reader, or all later fields shift.
  template <class T, class F>
  std::vector<T> list(uint32_t reserve_cap, F&& element) {
    const uint32_t n = u32();
    std::vector<T> out;
    out.reserve(std::min(n, reserve_cap));
    for (uint32_t i = 0; i < n; ++i) out.push_back(element());
    return out;
  }
  // Called after the last field. Left-over bytes mean that the two sides disagree about the
  // layout, so the message is refused rather than half understood.
  void finish() const {
    if (!rest_.empty()) throw Fault{"unexpected bytes after the message"};
  }

 private:
  // Only checks and consumes nothing; the caller removes the bytes itself.
  void need(uint64_t n) const {
    if (rest_.size() < n) throw Fault{"message cut short"};
  }
  std::string_view rest_;
};

// Bridges from the exception used inside Reader to the error value that callers of the decoders
// receive.
std::unexpected<IoError> invalid(const Fault& fault) {
  return std::unexpected(IoError::with_text(fault.text));
}

}  // namespace

// Compares the piece field by field. A field added to IndexPiece has to be added here too, as well
// as in encode_reply and decode_reply, or a difference in it goes unnoticed.
bool IndexPartReply::operator==(const IndexPartReply& o) const {
  const IndexPiece& a = piece;
  const IndexPiece& b = o.piece;
  return a.checkpoints == b.checkpoints && a.long_lines == b.long_lines &&
         a.line_breaks == b.line_breaks && a.scanned == b.scanned && a.total == b.total &&
         a.line_start == b.line_start && a.longest == b.longest && a.complete == b.complete;
}

std::string encode_request(const Request& request) {
  Writer w;
  // The tag is the position in the variant plus one, so the order of the alternatives is part of
  // the wire format: moving one changes its tag and no longer fits the cases in decode_request.
  // Serve and cancel have fixed tags and do not depend on their position.
  w.u8(std::holds_alternative<ServeRequest>(request)    ? kServeTag
       : std::holds_alternative<CancelRequest>(request) ? kCancelTag
                                                        : uint8_t(request.index() + 1));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // Types without a branch here are sent as the bare tag. That suits requests with no
        // fields, but a new request with fields would lose them silently if its branch were
        // forgotten.
        if constexpr (std::is_same_v<T, StatRequest>) {
          w.bytes(r.path);
        } else if constexpr (std::is_same_v<T, IndexRequest>) {
          w.bytes(r.path);
          w.u64(r.size);
          w.config(r.config);
        } else if constexpr (std::is_same_v<T, SearchRequest>) {
          w.bytes(r.path);
          w.u64(r.size);
          w.optional_parts(r.parts);
          w.query(r.query);
          w.settings(r.settings);
        } else if constexpr (std::is_same_v<T, FindRequest>) {
          w.bytes(r.path);
          w.u64(r.size);
          w.optional_parts(r.parts);
          w.query(r.query);
          w.u64(r.from);
          w.boolean(r.forward);
          w.settings(r.settings);
        } else if constexpr (std::is_same_v<T, FindAllRequest>) {
          w.bytes(r.path);
          w.u64(r.size);
          w.optional_parts(r.parts);
          w.query(r.query);
          w.u64(r.limit);
          w.settings(r.settings);
        } else if constexpr (std::is_same_v<T, SaveRequest>) {
          w.bytes(r.path);
          w.facts(r.facts);
          w.parts(r.parts);
          w.config(r.config);
          // The flag tells the decoder whether a query and a replacement text follow.
          w.boolean(r.replace.has_value());
          if (r.replace) {
            w.query(r.replace->query);
            w.bytes(r.replace->text);
          }
        }
      },
      request);
  return w.take();
}

std::string encode_reply(const Reply& reply) {
  Writer w;
  // Every reply takes its tag from its position in the variant, from 1 for the first; the cases in
  // decode_reply rely on that order.
  w.u8(uint8_t(reply.index() + 1));
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, HelloReply>) {
          w.u32(r.protocol);
          w.bytes(r.version);
          w.u64(r.hash);
        } else if constexpr (std::is_same_v<T, FactsReply>) {
          w.facts(r.facts);
        } else if constexpr (std::is_same_v<T, IndexPartReply>) {
          const IndexPiece& p = r.piece;
          // Both lists are written as a count and then their entries, the form Reader::list
          // expects: 16 bytes for a checkpoint, 24 for a long line.
          w.u32(uint32_t(p.checkpoints.size()));
          for (const Checkpoint& c : p.checkpoints) {
            w.u64(c.line);
            w.u64(c.offset);
          }
          w.u32(uint32_t(p.long_lines.size()));
          for (const LongLine& l : p.long_lines) {
            w.u64(l.line);
            w.u64(l.start);
            w.u64(l.end);
          }
          w.u64(p.line_breaks);
          w.u64(p.scanned);
          w.u64(p.total);
          w.u64(p.line_start);
          w.u64(p.longest);
          w.boolean(p.complete);
        } else if constexpr (std::is_same_v<T, ProgressReply>) {
          w.u64(r.done);
          w.u64(r.total);
        } else if constexpr (std::is_same_v<T, HitsReply>) {
          w.u32(uint32_t(r.hits.size()));
          for (const SearchHit& h : r.hits) {
            w.u64(h.offset);
            w.u32(h.len);
          }
          // Sent in its own right next to the list, so the reader takes it as given and does not
          // derive it from the number of hits.
          w.u64(r.count);
        } else if constexpr (std::is_same_v<T, FoundReply>) {
          w.boolean(r.found.has_value());
          if (r.found) {
            w.u64(r.found->offset);
            w.u32(r.found->len);
          }
        } else if constexpr (std::is_same_v<T, SavedReply>) {
          w.facts(r.facts);
          w.u64(r.replaced);
        } else if constexpr (std::is_same_v<T, FailedReply>) {
          w.bytes(r.code);
          w.bytes(r.message);
        }
      },
      reply);
  return w.take();
}

// Reads the tag, then the fields in the order encode_request wrote them. An empty body already
// fails at the tag as cut short.
Io<Request> decode_request(std::string_view body) {
  try {
    Reader r(body);
    const uint8_t tag = r.u8();
    Request out;
    switch (tag) {
      case 1:
        out = HelloRequest{};
        break;
      case 2:
        out = StatRequest{r.text()};
        break;
      case 3: {
        IndexRequest q;
        q.path = r.text();
        q.size = r.u64();
        // Settings from a request are checked, since they come from the other side.
        q.config = r.config(true);
        out = std::move(q);
        break;
      }
      case 4: {
        SearchRequest q;
        q.path = r.text();
        q.size = r.u64();
        q.parts = r.optional_parts();
        q.query = r.query();
        q.settings = r.settings();
        out = std::move(q);
        break;
      }
      case 5: {
        FindRequest q;
        q.path = r.text();
        q.size = r.u64();
        q.parts = r.optional_parts();
        q.query = r.query();
        q.from = r.u64();
        q.forward = r.boolean();
        q.settings = r.settings();
        out = std::move(q);
        break;
      }
      case 6: {
        FindAllRequest q;
        q.path = r.text();
        q.size = r.u64();
        q.parts = r.optional_parts();
        q.query = r.query();
        q.limit = r.u64();
        q.settings = r.settings();
        out = std::move(q);
        break;
      }
      case 7: {
        SaveRequest q;
        q.path = r.text();
        q.facts = r.facts();
        q.parts = r.parts();
        q.config = r.config(true);
        if (r.boolean()) {
          Replacement rep;
          rep.query = r.query();
          rep.text = r.text();
          q.replace = std::move(rep);
        }
        out = std::move(q);
        break;
      }
      // The two named tags share this switch with 1 to 7, so a clash between them would not
      // compile.
      case kServeTag:
        out = ServeRequest{};
        break;
      case kCancelTag:
        out = CancelRequest{};
        break;
      default:
        throw Fault{"unknown request"};
    }
    // Runs for every kind of request, including those without fields, where a single extra byte is
    // an error.
    r.finish();
    return out;
  } catch (const Fault& fault) {
    return invalid(fault);
  }
}

// Mirror of encode_reply, with the same treatment of faults as decode_request.
Io<Reply> decode_reply(std::string_view body) {
  try {
    Reader r(body);
    const uint8_t tag = r.u8();
    Reply out;
    switch (tag) {
      case 1: {
        HelloReply h;
        h.protocol = r.u32();
        h.version = r.text();
        h.hash = r.u64();
        out = std::move(h);
        break;
      }
      case 2:
        out = FactsReply{r.facts()};
        break;
      case 3: {
        IndexPiece p;
        // The callback reads from the same Reader, so line and offset must be taken in the order
        // they were written; separate statements fix that order.
        p.checkpoints = r.list<Checkpoint>(kCheckpointReserve, [&] {
          Checkpoint c;
          c.line = r.u64();
          c.offset = r.u64();
          return c;
        });
        p.long_lines = r.list<LongLine>(kLongLineReserve, [&] {
          LongLine l;
          l.line = r.u64();
          l.start = r.u64();
          l.end = r.u64();
          return l;
        });
        p.line_breaks = r.u64();
        p.scanned = r.u64();
        p.total = r.u64();
        p.line_start = r.u64();
        p.longest = r.u64();
        p.complete = r.boolean();
        out = IndexPartReply{std::move(p)};
        break;
      }
      case 4: {
        ProgressReply p;
        p.done = r.u64();
        p.total = r.u64();
        out = p;
        break;
      }
      case 5: {
        HitsReply h;
        // A hit is 12 bytes, a 64-bit offset and a 32-bit length.
        h.hits = r.list<SearchHit>(kHitReserve, [&] {
          SearchHit hit;
          hit.offset = r.u64();
          hit.len = r.u32();
          return hit;
        });
        h.count = r.u64();
        out = std::move(h);
        break;
      }
      case 6: {
        FoundReply f;
        // Without the flag, found stays empty, which is how a search without a match arrives.
        if (r.boolean()) {
          SearchHit hit;
          hit.offset = r.u64();
          hit.len = r.u32();
          f.found = hit;
        }
        out = f;
        break;
      }
      case 7: {
        SavedReply s;
        s.facts = r.facts();
        s.replaced = r.u64();
        out = s;
        break;
      }
      // Carries nothing but its tag.
      case 8:
        out = DoneReply{};
        break;
      case 9: {
        FailedReply f;
        f.code = r.text();
        f.message = r.text();
        out = std::move(f);
        break;
      }
      default:
        throw Fault{"unknown reply"};
    }
    r.finish();
    return out;
  } catch (const Fault& fault) {
    return invalid(fault);
  }
}

// Puts the body's length in front as four bytes, lowest first, not counting those four: "abc"
// becomes 03 00 00 00 61 62 63. The receiver strips them before it calls a decoder.
std::string frame(std::string_view body) {
  std::string out;
  out.reserve(4 + body.size());
  const uint32_t n = uint32_t(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(n >> (8 * i))));
  out.append(body);
  return out;
}

// Sets the encoding alone; the other settings keep the defaults of their type. The label is what
// Reader::settings looks up again on the receiving side.
SearchSettings default_search_settings(Encoding encoding) {
  SearchSettings s;
  s.encoding = std::string(encoding_label(encoding));
  return s;
}

}  // namespace uvo::large::agent
