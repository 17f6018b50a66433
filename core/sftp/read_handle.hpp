#pragma once
// A server file held open for positioned reads: the attributes at open, and reads of a range
// pipelined over the session (a short answer has its gap asked again; the end of the file ends
// the read early).

#include <cstdint>
#include <memory>
#include <string>

#include "core/sftp/sftp.hpp"

namespace uvo::sftp {

class ReadHandle {
 public:
  static SshResult<std::unique_ptr<ReadHandle>> open(std::shared_ptr<Sftp> sftp,
                                                     const std::string& path);
  ~ReadHandle();
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;

  const Attrs& attrs() const { return attrs_; }
  // The session the handle reads through.
  const std::shared_ptr<Sftp>& session() const { return sftp_; }
  // Up to length bytes at offset; fewer only at the end of the file.
  SshResult<std::string> read(uint64_t offset, uint32_t length);

 private:
  ReadHandle(std::shared_ptr<Sftp> sftp, std::string handle)
      : sftp_(std::move(sftp)), handle_(std::move(handle)) {}
  std::shared_ptr<Sftp> sftp_;
  std::string handle_;
  Attrs attrs_;
};

}  // namespace uvo::sftp
