#include "core/sftp/sftp.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace uvo::sftp {
namespace {

template <class T>
SshResult<T> ssh(Outcome<T>&& o) {
  if (!o) return std::unexpected(o.error().ssh());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*o);
}

Outcome<Attrs> stat_request(Client& c, uint8_t type, const std::string& path) {
  Writer w;
  w.str(path);
  auto reply = c.call(type, w.bytes());
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != kAttrs) return std::unexpected(Client::unexpected(*reply));
  Reader r(reply->body);
  Attrs a;
  if (!r.attrs(a)) return std::unexpected(Failure{"Bad ATTRS reply", {}});
  return a;
}

Outcome<void> status_request(Client& c, uint8_t type, const Writer& body) {
  auto reply = c.call(type, const_cast<Writer&>(body).bytes());
  if (!reply) return std::unexpected(reply.error());
  return Client::expect_ok(*reply);
}

Outcome<void> path_request(Client& c, uint8_t type, const std::string& path) {
  Writer w;
  w.str(path);
  return status_request(c, type, w);
}

Outcome<void> rename_request(Client& c, const std::string& from, const std::string& to) {
  Writer w;
  w.str(from).str(to);
  return status_request(c, kRename, w);
}

// An open remote file: WRITEs pipelined at its position, up to the session's count in flight.
class RemoteFile {
 public:
  RemoteFile(Client& client, std::string handle) : c_(client), handle_(std::move(handle)) { c_.handle_opened(); }
  ~RemoteFile() { release(); }

  Outcome<void> write_all(std::string_view bytes) {
    uint32_t piece = c_.write_length(handle_.size());
    if (piece == 0 && !bytes.empty())
      return std::unexpected(Failure{"configured SFTP packet limit is too small for a write", {}});
    const size_t limit = c_.writes_in_flight(piece);
    while (!bytes.empty()) {
      // Each answer lets the next request go at once: the server's queue never runs dry.
      if (in_flight_.size() >= limit)
        if (auto done = settle_oldest(); !done) return done;
      auto sent = c_.send_writes(handle_, offset_, bytes, piece, limit - in_flight_.size(), in_flight_);
      if (!sent) return std::unexpected(sent.error());
      offset_ += *sent;
      bytes.remove_prefix(*sent);
    }
    return {};
  }

  // Every answer awaited, then CLOSE.
  Outcome<void> close() {
    while (!in_flight_.empty())
      if (auto done = settle_oldest(); !done) return done;
    open_ = false;
    c_.handle_closed();
    Writer w;
    w.str(handle_);
    return status_request(c_, kClose, w);
  }

  const std::string& handle() const { return handle_; }

 private:
  Outcome<void> settle_oldest() {
    auto reply = c_.wait(in_flight_.front());
    in_flight_.pop_front();
    if (!reply) return std::unexpected(reply.error());
    return Client::expect_ok(*reply);
  }

  void release() {
    for (auto& p : in_flight_) c_.forget(p);
    in_flight_.clear();
    if (!open_) return;
    open_ = false;
    c_.handle_closed();
    Writer w;
    w.str(handle_);
    c_.send_and_forget(kClose, w.bytes());
  }

  Client& c_;
  std::string handle_;
  uint64_t offset_ = 0;
  bool open_ = true;
  std::deque<Client::Pending> in_flight_;
};

Outcome<std::unique_ptr<RemoteFile>> open_file(Client& c, const std::string& path, uint32_t flags,
                                                std::optional<uint32_t> create_mode = std::nullopt) {
  Writer w;
  w.str(path).u32(flags).attrs(create_mode);
  auto reply = c.call(kOpen, w.bytes());
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != kHandle) return std::unexpected(Client::unexpected(*reply));
  Reader r(reply->body);
  std::string_view handle;
  if (!r.str(handle) || handle.size() > 256) return std::unexpected(Failure{"Bad HANDLE reply", {}});
  return std::make_unique<RemoteFile>(c, std::string(handle));
}

