/*
 * Runs tables of texts through command classification and number reading, then checks the
 * positions a scan reports.
 */
#include "script/commands.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

namespace zuta {
namespace {

using namespace std::string_literals;

TEST(CommandOfTest, FirstBytesNameTheCommand) {
  // "hxjunk" counts as a hex list but a bare "pa" as nothing, so the text list's prefix has to be
  // longer than two bytes.
  const std::pair<std::string, Command> cases[] = {
      {"st272", Command::kStart},   {"sk", Command::kSkip},          {"65", Command::kByte},
      {"007", Command::kByte},      {"hx[41]", Command::kHexList},  {"hxjunk", Command::kHexList},
      {"pa[OK]", Command::kTextList}, {"pa", Command::kNone},        {"nd trailer", Command::kEnd},
      {"5", Command::kNone},        {"ST272", Command::kNone},       {" st1", Command::kNone},
      {"@st1", Command::kNone},     {"", Command::kNone},            {"s", Command::kNone},
  };
  for (const auto& [text, command] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(commandOf(text), command);
  }
  EXPECT_TRUE(writesBytes(Command::kByte) && writesBytes(Command::kHexList) && writesBytes(Command::kTextList));
  EXPECT_FALSE(writesBytes(Command::kStart) || writesBytes(Command::kSkip) || writesBytes(Command::kEnd));
}

TEST(ReadNumberTest, ReadsSignedDecimalWrappingIn32Bits) {
  // 99999999999 is 23 * 2^32 + 1215752191, and only the remainder stays. The literal with the NUL
  // is split so that the 2 does not join the octal escape, and its s suffix keeps the bytes after
  // the NUL.
  const std::pair<std::string, int32_t> cases[] = {
      {"", 0},
      {"12", 12},
      {"007", 7},
      {" \t\n\v\f\r12", 12},
      {"+7", 7},
      {"-7", -7},
      {"- 7", 0},
      {"+-3", 0},
      {"x1", 0},
      {"12x3", 12},
      {"0x100", 0},
      {"1\0" "2"s, 1},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MIN},
      {"-2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"4294967298", 2},
      {"-4294967297", -1},
      {"99999999999", 1215752191},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(readNumber(text), value);
  }
}

TEST(ReadNumberTest, ScanTellsWhereTheSignAndDigitsAre) {
  // The blanks take 0 and 1, the sign 2 and the digits 3 to 6, so end is 7, at the x.
  NumberText number = scanNumber(" \t-0123x");
  EXPECT_EQ(number.sign, 2u);
  EXPECT_EQ(number.digits, 3u);
  EXPECT_EQ(number.end, 7u);
  EXPECT_EQ(number.value, -123);
  // Equal digits and end tell a missing number from a written 0.
  NumberText none = scanNumber("  x");
  EXPECT_EQ(none.digits, none.end);
  EXPECT_EQ(none.value, 0);
}

}  // namespace
}  // namespace zuta
