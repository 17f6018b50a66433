#pragma once
// The three copiers. Each plans the whole job first (folders to make, files to copy, the policy
// applied to every top-level source, no two sources on one destination), then copies file after
// file through a temporary file beside the target, looking at the cancel flag before every
// folder, file and piece, offering progress and keeping to the rate.

#include <string>
#include <vector>

#include "core/sftp/sftp.hpp"
#include "core/transfer/types.hpp"

namespace uvo::transfer {

struct CopyJob {
  ConflictPolicy policy = ConflictPolicy::Overwrite;
  CopierOptions options;
  const CancelFlag* cancel = nullptr;
  ProgressSink progress;
};

// Local sources into a server folder.
SshResult<TransferSummary> upload_files(sftp::Sftp& session, const std::vector<std::string>& sources,
                                        const std::string& target, const CopyJob& job);

// Server sources into a local folder.
SshResult<TransferSummary> download_files(sftp::Sftp& session, const std::vector<std::string>& sources,
                                          const std::string& target, const CopyJob& job);

// Sources on one server into a folder on another, every byte through this computer.
SshResult<TransferSummary> transfer_between(sftp::Sftp& source, sftp::Sftp& destination,
                                            const std::vector<std::string>& sources, const std::string& target,
                                            const CopyJob& job);

// Whether something stands at a destination path: true, false, or the failure that kept the
// look-up from telling (never read as "nothing there", which would let a copy replace it).
SshResult<bool> remote_taken(sftp::Sftp& session, const std::string& path);
// What stands at a destination path, a link followed; a dangling link is the link itself, so
// it is never taken for a free name.
SshResult<std::optional<sftp::RemoteEntry>> remote_destination(sftp::Sftp& session, const std::string& path);
SshResult<bool> local_taken(const std::string& path);

// A server folder's tree, sorted by name bytes, depth first, links to folders left out; each
// child's target is made by `child` from its folder's target and its name.
struct RemoteFileJob {
  std::string source;
  std::string target;
  uint64_t size = 0;
};
struct RemotePlan {
  std::vector<std::string> folders;
  std::vector<RemoteFileJob> files;
};
SshResult<void> walk_remote_tree(sftp::Sftp& session, const std::string& folder, const std::string& target,
                                 RemotePlan& plan,
                                 const std::function<std::string(const std::string&, const std::string&)>& child);

}  // namespace uvo::transfer
