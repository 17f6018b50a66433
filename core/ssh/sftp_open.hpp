#pragma once
// The SFTP session a live connection keeps from connect time, and the one request connecting
// needs: the remote home folder (the real path of "."). Version 3 of the protocol, over a
// session channel with the "sftp" subsystem.

#include <cstdint>
#include <memory>
#include <string>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

class SftpSession {
 public:
  SftpSession(std::shared_ptr<SshConnection> connection, ssh_channel channel, uint32_t version);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  uint32_t version() const { return version_; }
  const std::shared_ptr<SshConnection>& connection() const { return connection_; }

  // Sends one packet (type and body) and waits for the packet that answers it.
  SshResult<std::string> request(uint8_t type, const std::string& body);
  uint32_t next_id() { return ++last_id_; }

 private:
  SshResult<std::string> read_packet();
  std::shared_ptr<SshConnection> connection_;
  ssh_channel channel_;
  uint32_t version_;
  uint32_t last_id_ = 0;
  std::string pending_;  // bytes read past the last packet
  std::mutex mutex_;     // one request at a time
};

SshResult<std::shared_ptr<SftpSession>> sftp_open(const std::shared_ptr<SshConnection>& connection);

// The real path of "." on the server.
SshResult<std::string> sftp_home(SftpSession& sftp);

}  // namespace uvo
