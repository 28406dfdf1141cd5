// Runs of the built zuta when the disk fills up, when a file is not a regular file, and
// with file names that a shell or a parser could take for something else: each ends with
// a clear message or a correct run, and what the run changed can be put back.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "run/patch_run.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::size_t kBlock = 512;  // the unit of the shell's file size limit

class FaultTest : public TempDirTest {
 protected:
  // Runs zuta as on a disk that is full past limit_blocks * 512 bytes: a write that would
  // go past that offset fails (EFBIG; SIGXFSZ is ignored so the process lives on).
  RunResult zutaOnFullDisk(std::size_t limit_blocks, const std::vector<std::string>& args) const {
    std::vector<std::string> sh = {"-c", "ulimit -f " + std::to_string(limit_blocks) +
                                             " && trap '' XFSZ && exec \"$0\" \"$@\"",
                                   ZUTA_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    return runProgram("/bin/sh", sh, dir_);
  }

  // Applies the undo file without any limit and checks that the target's first
  // original.size() bytes are the original ones again.
  void expectRestoredBy(const std::string& target, const std::string& undo, const std::string& original) const {
    RunResult applied = zuta({target, undo});
    EXPECT_TRUE(applied.status == 0 || applied.status == 1) << applied.out;
    EXPECT_TRUE(read(target).substr(0, original.size()) == original) << "undo file does not restore the target";
  }

  void clear() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(fsPath(dir_))) fs::remove_all(entry.path());
  }
};

// ---- A full disk ----

// The target cannot grow past the limit: the run says so, and its undo file, written
// ahead of the target, is whole and puts back every byte the run did write.
TEST_F(FaultTest, FullDiskStopsTargetWritesAndTheUndoFileRestores) {
  if (kWindows) GTEST_SKIP() << "a full disk is made by the shell's file size limit (ulimit -f)";
  const std::string original = pattern(3000);
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"byte far past the limit", "@st0\n@hx[" + hex(pattern(100, 11)) + "]\n@st100000\n@65\n@nd\n"},
      {"text list across the limit", "@st10\n@65\n@st2990\n@pa[" + std::string(1200, 'x') + "]\n@nd\n"},
      {"after a premature end", "@st5\n@hx[0102]\n@st5000\n@66\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    write("T", original);
    write("P.PAT", c.script);
    RunResult run = zutaOnFullDisk(4096 / kBlock, {"T", "P.PAT"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "zuta: cannot write 'T': File too large\n" + changedInPart("T", "P.old"));
    bool premature = !c.script.ends_with("@nd\n");
    EXPECT_EQ(run.out, kBanner + (premature ? kPrematureEnd : ""s) + "file error: Cannot write 'T'.\n");
    EXPECT_TRUE(read("P.old").ends_with("@nd\n")) << "undo file is not whole";
    EXPECT_TRUE(read("T").size() <= 4096);
    expectRestoredBy("T", "P.old", original);
  }
}

