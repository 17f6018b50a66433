#include "app/large_remote/remote.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>
#include <utility>

#include "app/ssh/connect.hpp"
#include "app/state/sessions.hpp"
#include "core/ssh/exec.hpp"
#include "core/text/shell_quote.hpp"
#include "large/remote/helper.hpp"

namespace uvo {

std::string_view agent_build_x86_64();
std::string_view agent_build_aarch64();

namespace {

namespace agent = large::agent;

// Raises `flag` once `limit` has passed or `stopped` answers true (asked every 50 ms), unless it
// is destroyed first.
class RaiseAfter {
 public:
  RaiseAfter(std::atomic<bool>& flag, std::chrono::milliseconds limit, const StopAsked& stopped)
      : thread_([this, &flag, limit, &stopped] {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          std::unique_lock lock(mutex_);
          while (!woken_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kStopLook),
                                    [this] { return ended_; })) {
            if (std::chrono::steady_clock::now() >= deadline || (stopped && stopped())) {
              flag = true;
              return;
            }
          }
        }) {}
  ~RaiseAfter() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    woken_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool ended_ = false;
  std::thread thread_;
};

// Inflates one gzip member; none when it is damaged.
std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string hex16(uint64_t v) { return fmt::format("{:016x}", v); }

#if defined(__aarch64__)
constexpr std::string_view kThisProcessor = "aarch64";
#else
constexpr std::string_view kThisProcessor = "x86_64";
#endif

// A check run: protocol 1 and the hash of the program that was meant to be there.
std::optional<std::string> check_agent(const AgentInfo& info, uint64_t hash,
                                       std::chrono::milliseconds limit, const StopAsked& stopped) {
  std::optional<agent::HelloReply> hello;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto run = agent_exchange(
      info, agent::HelloRequest{},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* h = std::get_if<agent::HelloReply>(&reply)) hello = *h;
        return std::nullopt;
      },
      [&] { return std::chrono::steady_clock::now() > deadline || (stopped && stopped()); });
  if (!run) return run.error().kind == AgentError::Kind::Stopped ? run.error().text
                                                                  : run.error().display();
  if (!hello) return "no answer";
  if (hello->protocol != agent::kProtocol || hello->hash != hash) return "another version";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> agent_binary(const std::string& processor) {
  if (processor == "x86_64") return gunzip(agent_build_x86_64());
  if (processor == "aarch64") return gunzip(agent_build_aarch64());
  return std::nullopt;
}

