#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app/files/save_errors.hpp"
#include "app/large_remote/remote.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/sessions.hpp"
#include "core/ssh/exec.hpp"
#include "core/text/sha256.hpp"
#include "core/text/shell_quote.hpp"
#include "large/open_document.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

namespace agent = large::agent;

const large::IndexConfig kRemoteIndexConfig{1024, 1048576, 1048576, 16777216, 65536};

// Opens the server file over `files` as a session; the helper (when given) serves its index.
Result<std::shared_ptr<large::LargeSession>> open_session(
    std::shared_ptr<sftp::Sftp> files, RemoteSource::Origin origin,
    std::optional<large::LineIndex> index) {
  auto handle = sftp::ReadHandle::open(files, origin.path);
  if (!handle) return std::unexpected(ssh_error_key(handle.error()));
  origin.files = files;
  origin.size = (*handle)->attrs().size.value_or(0);
  origin.modified = (*handle)->attrs().mtime;
  if (index && (!index->complete || index->total != origin.size)) index.reset();
  auto source = std::make_shared<RemoteSource>(std::move(*handle), std::move(origin));
  return large::start_index(source, kRemoteIndexConfig, std::nullopt, std::nullopt, std::nullopt,
                            std::move(index), std::nullopt);
}

// The helper's facts of the file; a failure is logged and leaves the file to SFTP.
std::optional<agent::FileFacts> helper_facts(const AgentInfo& info, const std::string& path,
                                             const StopAsked& stopped) {
  std::optional<agent::FileFacts> facts;
  auto run = agent_exchange(
      info, agent::StatRequest{path},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* f = std::get_if<agent::FactsReply>(&reply)) facts = f->facts;
        return std::nullopt;
      },
      stopped);
  if (!run) {
    if (run.error().kind == AgentError::Kind::Cancelled) return std::nullopt;
    std::fprintf(stderr, "agente: %s\n", run.error().display().c_str());
    return std::nullopt;
  }
  if (!facts) {
    std::fprintf(stderr, "agente: %s\n", AgentError::stopped("no answer").display().c_str());
    return std::nullopt;
  }
  return facts;
}

// The server file's SHA-256 (hex) as it is now: `sha256sum` on the server, so the bytes need
// not cross the network; where no shell or no sha256sum answers, the file streams over SFTP.
SshResult<std::string> server_hash(SshSession& live, const std::string& path, uint64_t size,
                                   const std::atomic<bool>& cancel) {
  ExecLimits limits;
  limits.cancel = &cancel;
  limits.keep_per_stream = 4096;
  auto out = ssh_exec(*live.client->handle, sh_c_command("sha256sum < " + shell_quote(path)), limits);
  if (!out && out.error().kind == SshError::Kind::Cancelled) return std::unexpected(out.error());
  if (out && out->exit == 0u && out->stdout_bytes.size() >= 64) {
    std::string hex = out->stdout_bytes.substr(0, 64);
    const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (digits && (out->stdout_bytes.size() == 64 || out->stdout_bytes[64] == ' ')) return hex;
  }
  Sha256Stream hash;
  auto read = sftp::sftp_read_pieces(*live.files, path, size + 1, [&](std::string_view piece) {
    hash.add(piece);
    return !cancel.load();
  });
  if (!read) return std::unexpected(read.error());
  if (cancel.load()) return std::unexpected(SshError::cancelled());
  auto digest = hash.finish_hex();
  if (!digest) return std::unexpected(SshError::sftp("the file could not be hashed"));
  return *digest;
}

Json info_json(uint64_t id, const std::string& uri, large::LargeSession& session, bool readonly,
               bool with_agent) {
  const auto slash = uri.find_last_of("/\\");
  std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
  if (name.empty() || name == "..") name = uri;
  std::string ending = "\r\n";
  auto line_ending = large::line_ending_of(session);
  if (line_ending && *line_ending == large::LineEnding::Lf) ending = "\n";
  const large::Encoding encoding = session.encoding();
  return Json{{"id", id},
              {"path", uri},
              {"name", name},
              {"size", large::read_snapshot(session).reader().len()},
              {"lineEnding", ending},
              {"encoding", std::string(large::encoding_label(encoding))},
              {"bom", encoding == large::Encoding::Utf8 && session.bom_len == 3},
              {"recovered", false},
              {"pending", nullptr},
              {"readonly", readonly},
              {"agent", with_agent}};
}

