#include "app/rename/apply.hpp"

#include "app/files/text_file.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/ssh.hpp"
#include "core/sftp/sftp.hpp"
#include "core/text/text_codec.hpp"
#include "large/safe_write.hpp"

namespace uvo::rename {
namespace {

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

ApplyResult rename_apply_files(Ssh& ssh, const std::vector<FileEdits>& files,
                               const HistorySave& history, const AfterRead& after_read) {
  ApplyResult out;
  for (const auto& fe : files) {
    auto skip = [&](std::string reason) { out.skipped.push_back({fe.path, std::move(reason)}); };
    // The system would end the name at the NUL and write another file than the one named.
    if (fe.path.find('\0') != std::string::npos) {
      skip("a path cannot contain a NUL byte");
      continue;
    }
    if (!fe.path.starts_with("ssh://")) {
      // The bytes first (the fingerprint is taken before them), then the decoding, so the round
      // trip can be checked against exactly what was read.
      auto read = read_text_bytes(fe.path, kApplyMaxBytes, kApplyMaxLine);
      if (!read) {
        skip(read.error().text());
        continue;
      }
      if (read->kind != TextKind::Text) {
        skip(kLargeOrBinary);
        continue;
      }
      DecodedText decoded = decode_file_text(read->bytes);
      auto bytes = edited_bytes(decoded, read->bytes, fe.edits, [&](const std::string& before) {
        if (history) history(fe.path, before);
      });
      if (!bytes) {
        skip(bytes.error());
        continue;
      }
      auto written = write_file_safely(fe.path, *bytes, read->fingerprint);
      if (!written) {
        skip(save_error_text(written.error()));
        continue;
      }
    } else {
      std::string_view rest = std::string_view(fe.path).substr(6);
      size_t slash = rest.find('/');
      std::string id(rest.substr(0, slash));
      std::string remote = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
      auto session = ssh_writable_session(ssh, id);
      if (!session) {
        skip(command_error_text(session.error()));
        continue;
      }
      auto& sftp = *(*session)->files;
      auto read = sftp::sftp_read_capped(sftp, remote, kApplyMaxBytes);
      if (!read) {
        skip(ssh_error_text(read.error()));
        continue;
      }
      if (after_read) after_read(remote);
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
      auto now = sftp::sftp_stat_entry(sftp, remote);
      if (!now) {
        skip(ssh_error_text(now.error()));
        continue;
      }
      if (now->size != read->entry.size || now->modified != read->entry.modified) {
        skip(kServerChanged);
        continue;
      }
      // Through a temporary file beside it and a replacing rename; its permissions are kept.
      auto written = sftp::sftp_write_file(sftp, remote, *bytes);
      if (!written) {
        skip(ssh_error_text(written.error()));
        continue;
      }
    }
    ++out.files;
    out.edits += fe.edits.size();
  }
  return out;
}

}  // namespace uvo::rename
