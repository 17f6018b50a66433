#include "app/search/replace_files.hpp"

#include <optional>

#include "app/files/text_file.hpp"
#include "core/json/read.hpp"
#include "core/search/replace.hpp"
#include "core/text/text_codec.hpp"
#include "large/safe_write.hpp"

namespace uvo {
namespace {

constexpr const char* kLargeOrBinary = "large or binary";
constexpr const char* kLossy = "the file holds bytes its encoding cannot decode";
constexpr const char* kLimitHit = "the expression ran into its match limit";

// UTF-16 positions of ascending byte offsets into valid UTF-8, counted in one pass.
class Utf16Counter {
 public:
  explicit Utf16Counter(std::string_view text) : text_(text) {}
  uint64_t at(size_t byte) {
    for (; byte_ < byte; ++byte_) {
      auto c = static_cast<unsigned char>(text_[byte_]);
      if ((c & 0xC0) != 0x80) units_ += c >= 0xF0 ? 2 : 1;
    }
    return units_;
  }

 private:
  std::string_view text_;
  size_t byte_ = 0;
  uint64_t units_ = 0;
};

// Empty when the expression ran into a limit: the text then stays as it is.
std::optional<std::vector<TextChange>> open_text_changes(const Regex& regex, std::string_view text,
                                                         std::string_view replacement, bool expand) {
  RegexScratch scratch(regex);
  Utf16Counter position(text);
  std::vector<TextChange> changes;
  for_each_match(regex, text, scratch, [&](RegexSpan m) {
    TextChange change;
    change.from = position.at(m.start);
    change.to = position.at(m.end);
    change.insert = expand ? expand_replacement(replacement, regex, scratch, text)
                           : std::string(replacement);
    changes.push_back(std::move(change));
    return true;
  });
  if (scratch.limit_hit()) return std::nullopt;
  return changes;
}

}  // namespace

std::expected<OpenText, std::string> OpenText::read(const nlohmann::ordered_json& value) {
  OpenText t;
  JsonFields f(value, "struct OpenText");
  f.required("path", t.path).required("text", t.text);
  return f.finish(std::move(t));
}

std::expected<ReplaceSummary, std::string> replace_in_files(
    const std::vector<std::string>& paths, const FindPattern& pattern, std::string_view replacement,
    const std::vector<OpenText>& open,
    const std::function<void(const std::string&)>& after_read) {
  auto regex = replace_expression(pattern);
  if (!regex) return std::unexpected(regex.error());
  bool expand = pattern.regex && replacement.find('$') != std::string_view::npos;

  ReplaceSummary summary;
  for (const OpenText& doc : open) {
    auto changes = open_text_changes(*regex, doc.text, replacement, expand);
    if (!changes) {
      summary.skipped.push_back({doc.path, kLimitHit});
      continue;
    }
    if (!changes->empty()) summary.open.push_back({doc.path, std::move(*changes)});
  }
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
    auto [text, count, limit_hit] = replace_all(*regex, decoded.text, replacement, expand);
    // Rewritten up to the limit, the file would lose the matches after it without a word.
    if (limit_hit) {
      skip(kLimitHit);
      continue;
    }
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