SshResult<std::shared_ptr<sftp::Sftp>> start_document_files(SshSession& live) {
  auto stream = sftp::open_channel_stream(live.client->handle);
  if (!stream) return std::unexpected(stream.error());
  auto started = sftp::sftp_start(std::move(*stream), {});
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<sftp::Sftp> owned = *started;
  return std::shared_ptr<sftp::Sftp>(owned.get(), [owned](sftp::Sftp*) { sftp::sftp_close(owned); });
}

using StartedFiles = SshResult<std::shared_ptr<sftp::Sftp>>;

// The connection's SFTP session for large documents, started at the first open (or in place of
// `broken`, one whose server program went away); closed once the connection and its last
// document let it go. The start runs on the session's own thread, without the lock: an open
// waits only for a start it needs, never for a lock held across a slow login shell, and one that
// goes away meanwhile (its document closed) need not wait for the start's end.
std::shared_future<StartedFiles> documents_start(SshSession& live, const std::shared_ptr<sftp::Sftp>& broken = nullptr) {
  std::lock_guard lock(live.documents_mutex);
  if (live.documents && live.documents != broken && !live.documents->main->broken()) {
    std::promise<StartedFiles> ready;
    ready.set_value(live.documents);
    return ready.get_future().share();
  }
  if (live.documents_starting.valid()) return live.documents_starting;
  // The thread of an earlier start has published its result (the start is no longer under way),
  // so this waits for no network traffic.
  if (live.documents_thread.joinable()) live.documents_thread.join();
  auto result = std::make_shared<std::promise<StartedFiles>>();
  live.documents_starting = result->get_future().share();
  auto starting = live.documents_starting;
  try {
    live.documents_thread = std::thread([&live, result] {
      StartedFiles started = start_document_files(live);
      {
        std::lock_guard publish(live.documents_mutex);
        if (started) live.documents = *started;
        live.documents_starting = {};
      }
      result->set_value(std::move(started));
    });
  } catch (const std::system_error& e) {
    live.documents_starting = {};
    result->set_value(std::unexpected(SshError::sftp(e.what())));
  }
  return starting;
}

StartedFiles document_files(SshSession& live, const std::shared_ptr<sftp::Sftp>& broken = nullptr) {
  return documents_start(live, broken).get();
}

// A document's way back to its file once its SFTP session went away: the connection as it is now
// (a new SFTP channel on the same connection, or a connection made anew), its documents' session
// started again in place of the broken one, the file opened on it.
RemoteSource::Reopen reopen_through(std::weak_ptr<Ssh> ssh, std::string connection, std::string path) {
  return [ssh = std::move(ssh), connection = std::move(connection),
          path = std::move(path)](const std::shared_ptr<sftp::Sftp>& broken) -> SshResult<RemoteSource::Reopened> {
    auto state = ssh.lock();
    if (!state) return std::unexpected(SshError::sftp("the program is ending"));
    auto live = ssh_session(*state, connection);
    if (!live) return std::unexpected(SshError::sftp(live.error().message));
    auto files = document_files(**live, broken);
    if (!files) return std::unexpected(files.error());
    auto handle = sftp::ReadHandle::open(*files, path);
    if (!handle) return std::unexpected(handle.error());
    return RemoteSource::Reopened{*files, std::move(*handle)};
  };
}