// The undo file cannot grow past the limit: the run stops before any target byte whose
// entry was not saved is written; what an earlier commit wrote, the saved entries restore.
TEST_F(FaultTest, FullDiskStopsUndoWritesAndNoUnsavedByteIsWritten) {
  if (kWindows) GTEST_SKIP() << "a full disk is made by the shell's file size limit (ulimit -f)";
  const std::string original = pattern(2000);
  auto overwrites = [](std::size_t times) {
    std::string script = "@st0\n";
    for (std::size_t i = 0; i < times; ++i) script += "@st0\n@hx[" + hex(pattern(2000, 3 + 2 * i)) + "]\n";
    return script + "@nd\n";
  };
  // 2000 target bytes a command, so a commit after every per_commit commands; each command
  // gives 4011 bytes of undo entries ("@st0\n" and a list of 2000 original bytes).
  const std::size_t per_commit = WriteBatcher::kFullBytes / 2000 + 1;
  const std::size_t two_commits_blocks = (2 * per_commit * 4011 + 4096) / kBlock;
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit_blocks;
    bool target_unchanged;
  } cases[] = {
      {"in the only commit", overwrites(4), 4096 / kBlock, true},
      {"in the third commit", overwrites(3 * per_commit), two_commits_blocks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("P.old");
    write("T", original);
    write("P.PAT", c.script);
    RunResult run = zutaOnFullDisk(c.limit_blocks, {"T", "P.PAT"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + "file error: Cannot write 'P.old'.\n"s);
    EXPECT_EQ(fs::file_size(path("P.old")), c.limit_blocks * kBlock) << "undo file did not fill the disk";
    if (c.target_unchanged) {
      EXPECT_TRUE(read("T") == original) << "target changed";
    } else {
      EXPECT_FALSE(read("T") == original) << "no commit went through: the case tests nothing";
    }
    expectRestoredBy("T", "P.old", original);
  }
}

// /dev/full refuses every write. A link to it under the undo name is kept, and the undo
// file is made as a new file; behind the target, the undo file is whole.
TEST_F(FaultTest, DevFullBehindTheUndoNameOrTheTarget) {
  if (kWindows) GTEST_SKIP() << "needs /dev/full and symbolic links";
  const std::string script = "@st0\n@65\n@pa[xyz]\n@nd\n";
  write("P.PAT", script);

  write("REAL", "0123456789");
  fs::create_symlink("/dev/full", path("P.old"));
  RunResult undo_full = zuta({"REAL", "P.PAT"});
  EXPECT_EQ(undo_full.status, 0);
  EXPECT_EQ(undo_full.err, "zuta: kept the symbolic link as 'P.old.~1~'\n");
  EXPECT_EQ(fs::read_symlink(path("P.old.~1~")), "/dev/full");
  EXPECT_EQ(read("REAL"), "Axyz456789");
  EXPECT_EQ(read("P.old"), "ZUTA 1.2 unpatch file for REAL\n@st0\n@48\n@hx[313233]\n@nd\n");

  // Both names lead to the one device, so the undo file would be the target.
  fs::remove(path("P.old"));
  fs::create_symlink("/dev/full", path("P.old"));
  fs::create_symlink("/dev/full", path("T"));
  RunResult both_full = zuta({"T", "P.PAT"});
  EXPECT_EQ(both_full.status, 1);
  EXPECT_EQ(both_full.out, kBanner + "file error: Cannot create 'P.old': it is the target file.\n"s);
  EXPECT_TRUE(fs::is_symlink(path("P.old")));

  fs::remove(path("P.old"));
  RunResult target_full = zuta({"T", "P.PAT"});
  EXPECT_EQ(target_full.status, 1);
  EXPECT_EQ(target_full.out, kBanner + "file error: Cannot write 'T'.\n"s);
  EXPECT_EQ(read("P.old"), "ZUTA 1.2 unpatch file for T\n@st0\n@-01\n@hx[ffffff]\n@nd\n");
}

// ---- Files that are not regular files ----

TEST_F(FaultTest, TargetsAndPatchesThatAreNoRegularFile) {
  if (kWindows) GTEST_SKIP() << "needs symbolic links (wine shows them as their targets) and a FIFO";
  const std::string script = "@st0\n@65\n@nd\n";
  write("P.PAT", script);

  // /dev/null takes every byte: a correct run with nothing before the end.
  fs::create_symlink("/dev/null", path("NULL"));
  RunResult null_target = zuta({"NULL", "P.PAT"});
  EXPECT_EQ(null_target.status, 0);
  EXPECT_EQ(null_target.out, kBanner);

  // An empty patch from /dev/null holds no command. Named through a link in the test's
  // folder, so that its undo file is made there and not beside /dev/null.
  write("T", "0123456789");
  fs::create_symlink("/dev/null", path("EMPTY"));
  RunResult null_patch = zuta({"T", "EMPTY"});
  EXPECT_EQ(null_patch.status, 1);
  EXPECT_EQ(null_patch.out, kBanner + std::string(kNoCommand));
  EXPECT_EQ(read("T"), "0123456789");

  // A FIFO has no size and cannot be written at a position; the run must say so and
  // never wait on it.
  ASSERT_TRUE(makeFifo(path("FIFO")));
  RunResult fifo = runProgram("/usr/bin/timeout", {"20", ZUTA_BINARY, "FIFO", "P.PAT"}, dir_);
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.out, kBanner + "file error: Cannot read 'FIFO'.\n"s);

  // A symbolic link to a directory is a directory.
  fs::create_directory(path("D"));
  fs::create_directory_symlink("D", path("LINK"));
  RunResult dir_target = zuta({"LINK", "P.PAT"});
  EXPECT_EQ(dir_target.status, 1);
  EXPECT_EQ(dir_target.out, kBanner + "file error: Cannot open 'LINK'.\n"s);
  RunResult dir_patch = zuta({"T", "LINK"});
  EXPECT_EQ(dir_patch.status, 1);
  EXPECT_EQ(dir_patch.out, kBanner + "file error: Cannot open 'LINK'.\n"s);
  EXPECT_EQ(read("T"), "0123456789");

  // A dangling link is followed: the file it names is created and patched.
  fs::create_symlink("NEW", path("DANGLING"));
  RunResult dangling = zuta({"DANGLING", "P.PAT"});
  EXPECT_EQ(dangling.status, 0);
  EXPECT_EQ(read("NEW"), "A");
}

