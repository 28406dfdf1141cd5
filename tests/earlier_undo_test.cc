// An undo file that an earlier run left is never truncated or written over: zuta keeps it
// as NAME.~N~ and says so on standard error, and the kept file still puts back what it
// recorded.
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "fault_file_system.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kHeader[] = "ZUTA 1.2 unpatch file for GAME.EXE\n";

class EarlierUndoTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    game_ = readFile(ZUTA_EXAMPLES_DIR "/GAME.EXE");
    fix_ = readFile(ZUTA_EXAMPLES_DIR "/FIX.PAT");
    write("GAME.EXE", game_);
    write("FIX.PAT", fix_);
  }

  std::string game_;
  std::string fix_;
};

// The shipped example applied twice, then both undo files applied, newest first.
TEST_F(EarlierUndoTest, SecondRunKeepsTheFirstUndoFile) {
  ASSERT_EQ(zuta({"GAME.EXE", "FIX.PAT"}).status, 0);
  const std::string patched = read("GAME.EXE");
  const std::string first_undo = read("FIX.old");

  RunResult second = zuta({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, platformText(kBanner));
  EXPECT_EQ(second.err, platformText("zuta: kept the earlier undo file as 'FIX.old.~1~'\n"));
  EXPECT_EQ(read("FIX.old.~1~"), first_undo);
  EXPECT_EQ(read("FIX.old"), platformText(std::string(kHeader) + "@st272\n@hx[eb3c]\n@hx[4f4b]\n@sk\n@65\n@nd\n"));

  EXPECT_EQ(zuta({"GAME.EXE", "FIX.old"}).status, 0);
  EXPECT_TRUE(read("GAME.EXE") == patched);
  RunResult kept = zuta({"GAME.EXE", "FIX.old.~1~"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, "");
  EXPECT_TRUE(read("GAME.EXE") == game_) << "the kept undo file does not restore the original";
  EXPECT_TRUE(fileExists(path("FIX.old.old")));
}

TEST_F(EarlierUndoTest, KeptUnderTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // files besides GAME.EXE and FIX.PAT
    std::string patch;                          // the patch file to apply
    std::string err;                            // on standard error
    std::map<std::string, std::string> after;   // files that must hold these bytes
  };
  const Case cases[] = {
      {"numbers in use are skipped",
       {{"FIX.old", "earlier"}, {"FIX.old.~1~", "one"}, {"FIX.old.~2~", "two"}},
       "FIX.PAT",
       "zuta: kept the earlier undo file as 'FIX.old.~3~'\n",
       {{"FIX.old.~1~", "one"}, {"FIX.old.~2~", "two"}, {"FIX.old.~3~", "earlier"}}},
      {"a free number below one in use is taken",
       {{"FIX.old", "earlier"}, {"FIX.old.~2~", "two"}},
       "FIX.PAT",
       "zuta: kept the earlier undo file as 'FIX.old.~1~'\n",
       {{"FIX.old.~1~", "earlier"}, {"FIX.old.~2~", "two"}}},
      {"another patch with the same undo name",
       {{"FIX.BIN", "@st0\n@hx[00]\n@nd\n"}, {"FIX.old", "undo of FIX.BIN"}},
       "FIX.BIN",
       "zuta: kept the earlier undo file as 'FIX.old.~1~'\n",
       {{"FIX.old.~1~", "undo of FIX.BIN"}}},
      {"an empty file is kept too",
       {{"FIX.old", ""}},
       "FIX.PAT",
       "zuta: kept the earlier undo file as 'FIX.old.~1~'\n",
       {{"FIX.old.~1~", ""}}},
      // Where names are case-blind, that is the file under the undo name.
      {"a file under the name in another case",
       {{"fix.OLD", "earlier"}},
       "FIX.PAT",
       kCaseBlindNames ? "zuta: kept the earlier undo file as 'FIX.old.~1~'\n" : "",
       {{kCaseBlindNames ? "FIX.old.~1~" : "fix.OLD", "earlier"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, bytes] : c.before) write(name, bytes);
    write("GAME.EXE", game_);
    RunResult run = zuta({"GAME.EXE", c.patch});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, platformText(kBanner));
    EXPECT_EQ(run.err, platformText(c.err));
    EXPECT_TRUE(read("FIX.old").starts_with(platformText(kHeader)));
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(read(name), bytes) << name;
    if (c.err.empty()) {
      EXPECT_FALSE(fileExists(path("FIX.old.~1~")));
    }
    for (const std::string& name : names()) {
      if (name.starts_with("FIX.old")) remove(name);
    }
  }
}

// A run that fails at once (a typo before the first list) still keeps the earlier file.
TEST_F(EarlierUndoTest, FailedRunKeepsItToo) {
  ASSERT_EQ(zuta({"GAME.EXE", "FIX.PAT"}).status, 0);
  const std::string first_undo = read("FIX.old");
  write("FIX.PAT", "@ST272\n@hx[eb3c]\n@nd\n");
  RunResult run = zuta({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, platformText(kBanner + kNoStart));
  EXPECT_EQ(run.err, platformText("zuta: kept the earlier undo file as 'FIX.old.~1~'\n" + notChanged("GAME.EXE")));
  EXPECT_EQ(read("FIX.old.~1~"), first_undo);
  EXPECT_EQ(read("FIX.old"), platformText(kHeader));
}

// A kept undo file is applied as any patch, but read as the undo file it is: one a crash
// cut short carries out no entry cut short, and its first NUL ends it.
TEST_F(EarlierUndoTest, KeptUndoFileIsReadAsAnUndoFile) {
  struct Case {
    const char* name;
    std::string kept;
  } cases[] = {
      {"cut inside a byte entry", "ZUTA 1.2 unpatch file for T\n@st3\n@12"},
      {"zeros after a whole entry", "ZUTA 1.2 unpatch file for T\n@st3\n@123\n" + std::string(600, '\0') + "@st4\n@65\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("T", std::string("ABC\0EFG", 7));
    write("FIX.old.~1~", c.kept);
    RunResult run = zuta({"T", "FIX.old.~1~"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, platformText(kBanner + kPrematureEnd));
    EXPECT_EQ(read("T"), c.name[0] == 'c' ? std::string("ABC\0EFG", 7) : std::string("ABC{EFG"));
    EXPECT_TRUE(fileExists(path("FIX.old.old")));  // its own undo file, as for any patch
    remove("FIX.old.old");
  }
}

// A symbolic link under the undo name is kept as it is, and the file it points to is not
// touched.
TEST_F(EarlierUndoTest, SymbolicLinkIsKeptAndItsFileUntouched) {
  if (kWindows) GTEST_SKIP() << "wine shows a symbolic link as its target";
  write("other.txt", "keep me");
  fs::create_symlink("other.txt", path("FIX.old"));
  RunResult run = zuta({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "zuta: kept the symbolic link as 'FIX.old.~1~'\n");
  EXPECT_EQ(read("other.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(path("FIX.old.~1~")));
  EXPECT_EQ(fs::read_symlink(path("FIX.old.~1~")), "other.txt");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("FIX.old"))));
  EXPECT_TRUE(read("FIX.old").starts_with(kHeader));
}

// A rename that fails stops the run before any file is changed; a name taken between the
// look and the rename is not replaced, the next number is tried.
TEST_F(EarlierUndoTest, RenameFailures) {
  write("FIX.old", "earlier");
  FaultFileSystem refusing;
  refusing.fail(FaultFileSystem::Kind::kRename, 1, EACCES);
  RunResult refused = zutaOver(refusing, "GAME.EXE", "FIX.PAT");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kBanner + std::string("file error: Cannot create '") + path("FIX.old") + ".~1~'.\n");
  EXPECT_EQ(refused.err, "zuta: cannot create '" + path("FIX.old") + ".~1~': Permission denied\n" +
                             notChanged(path("GAME.EXE")));
  EXPECT_TRUE(read("GAME.EXE") == game_);
  EXPECT_EQ(read("FIX.old"), "earlier");
  EXPECT_FALSE(fileExists(path("FIX.old.~1~")));

  FaultFileSystem racing;
  racing.fail(FaultFileSystem::Kind::kRename, 1, EEXIST);
  RunResult raced = zutaOver(racing, "GAME.EXE", "FIX.PAT");
  EXPECT_EQ(raced.status, 0);
  EXPECT_EQ(raced.err, "zuta: kept the earlier undo file as '" + path("FIX.old") + ".~2~'\n");
  EXPECT_EQ(read("FIX.old.~2~"), "earlier");
}

// The kept name and the new file are made durable (their folder synced), and the new
// file's entries synced, before the first target byte is written.
TEST_F(EarlierUndoTest, NamesAreSyncedBeforeTheTargetChanges) {
  using Kind = FaultFileSystem::Kind;
  write("FIX.old", "earlier");
  FaultFileSystem recording;
  ASSERT_EQ(zutaOver(recording, "GAME.EXE", "FIX.PAT").status, 0);
  const auto& calls = recording.calls();
  auto first = [&](auto matches) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (matches(calls[i])) return static_cast<int>(i);
    }
    return -1;
  };
  int renamed = first([](const FaultFileSystem::Call& c) { return c.kind == Kind::kRename && c.result.ok(); });
  int created = first([](const FaultFileSystem::Call& c) { return c.kind == Kind::kOpen && c.created; });
  int folder_synced = first([](const FaultFileSystem::Call& c) { return c.kind == Kind::kSyncFolder; });
  int entries_synced = first([](const FaultFileSystem::Call& c) { return c.kind == Kind::kSync; });
  const std::string target = path("GAME.EXE");
  int target_written = first([&](const FaultFileSystem::Call& c) { return c.kind == Kind::kWriteAt && c.path == target; });
  EXPECT_GE(renamed, 0);
  EXPECT_LT(renamed, created);
  EXPECT_LT(created, folder_synced);
  EXPECT_LT(folder_synced, target_written);
  EXPECT_LT(entries_synced, target_written);
}

}  // namespace
}  // namespace zuta::testing
