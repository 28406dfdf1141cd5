#include "run/undo_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "script/script_format.h"

namespace zuta {
namespace {

TEST(UndoNameTest, ReplacesTheLastThreeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"FIX.PAT", "FIX.old"}, {"PATCH", "PAold"},    {"FIX.P", "FIold"},     {"D.IR/AB", "D.IRold"},
      {"ABC", "old"},         {"AB", "old"},         {"A", "old"},           {"", "old"},
      {"ol", "old"},          {"FIX.old", ""},        {"old", ""},            {"xold", ""},
      {"a.old/P", "a.olold"},
      // Where names are case-blind (Windows), these end in "old" too.
      {"FIX.OLD", kCaseBlindNames ? "" : "FIX.old"}, {"FIX.Old", kCaseBlindNames ? "" : "FIX.old"},
      {"xOLD", kCaseBlindNames ? "" : "xold"},
  };
  for (const auto& [patch, undo] : cases) {
    SCOPED_TRACE(patch);
    EXPECT_EQ(undoFileName(patch), undo);
    // The rule alone, for a patch that is no undo file whatever its name, is the same
    // but where the name ends in "old" (in any case where names are case-blind), which
    // gives itself, spelled "old".
    std::string by_rule = undoNameByRule(patch);
    std::string itself = std::string(patch).substr(0, std::string(patch).size() - 3) + "old";
    EXPECT_EQ(by_rule, *undo != '\0' ? std::string(undo) : itself);
  }
}

// A kept undo file is read as the undo file it is, though it is applied as any patch.
TEST(UndoNameTest, KeptNamesReadAsUndoFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"FIX.old", true},       {"FIX.old.~1~", true},  {"FIX.old.~12~", true}, {"FIX.PAT", false},
      {"FIX.old.~~", false},   {"FIX.old~1~", false},  {"FIX.PAT.~1~", false}, {"threshold", true},
      {"FIX.OLD.~1~", kCaseBlindNames},
  };
  for (const auto& [name, reads_as_undo] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readsAsUndoFile(name), reads_as_undo);
  }
  EXPECT_EQ(keptUndoName("FIX.old", 3), "FIX.old.~3~");
  EXPECT_TRUE(readsAsUndoFile(keptUndoName("d/FIX.old", 7)));
  EXPECT_FALSE(isUndoFileName(keptUndoName("FIX.old", 1)));
}

}  // namespace
}  // namespace zuta