// Writes the file from `next`'s pieces; `open_refused` tells whether creating it was refused for
// permission (no piece has been asked for then). A piece source's own failure lands in `stopped`.
Outcome<void> write_whole(Client& c, const std::string& path, const PieceReader& next,
                          bool* open_refused, std::optional<SshError>& stopped,
                          std::optional<uint32_t> create_mode = std::nullopt) {
  auto file = open_file(c, path, kOpenWrite | kOpenCreate | kOpenTruncate, create_mode);
  if (!file) {
    if (open_refused) *open_refused = file.error().status == kPermissionDenied;
    return std::unexpected(file.error());
  }
  // Only whole WRITEs go out until the end, whatever the pieces' sizes: no short packet between.
  const size_t packet = std::max<size_t>(c.write_length((*file)->handle().size()), 1);
  std::string carry;
  for (;;) {
    auto piece = next();
    if (!piece) {
      stopped = piece.error();
      return std::unexpected(Failure{piece.error().text, {}});
    }
    std::string_view bytes = *piece;
    if (bytes.empty()) break;
    if (!carry.empty()) {
      const size_t take = std::min(packet - carry.size(), bytes.size());
      carry.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry.size() < packet) continue;
      if (auto w = (*file)->write_all(carry); !w) return w;
      carry.clear();
    }
    const size_t whole = bytes.size() / packet * packet;
    if (auto w = (*file)->write_all(bytes.substr(0, whole)); !w) return w;
    carry.assign(bytes.substr(whole));
  }
  if (auto w = (*file)->write_all(carry); !w) return w;
  return (*file)->close();
}

// The bytes as one piece: the writer cuts them into WRITEs as they stand, with no carry copied
// between pieces whose size is not a multiple of a WRITE's.
PieceReader pieces_of(std::string_view bytes) {
  return [bytes, given = false]() mutable -> SshResult<std::string_view> {
    std::string_view out = given ? std::string_view() : bytes;
    given = true;
    return out;
  };
}

Outcome<std::unique_ptr<Client>> start_client(std::unique_ptr<Stream> stream, Settings settings, bool limits) {
  auto client = std::make_unique<Client>(std::move(stream), settings);
  if (auto h = client->handshake(); !h) return std::unexpected(h.error());
  if (limits && client->extensions().limits)
    if (auto l = client->read_limits(); !l) return std::unexpected(l.error());
  return client;
}

// What a failed replacing rename left: the target untouched, or moved aside for good.
struct RenameOutcome {
  Outcome<void> result;
  bool target_lost = false;
  std::string aside;
};

RenameOutcome rename_replacing(Sftp& sftp, const std::string& from, const std::string& to) {
  if (sftp.rename_channel && sftp.posix_rename) {
    Writer w;
    w.str("posix-rename@openssh.com").str(from).str(to);
    if (auto r = status_request(*sftp.rename_channel, kExtended, w); r) return {{}};
  }
  Client& c = *sftp.main;
  auto first = rename_request(c, from, to);
  if (first) return {{}};
  // A server that will not rename onto an existing file: the old file goes aside first and
  // comes back if the new one cannot take its place, so one of them always stands at `to`.
  auto existing = stat_request(c, kLstat, to);
  if (!existing) return {std::unexpected(first.error())};
  // Only a file is ever replaced: a folder moved aside would be lost behind the new file.
  if (existing->permissions && (*existing->permissions & 0170000) == 040000)
    return {std::unexpected(Failure{"a folder is in the way: " + to, {}})};
  auto [folder, name] = remote_parent_and_name(to);
  std::string aside = remote_join(folder, "." + name + ".uvo-code-old");
  (void)path_request(c, kRemove, aside);
  if (!rename_request(c, to, aside)) return {std::unexpected(first.error())};
  auto second = rename_request(c, from, to);
  if (second) {
    (void)path_request(c, kRemove, aside);
    return {{}};
  }
  if (rename_request(c, aside, to)) return {std::unexpected(second.error())};
  return {std::unexpected(second.error()), true, aside};
}

}  // namespace

SshResult<std::shared_ptr<Sftp>> sftp_start(std::unique_ptr<Stream> main,
                                            const std::function<SshResult<std::unique_ptr<Stream>>()>& second,
                                            Settings settings) {
  auto client = start_client(std::move(main), settings, true);
  if (!client) return std::unexpected(client.error().ssh());
  auto sftp = std::make_shared<Sftp>();
  sftp->main = std::move(*client);
  // The rename channel is a help, not a need: any failure leaves it out.
  if (second) {
    if (auto stream = second()) {
      if (auto other = start_client(std::move(*stream), settings, false)) {
        sftp->posix_rename = (*other)->extensions().posix_rename;
        sftp->rename_channel = std::move(*other);
      }
    }
  }
  return sftp;
}