std::expected<std::string, std::string> agent_processor(std::string_view uname) {
  std::vector<std::string> words;
  std::string word;
  for (char c : std::string(uname) + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  const std::string system = words.size() > 0 ? words[0] : "";
  const std::string machine = words.size() > 1 ? words[1] : "";
  if (system != "Linux") return std::unexpected("system " + system);
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  return std::unexpected("processor " + machine);
}

std::expected<void, AgentError> agent_exchange(
    const AgentInfo& info, const agent::Request& request,
    const std::function<std::optional<std::string>(const agent::Reply&)>& on_reply,
    const std::function<bool()>& cancel) {
  if (!info.client || !info.client->handle)
    return std::unexpected(AgentError::stopped("the connection has ended"));
  // Done and Failed end a request; `on_reply` sees the rest.
  auto final_reply = [](std::string_view body, const auto& other) -> BodyOutcome {
    auto reply = agent::decode_reply(body);
    if (!reply) return {BodyOutcome::Kind::Broken, reply.error().text(), {}};
    if (std::holds_alternative<agent::DoneReply>(*reply)) return {BodyOutcome::Kind::Finished};
    if (auto* failed = std::get_if<agent::FailedReply>(&*reply))
      return {BodyOutcome::Kind::Refused, failed->code, failed->message};
    if (auto error = other(*reply)) return {BodyOutcome::Kind::Broken, *error, {}};
    return {};
  };
  const BodyHandler on_body = [&](std::string_view body) { return final_reply(body, on_reply); };
  if (!info.kept) return agent_request(*info.client->handle, info.command, agent::encode_request(request), on_body, cancel);
  KeptAgentTurn turn;
  // A save that broke off may have written: it is never sent again.
  turn.repeatable = !std::holds_alternative<agent::SaveRequest>(request);
  turn.cancel_body = agent::encode_request(agent::CancelRequest{});
  // A save's replies after a cancel still count: one past its rename answers Saved, and the
  // caller must know that the file was replaced.
  const bool save = std::holds_alternative<agent::SaveRequest>(request);
  turn.settle = [&, save](std::string_view body) {
    if (save) return final_reply(body, on_reply);
    return final_reply(body, [](const agent::Reply&) { return std::optional<std::string>(); });
  };
  return agent_request(*info.kept, agent::encode_request(request), on_body, cancel, turn);
}

std::expected<std::shared_ptr<const AgentInfo>, std::string> deploy_remote_agent(
    SshSession& session, std::chrono::milliseconds limit, const StopAsked& stopped) {
  if (!session.client || !session.client->handle) return std::unexpected("the connection has ended");
  const auto stop_now = [&] { return stopped && stopped(); };
  // The caller holds the session's slot while this runs: a server that never answers must not
  // keep it, so every remote step has a limit (SFTP requests have their own).
  std::string home = session.home;
  while (!home.empty() && home.back() == '/') home.pop_back();
  const std::string parent = home + "/.cache";
  const std::string folder = parent + "/uvo-code";
  auto name_of = [](uint64_t hash) { return "agent-" + std::string(agent::kVersion) + "-" + hex16(hash); };
  // The helpers of this connection serve request after request: the first frame on each is Serve.
  auto info_of = [&](const std::string& path) {
    return std::make_shared<AgentInfo>(
        AgentInfo{shell_quote(path), session.client,
                  std::make_shared<KeptExec>(session.client->handle, shell_quote(path),
                                             agent_frame(agent::encode_request(agent::ServeRequest{})),
                                             kKeptHelpers)});
  };

  // The helper for this computer's own processor, deployed before, is checked while uname runs:
  // on a server with a slow login shell the two starts overlap instead of following each other.
  const std::string guess(kThisProcessor);
  auto guessed_program = agent_binary(guess);
  const uint64_t guessed_hash = guessed_program ? agent::fnv1a(*guessed_program) : 0;
  std::shared_ptr<AgentInfo> guessed;
  std::future<std::optional<std::string>> guessed_check;
  if (guessed_program) {
    guessed = info_of(folder + "/" + name_of(guessed_hash));
    guessed_check = std::async(std::launch::async, [guessed, guessed_hash, limit, &stopped] {
      return check_agent(*guessed, guessed_hash, limit, stopped);
    });
  }

  std::atomic<bool> late = false;
  ExecLimits limits;
  limits.max_output = 65536;
  limits.cancel = &late;
  auto uname = [&] {
    RaiseAfter timer(late, limit, stopped);
    return ssh_exec(*session.client->handle, "uname -sm", limits);
  }();
  if (stop_now()) return std::unexpected(std::string(kDeploymentStopped));
  if (!uname && late) return std::unexpected("uname -sm did not answer in time");
  if (!uname) return std::unexpected(ssh_error_text(uname.error()));
  auto processor = agent_processor(uname->stdout_bytes);
  if (!processor) return std::unexpected(processor.error());
  auto program = *processor == guess ? std::move(guessed_program) : agent_binary(*processor);
  if (!program) return std::unexpected("no agent for " + *processor);

  const uint64_t hash = agent::fnv1a(*program);
  const std::string name = name_of(hash);
  const std::string path = folder + "/" + name;
  std::shared_ptr<AgentInfo> info;
  if (guessed && *processor == guess) {
    info = guessed;
    if (!guessed_check.get()) return info;
  } else {
    info = info_of(path);
    if (!check_agent(*info, hash, limit, stopped)) return info;
  }
  // A copy already there is used; putting one there is a write.
  if (session.read_only.load()) return std::unexpected(std::string(kReadOnlyNoInstall));

  // The install's steps are short SFTP requests: a stop is taken between them. A copy cut off
  // before its check is found "another version" by the next deployment, which writes it again.
  const auto stopped_here = std::unexpected(std::string(kDeploymentStopped));
  sftp::Sftp& files = *session.files;
  for (const std::string& dir : {parent, folder}) {
    if (stop_now()) return stopped_here;
    if (sftp::sftp_exists(files, dir)) continue;
    if (auto made = sftp::sftp_mkdir(files, dir); !made) return std::unexpected(made.error().text);
  }
  if (stop_now()) return stopped_here;
  if (auto written = sftp::sftp_write_file(files, path, *program); !written)
    return std::unexpected(written.error().text);
  if (auto mode = sftp::sftp_chmod(files, path, 0700); !mode) return std::unexpected(mode.error().text);
  if (stop_now()) return stopped_here;
  if (auto failed = check_agent(*info, hash, limit, stopped)) {
    if (stop_now()) return stopped_here;
    return std::unexpected(*failed);
  }
  if (auto listed = sftp::sftp_read_dir(files, folder)) {
    for (const auto& entry : *listed)
      if (!entry.is_dir && entry.name.starts_with("agent-") && entry.name != name)
        (void)sftp::sftp_remove_tree(files, entry.path);
  }
  return info;
}

std::shared_ptr<const AgentInfo> settle_agent(SshSession& session, std::chrono::milliseconds wait,
                                              const StopAsked& stopped) {
  // A deployment stuck on a silent server must not hold every later open: the wait is bounded
  // and the open goes on over SFTP.
  std::unique_lock lock(session.agent_mutex, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock_for(std::min<std::chrono::steady_clock::duration>(kStopLook, until - std::chrono::steady_clock::now()))) {
    if (stopped && stopped()) return nullptr;
    if (std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "agente: agent unavailable: the helper's deployment is still running\n");
      return nullptr;
    }
  }
  auto slot = std::static_pointer_cast<AgentSlot>(session.agent);
  if (!slot) {
    slot = std::make_shared<AgentSlot>();
    auto deployed = deploy_remote_agent(session, std::chrono::seconds(30), stopped);
    // A stopped deployment tells nothing about the server: the next open deploys again.
    if (!deployed && deployed.error() == kDeploymentStopped) return nullptr;
    if (deployed) {
      slot->ready = *deployed;
    } else {
      slot->failure = deployed.error();
      std::fprintf(stderr, "agente: %s\n", AgentError::unavailable(slot->failure).display().c_str());
    }
    // A read-only connection's refusal to install is not kept: a copy put there since, or the
    // connection made writable, serves the next open.
    if (deployed || deployed.error() != kReadOnlyNoInstall) session.agent = slot;
  }
  return slot->ready;
}

