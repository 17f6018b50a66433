#include "app/rename/apply.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/files/text_file.hpp"
#include "app/ssh/connect.hpp"
#include "core/history/local_history.hpp"
#include "app/state/ssh.hpp"
#include "core/sftp/sftp.hpp"
#include "core/text/text_codec.hpp"
#include "large/safe_write.hpp"
#include "platform/system.hpp"

namespace uvo::rename {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLargeOrBinary = "large or binary";
constexpr const char* kLossy = "the file holds bytes its encoding cannot decode";
constexpr const char* kNoRoundTrip = "the file's encoding does not give back its bytes exactly";
constexpr const char* kServerChanged = "the file changed on the server since it was read";

// Rewriting such a file would change bytes the edits never touched.
std::optional<std::string> unsafe_to_rewrite(const DecodedText& decoded, std::string_view bytes) {
  if (decoded.lossy) return kLossy;
  auto again = encode_file_text(decoded.text, decoded.encoding, decoded.bom, LineEnding::Lf);
  if (!again || *again != bytes) return kNoRoundTrip;
  return std::nullopt;
}

// The file's new bytes in its own encoding, or why it stays as it is. `edited` sees the text
// before the edits once they apply (the history copy).
std::expected<std::string, std::string> edited_bytes(const DecodedText& decoded, std::string_view bytes,
                                                     const std::vector<Edit>& edits,
                                                     const std::function<void(const std::string&)>& edited) {
  if (auto why = unsafe_to_rewrite(decoded, bytes)) return std::unexpected(*why);
  auto text = apply_text_edits(decoded.text, edits);
  if (!text) return std::unexpected(text.error());
  if (edited) edited(decoded.text);
  // Line breaks stay exactly where they are: the text is encoded without conversion.
  auto out = encode_file_text(*text, decoded.encoding, decoded.bom, LineEnding::Lf);
  if (!out) return std::unexpected(encoding_error_text(out.error()));
  return std::move(*out);
}

std::string command_error_text(const CommandError& e) {
  return std::string("CommandError { rudi: \"") + e.rudi + "\", message: \"" + e.message +
         "\", detail: " + (e.detail ? "\"" + *e.detail + "\"" : std::string("None")) + " }";
}

}  // namespace

std::expected<FileEdits, std::string> FileEdits::read(const Json& value) {
  FileEdits f;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct FileEdits with 2 elements");
    auto p = read_json<std::string>(value[0]);
    if (!p) return std::unexpected(p.error());
    auto e = read_json<std::vector<Edit>>(value[1]);
    if (!e) return std::unexpected(e.error());
    return FileEdits{std::move(*p), std::move(*e)};
  }
  JsonFields r(value, "struct FileEdits");
  r.required("path", f.path).required("edits", f.edits);
  return r.finish(std::move(f));
}

Json apply_result_json(const ApplyResult& result) {
  Json skipped = Json::array();
  for (const auto& s : result.skipped) skipped.push_back(Json{{"path", s.path}, {"reason", s.reason}});
  return Json{{"files", result.files}, {"edits", result.edits}, {"skipped", std::move(skipped)}};
}

namespace {

// A local file read and edited, waiting to be written.
struct Prepared {
  std::string bytes;
  Fingerprint fingerprint;
};

// At most this many local files, or bytes of them, are held edited in memory at once.
constexpr size_t kBatchFiles = 512;
constexpr uint64_t kBatchBytes = 64ull << 20;

// Runs `fn` for 0 .. n-1 on a few threads: the writes wait on the disk, and the file system
// joins the flushes of several files into one.
void on_workers(size_t n, const std::function<void(size_t)>& fn) {
  const size_t threads = std::min<size_t>({n, 8, usable_processors()});
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
}

}  // namespace

