/*
 * Names SFTP status codes and decodes the attribute block inside a packet body. Decoding moves the
 * Reader's position field by field, so a false return leaves it part-way, with some of `a`
 * possibly set already.
 */
#include "core/sftp/wire.hpp"

namespace uvo::sftp {

std::string_view status_name(uint32_t code) {
  static constexpr std::string_view names[] = {
      "Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message",
      "No connection", "Connection lost", "Operation unsupported"};
  return code < std::size(names) ? names[code] : "Unknown error";
}

bool Reader::attrs(Attrs& a) {
  uint32_t flags;
  if (!u32(flags)) return false;
  if (flags & 0x1) {
    uint64_t v;
    if (!u64(v)) return false;
    a.size = v;
  }
  // The ids are read only to step over them; otherwise the permissions would be taken from the
  // uid's bytes.
  if (flags & 0x2) {
    uint32_t uid, gid;
    if (!u32(uid) || !u32(gid)) return false;
  }
  if (flags & 0x4) {
    uint32_t v;
    if (!u32(v)) return false;
    a.permissions = v;
  }
  if (flags & 0x8) {
    uint32_t atime, mtime;
    if (!u32(atime) || !u32(mtime)) return false;
    a.mtime = mtime;
    a.atime = atime;
  }
  if (flags & 0x80000000u) {
    uint32_t count;
    if (!u32(count)) return false;
    // Each pair takes at least eight bytes, so a lying count ends at the body's end.
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view name, value;
      if (!str(name) || !str(value)) return false;
    }
  }
  return true;
}

}  // namespace uvo::sftp
