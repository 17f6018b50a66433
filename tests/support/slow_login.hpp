#pragma once
// sshd_config lines for a server whose login shell is slow to start (as one running a version
// manager's set-up in its start-up file): every command, the SFTP program included, waits
// `seconds` first and then runs as the login shell would run it.

#include <string>
#include <vector>

namespace uvo::testing_support {

inline std::vector<std::string> slow_login_lines(const std::string& seconds, bool external_sftp = true) {
  std::vector<std::string> lines{"ForceCommand sleep " + seconds +
                                 "; eval \"${SSH_ORIGINAL_COMMAND:-exec $SHELL -l}\""};
  if (external_sftp) lines.push_back("Subsystem sftp /usr/lib/openssh/sftp-server");
  return lines;
}

}  // namespace uvo::testing_support