// Whether the helper may still serve files on this connection: not a deployment that failed.
// A deployment running now holds the slot, and counts as on its way.
bool helper_possible(SshSession& live) {
  std::unique_lock lock(live.agent_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  auto slot = std::static_pointer_cast<AgentSlot>(live.agent);
  return !slot || slot->ready != nullptr;
}

// The rest of an open, after the first rows could be read: the documents' SFTP session and the
// helper (each a new server program, which pays the login shell's start) are started side by
// side, and the document moves to them once both are settled. A file that changed meanwhile
// keeps its first handle and goes without the helper, so the document never mixes two files.
// The work runs on the source's own thread: closing the document or the connection stops the
// helper's deployment and its look at the file, and the wait for the documents' session (whose
// start goes on for the connection's other documents).
void settle_in_background(RemoteSource& opened, std::shared_ptr<SshSession> live,
                          std::shared_ptr<sftp::Sftp> reading, std::shared_ptr<sftp::Sftp> stale, bool helper) {
  opened.start_settling([live = std::move(live), reading = std::move(reading), stale = std::move(stale),
                         helper](RemoteSource& source, const std::atomic<bool>& stop) {
    const StopAsked stopped = [&stop, &live] { return stop.load() || live->closed.load(); };
    const RemoteSource::Origin origin = source.origin();
    std::shared_ptr<sftp::Sftp> moved;
    std::unique_ptr<sftp::ReadHandle> file;
    std::shared_ptr<const AgentInfo> launcher;
    std::optional<agent::FileFacts> facts;
    {
      std::shared_future<StartedFiles> starting;
      if (reading == live->files) starting = documents_start(*live, stale);
      if (helper) launcher = settle_agent(*live, std::chrono::seconds(60), stopped);
      if (launcher && !stopped()) facts = helper_facts(*launcher, origin.path, stopped);
      if (starting.valid()) {
        while (starting.wait_for(kStopLook) != std::future_status::ready && !stopped()) {
        }
        if (stopped()) starting = {};
      }
      if (starting.valid()) {
        if (const StartedFiles& files = starting.get(); files) {
          auto handle = sftp::ReadHandle::open(*files, origin.path);
          if (handle && (*handle)->attrs().size.value_or(0) == origin.size &&
              (*handle)->attrs().mtime == origin.modified) {
            moved = *files;
            file = std::move(*handle);
          }
        }
      }
    }
    // A file that changed size between the two looks is left to SFTP, without a message.
    if (!facts || facts->size != origin.size) launcher = nullptr;
    source.settle(std::move(moved), std::move(file), std::move(launcher), facts.value_or(agent::FileFacts{}));
  });
}

Result<Json> large_open_remote(App& app, Ssh& ssh, Sessions& sessions, std::string connection,
                               std::string path, std::string uri, std::optional<bool> readonly,
                               std::optional<bool> use_agent) {
  auto live = ssh_session(ssh, connection);
  if (!live) return std::unexpected(live.error());
  // The first rows wait for no new server program: the file is read at once through the
  // documents' SFTP session when it runs, else through the connection's own, while the helper
  // and the documents' session start in the background.
  std::shared_ptr<sftp::Sftp> documents;
  {
    std::lock_guard lock((*live)->documents_mutex);
    documents = (*live)->documents;
  }
  // A documents' session whose server program went away is replaced in the background.
  std::shared_ptr<sftp::Sftp> stale;
  SshResult<std::unique_ptr<sftp::ReadHandle>> handle = std::unexpected(SshError::sftp("no SFTP session"));
  if (documents && !documents->main->broken()) handle = sftp::ReadHandle::open(documents, path);
  std::shared_ptr<sftp::Sftp> files = documents;
  if (!documents || documents->main->broken()) {
    stale = documents;
    files = (*live)->files;
    if (files) handle = sftp::ReadHandle::open(files, path);
    // Without a usable session of the connection's own, the documents' one is started for the open.
    if (!handle && (!files || files->main->broken())) {
      auto started = document_files(**live, stale);
      if (!started) return std::unexpected(ssh_error_key(started.error()));
      files = *started;
      stale = nullptr;
      handle = sftp::ReadHandle::open(files, path);
    }
  }
  if (!handle) return std::unexpected(ssh_error_key(handle.error()));
  const bool helper = use_agent.value_or(true) && helper_possible(**live);
  RemoteSource::Origin origin;
  origin.connection = connection;
  origin.path = path;
  origin.size = (*handle)->attrs().size.value_or(0);
  origin.modified = (*handle)->attrs().mtime;
  origin.files = files;
  origin.reopen = reopen_through(app.states().weak<Ssh>(), connection, path);
  auto source = std::make_shared<RemoteSource>(std::move(*handle), std::move(origin), true, helper);
  settle_in_background(*source, *live, files, stale, helper);
  std::shared_ptr<large::LargeSession> opened = large::start_index(
      source, kRemoteIndexConfig, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The answer comes once the first block's lines are known, so the first viewport has rows.
  if (helper) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const large::StatusRecord status = large::document_status(*opened);
      if (status.scanned_bytes > 0 || status.complete || status.error ||
          std::chrono::steady_clock::now() > deadline)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const uint64_t id = sessions.table.register_session(opened);
  auto ending = large::line_ending_of(*opened);
  if (!ending) return std::unexpected(io_error_to_command_error(ending.error()));
  // `agent`: the helper serves the document, or is on its way to.
  return info_json(id, uri, *opened, readonly.value_or(false), helper);
}

}  // namespace

Result<RemoteSaved> save_through_agent(large::LargeSession& session, large::SaveRecord& record,
                                       std::optional<agent::Replacement> replace) {
  const RemoteSource* source = remote_source_of(session);
  if (!source) return fail("io", "not a server document");
  // A save waits for the helper and the documents' session to be settled, never half-ready.
  const RemoteSource::Origin origin = source->settled_origin();
  if (!origin.agent)
    return fail("large.remoteSave", "saving this server file needs the helper on the server");
  const uint64_t total = large::document_status(session).total_bytes;
  auto segments = large::document_segments(session);
  if (!segments) return std::unexpected(io_error_to_command_error(segments.error()));
  agent::Segments parts;
  if (!*segments) {
    parts.push_back({false, 0, total, {}});
  } else {
    for (const large::Segment& s : **segments)
      parts.push_back({!s.original, s.offset, s.original ? s.length : 0, s.bytes});
  }
  record.total = total;
  large::LineIndex index = large::new_line_index(kRemoteIndexConfig, 0);
  std::optional<agent::SavedReply> saved;
  std::optional<std::string> join_error;
  auto run = agent_exchange(
      *origin.agent,
      agent::SaveRequest{origin.path, origin.facts, std::move(parts), kRemoteIndexConfig, replace},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* part = std::get_if<agent::IndexPartReply>(&reply)) {
          if (auto joined = large::join_index_pieces(index, part->piece); !joined)
            return joined.error().text();
        } else if (auto* progress = std::get_if<agent::ProgressReply>(&reply)) {
          record.written = progress->done;
          record.total = progress->total;
        } else if (auto* s = std::get_if<agent::SavedReply>(&reply)) {
          saved = *s;
        }
        return std::nullopt;
      },
      [&record] { return record.cancel.load(); });
  // The helper takes a cancel only before its new file replaces the target: a save that had
  // passed that point answered Saved, and is done.
  if (!run && !(run.error().kind == AgentError::Kind::Cancelled && saved)) {
    const AgentError& e = run.error();
    if (e.kind == AgentError::Kind::Cancelled) return fail("save.cancelled", "save cancelled");
    if (e.kind == AgentError::Kind::Refused) {
      if (e.code == "save.noSpace") return fail("save.noSpace", e.message);
      if (e.code == "save.originalChanged" || e.code == "save.originalMissing")
        return std::unexpected(command_error("save.changedOutside", e.message, origin.path));
      return std::unexpected(command_error("ssh.agentFailed", e.message, e.message));
    }
    const std::string text = e.display();
    return std::unexpected(command_error("ssh.agentBroken", text, text));
  }
  if (!saved) {
    const std::string text = AgentError::stopped("no answer").display();
    return std::unexpected(command_error("ssh.agentBroken", text, text));
  }
  RemoteSource::Origin next = origin;
  next.facts = saved->facts;
  next.hash.reset();
  auto reopened = open_session(origin.files, std::move(next), std::move(index));
  if (!reopened) return std::unexpected(reopened.error());
  return RemoteSaved{*reopened, saved->replaced};
}

