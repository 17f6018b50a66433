#include "app/ssh/files.hpp"

#include "app/command_table.hpp"
#include "app/files/commands.hpp"
#include "app/files/raw_save_request.hpp"
#include "app/ssh/connect.hpp"
#include "app/ssh/drag_out.hpp"
#include "core/json/parse.hpp"
#include "core/remote/crypto.hpp"
#include "core/sftp/sftp.hpp"
#include "core/text/sha256.hpp"
#include "core/text/text_codec.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using sftp::RemoteEntry;

constexpr uint64_t kDefaultMaxBytes = 32ULL * 1024 * 1024;
constexpr uint64_t kDefaultMaxLine = 50'000;
// Whatever limit a caller passes, no server file bigger than this is read into memory as a text.
constexpr uint64_t kTextCeiling = 512ULL * 1024 * 1024;

std::string bytes_hash(std::string_view bytes) { return remote::hex_lower(remote::sha256(bytes)); }

Json entry_json(const RemoteEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["isDir"] = e.is_dir;
  j["isLink"] = e.is_link;
  j["size"] = e.size;
  j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
  return j;
}

// `hash`: of the bytes read or written with this entry, when they were. `server_second`: a second
// the server's clock had reached before they were (0: none known).
Json remote_fingerprint(const RemoteEntry& e, std::optional<std::string> hash = std::nullopt,
                        uint64_t server_second = 0) {
  Json j = Json::object();
  j["fileId"] = nullptr;
  j["hash"] = hash ? Json(*hash) : Json(nullptr);
  j["modified"] = e.modified ? Json(std::to_string(*e.modified)) : Json(nullptr);
  j["samples"] = 0;
  j["serverSecond"] = server_second ? Json(server_second) : Json(nullptr);
  j["size"] = e.size;
  return j;
}

// The folders whose clock is kept: past it the oldest knowledge is let go.
constexpr size_t kKnownClockFolders = 256;

// The second the server's clock is known to have reached for `path`'s folder (0: none known).
uint64_t known_server_second(Ssh& state, const std::string& id, const std::string& path) {
  auto live = ssh_session(state, id);
  if (!live) return 0;
  std::lock_guard lock((*live)->clock_mutex);
  auto it = (*live)->folder_seconds.find(sftp::remote_parent_and_name(path).first);
  return it == (*live)->folder_seconds.end() ? 0 : it->second;
}

// A file this program wrote at `path` got `modified` from the clock of its folder's file system.
void server_clock_reached(Ssh& state, const std::string& id, const std::string& path, std::optional<uint64_t> modified) {
  auto live = ssh_session(state, id);
  if (!live || !modified) return;
  std::lock_guard lock((*live)->clock_mutex);
  auto& seconds = (*live)->folder_seconds;
  if (seconds.size() >= kKnownClockFolders) seconds.clear();
  uint64_t& known = seconds[sftp::remote_parent_and_name(path).first];
  known = std::max(known, *modified);
}

