#pragma once
// Tests of files and folders without rights run as root too: for its lifetime the calling thread,
// and the threads it starts meanwhile, are refused what permission bits refuse. The two
// capabilities that pass them are out of the effective set, and come back after.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace uvo::testing_support {

class PermissionBitsHold {
 public:
  PermissionBitsHold() {
    if (::syscall(SYS_capget, &head_, kept_) != 0) return;
    __user_cap_data_struct held[2] = {kept_[0], kept_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) held[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = ::syscall(SYS_capset, &head_, held) == 0;
  }
  ~PermissionBitsHold() {
    if (dropped_) ::syscall(SYS_capset, &head_, kept_);
  }
  PermissionBitsHold(const PermissionBitsHold&) = delete;
  PermissionBitsHold& operator=(const PermissionBitsHold&) = delete;
  bool held() const { return dropped_; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct kept_[2] = {};
  bool dropped_ = false;
};

}  // namespace uvo::testing_support