large::Io<void> AgentIndex::build_index(
    const large::IndexConfig& config, const std::atomic<bool>& stop,
    const std::function<large::Io<void>(const large::IndexPiece&)>& sink) {
  bool finished = false;
  // The last piece, which makes the index complete, is joined once the exchange is over and its
  // helper kept: a request made as soon as the index is complete finds that helper idle, instead
  // of starting another (a login shell again on a server with a slow rc file).
  std::optional<large::IndexPiece> last;
  auto run = agent_exchange(
      *agent_, agent::IndexRequest{path_, size_, config},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        auto* part = std::get_if<agent::IndexPartReply>(&reply);
        if (!part) return std::nullopt;
        finished = part->piece.complete;
        if (finished) {
          last = part->piece;
          return std::nullopt;
        }
        if (auto joined = sink(part->piece); !joined) return joined.error().text();
        return std::nullopt;
      },
      [&] { return stop.load(); });
  if (!run) {
    if (run.error().kind == AgentError::Kind::Cancelled) return large::io_fail("cancelled");
    return large::io_fail(run.error().display());
  }
  if (!finished || !last) return large::io_fail("the agent's index ended unfinished");
  return sink(*last);
}

namespace {

// The index of a document whose helper is still starting. Meanwhile the file's first 4 MiB are
// scanned over SFTP (kept in the block cache, so the rows shown are not read again), so the first
// rows appear at once; then the helper's index replaces that scan as soon as it has
// reached as far. Without a helper it fails, and the engine scans the file over SFTP instead.
class SettledIndex final : public large::IndexSource {
 public:
  explicit SettledIndex(const RemoteSource& source) : source_(source) {}
  large::Io<void> build_index(const large::IndexConfig& config, const std::atomic<bool>& stop,
                              const std::function<large::Io<void>(const large::IndexPiece&)>& sink) override {
    const uint64_t size = source_.len();
    const uint64_t ahead = std::min<uint64_t>(size, 8 * RemoteSource::kBlock);
    large::LineIndex local = large::new_line_index(config, size);
    // (0, 0) is every index's first checkpoint, already in the one the pieces join.
    size_t sent_checkpoints = 1, sent_long = 0;
    std::string buffer(RemoteSource::kBlock, '\0');
    // One block of the scan; true once it reached the end of the file.
    auto step = [&]() -> large::Io<bool> {
      auto got = source_.read_at(local.scanned, buffer.data(), buffer.size());
      if (!got) return std::unexpected(got.error());
      const bool last = *got == 0 || local.scanned + *got >= size;
      large::scan_lines(local, std::string_view(buffer.data(), *got));
      if (last) large::finish_index(local);
      if (auto joined = sink(large::index_piece_since(local, sent_checkpoints, sent_long)); !joined)
        return std::unexpected(joined.error());
      return last;
    };
    // The first block is scanned even when the helper is ready: its rows are the ones shown.
    if (ahead > 0) {
      auto done = step();
      if (!done) return std::unexpected(done.error());
      if (*done) return {};
    }
    while (!source_.wait_settled(std::chrono::milliseconds(local.scanned < ahead ? 0 : 50))) {
      if (stop.load()) return large::io_fail("cancelled");
      if (local.scanned >= ahead) continue;
      auto done = step();
      if (!done) return std::unexpected(done.error());
      if (*done) return {};
    }
    const RemoteSource::Origin origin = source_.origin();
    if (!origin.agent) return large::io_fail("no helper serves this file");
    // The helper's pieces are held back until they reach past the scan's, then sent as one.
    large::LineIndex helper = large::new_line_index(config, size);
    bool caught_up = local.scanned == 0;
    size_t helper_checkpoints = 1, helper_long = 0;
    return AgentIndex(origin.agent, origin.path, origin.size)
        .build_index(config, stop, [&](const large::IndexPiece& piece) -> large::Io<void> {
          if (caught_up) return sink(piece);
          if (auto joined = large::join_index_pieces(helper, piece); !joined) return joined;
          if (helper.scanned < local.scanned && !helper.complete) return {};
          caught_up = true;
          large::IndexPiece whole = large::index_piece_since(helper, helper_checkpoints, helper_long);
          whole.replaces = true;
          return sink(whole);
        });
  }

