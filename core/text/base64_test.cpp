/*
 * Checks the encoder against fixed pairs and against OpenSSL's EVP_EncodeBlock on generated bytes.
 */
#include "core/text/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace uvo {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
}

TEST(Base64, AgreesWithOpenSslOnRandomBytesAndKeepsWhatWasBefore) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (size_t size = 0; size < 600; size += 1 + size / 8) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // One byte more than the text, for the NUL that EVP_EncodeBlock writes after it; the returned
    // count leaves it out.
    std::string expected((size + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(size));
    expected.resize(static_cast<size_t>(written));
    // A non-empty start shows whether the append overwrites what was there.
    std::string out = "{\"bytes\":\"";
    append_base64(out, bytes);
    EXPECT_EQ(out, "{\"bytes\":\"" + expected) << size;
  }
}

}  // namespace
}  // namespace uvo
