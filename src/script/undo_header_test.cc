#include "script/undo_header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace zuta {
namespace {

TEST(UndoHeaderTest, LineReadsBackAsTheNameAndMatchesItsTarget) {
  const char* names[] = {"GAME.EXE", "dir/GAME.EXE", "x@y", "a\r", "with space", "/abs/path/f"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string line = undoHeaderLine(name);
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    std::optional<std::string_view> named = undoHeaderName(line);
    ASSERT_TRUE(named.has_value());
    EXPECT_TRUE(undoFileIsFor(*named, name));
    // A CR LF line end, as an undo file from a system that ends its lines so, reads the same.
    EXPECT_TRUE(undoFileIsFor(*undoHeaderName(line + "\r"), name));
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
      {"GAME.EXE", "game.exe", false},     {"x?y", "x@y", true},
      {"a", "a\nb", true},                 {"GAME", "GAME.EXE", false},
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
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "ZUTA\n", 5), 5);
  EXPECT_FALSE(readFirstLine(*zuta::testing::fileOfDescriptor(fds[0])).has_value());
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zuta