 private:
  const RemoteSource& source_;
};

}  // namespace

RemoteSource::RemoteSource(std::unique_ptr<sftp::ReadHandle> file, Origin origin, bool pending,
                           bool helper_coming)
    : size_(origin.size), origin_(std::move(origin)), settled_(!pending), file_(std::move(file)),
      reopen_(origin_.reopen) {
  if (origin_.agent)
    index_ = std::make_unique<AgentIndex>(origin_.agent, origin_.path, origin_.size);
  else if (pending && helper_coming)
    index_ = std::make_unique<SettledIndex>(*this);
  digest_ = origin_.hash;
  if (!digest_ && size_ == 0) digest_ = hash_.finish_hex();
}

RemoteSource::~RemoteSource() {
  settle_stop_ = true;
  if (settler_.joinable()) settler_.join();
}

void RemoteSource::start_settling(std::function<void(RemoteSource&, const std::atomic<bool>&)> work) {
  try {
    settler_ = std::thread([this, work = std::move(work)] { work(*this, settle_stop_); });
  } catch (const std::system_error&) {
    // Without a thread the document stays as it opened: over SFTP, without the helper.
    settle(nullptr, nullptr, nullptr, {});
  }
}

RemoteSource::Origin RemoteSource::origin() const {
  std::lock_guard lock(origin_mutex_);
  return origin_;
}

RemoteSource::Origin RemoteSource::settled_origin() const {
  std::unique_lock lock(origin_mutex_);
  settled_cv_.wait(lock, [this] { return settled_; });
  return origin_;
}

bool RemoteSource::wait_settled(std::chrono::milliseconds wait) const {
  std::unique_lock lock(origin_mutex_);
  return settled_cv_.wait_for(lock, wait, [this] { return settled_; });
}

