#include "test_util.h"

namespace zuta::testing {
namespace {

class ExampleTest : public TempDirTest {};

// The sample patch rewrites five bytes of GAME.EXE and its undo file puts them back.
TEST_F(ExampleTest, PatchAndUndoRoundTrip) {
  std::string game(300, '\x11');
  game.replace(272, 6, "\x74\x3a\x4e\x4f\x20\x42");
  write("GAME.EXE", game);
  write("FIX.PAT",
        "Sample patch for GAME.EXE: skip the intro\n@st272   jump over the intro\n"
        "@hx[eb3c]\n@pa[OK]\n@sk\n@65\n@nd\n");

  RunResult run = zuta({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, platformText(kBanner));
  EXPECT_EQ(read("GAME.EXE").substr(272, 6), "\xeb\x3c\x4f\x4b\x20\x41");
  EXPECT_EQ(read("FIX.old"),
            platformText("ZUTA 1.2 unpatch file for GAME.EXE\n@st272\n@hx[743a]\n@hx[4e4f]\n@sk\n@66\n@nd\n"));

  RunResult undo = zuta({"GAME.EXE", "FIX.old"});
  EXPECT_EQ(undo.status, 0);
  EXPECT_EQ(read("GAME.EXE"), game);
}

}  // namespace
}  // namespace zuta::testing
