// The encoding detector: uchardet's guess, mapped onto the standard's encodings.

#include <uchardet.h>

#include <memory>
#include <string>

#include "core/text/text_codec.hpp"

namespace uvo {
namespace {

// The detector reads about 8 MB a second: past this much it is given only the lines that hold
// bytes outside ASCII (or an escape, for ISO-2022-JP), which are what tell encodings apart.
constexpr size_t kDetectorInput = 1u << 20;

std::string detector_sample(std::string_view bytes) {
  std::string sample;
  size_t from = 0;
  while (from < bytes.size() && sample.size() < kDetectorInput) {
    size_t end = bytes.find('\n', from);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(from, end - from);
    for (char c : line) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\x1B') {
        sample.append(line.substr(0, kDetectorInput - sample.size()));
        break;
      }
    }
    from = end;
  }
  return sample;
}

}  // namespace

EncodingId detect_legacy_encoding(std::string_view bytes) {
  constexpr EncodingId kFallback = EncodingId::Windows1252;
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(),
                                                                                    uchardet_delete);
  if (!detector || bytes.empty()) return kFallback;
  std::string sample;
  if (bytes.size() > kDetectorInput) {
    sample = detector_sample(bytes);
    bytes = sample;
  }
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return kFallback;
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  if (!name || !*name) return kFallback;
  std::string label(name);
  // Names of the detector that are no labels of the standard.
  if (label == "UHC") label = "euc-kr";
  if (label == "MAC-CYRILLIC") label = "x-mac-cyrillic";
  if (label == "MAC-CENTRALEUROPE") return kFallback;
  auto id = encoding_for_label(label);
  // Bytes that are not UTF-8 are not decoded as UTF-8; nor as the encodings that need a mark
  // or that would turn the whole file into one replacement character.
  if (!id || *id == EncodingId::Utf8 || *id == EncodingId::Utf16Le ||
      *id == EncodingId::Utf16Be || *id == EncodingId::Replacement)
    return kFallback;
  return *id;
}

}  // namespace uvo
