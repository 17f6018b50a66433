// The encoding detector: uchardet's guess, mapped onto the standard's encodings and weighed
// towards windows-1252.

#include <uchardet.h>

#include <memory>
#include <string>

#include "core/text/text_codec.hpp"

namespace uvo {
namespace {

// The detector reads about 8 MB a second: past this much it is given only the lines that hold
// bytes outside ASCII (or an escape, for ISO-2022-JP), which are what tell encodings apart.
constexpr size_t kDetectorInput = 256u << 10;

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

// The detector is meant to expect windows-1252 (the top-level-domain hint "br"), a hint this
// build of it cannot take; so its answer is weighed here. A Latin code page other than
// windows-1252 stands only when windows-1252 would not read the bytes as plain Western text:
// on a few words the detector's language statistics are a guess ("piña" as ISO-8859-4), while
// Central-European texts soon hold a letter or sign that no Western text has there.
bool latin_code_page(EncodingId id) {
  switch (id) {
    case EncodingId::Iso8859_2:
    case EncodingId::Iso8859_3:
    case EncodingId::Iso8859_4:
    case EncodingId::Iso8859_10:
    case EncodingId::Iso8859_13:
    case EncodingId::Iso8859_14:
    case EncodingId::Iso8859_15:
    case EncodingId::Iso8859_16:
    case EncodingId::Windows1250:
    case EncodingId::Windows1254:
    case EncodingId::Windows1257:
    case EncodingId::Windows1258:
      return true;
    default:
      return false;
  }
}

bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// A letter in windows-1252, whether or not Western texts use it.
bool letter_1252(unsigned char c) {
  if (c < 0x80) return ascii_letter(c);
  if (c >= 0xC0) return c != 0xD7 && c != 0xF7;
  return c == 0x83 || c == 0x8A || c == 0x8C || c == 0x8E || c == 0x9A || c == 0x9C || c == 0x9E || c == 0x9F ||
         c == 0xAA || c == 0xBA;
}

// Whether the byte at `i`, read as windows-1252, is what Portuguese, Spanish, French, Italian,
// German or Catalan text has there: its letters (some only where those languages put them) and
// their punctuation.
bool western_at(std::string_view bytes, size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  const unsigned char prev = i > 0 ? static_cast<unsigned char>(bytes[i - 1]) : ' ';
  const unsigned char next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : ' ';
  const bool word_before = letter_1252(prev), word_after = letter_1252(next);
  const unsigned char lower_next = static_cast<unsigned char>(next | 0x20);
  switch (c) {
    // Anywhere: the common accented letters, ß, Œ œ.
    case 0xC0: case 0xC1: case 0xC2: case 0xC4: case 0xC7: case 0xC8: case 0xC9: case 0xCA: case 0xCB:
    case 0xCD: case 0xCE: case 0xCF: case 0xD1: case 0xD3: case 0xD4: case 0xD6: case 0xDA: case 0xDC: case 0xDF:
    case 0xE0: case 0xE1: case 0xE2: case 0xE4: case 0xE7: case 0xE8: case 0xE9: case 0xEA: case 0xEB:
    case 0xED: case 0xEE: case 0xEF: case 0xF1: case 0xF3: case 0xF4: case 0xF6: case 0xFA: case 0xFC:
    case 0x8C: case 0x9C:
      return true;
    case 0xC3: case 0xE3:  // ã: "ão", "ãe", "ãs", "irmã"
      return !word_after || lower_next == 'o' || lower_next == 'e' || lower_next == 's';
    case 0xD5: case 0xF5:  // õ: "ões", "põe"
      return lower_next == 'e' || lower_next == 's';
    case 0xCC: case 0xD2: case 0xD9: case 0xEC: case 0xF2: case 0xF9:  // ì ò ù end a word: "così", "però", "où"
      return !word_after;
    case 0xDB: case 0xFB:  // û inside a word: "sûr", "août"
      return word_after;
    case 0xAA: case 0xBA:  // ª º after a number or "n": "1ª", "nº"
      return !word_after && ((prev >= '0' && prev <= '9') || (prev | 0x20) == 'n');
    case 0xA1: case 0xBF:  // ¡ ¿ open a sentence
      return !word_before;
    case 0x91: case 0x92: case 0xB7:  // ‘ ’ · may stand between letters: "l’eau", "l·l"
      return true;
    case 0x80: case 0x84: case 0x85: case 0x93: case 0x94: case 0x95: case 0x96: case 0x97: case 0x99:
    case 0xA0: case 0xA3: case 0xA7: case 0xA9: case 0xAB: case 0xAE: case 0xB0: case 0xBB: case 0xD7:
      return !(word_before && word_after);
    default:
      return false;
  }
}

bool plain_western_text(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80 && !western_at(bytes, i)) return false;
  return true;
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
  if (latin_code_page(*id) && plain_western_text(bytes)) return kFallback;
  return *id;
}

}  // namespace uvo