SshResult<std::shared_ptr<Sftp>> sftp_open(std::shared_ptr<SshConnection> connection, Settings settings) {
  auto stream = open_channel_stream(connection);
  if (!stream) return std::unexpected(stream.error());
  // Both channels are asked for before either handshake: each server program starts through
  // the login shell, and the two starts then overlap instead of adding up.
  auto second = open_channel_stream(connection);
  return sftp_start(std::move(*stream), [&] { return std::move(second); }, settings);
}

void sftp_close(std::shared_ptr<Sftp> sftp) {
  if (!sftp) return;
  if (sftp->main) sftp->main->close();
  if (sftp->rename_channel) sftp->rename_channel->close();
}

RemoteEntry entry_from_attrs(std::string name, std::string path, const Attrs& a) {
  RemoteEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  if (a.permissions) {
    uint32_t type = *a.permissions & 0170000;
    e.is_link = type == 0120000;
    e.is_dir = type == 040000;
    e.is_file = type == 0100000;
    e.permissions = *a.permissions & 07777;
  } else {
    e.is_file = true;  // a server that gives no mode: taken for a file, as it always was
  }
  e.size = a.size.value_or(0);
  if (a.mtime) e.modified = *a.mtime;
  return e;
}

std::string remote_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::pair<std::string, std::string> remote_parent_and_name(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return {".", std::string(path)};
  if (cut == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut + 1))};
}

std::string temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".uvo-code-tmp";
  constexpr size_t kNameMax = 255;
  if (1 + name.size() + kSuffix.size() <= kNameMax) return "." + std::string(name) + std::string(kSuffix);
  // Too long for one name: a head of it and a hash of the whole name, so one file's
  // temporary name is the same on every run (a later copy still finds it to continue) and
  // two long names sharing a head still get their own.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
  char tag[18];
  std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(hash));
  size_t keep = kNameMax - 1 - (sizeof tag - 1) - kSuffix.size();
  // Never cut inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(name.substr(0, keep)) + tag + std::string(kSuffix);
}

std::string temporary_path(std::string_view path) {
  auto [folder, name] = remote_parent_and_name(path);
  return remote_join(folder, temporary_name(name));
}

SshResult<std::vector<RemoteEntry>> sftp_read_dir(Sftp& sftp, const std::string& folder) {
  Client& c = *sftp.main;
  if (c.handles_full()) return std::unexpected(SshError::sftp("Limit exceeded: Handle limit reached"));
  Writer open;
  open.str(folder);
  auto opened = c.call(kOpendir, open.bytes());
  if (!opened) return std::unexpected(opened.error().ssh());
  if (opened->type != kHandle) return std::unexpected(Client::unexpected(*opened).ssh());
  std::string handle;
  {
    Reader r(opened->body);
    std::string_view h;
    if (!r.str(h)) return std::unexpected(SshError::sftp("Bad HANDLE reply"));
    handle = h;
  }
  c.handle_opened();
  struct Raw {
    std::string name;
    Attrs attrs;
  };
  std::vector<Raw> raw;
  size_t name_bytes = 0;
  Outcome<void> listed;
  while (true) {
    // A server that never says EOF must not fill this process's memory.
    if (raw.size() > c.settings().max_listed_entries || name_bytes > c.settings().max_listed_name_bytes) {
      listed = std::unexpected(Failure{"the folder's listing is too long", {}});
      break;
    }
    Writer w;
    w.str(handle);
    auto reply = c.call(kReaddir, w.bytes());
    if (!reply) {
      listed = std::unexpected(reply.error());
      break;
    }
    if (reply->type == kStatus) {
      Reader r(reply->body);
      uint32_t code = 0;
      if (r.u32(code) && code == kEof) break;
      listed = std::unexpected(Client::unexpected(*reply));
      break;
    }
    if (reply->type != kName) {
      listed = std::unexpected(Client::unexpected(*reply));
      break;
    }
    Reader r(reply->body);
    uint32_t count = 0;
    bool sound = r.u32(count);
    for (uint32_t i = 0; sound && i < count; ++i) {
      std::string_view name, longname;
      Attrs a;
      sound = r.str(name) && r.str(longname) && r.attrs(a);
      // A name that is not one component would lead a caller out of the folder.
      if (sound && !name.empty() && name != "." && name != ".." &&
          name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos) {
        raw.push_back({std::string(name), a});
        name_bytes += name.size();
      }
    }
    if (!sound) {
      listed = std::unexpected(Failure{"Bad NAME reply", {}});
      break;
    }
  }
  c.handle_closed();
  Writer close;
  close.str(handle);
  auto closed = status_request(c, kClose, close);
  if (!listed) return std::unexpected(listed.error().ssh());
  if (!closed) return std::unexpected(closed.error().ssh());
  std::vector<RemoteEntry> out;
  out.reserve(raw.size());
  for (auto& item : raw) {
    std::string path = remote_join(folder, item.name);
    RemoteEntry e = entry_from_attrs(std::move(item.name), path, item.attrs);
    if (e.is_link) {
      auto target = stat_request(c, kStat, path);
      uint32_t type = target && target->permissions ? *target->permissions & 0170000 : 0;
      e.is_dir = type == 040000;
      e.is_file = type == 0100000;
    }
    out.push_back(std::move(e));
  }
  return out;
}