void RemoteSource::settle(std::shared_ptr<sftp::Sftp> files, std::unique_ptr<sftp::ReadHandle> file,
                          std::shared_ptr<const AgentInfo> agent, large::agent::FileFacts facts) {
  // A block read holds the handle's lock from request to answer, so each read is whole on one
  // session; the blocks already cached stay valid, as both handles read the same file.
  std::unique_ptr<sftp::ReadHandle> old;
  if (file) {
    std::lock_guard lock(file_mutex_);
    old = std::exchange(file_, std::move(file));
  }
  {
    std::lock_guard lock(origin_mutex_);
    if (old) origin_.files = std::move(files);
    if (agent) {
      origin_.agent = std::move(agent);
      origin_.facts = facts;
    }
    settled_ = true;
  }
  settled_cv_.notify_all();
}

void RemoteSource::follow_hash(uint64_t offset, const char* bytes, size_t count) const {
  std::lock_guard lock(hash_mutex_);
  if (digest_ || offset > hashed_ || offset + count <= hashed_) return;
  const size_t skip = size_t(hashed_ - offset);
  hash_.add(std::string_view(bytes + skip, count - skip));
  hashed_ = offset + count;
  if (hashed_ >= size_) digest_ = hash_.finish_hex();
}

std::expected<std::string, std::string> RemoteSource::opened_hash() const {
  std::string buffer(kBlock, '\0');
  for (;;) {
    uint64_t from = 0;
    {
      std::lock_guard lock(hash_mutex_);
      if (digest_) return *digest_;
      from = hashed_;
    }
    auto got = read_at(from, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error().text());
    // The file got shorter on the server: what was read is all there is to hash.
    if (*got == 0) {
      std::lock_guard lock(hash_mutex_);
      if (!digest_) digest_ = hash_.finish_hex();
      if (!digest_) return std::unexpected(std::string("the file could not be hashed"));
      return *digest_;
    }
  }
}

large::Io<std::shared_ptr<const std::string>> RemoteSource::block(uint64_t n) const {
  {
    std::lock_guard lock(cache_mutex_);
    for (size_t i = 0; i < cache_.size(); ++i) {
      if (cache_[i].first != n) continue;
      auto entry = cache_[i];
      cache_.erase(cache_.begin() + long(i));
      cache_.push_back(entry);
      return entry.second;
    }
  }
  const uint64_t start = n * kBlock;
  const uint32_t length = uint32_t(std::min<uint64_t>(kBlock, size_ - start));
  SshResult<std::string> got = [&]() -> SshResult<std::string> {
    std::lock_guard lock(file_mutex_);
    auto read = file_->read(start, length);
    const auto& files = file_->session();
    if (read || !reopen_ || !files || !files->main || !files->main->broken()) return read;
    if (auto moved = reopen_after(files); !moved) return std::unexpected(moved.error());
    return file_->read(start, length);
  }();
  if (!got) return large::io_fail(ssh_error_text(got.error()));
  fetched_ += 1;
  auto shared = std::make_shared<const std::string>(std::move(*got));
  std::lock_guard lock(cache_mutex_);
  cache_.emplace_back(n, shared);
  while (cache_.size() > kBlocks) cache_.erase(cache_.begin());
  return shared;
}

SshResult<void> RemoteSource::reopen_after(const std::shared_ptr<sftp::Sftp>& broken) const {
  auto reopened = reopen_(broken);
  if (!reopened) return std::unexpected(reopened.error());
  const sftp::Attrs& now = reopened->file->attrs();
  std::optional<uint32_t> modified;
  {
    std::lock_guard lock(origin_mutex_);
    modified = origin_.modified;
  }
  // Another file by now: the document never mixes two, it stops reading instead. One of the same
  // size written within the second of the open passes for the same; a save still finds it by its
  // bytes (the hash of the first read) and replaces nothing unasked.
  if (now.size.value_or(0) != size_ || now.mtime != modified)
    return std::unexpected(SshError::sftp("the file changed on the server while the connection was away"));
  file_ = std::move(reopened->file);
  std::lock_guard lock(origin_mutex_);
  origin_.files = std::move(reopened->files);
  return {};
}

large::Io<size_t> RemoteSource::read_at(uint64_t offset, char* buffer, size_t count) const {
  size_t copied = 0;
  while (copied < count) {
    const uint64_t position = offset + copied;
    if (position >= size_) break;
    auto got = block(position / kBlock);
    if (!got) return std::unexpected(got.error());
    const uint64_t within = position % kBlock;
    if (within >= (*got)->size()) break;  // the file shrank on the server
    const size_t take = size_t(std::min<uint64_t>(count - copied, (*got)->size() - within));
    std::memcpy(buffer + copied, (*got)->data() + within, take);
    copied += take;
  }
  follow_hash(offset, buffer, copied);
  return copied;
}

