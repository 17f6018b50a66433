#include "app/search/replace_files.hpp"

#include "app/files/text_file.hpp"
#include "core/search/replace.hpp"
#include "core/text/text_codec.hpp"
#include "large/safe_write.hpp"

namespace uvo {
namespace {

constexpr const char* kLargeOrBinary = "large or binary";
constexpr const char* kLossy = "the file holds bytes its encoding cannot decode";

}  // namespace

std::expected<ReplaceSummary, std::string> replace_in_files(
    const std::vector<std::string>& paths, const FindPattern& pattern, std::string_view replacement,
    const std::function<void(const std::string&)>& after_read) {
  auto regex = replace_expression(pattern);
  if (!regex) return std::unexpected(regex.error());
  bool expand = pattern.regex && replacement.find('$') != std::string_view::npos;

  ReplaceSummary summary;
  for (const std::string& path : paths) {
    auto skip = [&](std::string reason) { summary.skipped.push_back({path, std::move(reason)}); };
    // The editor's own read: the fingerprint comes before the content, so a change in between
    // is caught at the write.
    auto read = read_text_file(path, kReplaceMaxFileBytes, kReplaceMaxLineBytes);
    if (!read) {
      skip(read.error().text());
      continue;
    }
    if (after_read) after_read(path);
    if (read->kind != TextKind::Text || !read->text) {
      skip(kLargeOrBinary);
      continue;
    }
    const DecodedText& decoded = *read->text;
    // Rewriting a lossy decoding would destroy the bytes it could not decode.
    if (decoded.lossy) {
      skip(kLossy);
      continue;
    }
    auto [text, count] = replace_all(*regex, decoded.text, replacement, expand);
    if (count == 0) continue;
    // Line breaks stay exactly where they were: the text is encoded without conversion.
    auto encoded = encode_file_text(text, decoded.encoding, decoded.bom, LineEnding::Lf);
    if (!encoded) {
      skip(encoding_error_text(encoded.error()));
      continue;
    }
    auto written = write_file_safely(path, *encoded, read->fingerprint);
    if (!written) {
      skip(save_error_text(written.error()));
      continue;
    }
    ++summary.files;
    summary.replacements += count;
  }
  return summary;
}

}  // namespace uvo
