// The decoders and encoders against the WHATWG Encoding Standard's outputs, generated from an
// implementation independent of ICU by ui/scripts/whatwg-cases.mjs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/git/process.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/text/encoding.hpp"
#include "platform/utf8.hpp"
#include "tests/support/build_paths.hpp"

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

// Decodes with Node: {"node": [...], "standard": [...]}, the hexadecimal UTF-8 of each input as
// Node's TextDecoder (ICU) and as the standard's own steps (ui/scripts/decode-check.mjs) give it.
nlohmann::ordered_json decode_in_node(const char* encoding, const std::vector<std::string>& inputs) {
  std::filesystem::path script;
  for (std::filesystem::path dir = testing_support::binary_dir(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / "ui/scripts/decode-check.mjs")) {
      script = dir / "ui/scripts/decode-check.mjs";
      break;
    }
  EXPECT_FALSE(script.empty()) << "ui/scripts/decode-check.mjs is not beside the build";
  nlohmann::ordered_json request{{"encoding", encoding}, {"inputs", nlohmann::ordered_json::array()}};
  for (const auto& bytes : inputs) request["inputs"].push_back(to_hex(bytes));
  auto run = run_process(ProcessRun{{"node", script.string()}, {}, dump_json(request)});
  EXPECT_TRUE(run && run->status == 0) << (run ? run->err : "node did not start");
  if (!run || run->status != 0) return nullptr;
  auto parsed = parse_json(run->out);
  return parsed ? *parsed : nlohmann::ordered_json(nullptr);
}

// Random EUC-JP input, seeded so a failure repeats. Well formed: ASCII, half-width katakana,
// JIS X 0208 pairs and JIS X 0212 triples within the standard's rows (unmapped pointers
// included), the last sequence maybe cut short. Raw: any bytes, leads and trails favoured.
std::vector<std::string> random_euc_jp(bool well_formed, size_t count) {
  std::mt19937 random(well_formed ? 20261217 : 17122026);
  auto pick = [&](unsigned lo, unsigned hi) { return static_cast<char>(std::uniform_int_distribution<unsigned>(lo, hi)(random)); };
  const unsigned char favoured[] = {0x8E, 0x8F, 0xA1, 0xA2, 0xDF, 0xE0, 0xF3, 0xF4, 0xFE, 0xFF, 0x80, 0xA0, 0x0A, 0x41};
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string bytes;
    size_t pieces = 1 + random() % 10;
    for (size_t i = 0; i < pieces; ++i) {
      if (!well_formed) {
        bytes.push_back(random() % 3 ? pick(0, 255) : static_cast<char>(favoured[random() % sizeof favoured]));
        continue;
      }
      switch (random() % 5) {
        case 0: bytes += pick(0x20, 0x7E); break;
        case 1: bytes += {'\x8E', pick(0xA1, 0xDF)}; break;
        case 2: bytes += {'\x8F', pick(0xA1, 0xF2), pick(0xA1, 0xFE)}; break;
        default: bytes += {pick(0xA1, 0xFE), pick(0xA1, 0xFE)};
      }
    }
    if (well_formed && random() % 4 == 0) bytes.pop_back();
    out.push_back(bytes);
  }
  return out;
}

// Node's TextDecoder is ICU's converter, which departs from the standard in its error handling
// (it hands C1 bytes through, and takes a bad trail byte again as the start of the next
// character, so "\xAD\x8F\xBC\xBC" reads a JIS X 0212 character where the standard gives
// U+FFFD for the pair and goes on after it) and decodes IBM's rows 0xF3 and 0xF4 of JIS X 0212,
// which the standard's index lacks. So well-formed text is checked against Node, and any bytes
// against the standard's own steps.
TEST(WhatwgEncodings, EucJpRandomBytesDecodeAsNodeAndTheStandard) {
  EncodingId id = id_of("euc-jp");
  for (bool well_formed : {true, false}) {
    auto inputs = random_euc_jp(well_formed, 4000);
    auto theirs = decode_in_node("euc-jp", inputs);
    ASSERT_TRUE(theirs.is_object());
    const auto& expected = theirs[well_formed ? "node" : "standard"];
    ASSERT_EQ(expected.size(), inputs.size());
    int wrong = 0;
    for (size_t i = 0; i < inputs.size() && wrong < 5; ++i) {
      std::string ours = to_hex(decode(id, inputs[i]));
      if (ours == expected[i].get<std::string>()) continue;
      ++wrong;
      ADD_FAILURE() << (well_formed ? "Node" : "the standard") << " reads " << to_hex(inputs[i]) << " as "
                    << expected[i].get<std::string>() << ", this decoder as " << ours;
    }
  }
}

}  // namespace
}  // namespace uvo
