#pragma once
// Large files on servers: the helper program's deployment on a connection, one exchange with it,
// the byte source that reads a server file over SFTP in cached blocks (and carries the helper's
// line index), opening a server file as a large-file session and saving one through the helper.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state/ssh.hpp"
#include "core/sftp/read_handle.hpp"
#include "core/ssh/agent.hpp"
#include "core/text/sha256.hpp"
#include "large/byte_source.hpp"
#include "large/line_index.hpp"
#include "large/remote/codec.hpp"
#include "large/save.hpp"
#include "large/search_job.hpp"
#include "large/session.hpp"
#include "shell/command.hpp"

namespace uvo {

struct Sessions;

// A helper that answered on a connection: the command line that starts it, the connection, and
// the helpers kept running in their serving mode for its requests (none: one run per request).
struct AgentInfo {
  std::string command;
  std::shared_ptr<ClientSession> client;
  std::shared_ptr<KeptExec> kept;
};

// Idle serving helpers kept per connection: an index and a search of one document at once.
inline constexpr size_t kKeptHelpers = 2;

// The slot kept with a live session: ready, or the failure text.
struct AgentSlot {
  std::shared_ptr<const AgentInfo> ready;
  std::string failure;
};

// The decompressed embedded helper for "x86_64" or "aarch64"; none for any other name.
std::optional<std::string> agent_binary(const std::string& processor);

// The build that serves a server from what "uname -sm" printed: "x86_64" or "aarch64", or the
// reason there is none ("system ...", "processor ...").
std::expected<std::string, std::string> agent_processor(std::string_view uname);

// One request to the helper (a kept one when the connection has them, else a run of its own);
// every reply but the final one goes to `on_reply`, whose error text ends the run as Stopped.
std::expected<void, AgentError> agent_exchange(
    const AgentInfo& agent, const large::agent::Request& request,
    const std::function<std::optional<std::string>(const large::agent::Reply&)>& on_reply,
    const std::function<bool()>& cancel = {});

// Why a read-only connection has no helper when none is there already: it installs nothing.
inline constexpr std::string_view kReadOnlyNoInstall =
    "the helper is not on the server, and a read-only connection installs nothing there";

// Whether the work that asks should end now (none: never).
using StopAsked = std::function<bool()>;
// How often a wait on the server looks whether it is to stop.
inline constexpr std::chrono::milliseconds kStopLook{50};
// The failure of a deployment that `stopped` ended; it tells nothing about the server.
inline constexpr std::string_view kDeploymentStopped = "the helper's deployment was stopped";

// Each remote command of the deployment (uname, the check runs) is given up after `limit`, and
// the whole soon after `stopped` answers true (asked while it waits and between its steps).
std::expected<std::shared_ptr<const AgentInfo>, std::string> deploy_remote_agent(
    SshSession& session, std::chrono::milliseconds limit = std::chrono::seconds(30),
    const StopAsked& stopped = {});

// The session's helper, deployed at the first use; none when it cannot run there (the reason
// logged once as "agente: ..."). Waits at most `wait` for a deployment another open runs. A
// deployment that `stopped` ends gives none and leaves the slot empty for the next open.
std::shared_ptr<const AgentInfo> settle_agent(SshSession& session,
                                              std::chrono::milliseconds wait = std::chrono::seconds(60),
                                              const StopAsked& stopped = {});

class AgentIndex final : public large::IndexSource {
 public:
  AgentIndex(std::shared_ptr<const AgentInfo> agent, std::string path, uint64_t size)
      : agent_(std::move(agent)), path_(std::move(path)), size_(size) {}
  large::Io<void> build_index(const large::IndexConfig& config, const std::atomic<bool>& stop,
                              const std::function<large::Io<void>(const large::IndexPiece&)>& sink) override;

 private:
  std::shared_ptr<const AgentInfo> agent_;
  std::string path_;
  uint64_t size_;
};

// A server file's bytes: 512 KiB blocks over one SFTP handle, the 32 most recently used kept.
// It also carries what a save of the file needs (the connection, path, stamp and the helper).
// An open reads through the SFTP session that is already running while the helper and the
// documents' own SFTP session start: until `settle` the source is pending, and whatever needs
// the helper (its index, searches, saves) waits for `settled_origin`.
class RemoteSource final : public large::ByteSource {
 public:
  static constexpr uint64_t kBlock = 524288;
  static constexpr size_t kBlocks = 32;

  // How reads go on once the SFTP session under the handle went away (its server program ended,
  // or the connection did and was made anew): the file opened again on the connection's session
  // as it is now. `broken` is the session that failed.
  struct Reopened {
    std::shared_ptr<sftp::Sftp> files;
    std::unique_ptr<sftp::ReadHandle> file;
  };
  using Reopen = std::function<SshResult<Reopened>(const std::shared_ptr<sftp::Sftp>& broken)>;

  struct Origin {
    std::string connection;
    std::string path;
    uint64_t size = 0;
    std::optional<uint32_t> modified;
    std::shared_ptr<sftp::Sftp> files;
    std::shared_ptr<const AgentInfo> agent;  // none: read over SFTP only
    large::agent::FileFacts facts;           // the helper's at open
    // SHA-256 (hex) of the bytes the last save wrote there, when this source follows one.
    std::optional<std::string> hash;
    // A read whose session went away opens the file again through it, when it is the same file
    // (size and time), and reads on. None: such a read fails.
    Reopen reopen;
  };

