/*
 * Pins down the JSON form of a CommandError and how operating system errors are turned into one.
 */
#include "core/error/command_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {
namespace {

TEST(CommandError, SerialisesAllThreeMembersInOrder) {
  // Comparing the whole text also fixes the member order and the explicit null for an absent
  // detail.
  EXPECT_EQ(dump_json(Json(command_error("io", "bad url"))),
            R"({"rudi":"io","message":"bad url","detail":null})");
  EXPECT_EQ(dump_json(Json(command_error("fs.exists", "exists", std::string("a")))),
            R"({"rudi":"fs.exists","message":"exists","detail":"a"})");
}

TEST(CommandError, OsErrorsBecomeIoWithTheSystemText) {
  CommandError e = io_error_to_command_error(IoError::from_errno(ENOENT));
  // strerror supplies the wording, so the test does not depend on the system's message text; the 2
  // is ENOENT's number on Linux.
  std::string text = std::string(std::strerror(ENOENT)) + " (os error 2)";
  EXPECT_STREQ(e.rudi, "io");
  EXPECT_EQ(e.message, text);
  EXPECT_EQ(e.detail, text);
  CommandError other = io_error_to_command_error(IoError::from_errno(EACCES));
  EXPECT_STREQ(other.rudi, "io");
  EXPECT_NE(other.message, e.message);
  // Failures that carry their own text keep it.
  EXPECT_EQ(io_error_to_command_error(IoError::with_text("cannot make an empty path absolute")).detail,
            "cannot make an empty path absolute");
}

}  // namespace
}  // namespace uvo
