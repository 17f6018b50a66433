// The decoders and encoders against the WHATWG Encoding Standard's outputs, generated from an
// implementation independent of ICU by ui/scripts/whatwg-cases.mjs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/encoding.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

struct WhatwgSingleByte {
  const char* encoding;
  char32_t points[128];
};
struct WhatwgDecode {
  const char* encoding;
  const char* bytes;  // hexadecimal
  const char* utf8;   // hexadecimal
};
struct WhatwgHash {
  const char* encoding;
  unsigned lead;
  uint64_t hash;
};
struct WhatwgBlockHash {
  const char* encoding;
  char32_t start;
  uint32_t count;
  uint64_t hash;
};

#include "core/text/testdata/whatwg_cases.inc"

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

EncodingId id_of(const char* name) {
  auto id = encoding_for_label(name);
  if (!id) ADD_FAILURE() << "no encoding " << name;
  return id.value_or(EncodingId::Utf8);
}

// FNV-1a 64 over outputs framed by their length (255 alone for none), as the generator hashes.
class Framed {
 public:
  void add(const std::optional<std::string>& bytes) {
    if (!bytes) return byte(255);
    byte(static_cast<unsigned char>(bytes->size()));
    for (unsigned char b : *bytes) byte(b);
  }
  uint64_t hash() const { return hash_; }

 private:
  void byte(unsigned char b) { hash_ = (hash_ ^ b) * 0x100000001b3ULL; }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

std::string decode(EncodingId id, std::string_view bytes) {
  bool lossy = false;
  return decode_bytes(id, bytes, lossy);
}

std::optional<std::string> encode(EncodingId id, char32_t c) {
  char32_t bad = 0;
  return encode_text(id, utf8_of(c), bad);
}

TEST(WhatwgEncodings, SingleByteTablesDecodeEveryByte) {
  for (const auto& table : kWhatwgSingleByte) {
    EncodingId id = id_of(table.encoding);
    std::string all, expected_all;
    for (unsigned b = 0; b < 256; ++b) {
      char32_t want = b < 0x80 ? b : table.points[b - 0x80];
      bool lossy = false;
      std::string got = decode_bytes(id, std::string(1, static_cast<char>(b)), lossy);
      EXPECT_EQ(to_hex(got), to_hex(utf8_of(want))) << table.encoding << " byte " << std::hex << b;
      EXPECT_EQ(lossy, want == 0xFFFD) << table.encoding << " byte " << std::hex << b;
      all.push_back(static_cast<char>(b));
      expected_all += utf8_of(want);
    }
    EXPECT_EQ(decode(id, all), expected_all) << table.encoding;
  }
}

// The standard's single-byte encoder: a character goes to the first byte that decodes to it,
// and every other character is an error.
TEST(WhatwgEncodings, SingleByteEncodersInvertTheirTables) {
  for (const auto& table : kWhatwgSingleByte) {
    EncodingId id = id_of(table.encoding);
    std::vector<int> byte_of(0x10000, -1);
    for (unsigned b = 0; b < 256; ++b) {
      char32_t c = b < 0x80 ? b : table.points[b - 0x80];
      if (c != 0xFFFD && byte_of[c] < 0) byte_of[c] = static_cast<int>(b);
    }
    int wrong = 0;
    for (char32_t c = 0; c < 0x10000 && wrong < 5; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char32_t bad = 0;
      auto got = encode_text(id, utf8_of(c), bad);
      if (byte_of[c] >= 0) {
        bool ok = got && *got == std::string(1, static_cast<char>(byte_of[c]));
        wrong += !ok;
        EXPECT_TRUE(ok) << table.encoding << " U+" << std::hex << static_cast<uint32_t>(c);
      } else {
        bool ok = !got && bad == c;
        wrong += !ok;
        EXPECT_TRUE(ok) << table.encoding << " U+" << std::hex << static_cast<uint32_t>(c)
                        << " should be unencodable, got " << to_hex(got.value_or(""));
      }
    }
  }
}

TEST(WhatwgEncodings, MultiByteErrorPathsDecodeAsTheStandard) {
  for (const auto& c : kWhatwgDecode) {
    std::string got = decode(id_of(c.encoding), from_hex(c.bytes));
    EXPECT_EQ(to_hex(got), c.utf8) << c.encoding << " " << c.bytes;
  }
}

// Writes this side's outputs of a differing line where `diff` can set them beside
// `node ui/scripts/whatwg-cases.mjs explain ...`.
std::string dump(const std::string& name, const std::string& lines) {
  std::string path = (std::filesystem::temp_directory_path() / ("uvo-whatwg-" + name + ".txt")).string();
  std::ofstream(path) << lines;
  return path;
}

// Every two-byte sequence, each decoded alone.
TEST(WhatwgEncodings, MultiBytePairsDecodeAsTheStandard) {
  for (const auto& c : kWhatwgPairs) {
    EncodingId id = id_of(c.encoding);
    Framed framed;
    std::string ours;
    for (unsigned trail = 0; trail < 256; ++trail) {
      std::string pair{static_cast<char>(c.lead), static_cast<char>(trail)};
      std::string got = decode(id, pair);
      framed.add(got);
      ours += to_hex(pair) + " " + to_hex(got) + "\n";
    }
    if (framed.hash() != c.hash)
      ADD_FAILURE() << c.encoding << " lead " << std::hex << c.lead << " differs: "
                    << dump(std::string(c.encoding) + "-" + to_hex(std::string(1, static_cast<char>(c.lead))), ours);
  }
}

// Every encodable character and every error, by blocks.
TEST(WhatwgEncodings, MultiByteEncodersAsTheStandard) {
  for (const auto& c : kWhatwgEncode) {
    EncodingId id = id_of(c.encoding);
    Framed framed;
    std::string ours;
    for (char32_t cp = c.start; cp < c.start + c.count; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      auto got = encode(id, cp);
      framed.add(got);
      std::ostringstream line;
      line << std::hex << static_cast<uint32_t>(cp) << " " << (got ? to_hex(*got) : "!") << "\n";
      ours += line.str();
    }
    if (framed.hash() != c.hash) {
      std::ostringstream name;
      name << c.encoding << "-" << std::hex << static_cast<uint32_t>(c.start);
      ADD_FAILURE() << c.encoding << " block " << std::hex << static_cast<uint32_t>(c.start) << "+"
                    << c.count << " differs: " << dump(name.str(), ours);
    }
  }
}

}  // namespace
}  // namespace uvo