// A patch file that is also its target is patched like any file, and its undo file
// restores it.
TEST_F(FaultTest, PatchFileThatIsItsOwnTarget) {
  const std::string script = "@st0\n@hx[585858]\n@nd\n";
  write("SELF.PAT", script);
  RunResult run = zuta({"SELF.PAT", "SELF.PAT"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, platformText(kBanner));
  EXPECT_EQ(read("SELF.PAT"), "XXX" + script.substr(3));
  expectRestoredBy("SELF.PAT", "SELF.old", script);
}

// ---- File names ----

// Names that hold blanks, quotes, markers, line ends, bytes beyond ASCII or a leading
// dash are names like any other: the run patches, the undo file is found under the
// derived name, its header names the target (markers as "?") and it restores.
TEST_F(FaultTest, NamesAreTakenLiterally) {
  struct Case {
    std::string target;
    std::string patch;
    std::string undo;
    bool posix_only = false;  // a name Windows cannot hold: a quote, "*", a line end, bytes not UTF-8
  } cases[] = {
      {"my target.bin", "my patch.pat", "my patch.old"},
      {"it's \"quoted\"", "'p' \"q\".pat", "'p' \"q\".old", true},
      {"t@nd@st9.bin", "p@65.pat", "p@65.old"},
      {"caf\xc3\xa9 \xff\xfe.bin", "\xe2\x82\xac.pat", "\xe2\x82\xac.old", true},
      {"-T", "-P.pat", "-P.old"},
      {"--", "--help", "--hold"},
      {"-", "-.pat", "-.old"},
      {"line\nend", "cr\rlf.pat", "cr\rlf.old", true},
      {"$(touch x)`touch y`*", "; rm -rf ~ #.pat", "; rm -rf ~ #.old", true},
      {"$(touch x) `touch y` & %PATH% ^", "; rm -rf ~ #.pat", "; rm -rf ~ #.old"},
      {std::string(255, 'n'), std::string(251, 'p') + ".pat", std::string(251, 'p') + ".old"},
      // Beyond ASCII, with blanks, in the target, the patch and the undo file's names:
      // Latin, Cyrillic, Greek, CJK, and a character beyond the 16-bit range (a
      // surrogate pair in UTF-16).
      {"caf\xc3\xa9 \xc3\xa0 la cr\xc3\xa8me.exe", "\xd0\xbf\xd0\xb0\xd1\x82\xd1\x87 \xe2\x82\xac.pat",
       "\xd0\xbf\xd0\xb0\xd1\x82\xd1\x87 \xe2\x82\xac.old"},
      {"\xce\xb1\xce\xb2\xce\xb3 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", "\xe4\xbf\xae\xe6\xad\xa3 \xf0\x9f\x98\x80.pat",
       "\xe4\xbf\xae\xe6\xad\xa3 \xf0\x9f\x98\x80.old"},
  };
  const std::string original = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.patch);
    if (kWindows && c.posix_only) continue;
    clear();
    write(c.target, original);
    write(c.patch, "@st2\n@hx[4142]\n@nd\n");
    RunResult run = zuta({c.target, c.patch});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, platformText(kBanner));
    EXPECT_EQ(read(c.target), "01AB456789");
    std::string header = "ZUTA 1.2 unpatch file for " + c.target + "\n";
    std::replace(header.begin(), header.end(), '@', '?');
    EXPECT_EQ(read(c.undo), platformText(header + "@st2\n@hx[3233]\n@nd\n"));
    RunResult undo = zuta({c.target, c.undo});
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(read(c.target), original);
    EXPECT_EQ(names(), (std::set<std::string>{c.target, c.patch, c.undo})) << "a file was created under another name";
  }
}

// Names no file can have: the open message quotes them unchanged.
TEST_F(FaultTest, NamesThatCannotBeOpened) {
  write("P.PAT", "@st0\n@65\n@nd\n");
  write("T", "0123456789");
  const std::string too_long(256, 'x');
  const std::string too_deep = std::string(5000, 'd');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"empty target name", {"", "P.PAT"}, "file error: Cannot open ''.\n"},
      {"empty patch name", {"T", ""}, "file error: Cannot open ''.\n"},
      {"target name too long", {too_long, "P.PAT"}, "file error: Cannot open '" + too_long + "'.\n"},
      {"patch path too long", {"T", too_deep}, "file error: Cannot open '" + too_deep + "'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = zuta(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, platformText(kBanner + c.message));
    EXPECT_EQ(read("T"), "0123456789");
  }
}

}  // namespace
}  // namespace zuta::testing