SshResult<RemoteEntry> sftp_stat_entry(Sftp& sftp, const std::string& path) {
  auto a = stat_request(*sftp.main, kStat, path);
  if (!a) return std::unexpected(a.error().ssh());
  return entry_from_attrs(remote_parent_and_name(path).second, path, *a);
}

static SshResult<std::optional<RemoteEntry>> find_entry(Sftp& sftp, const std::string& path, uint8_t request) {
  auto a = stat_request(*sftp.main, request, path);
  if (!a) {
    if (a.error().status == kNoSuchFile) return std::nullopt;
    return std::unexpected(a.error().ssh());
  }
  return entry_from_attrs(remote_parent_and_name(path).second, path, *a);
}

SshResult<std::optional<RemoteEntry>> sftp_find_entry(Sftp& sftp, const std::string& path) {
  return find_entry(sftp, path, kStat);
}

SshResult<std::optional<RemoteEntry>> sftp_find_own_entry(Sftp& sftp, const std::string& path) {
  return find_entry(sftp, path, kLstat);
}

SshResult<std::string> sftp_read_file(Sftp& sftp, const std::string& path, uint64_t max) {
  std::string out;
  auto read = sftp_read_pieces(sftp, path, max,
                               [&](std::string_view piece) {
                                 out.append(piece);
                                 return true;
                               },
                               [&](uint64_t size) { out.reserve(size_t(std::min<uint64_t>({size, max, 1ULL << 30}))); });
  if (!read) return std::unexpected(read.error());
  return out;
}

