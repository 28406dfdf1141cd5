/*
 * Pins the text that ScriptWriter appends to a string for the header and the script entries, and
 * checks that commandOf and readNumber take that text back as the intended command and value. The
 * static helpers that fill a buffer or give a size are compared with what the appending methods
 * produce, so the two ways of making an entry cannot drift apart. The tests share no state; each
 * builds its own strings.
 */
#include "script/script_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "script/commands.h"
#include "script/script_format.h"
#include "test_util.h"

namespace zuta {
namespace {

// Together these need a kept leading zero, the high nibble first and lower-case letters: the
// digits are 000fa5ff.
const unsigned char kBytes[] = {0x00, 0x0f, 0xa5, 0xff};

// The text a byte entry takes with its value written into a hole, as the undo writer
// fills it: byteBegin, byteEnd, then the value put in between.
std::string byteWithHole(uint8_t value) {
  std::string text;
  ScriptWriter writer(text);
  writer.byteBegin();
  // Taken between the two calls, so that the value goes after the marker and ahead of the line
  // end: 7 turns "@\n" into "@07\n" where the line end is a newline.
  std::size_t at = text.size();
  writer.byteEnd();
  char digits[ScriptWriter::kMaxByteValue];
  // byteValue returns the end of the digits it wrote, so the difference is their count: two for 7,
  // three for 255.
  text.insert(at, digits, static_cast<std::size_t>(ScriptWriter::byteValue(value, digits) - digits));
  return text;
}

TEST(ScriptWriterTest, WritesEachForm) {
  struct Case {
    const char* name;
    std::function<void(ScriptWriter&)> write;
    std::string text;
    Command command;  // what the text after the marker reads as
  } cases[] = {
      {"header", [](ScriptWriter& w) { w.undoHeader("GAME.EXE"); }, "ZUTA 1.2 unpatch file for GAME.EXE\n",
       Command::kNone},
      {"header with a marker", [](ScriptWriter& w) { w.undoHeader("a@b"); }, "ZUTA 1.2 unpatch file for a?b\n",
       Command::kNone},
      {"start", [](ScriptWriter& w) { w.start(272); }, "@st272\n", Command::kStart},
      {"start 0", [](ScriptWriter& w) { w.start(0); }, "@st0\n", Command::kStart},
      {"no start position", [](ScriptWriter& w) { w.start(-1); }, "@st-1\n", Command::kStart},
      {"largest start", [](ScriptWriter& w) { w.start(INT32_MAX); }, "@st2147483647\n", Command::kStart},
      {"skip", [](ScriptWriter& w) { w.skip(); }, "@sk\n", Command::kSkip},
      {"byte 0", [](ScriptWriter& w) { w.byte(0); }, "@00\n", Command::kByte},
      {"byte 7", [](ScriptWriter& w) { w.byte(7); }, "@07\n", Command::kByte},
      {"byte 10", [](ScriptWriter& w) { w.byte(10); }, "@10\n", Command::kByte},
      {"byte 99", [](ScriptWriter& w) { w.byte(99); }, "@99\n", Command::kByte},
      {"byte 100", [](ScriptWriter& w) { w.byte(100); }, "@100\n", Command::kByte},
      {"byte 255", [](ScriptWriter& w) { w.byte(255); }, "@255\n", Command::kByte},
      {"empty list",
       [](ScriptWriter& w) {
         w.listBegin();
         w.listEnd();
       },
       "@hx[]\n", Command::kHexList},
      {"list",
       [](ScriptWriter& w) {
         w.listBegin();
         w.listBytes(kBytes, sizeof kBytes);
         w.listEnd();
       },
       "@hx[000fa5ff]\n", Command::kHexList},
      {"list going on in a further entry",
       [](ScriptWriter& w) {
         w.listBegin();
         w.listBytes(kBytes, 2);
         w.listBreak();
         w.listBytes(kBytes + 2, 2);
         w.listEnd();
       },
       "@hx[000f]\n@hx[a5ff]\n", Command::kHexList},
      {"end", [](ScriptWriter& w) { w.end(); }, "@nd\n", Command::kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries go after what the string already holds.
    std::string text = "before";
    ScriptWriter writer(text);
    c.write(writer);
    EXPECT_EQ(text, "before" + testing::platformText(c.text));
    std::string_view entry(c.text);
    // This reads the table's text with its plain newlines, not the written one. The header has no
    // marker to drop and is looked up whole.
    EXPECT_EQ(commandOf(entry.substr(entry.starts_with(kCommandMarker) ? 1 : 0)), c.command);
  }
}

TEST(ScriptWriterTest, ByteValuesReadBackAsTheByte) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int value = 0; value <= 255; ++value) {
    SCOPED_TRACE(value);
    std::string text = byteWithHole(static_cast<uint8_t>(value));
    std::string expected;
    ScriptWriter(expected).byte(static_cast<uint8_t>(value));
    EXPECT_EQ(text, expected);
    std::string_view command = std::string_view(text).substr(1);
    EXPECT_EQ(commandOf(command), Command::kByte);
    // The line end still follows the digits here, and "07" must give 7 despite its leading zero.
    EXPECT_EQ(readNumber(command), value);
  }
}

TEST(ScriptWriterTest, NoByteValueIsNoCommand) {
  // "-01" in a byte entry's place: applying the entry writes nothing.
  char value[ScriptWriter::kMaxByteValue];
  std::string text(value, ScriptWriter::noByteValue(value));
  EXPECT_EQ(text, "-01");
  EXPECT_EQ(commandOf(text), Command::kNone);
}

TEST(ScriptWriterTest, ListDigitsAreTheListBytes) {
  std::vector<unsigned char> bytes;
  for (int value = 0; value <= 255; ++value) bytes.push_back(static_cast<unsigned char>(value));
  std::string appended;
  ScriptWriter(appended).listBytes(bytes.data(), bytes.size());
  // Filled with a character that is no hex digit, so that a position listDigits leaves out shows
  // up in the comparison.
  std::string filled(2 * bytes.size(), '?');
  EXPECT_EQ(ScriptWriter::listDigits(bytes.data(), bytes.size(), filled.data()), filled.data() + filled.size());
  EXPECT_EQ(appended, filled);
  EXPECT_EQ(appended.substr(0, 6), "000102");
  EXPECT_EQ(appended.substr(appended.size() - 6), "fdfeff");
}

TEST(ScriptWriterTest, SizesMatchWhatIsWritten) {
  // 9 and 10 lie on either side of a change in digit count, and negative positions add a sign; the
  // smallest int64_t takes 20 characters.
  const int64_t positions[] = {0, 9, 10, 272, -1, INT32_MAX, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min()};
  for (int64_t position : positions) {
    SCOPED_TRACE(position);
    std::string text;
    ScriptWriter(text).start(position);
    EXPECT_EQ(ScriptWriter::startSize(position), text.size());
  }
  std::string list;
  ScriptWriter writer(list);
  writer.listBegin();
  writer.listEnd();
  // The frame is an entry without digits: "@hx[", "]" and the line end, six characters when that
  // is a single newline.
  EXPECT_EQ(ScriptWriter::kListFrameSize, list.size());
}

TEST(ScriptWriterTest, LongestUndoListReadsBack) {
  // A list entry of kMaxUndoListBytes is a command text within the longest length with
  // its line end, so that applying the undo file reads it; a byte more would not be.
  std::vector<unsigned char> bytes(kMaxUndoListBytes, 0xab);
  std::string text;
  ScriptWriter writer(text);
  writer.listBegin();
  writer.listBytes(bytes.data(), bytes.size());
  writer.listEnd();
  // The command text: all but the marker.
  EXPECT_LE(text.size() - 1, kMaxCommandText);
  // One more byte would add two hex digits, so both checks together make kMaxUndoListBytes the
  // largest count that fits, not just one that does.
  EXPECT_GT(text.size() - 1 + 2, kMaxCommandText);
}

}  // namespace
}  // namespace zuta
