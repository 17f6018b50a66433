#pragma once
// The text-file commands: text_open (binary reply: u32 LE header length, the JSON TextHeader,
// the UTF-8 text), text_changed and text_save (raw body + "x-meta").

#include <cstdint>
#include <optional>
#include <string>

#include "app/files/fingerprint_dto.hpp"
#include "core/error/command_error.hpp"

namespace uvo {

class CommandTable;

void bind_files_commands(CommandTable& table);

// What the commands do, for callers in-process (tests, benchmarks).
Result<std::string> text_open_reply(const std::string& path, std::optional<uint64_t> max_bytes,
                                    std::optional<uint64_t> max_line,
                                    const std::optional<std::string>& encoding,
                                    std::optional<bool> force_text);

Result<bool> text_changed_answer(const std::string& path, const FingerprintDto& expected);

struct SaveMeta {
  std::string path;
  std::string encoding;
  bool bom = false;
  std::string line_ending;
  std::optional<FingerprintDto> expected;
  bool overwrite = false;
  bool atomic = true;

  static std::expected<SaveMeta, std::string> read(const Json& value);
};

// The describers of a save's refused metadata and text: the JSON reader's message with
// " at line L column C", and the first bad UTF-8 sequence with its byte index.
struct JsonParseError;
std::string json_parse_failure(const std::string& text, const JsonParseError& e);
std::optional<std::string> utf8_error_text(std::string_view bytes);

// The reply {"path", "name", "fingerprint"} of a save of `body` (UTF-8) with the metadata text.
Result<Json> text_save_answer(std::string body, const std::string& meta_text);

}  // namespace uvo
