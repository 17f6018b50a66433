#pragma once
// The transfer commands: ssh_transfer (a named job in one of three directions on SFTP sessions
// of its own, with its progress channel), ssh_transfer_cancel, and ssh_transfer_check (which
// items of a planned transfer already exist at the destination).

#include <memory>
#include <string>

#include "app/state/ssh.hpp"

namespace uvo {

class CommandTable;

void bind_ssh_transfer_commands(CommandTable& table);

// The job's entry in the table from its start to its end: a cancel that comes while the
// sessions are still opening is kept, and the entry removed at the end is only this job's.
class TransferRegistration {
 public:
  TransferRegistration(Ssh& state, std::string job);
  ~TransferRegistration();
  TransferRegistration(const TransferRegistration&) = delete;
  TransferRegistration& operator=(const TransferRegistration&) = delete;
  const std::atomic<bool>& flag() const { return *flag_; }

 private:
  Ssh& state_;
  std::string job_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

void cancel_transfer(Ssh& state, const std::string& job);

}  // namespace uvo