SshResult<void> sftp_read_pieces(Sftp& sftp, const std::string& path, uint64_t max,
                                 const std::function<bool(std::string_view)>& piece,
                                 const std::function<void(uint64_t)>& sized) {
  Client& c = *sftp.main;
  auto file = open_file(c, path, kOpenRead);
  if (!file) return std::unexpected(file.error().ssh());
  const std::string& handle = (*file)->handle();
  uint64_t received = 0;
  if (sized) {
    Writer w;
    w.str(handle);
    if (auto reply = c.call(kFstat, w.bytes()); reply && reply->type == kAttrs) {
      Reader r(reply->body);
      Attrs a;
      if (r.attrs(a) && a.size) sized(*a.size);
    }
  }
  struct Ask {
    Client::Pending pending;
    uint64_t offset;
    uint32_t length;
  };
  auto ask = [&](uint64_t offset, uint32_t length) -> Outcome<Ask> {
    Writer w;
    w.str(handle).u64(offset).u32(length);
    auto sent = c.send(kRead, w.bytes());
    if (!sent) return std::unexpected(sent.error());
    return Ask{*sent, offset, length};
  };
  // Reads ahead in flight; a short answer has its gap asked again before the next one counts.
  std::deque<Ask> queue;
  uint64_t next = 0;
  bool end = false;
  Outcome<void> result;
  auto forget_all = [&] {
    for (auto& a : queue) c.forget(a.pending);
    queue.clear();
  };
  while (result) {
    while (!end && next < max && queue.size() < c.settings().reads_in_flight) {
      uint32_t length = uint32_t(std::min<uint64_t>(c.read_length(), max - next));
      auto a = ask(next, length);
      if (!a) {
        result = std::unexpected(a.error());
        break;
      }
      queue.push_back(*a);
      next += length;
    }
    if (!result || queue.empty()) break;
    Ask a = queue.front();
    queue.pop_front();
    if (a.offset != received) {
      // An earlier answer ended short of its length at the end of the file.
      c.forget(a.pending);
      continue;
    }
    auto reply = c.wait(a.pending);
    if (!reply) {
      result = std::unexpected(reply.error());
      break;
    }
    if (reply->type == kStatus) {
      Reader r(reply->body);
      uint32_t code = 0;
      if (r.u32(code) && code == kEof) {
        end = true;
        forget_all();
        break;
      }
      result = std::unexpected(Client::unexpected(*reply));
      break;
    }
    if (reply->type != kData) {
      result = std::unexpected(Client::unexpected(*reply));
      break;
    }
    Reader r(reply->body);
    std::string_view data;
    if (!r.str(data) || data.size() > a.length) {
      result = std::unexpected(Failure{"Bad DATA reply", {}});
      break;
    }
    received += data.size();
    if (data.empty()) {
      end = true;
      forget_all();
      break;
    }
    if (!piece(data)) {
      end = true;
      forget_all();
      break;
    }
    if (data.size() < a.length) {
      // Ask again for the rest of this piece, in front of the others.
      auto again = ask(a.offset + data.size(), uint32_t(a.length - data.size()));
      if (!again) {
        result = std::unexpected(again.error());
        break;
      }
      queue.push_front(*again);
    }
  }
  forget_all();
  if (!result) return std::unexpected(result.error().ssh());
  return {};
}

SshResult<CappedRead> sftp_read_capped(Sftp& sftp, const std::string& path, uint64_t cap) {
  CappedRead out;
  auto entry = sftp_stat_entry(sftp, path);
  if (!entry) return std::unexpected(entry.error());
  out.entry = std::move(*entry);
  // Opening a FIFO or a device would hold up the session for good.
  if (!out.entry.is_file) return std::unexpected(SshError::sftp("not a regular file: " + path));
  if (out.entry.size > cap) {
    out.large = true;
    return out;
  }
  auto bytes = sftp_read_file(sftp, path, cap == UINT64_MAX ? cap : cap + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > cap) out.large = true;
  else out.bytes = std::move(*bytes);
  return out;
}

SshResult<void> sftp_write_whole(Sftp& sftp, const std::string& path, std::string_view bytes) {
  std::optional<SshError> stopped;
  return ssh(write_whole(*sftp.main, path, pieces_of(bytes), nullptr, stopped));
}

SshResult<void> sftp_rename(Sftp& sftp, const std::string& from, const std::string& to) {
  return ssh(std::move(rename_replacing(sftp, from, to).result));
}

SshResult<void> sftp_rename(Sftp& sftp, const std::string& from, const std::string& to, RenameLeft& left) {
  auto renamed = rename_replacing(sftp, from, to);
  left = {renamed.target_lost, renamed.aside};
  return ssh(std::move(renamed.result));
}

SshResult<void> sftp_plain_rename(Sftp& sftp, const std::string& from, const std::string& to) {
  return ssh(rename_request(*sftp.main, from, to));
}

SshResult<RemoteEntry> sftp_write_file(Sftp& sftp, const std::string& path, std::string_view bytes) {
  return sftp_write_file_from(sftp, path, pieces_of(bytes));
}

static SshResult<RemoteEntry> replace_file(Sftp& sftp, const std::string& path, const PieceReader& next);