Result<RemoteSaved> save_over_sftp(Ssh& ssh, uint64_t id, large::LargeSession& session,
                                   large::SaveRecord& record) {
  namespace fs = std::filesystem;
  const RemoteSource* source = remote_source_of(session);
  if (!source) return fail("io", "not a server document");
  const RemoteSource::Origin origin = source->settled_origin();

  // The document goes to a local copy first, so the upload reads a file that no edit changes.
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error) / "uvo-code-remote-save";
  if (!error) fs::create_directories(folder, error);
  if (error) return std::unexpected(io_error_to_command_error(IoError::from_errno(error.value())));
  const fs::path local =
      folder / (std::to_string(id) + "-" + std::to_string(::getpid()) + ".part");
  const uint64_t length = large::document_status(session).total_bytes;
  if (auto copied = large::save_range(session, record, 0, UINT64_MAX, large::RangeTarget{local});
      !copied)
    return std::unexpected(save_error_to_command_error(copied.error()));
  // Writing the copy is the first half of the work, the upload the second.
  record.total = 2 * length;
  record.written = length;
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_local{local};

  auto live = ssh_writable_session(ssh, origin.connection);
  if (!live) return std::unexpected(live.error());
  auto now = sftp::sftp_stat_entry(*(*live)->files, origin.path);
  if (!now) return std::unexpected(ssh_error_key(now.error()));
  const auto changed = [&] {
    return std::unexpected(command_error("save.changedOutside", "the file changed on the server", origin.path));
  };
  if (now->size != origin.size ||
      (origin.modified && now->modified != std::optional<uint64_t>(*origin.modified)))
    return changed();
  // SFTP's times are whole seconds: another tool's change of as many bytes within the second of
  // the open or the last save keeps the stamp. The bytes tell, compared with those the document
  // read or the last save wrote.
  auto opened = source->opened_hash();
  if (!opened) return std::unexpected(ssh_error_key(SshError::sftp(opened.error())));
  auto current = server_hash(**live, origin.path, now->size, record.cancel);
  if (!current) return std::unexpected(ssh_error_key(current.error()));
  if (*current != *opened) return changed();

  // An SFTP session of the save's own, so the upload does not hold up the tree's requests.
  auto files = sftp::sftp_open((*live)->client->handle);
  if (!files) return std::unexpected(ssh_error_key(files.error()));
  struct Close {
    std::shared_ptr<sftp::Sftp> files;
    ~Close() { sftp::sftp_close(std::move(files)); }
  } close_files{*files};

  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(local.c_str(), "rb"), &std::fclose);
  const auto unreadable = [&](int code) {
    return SshError::sftp(local.string() + ": " + std::strerror(code));
  };
  if (!in) return std::unexpected(ssh_error_key(unreadable(errno)));
  std::string buffer(262144, '\0');
  uint64_t position = 0;
  Sha256Stream written;
  auto saved = sftp::sftp_write_file_from(
      **files, origin.path, [&]() -> SshResult<std::string_view> {
        if (record.cancel.load()) return std::unexpected(SshError::cancelled());
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (got == 0 && std::ferror(in.get())) return std::unexpected(unreadable(errno));
        position += got;
        if (got) record.written = length + position;
        written.add(std::string_view(buffer.data(), got));
        return std::string_view(buffer.data(), got);
      });
  if (!saved) return std::unexpected(ssh_error_key(saved.error()));

  // The file is read again from the server: its new stamp is what the next save compares with.
  RemoteSource::Origin next = origin;
  next.agent = nullptr;
  next.hash = written.finish_hex();
  auto reopened = open_session(origin.files, std::move(next), std::nullopt);
  if (!reopened) return std::unexpected(reopened.error());
  return RemoteSaved{*reopened, 0};
}

void bind_large_remote_commands(CommandTable& table) {
  table.bind("large_open_remote", command(&large_open_remote, "connection", "path", "uri",
                                          "readonly", "agent"));
}

}  // namespace uvo
