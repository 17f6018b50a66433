/*
 * Opens, checks and saves text files for the bridge. Thin command wrappers unpack the arguments
 * and hand them to text_open_reply, text_changed_answer and text_save_answer, which do the disk
 * work and can be called directly. The fingerprint ties them together: opening text puts it in the
 * header, and the caller sends it back to ask whether the file changed or to guard a save against
 * another program's edit. A save checks its metadata and text and encodes everything before it
 * writes.
 */
#include "app/files/commands.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "app/files/raw_save_request.hpp"
#include "app/files/save_errors.hpp"
#include "app/files/text_file.hpp"
#include "core/json/parse.hpp"
#include "large/errors.hpp"
#include "large/safe_write.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultMaxBytes = 32ULL * 1024 * 1024;
constexpr uint64_t kDefaultMaxLine = 50'000;

// A null `text` or `fp` gives null or false members, so large and binary files carry the same keys
// as text.
std::string header_json(TextKind kind, const fs::path& path, uint64_t size,
                        const DecodedText* text, bool readonly, const Fingerprint* fp) {
  Json h = Json::object();
  h["kind"] = std::string(text_kind_name(kind));
  h["path"] = path_text(path);
  h["name"] = path_name_text(path);
  h["size"] = size;
  h["encoding"] = text ? Json(text->encoding) : Json(nullptr);
  h["bom"] = text ? text->bom : false;
  h["lineEnding"] = text && text->line_ending
                        ? Json(std::string(line_ending_name(*text->line_ending)))
                        : Json(nullptr);
  h["lossy"] = text ? text->lossy : false;
  h["readonly"] = readonly;
  h["fingerprint"] = fp ? Json(text_fingerprint(*fp)) : Json(nullptr);
  return dump_json(h);
}

// The length is written byte by byte, lowest first, whatever the host's byte order: a header of
// 300 bytes (0x12C) gives 2C 01 00 00.
std::string binary_reply(const std::string& header, std::string_view text) {
  std::string out;
  out.reserve(4 + header.size() + text.size());
  auto n = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(header);
  out.append(text);
  return out;
}

}  // namespace

// Rust-style texts of a UTF-8 error, as the front end shows them.
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  // Decides whether the bytes after the valid prefix are cut off or wrong. In 61 C3 28 the prefix
  // is 1, C3 needs one more byte and 28 lies below 80: "invalid utf-8 sequence of 1 bytes from
  // index 1". In 61 62 E2 82 the input ends before the third byte, so it is incomplete from index
  // 2.
  size_t at = utf8_valid_prefix(bytes);
  if (at == bytes.size()) return std::nullopt;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = b(at);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Four leads narrow the range of their second byte: E0 and F0 exclude overlong forms, ED
    // excludes surrogates and F4 stops at U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  // A byte that can start no sequence leaves `need` at 0, skips the loop and is reported as one
  // bad byte.
  size_t bad = 1;
  for (size_t k = 1; need && k <= need; ++k) {
    if (at + k >= bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    unsigned char c = b(at + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
      // `k` is the count of good bytes, lead included: E2 82 41 fails at k = 2 and reports 2
      // bytes.
      bad = k;
      break;
    }
  }
  return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(at);
}

namespace {

Result<Binary> text_open(std::string path, std::optional<uint64_t> max_bytes,
                         std::optional<uint64_t> max_line, std::optional<std::string> encoding,
                         std::optional<bool> force_text) {
  auto reply = text_open_reply(path, max_bytes, max_line, encoding, force_text);
  if (!reply) return std::unexpected(reply.error());
  return Binary{std::move(*reply)};
}

Result<bool> text_changed(std::string path, FingerprintDto expected) {
  return text_changed_answer(path, expected);
}

Result<Json> text_save(RawText<"x-meta"> raw) {
  auto request = read_raw_save_request(std::move(raw), true);
  if (!request) return std::unexpected(request.error());
  return text_save_answer(std::move(request->body), request->header);
}

}  // namespace