large::Io<large::SourceFingerprint> RemoteSource::fingerprint() const {
  large::SourceFingerprint print;
  print.size = size_;
  std::lock_guard lock(origin_mutex_);
  if (origin_.modified) print.modified_ns = large::u128(*origin_.modified) * 1000000000u;
  return print;
}

const RemoteSource* remote_source_of(const large::LargeSession& session) {
  return dynamic_cast<const RemoteSource*>(session.source.get());
}

namespace {

agent::Segments parts_of(const std::vector<large::Segment>& segments) {
  agent::Segments out;
  out.reserve(segments.size());
  for (const large::Segment& s : segments)
    out.push_back({!s.original, s.offset, s.original ? s.length : 0, s.bytes});
  return out;
}

large::SearchError read_failure(const AgentError& error) {
  return large::SearchError{large::SearchError::Kind::Read, error.display()};
}

}  // namespace

std::optional<AgentSearch> agent_searchable(const large::LargeSession& session) {
  const RemoteSource* source = remote_source_of(session);
  if (!source) return std::nullopt;
  // A search waits for the helper that is starting rather than reading the file over SFTP.
  const RemoteSource::Origin origin = source->settled_origin();
  if (!origin.agent) return std::nullopt;
  AgentSearch out;
  out.agent = origin.agent;
  out.path = origin.path;
  out.size = origin.size;
  auto segments = large::document_segments(session);
  if (!segments) return std::nullopt;
  if (*segments) out.parts = parts_of(**segments);
  out.settings = agent::default_search_settings(session.encoding());
  return out;
}

std::expected<std::optional<large::SearchHit>, large::SearchError> agent_find(
    const AgentSearch& search, const large::QueryDto& query, uint64_t from, bool forward) {
  // A query that does not compile is refused here, without a channel.
  auto compiled = large::compile_query(query, search.settings.regex_longest);
  if (!compiled) return std::unexpected(compiled.error());
  std::optional<large::SearchHit> found;
  auto run = agent_exchange(
      *search.agent,
      agent::FindRequest{search.path, search.size, search.parts, query, from, forward, search.settings},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* f = std::get_if<agent::FoundReply>(&reply)) found = f->found;
        return std::nullopt;
      });
  if (!run) return std::unexpected(read_failure(run.error()));
  return found;
}

std::expected<std::vector<large::SearchHit>, large::SearchError> agent_find_all(
    const AgentSearch& search, const large::QueryDto& query, uint64_t limit) {
  auto compiled = large::compile_query(query, search.settings.regex_longest);
  if (!compiled) return std::unexpected(compiled.error());
  std::vector<large::SearchHit> hits;
  auto run = agent_exchange(
      *search.agent,
      agent::FindAllRequest{search.path, search.size, search.parts, query, limit, search.settings},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* h = std::get_if<agent::HitsReply>(&reply))
          hits.insert(hits.end(), h->hits.begin(), h->hits.end());
        return std::nullopt;
      });
  if (!run) return std::unexpected(read_failure(run.error()));
  return hits;
}

void agent_search(const AgentSearch& search, const large::QueryDto& query, large::SearchJob& job) {
  auto run = agent_exchange(
      *search.agent, agent::SearchRequest{search.path, search.size, search.parts, query, search.settings},
      [&](const agent::Reply& reply) -> std::optional<std::string> {
        if (auto* h = std::get_if<agent::HitsReply>(&reply)) {
          std::unique_lock lock(job.hits_lock);
          for (const large::SearchHit& hit : h->hits) {
            if (job.hits.size() >= job.hit_cap) {
              job.full = true;
              break;
            }
            job.hits.push_back(hit);
          }
          job.count = h->count;
        } else if (auto* p = std::get_if<agent::ProgressReply>(&reply)) {
          job.scanned = p->done;
        }
        return std::nullopt;
      },
      [&] { return job.stop.load(); });
  // A stop asked by the user is no error.
  if (!run && run.error().kind != AgentError::Kind::Cancelled) {
    std::lock_guard lock(job.error_mutex);
    job.error = run.error().display();
  }
  job.elapsed_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - job.started)
                                .count());
  job.done = true;
}

}  // namespace uvo