template <class T>
Result<T> answer(SshResult<T>&& r) {
  if (!r) return std::unexpected(ssh_error_key(std::move(r.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The live session's SFTP session; `write`: for a command that changes the server.
Result<std::shared_ptr<sftp::Sftp>> files_of(Ssh& state, const std::string& id, bool write = false) {
  auto session = write ? ssh_writable_session(state, id) : ssh_session(state, id);
  if (!session) return std::unexpected(session.error());
  if (!(*session)->files) return fail("ssh.offline", "not connected: " + id, id);
  return (*session)->files;
}

#define UVO_FILES_FOR(state, id, write)               \
  auto files_ = files_of(state, id, write);            \
  if (!files_) return std::unexpected(files_.error()); \
  sftp::Sftp& files = **files_
#define UVO_FILES(state, id) UVO_FILES_FOR(state, id, false)
#define UVO_WRITABLE_FILES(state, id) UVO_FILES_FOR(state, id, true)

Result<Json> ssh_list(Ssh& state, std::string id, std::string path) {
  UVO_FILES(state, id);
  auto listing = answer(sftp::sftp_read_dir(files, path));
  if (!listing) return std::unexpected(listing.error());
  Json out = Json::array();
  for (const auto& e : *listing) out.push_back(entry_json(e));
  return out;
}

Result<Json> ssh_stat(Ssh& state, std::string id, std::string path) {
  UVO_FILES(state, id);
  auto entry = answer(sftp::sftp_stat_entry(files, path));
  if (!entry) return std::unexpected(entry.error());
  return entry_json(*entry);
}

Result<void> ssh_mkdir(Ssh& state, std::string id, std::string path) {
  UVO_WRITABLE_FILES(state, id);
  return answer(sftp::sftp_mkdir(files, path));
}

Result<void> ssh_create_file(Ssh& state, std::string id, std::string path) {
  UVO_WRITABLE_FILES(state, id);
  auto there = answer(sftp::sftp_find_entry(files, path));
  if (!there) return std::unexpected(there.error());
  if (*there) return fail("ssh.exists", "the file exists", path);
  auto written = answer(sftp::sftp_write_file(files, path, ""));
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<void> ssh_rename(Ssh& state, std::string id, std::string from, std::string to) {
  UVO_WRITABLE_FILES(state, id);
  auto renamed = sftp::sftp_plain_rename(files, from, to);
  if (renamed) return {};
  // The server's refusal says only "Failure": a name that is taken is said so (the server
  // leaves what is there).
  if (auto there = sftp::sftp_find_own_entry(files, to); there && *there)
    return fail("ssh.exists", to + " already exists", to);
  return answer(std::move(renamed));
}

Result<void> ssh_remove(Ssh& state, std::string id, std::string path) {
  UVO_WRITABLE_FILES(state, id);
  return answer(sftp::sftp_remove_tree(files, path));
}

Result<void> ssh_chmod(Ssh& state, std::string id, std::string path, uint32_t mode) {
  UVO_WRITABLE_FILES(state, id);
  return answer(sftp::sftp_chmod(files, path, mode));
}

Result<uint64_t> ssh_chmod_tree(Ssh& state, std::string id, std::string path, uint32_t dir_mode, uint32_t file_mode) {
  UVO_WRITABLE_FILES(state, id);
  return answer(sftp::sftp_chmod_tree(files, path, dir_mode, file_mode));
}

std::string text_reply(const Json& header, std::string_view text) {
  std::string h = dump_json(header);
  std::string out;
  out.reserve(4 + h.size() + text.size());
  auto n = uint32_t(h.size());
  for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
  out += h;
  out.append(text);
  return out;
}

Result<Binary> ssh_text_open(Ssh& state, std::string id, std::string path, std::optional<uint64_t> max_bytes,
                             std::optional<uint64_t> max_line, std::optional<std::string> encoding) {
  auto reply = ssh_text_open_reply(state, id, path, max_bytes, max_line, encoding);
  if (!reply) return std::unexpected(reply.error());
  return Binary{std::move(*reply)};
}

struct Stamp {
  uint64_t size = 0;
  std::optional<std::string> modified;
  std::optional<std::string> hash;
  std::optional<uint64_t> server_second;
  static std::expected<Stamp, std::string> read(const Json& value) {
    Stamp s;
    JsonFields f(value, "struct Stamp");
    f.required("size", s.size);
    f.optional("modified", s.modified);
    f.optional("hash", s.hash);
    f.optional("serverSecond", s.server_second);
    return f.finish(std::move(s));
  }
};

struct RemoteSaveMeta {
  std::string connection;
  std::string path;
  std::string encoding;
  bool bom = false;
  std::string line_ending;
  std::optional<Stamp> expected;
  bool overwrite = false;
  static std::expected<RemoteSaveMeta, std::string> read(const Json& value) {
    RemoteSaveMeta m;
    JsonFields f(value, "struct RemoteSaveMeta");
    f.required("connection", m.connection);
    f.required("path", m.path);
    f.required("encoding", m.encoding);
    f.required("bom", m.bom);
    f.required("lineEnding", m.line_ending);
    f.optional("expected", m.expected);
    f.optional("overwrite", m.overwrite);
    return f.finish(std::move(m));
  }
};

Result<Json> ssh_text_save(Ssh& state, RawText<"x-meta"> raw) {
  auto request = read_raw_save_request(std::move(raw), true);
  if (!request) return std::unexpected(request.error());
  auto parsed = parse_json(request->header);
  if (!parsed) return fail("io", json_parse_failure(request->header, parsed.error()));
  auto meta = RemoteSaveMeta::read(*parsed);
  if (!meta) return fail("io", meta.error());
  if (auto bad = utf8_error_text(request->body)) return fail("io", *bad);
  UVO_WRITABLE_FILES(state, meta->connection);

  // A file that cannot be looked at is not taken for a missing one, which would be replaced.
  auto looked = answer(sftp::sftp_find_entry(files, meta->path));
  if (!looked) return std::unexpected(looked.error());
  if (const auto& now = *looked; !meta->overwrite && now) {
    if (!meta->expected) return fail("ssh.exists", "the file exists", meta->path);
    std::optional<std::string> modified;
    if (now->modified) modified = std::to_string(*now->modified);
    if (meta->expected->size != now->size || meta->expected->modified != modified)
      return fail("ssh.conflict", "the file changed on the server", meta->path);
    // SFTP's times are whole seconds: another tool's change of the same size within the second
    // of the open or the last save keeps the stamp. The bytes tell, unless the file was last
    // changed in a second its folder's clock had left before the bytes were read: any change
    // since has a later time. The file streams through the hash, so a text of any size the
    // editor opens is checked without a second copy of it in memory.
    const auto& seen = meta->expected->server_second;
    const bool stamp_tells = seen && now->modified && *now->modified < *seen;
    if (meta->expected->hash && now->is_file && !stamp_tells) {
      Sha256Stream current;
      auto read = answer(sftp::sftp_read_pieces(files, meta->path, now->size + 1, [&](std::string_view piece) {
        current.add(piece);
        return true;
      }));
      if (!read) return std::unexpected(read.error());
      if (current.finish_hex() != *meta->expected->hash)
        return fail("ssh.conflict", "the file changed on the server", meta->path);
    }
  }
  LineEnding ending = parse_line_ending(meta->line_ending).value_or(LineEnding::Lf);
  auto bytes = encode_file_text(request->body, meta->encoding, meta->bom, ending);
  if (!bytes) return fail("encoding.unencodable", encoding_error_text(bytes.error()));
  request->body.clear();
  request->body.shrink_to_fit();
  const uint64_t before_write = known_server_second(state, meta->connection, meta->path);
  auto written = answer(sftp::sftp_write_file(files, meta->path, *bytes));
  if (!written) return std::unexpected(written.error());
  server_clock_reached(state, meta->connection, meta->path, written->modified);
  Json reply = Json::object();
  reply["fingerprint"] = remote_fingerprint(*written, bytes_hash(*bytes), before_write);
  reply["name"] = written->name;
  reply["path"] = meta->path;
  return reply;
}

Result<Json> ssh_drag_prepare(Ssh& state, std::string id, std::vector<std::string> paths) {
  auto prepared = drag_prepare(state, id, paths);
  if (!prepared) return std::unexpected(prepared.error());
  return Json(*prepared);
}

}  // namespace

Result<std::string> ssh_text_open_reply(Ssh& state, const std::string& id, const std::string& path,
                                        std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_line,
                                        const std::optional<std::string>& encoding) {
  UVO_FILES(state, id);
  // Taken before anything is read: the server's clock had reached it when the bytes were.
  const uint64_t server_second = known_server_second(state, id, path);
  auto entry = answer(sftp::sftp_stat_entry(files, path));
  if (!entry) {
    if (sftp::sftp_link_is_dangling(files, path)) return fail("fs.danglingLink", "the link points to nothing", path);
    return std::unexpected(entry.error());
  }
  if (entry->is_dir) return fail("io", "is a folder: " + path);
  // sftp-server's OPEN of a FIFO never answers, and the session's later requests wait behind it.
  if (!entry->is_file) return fail("io", "not a regular file: " + path);
  uint64_t limit = max_bytes.value_or(kDefaultMaxBytes);
  uint64_t line_limit = max_line.value_or(kDefaultMaxLine);
  // Members in the order of their names.
  Json header = Json::object();
  header["bom"] = false;
  header["encoding"] = nullptr;
  header["fingerprint"] = remote_fingerprint(*entry);
  header["kind"] = "text";
  header["lineEnding"] = nullptr;
  header["lossy"] = false;
  header["name"] = entry->name;
  header["path"] = path;
  header["readonly"] = false;
  header["size"] = entry->size;
  auto large = [&] {
    header["kind"] = "large";
    return text_reply(header, {});
  };
  uint64_t cap = std::min(limit, kTextCeiling);
  if (entry->size > cap) return large();
  // One byte past the limit tells a file that grew since the stat.
  auto bytes = answer(sftp::sftp_read_file(files, path, cap + 1));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > cap) return large();
  uint64_t read = bytes->size();
  header["fingerprint"] = remote_fingerprint(*entry, bytes_hash(*bytes), server_second);
  DecodedText text;
  if (encoding) {
    auto as = decode_file_text_as(std::move(*bytes), *encoding);
    if (!as) return fail("encoding.unknown", "unknown encoding " + *encoding, *encoding);
    text = std::move(*as);
  } else {
    auto classified = classify_text_bytes(std::move(*bytes), limit, line_limit);
    if (classified.kind != TextKind::Text) {
      header["kind"] = std::string(text_kind_name(classified.kind));
      return text_reply(header, {});
    }
    text = std::move(*classified.text);
  }
  header["bom"] = text.bom;
  header["encoding"] = text.encoding;
  header["lineEnding"] = text.line_ending ? Json(std::string(line_ending_name(*text.line_ending))) : Json(nullptr);
  header["lossy"] = text.lossy;
  header["size"] = read;
  return text_reply(header, text.text);
}

void bind_ssh_file_commands(CommandTable& table) {
  table.bind("ssh_list", command(&ssh_list, "id", "path"));
  table.bind("ssh_stat", command(&ssh_stat, "id", "path"));
  table.bind("ssh_mkdir", command(&ssh_mkdir, "id", "path"));
  table.bind("ssh_create_file", command(&ssh_create_file, "id", "path"));
  table.bind("ssh_rename", command(&ssh_rename, "id", "from", "to"));
  table.bind("ssh_remove", command(&ssh_remove, "id", "path"));
  table.bind("ssh_chmod", command(&ssh_chmod, "id", "path", "mode"));
  table.bind("ssh_chmod_tree", command(&ssh_chmod_tree, "id", "path", "dirMode", "fileMode"));
  table.bind("ssh_text_open", command(&ssh_text_open, "id", "path", "maxBytes", "maxLine", "encoding"));
  table.bind("ssh_text_save", command(&ssh_text_save));
  table.bind("ssh_drag_prepare", command(&ssh_drag_prepare, "id", "paths"));
}

}  // namespace uvo