// The server's absolute form of `path`, every symbolic link on the way resolved.
static SshResult<std::string> realpath_request(Client& c, const std::string& path) {
  Writer w;
  w.str(path);
  auto reply = c.call(kRealpath, w.bytes());
  if (!reply) return std::unexpected(reply.error().ssh());
  if (reply->type != kName) return std::unexpected(Client::unexpected(*reply).ssh());
  Reader r(reply->body);
  uint32_t count = 0;
  std::string_view name;
  if (!r.u32(count) || count == 0 || !r.str(name)) return std::unexpected(SshError::sftp("No name in the REALPATH reply"));
  return std::string(name);
}

// Writes `path` itself, no temporary file: for a folder that refuses new files, or a dangling link.
static SshResult<RemoteEntry> write_in_place(Sftp& sftp, const std::string& path, const PieceReader& next) {
  std::optional<SshError> stopped;
  if (auto written = write_whole(*sftp.main, path, next, nullptr, stopped); !written)
    return std::unexpected(stopped ? *stopped : written.error().ssh());
  return sftp_stat_entry(sftp, path);
}

SshResult<RemoteEntry> sftp_write_file_from(Sftp& sftp, const std::string& path, const PieceReader& next) {
  Client& c = *sftp.main;
  // A save through a symbolic link replaces the file it points to, never the link itself: the
  // temporary file goes beside the link's end. A dangling link (or a loop) is written through,
  // which makes the file it names, as a shell's redirection would.
  auto own = stat_request(c, kLstat, path);
  if (!own || !own->permissions || (*own->permissions & 0170000) != 0120000) return replace_file(sftp, path, next);
  auto end = realpath_request(c, path);
  if (!end || end->empty()) return write_in_place(sftp, path, next);
  auto saved = replace_file(sftp, *end, next);
  // The entry is the link's, by its own name, with what its end now holds.
  if (saved) {
    saved->name = remote_parent_and_name(path).second;
    saved->path = path;
  }
  return saved;
}

// Writes a temporary file beside `path` and renames it over `path`.
static SshResult<RemoteEntry> replace_file(Sftp& sftp, const std::string& path, const PieceReader& next) {
  Client& c = *sftp.main;
  auto old = stat_request(c, kStat, path);
  std::string temporary = temporary_path(path);
  bool refused = false;
  std::optional<SshError> stopped;
  // The replacement of an existing file is its owner's alone until it takes the file's own
  // permissions at the end: neither a running save nor a cut one's leftover shows it to others.
  const std::optional<uint32_t> private_mode =
      old && old->permissions ? std::optional<uint32_t>(0600) : std::nullopt;
  auto written = write_whole(c, temporary, next, &refused, stopped, private_mode);
  if (!written) {
    (void)path_request(c, kRemove, temporary);
    if (stopped) return std::unexpected(*stopped);
    // The temporary file is this program's own: the user is told about the folder it was for.
    if (written.error().status == kNoSuchFile)
      return std::unexpected(SshError::sftp("the folder " + remote_parent_and_name(path).first + " does not exist"));
    // Only a folder that refuses new files sends the write to the target itself: after a full
    // disk or a lost channel that would leave the target cut short.
    if (!refused) return std::unexpected(written.error().ssh());
    return write_in_place(sftp, path, next);
  }
  if (old && old->permissions) {
    Writer w;
    w.str(temporary).attrs(*old->permissions & 07777);
    (void)status_request(c, kSetstat, w);
  }
  auto renamed = rename_replacing(sftp, temporary, path);
  if (!renamed.result) {
    if (!renamed.target_lost) {
      (void)path_request(c, kRemove, temporary);
      return std::unexpected(renamed.result.error().ssh());
    }
    // Neither file is at the target now: both stay where they are, and the text says where.
    return std::unexpected(SshError::sftp(renamed.result.error().text + " (the new contents are in " + temporary +
                                          ", the old in " + renamed.aside + ")"));
  }
  return sftp_stat_entry(sftp, path);
}

std::optional<DiskSpace> sftp_disk_space(Sftp& sftp, const std::string& path) {
  if (!sftp.main->extensions().statvfs) return std::nullopt;
  Writer w;
  w.str("statvfs@openssh.com").str(path);
  auto reply = sftp.main->call(kExtended, w.bytes());
  if (!reply || reply->type != kExtendedReply) return std::nullopt;
  // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, then the inode counts, the id and the flags.
  Reader r(reply->body);
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0;
  if (!r.u64(bsize) || !r.u64(frsize) || !r.u64(blocks) || !r.u64(bfree) || !r.u64(bavail)) return std::nullopt;
  const uint64_t unit = frsize ? frsize : bsize;
  // A size past 64 bits is no size a disk has: the answer is not used.
  if (unit == 0 || blocks > UINT64_MAX / unit || bavail > blocks) return std::nullopt;
  return DiskSpace{bavail * unit, blocks * unit};
}

