#pragma once
// The byte forms of the SFTP protocol (version 3): big-endian integers, SSH strings, file
// attributes, and the packet and status numbers this client speaks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::sftp {

enum Packet : uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kSetstat = 9, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
  kRealpath = 16, kStat = 17, kRename = 18, kStatus = 101, kHandle = 102, kData = 103,
  kName = 104, kAttrs = 105, kExtended = 200, kExtendedReply = 201,
};

enum Status : uint32_t {
  kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
  kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8,
};

// "Ok", "Eof", "No such file" ... as a failure's text begins.
std::string_view status_name(uint32_t code);

enum OpenFlags : uint32_t { kOpenRead = 0x01, kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10 };

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> mtime;
  std::optional<uint32_t> atime;
};

class Writer {
 public:
  Writer& u8(uint8_t v) { out_ += char(v); return *this; }
  Writer& u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_ += char((v >> s) & 0xFF);
    return *this;
  }
  Writer& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  Writer& str(std::string_view v) {
    u32(uint32_t(v.size()));
    out_.append(v);
    return *this;
  }
  Writer& raw(std::string_view v) { out_.append(v); return *this; }
  // Attributes carrying the permissions alone, or none.
  Writer& attrs(std::optional<uint32_t> permissions) {
    if (!permissions) return u32(0);
    return u32(0x4).u32(*permissions);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads a packet body; every read is bounded by what is left, and a short body fails the read.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = uint8_t(in_[pos_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(in_[pos_++]);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  bool str(std::string_view& v) {
    uint32_t n;
    if (!u32(n) || left() < n) return false;
    v = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool attrs(Attrs& a);
  size_t left() const { return in_.size() - pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace uvo::sftp
