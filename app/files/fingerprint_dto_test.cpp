/*
 * Checks the fingerprint's way to its bridge form and back, the JSON shapes its reader takes or
 * refuses, and the mapping of save errors to command errors. No file is needed: fingerprints and
 * errors are built by hand, and the comparison with JSON text also fixes the order of the keys.
 */
#include "app/files/fingerprint_dto.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "app/files/save_errors.hpp"

namespace uvo {
namespace {

TEST(FingerprintDto, ConvertsTimesAndIdentities) {
  Fingerprint fp;
  fp.size = 10;
  fp.samples = 0xFFFFFFFF;
  fp.modified = kUnixEpochTicks + 17;  // 1.7 microseconds after 1970
  // Two halves of 1 join to 2^64 + 1 = 18446744073709551617, which needs more than 64 bits.
  fp.identity = FileIdentity{1, 1};
  FingerprintDto dto = text_fingerprint(fp);
  EXPECT_EQ(Json(dto).dump(),
            R"({"size":10,"modified":"1700","fileId":"18446744073709551617","samples":4294967295})");
  // The round trip is exact because 1700 ns is a whole number of ticks.
  EXPECT_EQ(fingerprint_from_dto(dto), fp);

  fp.modified = kUnixEpochTicks - 1;  // before 1970
  fp.identity.reset();
  EXPECT_EQ(Json(text_fingerprint(fp)).dump(), R"({"size":10,"modified":null,"fileId":null,"samples":4294967295})");

  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> ticks;
  };
  // 250 ns hold two whole ticks and the rest is cut off. 2^128 doesn't parse and is absent, while
  // 2^128 - 1 parses and is capped.
  const Case cases[] = {
      {"0", kUnixEpochTicks},
      {"+250", kUnixEpochTicks + 2},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"340282366920938463463374607431768211456", std::nullopt},  // 2^128
      {"340282366920938463463374607431768211455", UINT64_MAX},    // beyond file times
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FingerprintDto in{1, c.text, std::nullopt, 2};
    EXPECT_EQ(fingerprint_from_dto(in).modified, c.ticks) << c.text.value_or("null");
  }
}

TEST(FingerprintDto, ReadsTheObjectOrTheArray) {
  // Key order is free, the unknown member is ignored, and the absent `modified` reads as empty.
  auto object = FingerprintDto::read(Json::parse(R"({"samples":3,"size":4,"other":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, 4u);
  EXPECT_FALSE(object->modified);
  auto array = FingerprintDto::read(Json::parse(R"([4,"100",null,3])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->modified, "100");
  // In turn: samples missing, a negative size, samples of 2^32 that overflow 32 bits, an array of
  // three, a number where the time string belongs, and a bare string.
  for (const char* bad : {R"({"size":4})", R"({"size":-1,"samples":0})", R"({"size":1,"samples":4294967296})",
                          R"([4,"1",null])", R"([4,1,null,3])", R"("x")"}) {
    EXPECT_FALSE(FingerprintDto::read(Json::parse(bad))) << bad;
  }
}

TEST(SaveErrors, BecomeCommandErrorsWithTheirKeys) {
  struct Case {
    SaveError error;
    const char* code;
    std::string text;
  };
  // A plain ENOSPC brings no byte counts, so its text shows zeros; EACCES has no key of its own
  // and becomes "io".
  const Case cases[] = {
      {SaveError::changed_on_disk(), "save.originalChanged", "the file changed on disk since it was opened"},
      {SaveError::deleted(), "save.originalMissing", "the file was deleted since it was opened"},
      {SaveError::exists(), "save.exists", "the file already exists"},
      {SaveError::no_space(1000, 10), "save.noSpace", "not enough disk space: 1000 bytes needed, 10 free"},
      {io_to_save_error(IoError::from_errno(ENOSPC)), "save.noSpace", "not enough disk space: 0 bytes needed, 0 free"},
      {SaveError::cancelled(), "save.cancelled", "save cancelled"},
      {SaveError::in_use(IoError::from_errno(EBUSY)), "save.locked",
       "the file is in use by another program: Device or resource busy (os error 16)"},
      {SaveError::same_file(), "save.sameFile", "the selection cannot go over its own file"},
      {io_to_save_error(IoError::from_errno(EACCES)), "io", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    CommandError e = save_error_to_command_error(c.error);
    EXPECT_STREQ(e.rudi, c.code);
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.detail, c.text);
  }
}

}  // namespace
}  // namespace uvo