// The reader's message and, where known, its position as " at line L column C".
std::string json_parse_failure(const std::string& text, const JsonParseError& e) {
  std::string message = e.message();
  size_t byte = std::min<size_t>(e.byte, text.size() + 1);
  size_t line = 1, column = 0;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

std::expected<SaveMeta, std::string> SaveMeta::read(const Json& value) {
  SaveMeta m;
  JsonFields f(value, "struct SaveMeta");
  f.required("path", m.path);
  f.required("encoding", m.encoding);
  f.required("bom", m.bom);
  f.required("lineEnding", m.line_ending);
  f.optional("expected", m.expected);
  f.optional("overwrite", m.overwrite);
  f.optional("atomic", m.atomic);
  return f.finish(std::move(m));
}

Result<std::string> text_open_reply(const std::string& path, std::optional<uint64_t> max_bytes,
                                    std::optional<uint64_t> max_line,
                                    const std::optional<std::string>& encoding,
                                    std::optional<bool> force_text) {
  auto absolute = absolute_text_path(path);
  if (!absolute) return fail(absolute.error());
  // A save killed on its way may have left the file torn behind its backup.
  tidy_interrupted_saves(*absolute);
  auto raw = read_text_bytes(*absolute, max_bytes.value_or(kDefaultMaxBytes),
                             max_line.value_or(kDefaultMaxLine));
  if (!raw) {
    std::error_code ec;
    // is_symlink looks at the link itself while exists follows it, so together they single out a
    // link whose target is gone; other failures keep the reader's error.
    if (std::filesystem::is_symlink(*absolute, ec) && !std::filesystem::exists(*absolute, ec))
      return fail("fs.danglingLink", "the link points to nothing", absolute->string());
    return fail(raw.error());
  }

  if (raw->kind == TextKind::Text) {
    DecodedText text;
    if (encoding) {
      auto as = decode_file_text_as(std::move(raw->bytes), *encoding);
      if (!as) return fail("encoding.unknown", "unknown encoding " + *encoding, *encoding);
      text = std::move(*as);
    } else {
      text = decode_file_text(std::move(raw->bytes));
    }
    std::string header = header_json(TextKind::Text, *absolute, raw->size, &text, raw->readonly,
                                     &raw->fingerprint);
    return binary_reply(header, text.text);
  }
  if (raw->kind == TextKind::Binary && force_text.value_or(false)) {
    auto text = decode_file_text_as(std::move(raw->bytes), "windows-1252");
    std::string shown;
    shown.reserve(text->text.size());
    for (char c : text->text) {
      // A NUL is shown as the visible symbol U+2400, so such text no longer matches the file's
      // bytes; the header below says read-only and carries no fingerprint to save against.
      if (c == '\0') {
        shown.append("\u2400");
      } else {
        shown.push_back(c);
      }
    }
    text->bom = false;
    text->lossy = false;
    std::string header = header_json(TextKind::Text, *absolute, raw->size, &*text, true, nullptr);
    return binary_reply(header, shown);
  }
  return binary_reply(header_json(raw->kind, *absolute, raw->size, nullptr, false, nullptr), {});
}

Result<bool> text_changed_answer(const std::string& path, const FingerprintDto& expected) {
  auto absolute = absolute_text_path(path);
  if (!absolute) return fail(absolute.error());
  auto now = file_fingerprint(*absolute);
  if (!now) {
    // A deleted file counts as changed; other failures leave the question open and are returned as
    // errors.
    if (io_is_not_found(now.error())) return true;
    return fail(now.error());
  }
  // An expected time that doesn't parse becomes absent, so the answer is "changed" and not an
  // error.
  return !(*now == fingerprint_from_dto(expected));
}

Result<Json> text_save_answer(std::string body, const std::string& meta_text) {
  auto parsed = parse_json(meta_text);
  if (!parsed) return fail("io", json_parse_failure(meta_text, parsed.error()));
  auto meta = SaveMeta::read(*parsed);
  if (!meta) return fail("io", meta.error());
  if (auto bad = utf8_error_text(body)) return fail("io", *bad);

  // The disk work, as save_text_file.
  auto absolute = absolute_text_path(meta->path);
  if (!absolute) return fail(absolute.error());
  // An unrecognised line ending falls back to LF and doesn't refuse the save.
  LineEnding ending = parse_line_ending(meta->line_ending).value_or(LineEnding::Lf);

  std::optional<Fingerprint> expected;
  if (meta->expected) {
    expected = fingerprint_from_dto(*meta->expected);
  } else if (meta->overwrite) {
    // Overwriting without a fingerprint takes the file's present one, so a change between here and
    // the write can still be noticed. If nothing is there, `expected` stays empty and the save
    // creates the file.
    struct stat st{};
    if (::stat(absolute->c_str(), &st) == 0) {
      auto now = file_fingerprint(*absolute);
      if (!now) return fail(now.error());
      expected = *now;
    }
  }

  auto bytes = encode_file_text(body, meta->encoding, meta->bom, ending);
  if (!bytes) {
    const EncodeError& e = bytes.error();
    if (e.kind == EncodeError::Kind::UnknownEncoding)
      return fail("encoding.unknown", encoding_error_text(e));
    return fail("edit.unencodable", encoding_error_text(e), char_to_utf8(e.character));
  }
  // The encoded bytes are a second copy of the document, so the text is given up before the write;
  // clear alone would keep its allocation.
  body.clear();
  body.shrink_to_fit();

  auto written = write_file_safely(*absolute, *bytes, expected,
                                   meta->atomic ? WritePolicy::Auto : WritePolicy::InPlace);
  if (!written) return std::unexpected(save_error_to_command_error(written.error()));

  Json reply = Json::object();
  reply["path"] = path_text(*absolute);
  reply["name"] = path_name_text(*absolute);
  reply["fingerprint"] = text_fingerprint(*written);
  return reply;
}

void bind_files_commands(CommandTable& table) {
  // The names pair with text_open's parameters by position and must keep their order.
  table.bind("text_open", command(&text_open, "path", "maxBytes", "maxLine", "encoding", "forceText"));
  table.bind("text_changed", command(&text_changed, "path", "expected"));
  table.bind("text_save", command(&text_save));
}

}  // namespace uvo