  // `helper_coming`: pending, and the helper may yet serve the file (its index waits for it).
  RemoteSource(std::unique_ptr<sftp::ReadHandle> file, Origin origin, bool pending = false,
               bool helper_coming = false);
  // Raises the background start's stop and waits for its thread.
  ~RemoteSource() override;
  // Runs the background start on a thread this source owns: `work` is given the source and a
  // stop that the source's end raises, and the end waits for it, so the work may use the
  // source until it returns and never after. `work` must end with `settle`.
  void start_settling(std::function<void(RemoteSource&, const std::atomic<bool>& stop)> work);
  uint64_t len() const override { return size_; }
  large::Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override;
  large::Io<large::SourceFingerprint> fingerprint() const override;
  void remove_file(const std::filesystem::path&) override {}
  large::IndexSource* index_source() const override { return index_.get(); }

  // The origin as it stands now, and once the background start has ended.
  Origin origin() const;
  Origin settled_origin() const;
  // Waits at most `wait` for the end of the background start; whether it ended.
  bool wait_settled(std::chrono::milliseconds wait) const;
  // The end of the background start: reads move to `file` on `files` (when given) between two
  // block reads, and `agent` (when given) serves the file from now on.
  void settle(std::shared_ptr<sftp::Sftp> files, std::unique_ptr<sftp::ReadHandle> file,
              std::shared_ptr<const AgentInfo> agent, large::agent::FileFacts facts);
  // SHA-256 (hex) of the file as this document read it: the hash follows the first pass through
  // the file in order (the line index's scan), and what that pass has not reached yet is read
  // now. After a save it is the hash of what the save wrote. A read failure is its error text.
  std::expected<std::string, std::string> opened_hash() const;

  // Blocks fetched from the server since opening (tests check what crossed the network).
  uint64_t blocks_fetched() const { return fetched_.load(); }

 private:
  large::Io<std::shared_ptr<const std::string>> block(uint64_t n) const;
  // Under file_mutex_: the handle moved to a new session after `broken` went away; whether it did.
  SshResult<void> reopen_after(const std::shared_ptr<sftp::Sftp>& broken) const;
  // Bytes served at `offset` go into the hash when they continue what it has taken so far.
  void follow_hash(uint64_t offset, const char* bytes, size_t count) const;

  const uint64_t size_;
  mutable std::mutex origin_mutex_;
  mutable std::condition_variable settled_cv_;
  // Under origin_mutex_; a read that moves to a new session changes its files.
  mutable Origin origin_;
  bool settled_ = true;  // under origin_mutex_
  mutable std::mutex file_mutex_;  // held across one block read, and for the switch of handles
  mutable std::unique_ptr<sftp::ReadHandle> file_;
  Reopen reopen_;  // the origin's, kept apart so a read needs no look at the origin
  mutable std::mutex cache_mutex_;
  mutable std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> cache_;
  std::unique_ptr<large::IndexSource> index_;
  mutable std::atomic<uint64_t> fetched_{0};
  mutable std::mutex hash_mutex_;
  mutable Sha256Stream hash_;
  mutable uint64_t hashed_ = 0;  // bytes from the start taken into hash_
  mutable std::optional<std::string> digest_;
  std::atomic<bool> settle_stop_{false};
  std::thread settler_;  // the background start; joined by the destructor
};

// The remote source under a session, when it is a server file.
const RemoteSource* remote_source_of(const large::LargeSession& session);

// Saves a server document through its helper; the reopened session, and the replacements made.
struct RemoteSaved {
  std::shared_ptr<large::LargeSession> session;
  uint64_t replaced = 0;
};
Result<RemoteSaved> save_through_agent(large::LargeSession& session, large::SaveRecord& record,
                                       std::optional<large::agent::Replacement> replace);

// Saves a server document that no helper serves: a local copy of it is uploaded beside the server
// file and renamed over it after the server file was found unchanged; nothing changes on failure.
Result<RemoteSaved> save_over_sftp(Ssh& ssh, uint64_t id, large::LargeSession& session,
                                   large::SaveRecord& record);

// Searches of a server document that its helper serves, run on the server: the document's edits
// travel as parts, the matches come back. `agent_searchable` tells whether a session has one.
struct AgentSearch {
  std::shared_ptr<const AgentInfo> agent;
  std::string path;
  uint64_t size = 0;
  std::optional<large::agent::Segments> parts;
  large::agent::SearchSettings settings;
};
std::optional<AgentSearch> agent_searchable(const large::LargeSession& session);
std::expected<std::optional<large::SearchHit>, large::SearchError> agent_find(
    const AgentSearch& search, const large::QueryDto& query, uint64_t from, bool forward);
std::expected<std::vector<large::SearchHit>, large::SearchError> agent_find_all(
    const AgentSearch& search, const large::QueryDto& query, uint64_t limit);
// The body of a background search's thread: fills the job as the helper's replies arrive.
void agent_search(const AgentSearch& search, const large::QueryDto& query, large::SearchJob& job);

void bind_large_remote_commands(CommandTable& table);

}  // namespace uvo