bool sftp_exists(Sftp& sftp, const std::string& path) { return stat_request(*sftp.main, kStat, path).has_value(); }

bool sftp_link_is_dangling(Sftp& sftp, const std::string& path) {
  auto own = stat_request(*sftp.main, kLstat, path);
  if (!own || !own->permissions || (*own->permissions & 0170000) != 0120000) return false;
  auto end = stat_request(*sftp.main, kStat, path);
  return !end && end.error().status == kNoSuchFile;
}

SshResult<void> sftp_mkdir(Sftp& sftp, const std::string& path) {
  Writer w;
  w.str(path).attrs(std::nullopt);
  auto made = status_request(*sftp.main, kMkdir, w);
  if (made) return {};
  // sftp-server answers "Failure" for a name that is taken and for a missing parent alike.
  if (made.error().status == kFailure || made.error().status == kNoSuchFile) {
    if (auto there = stat_request(*sftp.main, kLstat, path))
      return std::unexpected(SshError::sftp(path + " already exists"));
    auto parent = remote_parent_and_name(path).first;
    if (auto up = stat_request(*sftp.main, kStat, parent); !up && up.error().status == kNoSuchFile)
      return std::unexpected(SshError::sftp("the folder " + parent + " does not exist"));
  }
  return std::unexpected(made.error().ssh());
}

SshResult<std::string> sftp_home(Sftp& sftp) { return realpath_request(*sftp.main, "."); }

SshResult<void> sftp_chmod(Sftp& sftp, const std::string& path, uint32_t mode) {
  Writer w;
  w.str(path).attrs(mode & 07777);
  return ssh(status_request(*sftp.main, kSetstat, w));
}

SshResult<void> sftp_remove_tree(Sftp& sftp, const std::string& path) {
  Client& c = *sftp.main;
  auto top = stat_request(c, kLstat, path);
  if (!top) return std::unexpected(top.error().ssh());
  bool folder = top->permissions && (*top->permissions & 040000) && (*top->permissions & 0120000) != 0120000;
  if (!folder) return ssh(path_request(c, kRemove, path));
  // Depth first with the frames on the heap: no depth of folders reaches the thread's stack.
  struct Frame {
    std::string path;
    std::vector<RemoteEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto listing = sftp_read_dir(sftp, path);
  if (!listing) return std::unexpected(listing.error());
  stack.push_back({path, std::move(*listing)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      auto removed = path_request(c, kRmdir, f.path);
      if (!removed) return std::unexpected(removed.error().ssh());
      stack.pop_back();
      continue;
    }
    const RemoteEntry& e = f.entries[f.next++];
    if (e.is_dir && !e.is_link) {
      auto inner = sftp_read_dir(sftp, e.path);
      if (!inner) return std::unexpected(inner.error());
      std::string inner_path = e.path;
      stack.push_back({std::move(inner_path), std::move(*inner)});
      continue;
    }
    if (auto removed = path_request(c, kRemove, e.path); !removed) return std::unexpected(removed.error().ssh());
  }
  return {};
}

SshResult<uint64_t> sftp_chmod_tree(Sftp& sftp, const std::string& path, uint32_t dir_mode, uint32_t file_mode) {
  if (auto first = sftp_chmod(sftp, path, dir_mode); !first) return std::unexpected(first.error());
  uint64_t count = 1;
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = sftp_read_dir(sftp, folder);
    if (!listing) return std::unexpected(listing.error());
    for (auto& e : *listing) {
      if (e.is_link) continue;
      if (auto changed = sftp_chmod(sftp, e.path, e.is_dir ? dir_mode : file_mode); !changed)
        return std::unexpected(changed.error());
      ++count;
      if (e.is_dir) stack.push_back(std::move(e.path));
    }
  }
  return count;
}

}  // namespace uvo::sftp
