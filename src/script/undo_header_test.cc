#include "script/undo_header.h"

#include <gtest/gtest.h>

#include <string>

#include "script/script_format.h"
#include "test_util.h"

namespace zuta {
namespace {

TEST(UndoHeaderTest, LineReadsBackAsTheNameAndMatchesItsTarget) {
  const char* names[] = {"GAME.EXE", "dir/GAME.EXE", "x@y", "a\r", "with space", "/abs/path/f", "C:\\dir\\GAME.EXE",
                         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string line = undoHeaderLine(name);
    ASSERT_TRUE(line.ends_with(kLineEnd));
    line.resize(line.size() - kLineEnd.size());
    std::optional<std::string_view> named = undoHeaderName(line);
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(undoFileIsFor(*named, name));
    // Either line end, as an undo file from either system ends its lines, reads the same.
    EXPECT_TRUE(undoFileIsFor(*undoHeaderName(line + "\r"), name));
    EXPECT_TRUE(undoFileIsFor(*undoHeaderName(line + "\n"), name));
  }
}

TEST(UndoHeaderTest, BaseNamesDecide) {
  struct Case {
    const char* header_name;
    const char* target;
    bool is_for;
  } cases[] = {
      {"GAME.EXE", "GAME.EXE", true},      {"copy/GAME.EXE", "GAME.EXE", true},
      {"GAME.EXE", "/elsewhere/GAME.EXE", true}, {"OTHER.BIN", "GAME.EXE", false},
      {"GAME.EXE", "game.exe", kCaseBlindNames}, {"x?y", "x@y", true},
      {"a", "a\nb", true},                 {"GAME", "GAME.EXE", false},
      // A header written on Windows names its target by a Windows path; on either system
      // its base name is after the last backslash.
      {"C:\\dir\\GAME.EXE", "GAME.EXE", true}, {"C:\\dir\\GAME.EXE", "dir/GAME.EXE", true},
      {"C:\\dir\\GAME.EXE", "C:\\other\\GAME.EXE", true}, {"C:\\GAME.EXE\\OTHER.BIN", "GAME.EXE", false},
      {"D:GAME.EXE", "GAME.EXE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header_name) + " / " + c.target);
    EXPECT_EQ(undoFileIsFor(c.header_name, c.target), c.is_for);
  }
  EXPECT_FALSE(undoHeaderName("ZUTA 1.2 unpatch file").has_value());
  EXPECT_FALSE(undoHeaderName("threshold\n").has_value());
}

// A pipe cannot be read from its start without taking its bytes from the run.
TEST(UndoHeaderTest, FirstLineOfAPipeIsNotRead) {
  testing::TestPipe pipe(/*file_writes=*/false);
  ASSERT_TRUE(pipe.ok());
  ASSERT_TRUE(pipe.write("ZUTA\n"));
  EXPECT_FALSE(readFirstLine(pipe.file()).has_value());
  char first = 0;
  EXPECT_EQ(pipe.file().read(&first, 1).value, 1) << "the pipe's bytes were taken";
  EXPECT_EQ(first, 'Z');
}

}  // namespace
}  // namespace zuta