ApplyResult rename_apply_files(Ssh& ssh, const std::vector<FileEdits>& files,
                               const HistorySave& history, const AfterRead& after_read) {
  std::vector<std::optional<std::string>> skipped(files.size());
  std::vector<char> written(files.size(), 0);
  // Local files by batches; a path named a second time waits for a batch after the first.
  std::vector<std::vector<size_t>> batches;
  std::vector<size_t> remote;
  {
    std::unordered_map<std::string, size_t> batch_of;
    std::vector<uint64_t> batch_bytes;
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& fe = files[i];
      // The system would end the name at the NUL and write another file than the one named.
      if (fe.path.find('\0') != std::string::npos) {
        skipped[i] = "a path cannot contain a NUL byte";
        continue;
      }
      if (fe.path.starts_with("ssh://")) {
        remote.push_back(i);
        continue;
      }
      std::error_code ec;
      uint64_t size = fs::file_size(fe.path, ec);
      if (ec) size = 0;
      size_t first = 0;
      if (auto it = batch_of.find(fe.path); it != batch_of.end()) first = it->second + 1;
      size_t b = first;
      while (b < batches.size() && (batches[b].size() >= kBatchFiles || batch_bytes[b] + size > kBatchBytes) &&
             !batches[b].empty())
        ++b;
      if (b == batches.size()) {
        batches.emplace_back();
        batch_bytes.push_back(0);
      }
      batches[b].push_back(i);
      batch_bytes[b] += size;
      batch_of[fe.path] = b;
    }
  }
  std::mutex history_mutex;
  for (const auto& batch : batches) {
    std::vector<std::optional<Prepared>> ready(batch.size());
    bool stored = false;
    on_workers(batch.size(), [&](size_t k) {
      const size_t i = batch[k];
      const auto& fe = files[i];
      // The bytes first (the fingerprint is taken before them), then the decoding, so the round
      // trip can be checked against exactly what was read.
      auto read = read_text_bytes(fe.path, kApplyMaxBytes, kApplyMaxLine);
      if (!read) {
        skipped[i] = read.error().text();
        return;
      }
      if (read->kind != TextKind::Text) {
        skipped[i] = kLargeOrBinary;
        return;
      }
      DecodedText decoded = decode_file_text(read->bytes);
      auto bytes = edited_bytes(decoded, read->bytes, fe.edits, [&](const std::string& before) {
        if (!history) return;
        std::lock_guard lock(history_mutex);
        history.store(fe.path, before);
        stored = true;
      });
      if (!bytes) {
        skipped[i] = bytes.error();
        return;
      }
      ready[k] = Prepared{std::move(*bytes), read->fingerprint};
    });
    if (stored && history.commit) history.commit();
    on_workers(batch.size(), [&](size_t k) {
      if (!ready[k]) return;
      const size_t i = batch[k];
      auto done = write_file_safely(files[i].path, ready[k]->bytes, ready[k]->fingerprint);
      if (!done) skipped[i] = save_error_text(done.error());
      else written[i] = 1;
      ready[k].reset();
    });
  }
  for (size_t i : remote) {
    const auto& fe = files[i];
    auto skip = [&](std::string reason) { skipped[i] = std::move(reason); };
    std::string_view rest = std::string_view(fe.path).substr(6);
    size_t slash = rest.find('/');
    std::string id(rest.substr(0, slash));
    std::string remote_path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto session = ssh_writable_session(ssh, id);
    if (!session) {
      skip(command_error_text(session.error()));
      continue;
    }
    auto& sftp = *(*session)->files;
    auto read = sftp::sftp_read_capped(sftp, remote_path, kApplyMaxBytes);
    if (!read) {
      skip(ssh_error_text(read.error()));
      continue;
    }
    if (after_read) after_read(remote_path);
    if (read->large) {
      skip(kLargeOrBinary);
      continue;
    }
    auto classified = classify_text_bytes(read->bytes, kApplyMaxBytes, kApplyMaxLine);
    if (classified.kind != TextKind::Text || !classified.text) {
      skip(kLargeOrBinary);
      continue;
    }
    auto bytes = edited_bytes(*classified.text, read->bytes, fe.edits, nullptr);
    if (!bytes) {
      skip(bytes.error());
      continue;
    }
    // Another program may have written the file since it was read: its size and time then
    // differ, and its change is kept rather than overwritten.
    auto now = sftp::sftp_stat_entry(sftp, remote_path);
    if (!now) {
      skip(ssh_error_text(now.error()));
      continue;
    }
    if (now->size != read->entry.size || now->modified != read->entry.modified) {
      skip(kServerChanged);
      continue;
    }
    // Through a temporary file beside it and a replacing rename; its permissions are kept.
    auto done = sftp::sftp_write_file(sftp, remote_path, *bytes);
    if (!done) {
      skip(ssh_error_text(done.error()));
      continue;
    }
    written[i] = 1;
  }
  ApplyResult out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (written[i]) {
      ++out.files;
      out.edits += files[i].edits.size();
    } else if (skipped[i]) {
      out.skipped.push_back({files[i].path, std::move(*skipped[i])});
    }
  }
  return out;
}

ApplyResult rename_apply_with_history(Ssh& ssh, const std::vector<FileEdits>& files,
                                      const std::optional<std::filesystem::path>& history_folder,
                                      std::optional<uint32_t> days) {
  if (!days) return rename_apply_files(ssh, files, nullptr);
  history::HistoryBatch batch(history_folder, *days);
  HistorySave history([&](const std::string& path, const std::string& text) { (void)batch.add(path, text); },
                      [&] { (void)batch.commit(); });
  return rename_apply_files(ssh, files, history);
}

}  // namespace uvo::rename
