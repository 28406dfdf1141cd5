#include "tools/patch_check.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cctype>
#include <vector>

#include "fault_file_system.h"
#include "script/command_interpreter.h"
#include "script/script_reader.h"
#include "script/undo_header.h"
#include "tools/tool_test_util.h"

namespace zuta::testing {
namespace {

using namespace std::string_literals;

constexpr char kExamplePatch[] =
    "Sample patch for GAME.EXE: skip the intro\n@st272   jump over the intro\n"
    "@hx[eb3c]\n@pa[OK]\n@sk\n@65\n@nd\n";

class PatchCheckTest : public ToolTest {
 protected:
  // GAME.EXE as the example patch expects it.
  void SetUp() override {
    ToolTest::SetUp();
    game_ = std::string(300, '\x11');
    game_.replace(272, 6, "\x74\x3a\x4e\x4f\x20\x42");
    write("GAME.EXE", game_);
    write("FIX.PAT", kExamplePatch);
  }

  std::string game_;
};

TEST_F(PatchCheckTest, ListsEveryByteBeforeAndAfterTheRun) {
  RunResult before = check({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, platformText(
            "offset  now       new\n"
            "   272  74        eb\n"
            "   273  3a        3c\n"
            "   274  4e        4f\n"
            "   275  4f        4b\n"
            "   277  42        41\n"
            "5 bytes written: 5 would change, 0 already hold their new value\n"
            "3 writing commands: 0 already applied\n"
            "not applied\n"));
  EXPECT_EQ(before.err, "");
  // A dry run: the target is as it was and no undo file exists.
  EXPECT_EQ(read("GAME.EXE"), game_);
  EXPECT_FALSE(fileExists(path("FIX.old")));

  ASSERT_EQ(zuta({"GAME.EXE", "FIX.PAT"}).status, 0);
  RunResult after = check({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.out, platformText(
            "offset  now       new\n"
            "   272  eb        eb\n"
            "   273  3c        3c\n"
            "   274  4f        4f\n"
            "   275  4b        4b\n"
            "   277  41        41\n"
            "5 bytes written: 0 would change, 5 already hold their new value\n"
            "3 writing commands: 3 already applied\n"
            "already applied\n"));

  // The undo file is a patch like any other: checked, it would put five bytes back.
  RunResult undo = check({"GAME.EXE", "FIX.old"});
  EXPECT_EQ(undo.status, 0);
  EXPECT_EQ(lines(undo.out).back(), "not applied");
}

// The verdict is by writing command: one whose bytes all hold their final value counts as
// applied, even if the patch repeats some bytes the target already holds.
TEST_F(PatchCheckTest, VerdictCountsWritingCommands) {
  struct Case {
    const char* name;
    std::string patch;
    int status;
    std::string summary;  // the last three lines
  } cases[] = {
      {"one byte of a list already there", "@st272@hx[74ff]@nd", 0,
       "2 bytes written: 1 would change, 1 already holds its new value\n"
       "1 writing command: 0 already applied\nnot applied\n"},
      {"one of two commands already there", "@st272@hx[743a]@st277@65@nd", 0,
       "3 bytes written: 1 would change, 2 already hold their new value\n"
       "2 writing commands: 1 already applied\npartly applied\n"},
      {"nothing written", "@st272@sk@hx[]@pa[]@nd", 3,
       "0 bytes written: 0 would change, 0 already hold their new value\n"
       "0 writing commands: 0 already applied\nwrites nothing\n"},
      // Written twice: the line compares the value before the run with the last one.
      {"changed and changed back", "@st272@hx[ff]@st272@hx[74]@nd", 3,
       "1 byte written: 0 would change, 1 already holds its new value\n"
       "2 writing commands: 2 already applied\nalready applied\n"},
      {"past the end always changes", "@st300@hx[11]@nd", 0,
       "1 byte written: 1 would change, 0 already hold their new value\n"
       "1 writing command: 0 already applied\nnot applied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("P", c.patch);
    RunResult run = check({"GAME.EXE", "P"});
    EXPECT_EQ(run.status, c.status);
    const std::string summary = platformText(c.summary);
    ASSERT_GE(run.out.size(), summary.size());
    EXPECT_EQ(run.out.substr(run.out.size() - summary.size()), summary) << run.out;
  }
}

TEST_F(PatchCheckTest, OneLinePerPositionInOffsetOrder) {
  // Written out of order and twice; 299 is the last byte, 300 and on lie past the end.
  write("P", "@st1234567@65@st301@hx[0102]@st299@66@sk@67@st302@hx[03]@nd");
  RunResult run = check({"GAME.EXE", "P"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, platformText(
            " offset  now       new\n"
            "    299  11        42\n"
            "    301  past end  43\n"
            "    302  past end  03\n"
            "1234567  past end  41\n"
            "4 bytes written: 4 would change, 0 already hold their new value\n"
            "5 writing commands: 0 already applied\n"
            "not applied\n"));
}

// The script is run by the same runner as zuta's, with the same messages: zuta's output on
// a copy of the target names the same error, and the listing shows what zuta wrote
// before it.
TEST_F(PatchCheckTest, ScriptErrorsAsZutaReportsThem) {
  const std::string nothing =
      "offset  now       new\n0 bytes written: 0 would change, 0 already hold their new value\n"
      "0 writing commands: 0 already applied\n";
  const std::string undo_header = "ZUTA 1.2 unpatch file for GAME.EXE\n";
  const std::string one_byte =
      "offset  now       new\n   272  74        01\n1 byte written: 1 would change, 0 already hold their new value\n"
      "1 writing command: 0 already applied\n";
  struct Case {
    const char* name;
    const char* patch_name;
    std::string patch;
    std::string_view message;
    std::string listing;
  } cases[] = {
      {"no command", "P", "just text", ScriptReader::kNoCommandMessage, nothing},
      {"too long", "P", "@st1@" + std::string(4096, 'x'), ScriptReader::kTooLongMessage, nothing},
      {"no end command", "P", "@st272@hx[01]\n", ScriptReader::kPrematureEndMessage, one_byte},
      {"no start position", "P", "@65@nd", CommandInterpreter::kNoStartMessage, nothing},
      {"start position -1 after a list", "P", "@st272@hx[01]@st-1@hx[00]@nd", CommandInterpreter::kNoStartMessage,
       one_byte},
      {"odd hex list", "P", "@st1@hx[abc]@nd", CommandInterpreter::kBadHexListMessage, nothing},
      {"open text list", "P", "@st1@pa[ab@nd", CommandInterpreter::kOpenTextListMessage, nothing},
      {"negative position", "P", "@st-5@65@nd", "", nothing},  // its message names the position
      {"an undo file's last entry cut short", "P.old", undo_header + "@st272\n@hx[01]\n@st273\n@hx[02",
       ScriptReader::kPrematureEndMessage, one_byte},
      {"an undo file ends at its first NUL", "P.old", undo_header + "@st272\n@hx[01]\n\0@st273\n@hx[02]\n@nd\n"s,
       ScriptReader::kPrematureEndMessage, one_byte},
  };
  std::filesystem::create_directory(fsPath(path("copy")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.patch_name, c.patch);
    RunResult run = check({"GAME.EXE", c.patch_name});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, platformText(c.listing + "stops at a script error\n"));
    if (!c.message.empty()) {
      EXPECT_EQ(run.err, platformText(c.message));
    }
    EXPECT_EQ(read("GAME.EXE"), game_);

    // A copy of the same base name, which an undo file made for GAME.EXE applies to.
    write("copy/GAME.EXE", game_);
    RunResult applied = zuta({"copy/GAME.EXE", c.patch_name});
    EXPECT_EQ(applied.status, 1);
    EXPECT_EQ(platformText(kBanner) + run.err, applied.out);
    EXPECT_EQ(read("copy/GAME.EXE")[272], c.listing == one_byte ? '\x01' : '\x74');
  }
}

TEST_F(PatchCheckTest, UnreadableFilesExitWith2) {
  std::filesystem::create_directory(fsPath(path("dir")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"directory target", {"dir", "FIX.PAT"}, "zuta-check: cannot read 'dir': Is a directory\n"},
      {"missing patch", {"GAME.EXE", "nope"}, "zuta-check: cannot open 'nope': No such file or directory\n"},
      {"directory patch", {"GAME.EXE", "dir"}, "zuta-check: cannot open 'dir': Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = check(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, platformText(c.err));
  }
}

// A read error on the patch is no end of the patch: status 2, and no listing.
TEST_F(PatchCheckTest, PatchThatCannotBeReadExitsWith2) {
  FaultFileSystem faulty;
  faulty.fail(FaultFileSystem::Kind::kRead, 1, EIO, path("FIX.PAT"));
  std::ostringstream out, err;
  EXPECT_EQ(PatchCheck(out, err, faulty).run(path("GAME.EXE"), path("FIX.PAT")), PatchCheck::kCannotRead);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "zuta-check: cannot read '" + path("FIX.PAT") + "': " + std::strerror(EIO) + "\n");
}

// A file that fails at any step of the check is no answer: status 2 and no verdict; what
// was listed before the failure is on standard output, and standard error says which
// file failed. Each fault is the first call of its kind on its file, or the last one a
// run without faults makes: the hash of the target, the read-back of the commands.
TEST_F(PatchCheckTest, FailureAtAnyStepExitsWith2) {
  std::string changed = game_;
  changed[272] = '\xeb';
  write("CHANGED", changed);
  RunResult made = diff({"GAME.EXE", "CHANGED"});
  ASSERT_EQ(made.status, 1) << made.err;
  write("D.PAT", made.out);
  const std::string target = path("GAME.EXE");
  const std::string patch = path("D.PAT");
  const std::string header = "offset  now       new\n";
  const std::string line = "   272  74        eb\n";
  const std::string summary =
      "1 byte written: 1 would change, 0 already hold their new value\n1 writing command: 0 already applied\n";
  using Kind = FaultFileSystem::Kind;
  struct Case {
    const char* name;
    Kind kind;
    std::string file;
    bool last;  // the last such call of a run without faults, not the first
    int error;
    std::string out;
    std::string err;
  } cases[] = {
      {"the target cannot be opened", Kind::kOpen, target, false, EACCES, "",
       "zuta-check: cannot open '" + target + "': " + std::strerror(EACCES) + "\n"},
      {"the target's size cannot be read", Kind::kSize, target, false, EIO, "",
       "zuta-check: cannot read '" + target + "': " + std::strerror(EIO) + "\n"},
      {"a temporary file cannot be made", Kind::kOpenTemporary, "", false, ENOSPC, "",
       "zuta-check: cannot create a temporary file: " + std::string(std::strerror(ENOSPC)) + "\n"},
      {"a temporary file cannot be written", Kind::kWriteAt, "(temporary)", false, ENOSPC, "",
       "zuta-check: cannot write a temporary file: " + std::string(std::strerror(ENOSPC)) + "\n"},
      {"the target cannot be read for the listing", Kind::kReadAt, target, false, EIO, header,
       "zuta-check: cannot read '" + target + "': " + std::strerror(EIO) + "\n"},
      {"the commands cannot be read back", Kind::kReadAt, "(temporary)", true, EIO, header + line,
       "zuta-check: cannot read a temporary file: " + std::string(std::strerror(EIO)) + "\n"},
      {"the target cannot be read for its hash", Kind::kReadAt, target, true, EIO, header + line + summary,
       "zuta-check: cannot read '" + target + "': " + std::strerror(EIO) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int nth = 1;
    if (c.last) {
      FaultFileSystem clean;
      std::ostringstream out, err;
      ASSERT_EQ(PatchCheck(out, err, clean).run(target, patch), PatchCheck::kWouldChange);
      ASSERT_EQ(out.str(), header + line + summary + "not applied\n");
      nth = clean.count(c.kind, c.file);
      ASSERT_GT(nth, 0);
    }
    FaultFileSystem faulty;
    faulty.fail(c.kind, nth, c.error, c.file);
    std::ostringstream out, err;
    EXPECT_EQ(PatchCheck(out, err, faulty).run(target, patch), PatchCheck::kCannotRead);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// A listing that cannot be written is no answer: status 2, not the verdict's.
TEST_F(PatchCheckTest, ListingThatCannotBeWrittenExitsWith2) {
  if (kWindows) GTEST_SKIP() << "needs /dev/full and a shell";
  RunResult run = runProgram("/bin/sh", {"-c", std::string(ZUTA_CHECK_BINARY) + " GAME.EXE FIX.PAT > /dev/full"}, dir_);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "zuta-check: cannot write the listing: " + std::string(std::strerror(ENOSPC)) + "\n");
}

// Typos the format takes without a word are told on standard error, as a compiler tells
// them; the listing, verdict and exit status stay as they are.
TEST_F(PatchCheckTest, WarningsPointAtTheLineOfTheCommand) {
  // A header holds the whole path, up to the longest a system takes.
  const std::string long_folder = [] {
    std::string folder;
    while (folder.size() < 4000) folder += "folder/";
    return folder;
  }();
  struct Case {
    const char* name;
    std::string patch;
    std::string warnings;  // after "PATCH:"
    const char* patch_name = "P";
  } cases[] = {
      {"capitals", "@ST272\n@st272\n@65\n@nd\n", "1: warning: 'ST' is no command: commands are lowercase ('st')\n"},
      {"mixed case list", "@st272\n\n@Hx[41]\n@nd\n", "3: warning: 'Hx' is no command: commands are lowercase ('hx')\n"},
      {"a blank before the command", "@st272\n@ st1\n@nd\n",
       "2: warning: ' st' is no command: nothing may stand between '@' and 'st'\n"},
      {"a single digit", "@st272\n@5\n@nd\n", "2: warning: '5' is no byte command: a byte takes two digits ('05')\n"},
      {"start with no digits", "@st\n@65\n@nd\n", "1: warning: start command with no number: it reads as 0\n"},
      {"start digits stop at a letter", "@st0x110\n@65\n@nd\n", "1: warning: start number stops at 'x': it reads as 0\n"},
      {"start that wraps", "@st4294967568\n@65\n@nd\n",
       "1: warning: start value 4294967568 wraps at 32 bits to 272\n"},
      {"byte over 255", "@st272\n@300\n@nd\n", "2: warning: byte value 300 is over 255: it writes 44\n"},
      {"a doubled @", "@st272\n@@41\n@nd\n", "2: warning: a doubled '@' ('@@'): the text after it is no command and is ignored\n"},
      {"start digits grouped by a comma", "@st1,024\n@65\n@nd\n",
       "1: warning: start number stops at ',': it reads as 1\n"},
      {"start digits with a point", "@st272.5\n@65\n@nd\n",
       "1: warning: start number stops at '.': it reads as 272\n"},
      {"a comma after the start number, then a comment", "@st272, the intro\n@65\n@nd\n", ""},
      {"hex list opened by another byte", "@st272\n@hx(eb3c]\n@nd\n",
       "2: warning: hex list opened by '(' instead of '['\n"},
      {"an undo file for another file", "ZUTA 1.2 unpatch file for dir/OTHER.EXE\n@st272\n@74\n@nd\n",
       "1: warning: this undo file was made for 'dir/OTHER.EXE', not for 'GAME.EXE'\n"},
      {"an undo file for this file, elsewhere", "ZUTA 1.2 unpatch file for /old/GAME.EXE\n@st272\n@74\n@nd\n", ""},
      // A header is read whole, however long the path it names.
      {"an undo file for another file, a long path", "ZUTA 1.2 unpatch file for " + long_folder + "OTHER.EXE\n@nd\n",
       "1: warning: this undo file was made for '" + long_folder + "OTHER.EXE', not for 'GAME.EXE'\n"},
      {"an undo file for this file, a long path", "ZUTA 1.2 unpatch file for " + long_folder + "GAME.EXE\n@nd\n", ""},
      // zuta takes a patch named as an undo file for one, and writes no undo file.
      {"a patch whose name ends in old", "@st272\n@65\n@nd\n", "1: warning: " + takenForUndoNote("threshold") + "\n",
       "threshold"},
      {"an undo file", "ZUTA 1.2 unpatch file for GAME.EXE\n@st272\n@74\n@nd\n", "", "FIX.old"},
      {"an undo file for another file", "ZUTA 1.2 unpatch file for OTHER.EXE\n@st272\n@74\n@nd\n",
       "1: warning: this undo file was made for 'OTHER.EXE', not for 'GAME.EXE'\n", "FIX.old"},
      {"a kept undo file, applied as any patch", "@st272\n@74\n@nd\n", "", "FIX.old.~1~"},
      {"no typos", "@st 272 comment\n@hx[eb3c]\n@pa[ST]\n@sk\n@065\n@st-1\n@nd\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.patch_name, c.patch);
    RunResult run = check({"GAME.EXE", c.patch_name});
    std::string want;
    for (std::size_t at = 0; at < c.warnings.size();) {
      std::size_t end = c.warnings.find('\n', at) + 1;
      want += c.patch_name + (":" + c.warnings.substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(run.err, platformText(want));
    EXPECT_LE(run.status, 3) << run.out;
  }

  // A target every byte lies past: missing (zuta would create it; the dry run does not)
  // or empty.
  write("P", "@st272\n@sk\n@hx[41]\n@65\n@nd\n");
  write("EMPTY", "");
  RunResult missing = check({"nope", "P"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, platformText("P:3: warning: 'nope' does not exist: every byte lies past its end\n"));
  EXPECT_FALSE(fileExists(path("nope")));
  RunResult empty = check({"EMPTY", "P"});
  EXPECT_EQ(empty.err, platformText("P:3: warning: 'EMPTY' is empty: every byte lies past its end\n"));
  EXPECT_EQ(lines(empty.out).back(), "not applied");
}

// A patch from zuta-diff between ORIGINAL and CHANGED: two writing commands, the
// second appending a tail; its identity lines begin on line 7.
class IdentityTest : public PatchCheckTest {
 protected:
  void SetUp() override {
    PatchCheckTest::SetUp();
    changed_ = original_ + "TAIL";
    changed_[4] = 'O';
    write("ORIGINAL", original_);
    write("CHANGED", changed_);
    RunResult made = diff({"ORIGINAL", "CHANGED"});
    ASSERT_EQ(made.status, 1) << made.err;
    // The rows edit the patch with LF line ends; zuta-check reads either.
    patch_ = withLf(made.out);
    ASSERT_EQ(made.out, platformText(patch_));
    ASSERT_NE(patch_.find("\n@st4\n@hx[4f]\n@st35\n@hx[5441494c]\n@nd\noriginal: 35 bytes"), std::string::npos)
        << made.out;
  }

  // The patch with from replaced by to, once.
  std::string edited(const std::string& from, const std::string& to) const {
    std::string text = patch_;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  std::string identityLine(const char* name) const {
    std::size_t at = patch_.find(std::string("\n") + name);
    return patch_.substr(at + 1, patch_.find('\n', at + 1) - at - 1);
  }

  struct Row {
    const char* name;
    std::string target;
    std::string patch;
    int status;
    std::string verdict;  // the last line
    std::string err;      // after "P.pat:"; empty: none
  };
  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    write("T", row.target);
    write("P.pat", row.patch);
    RunResult run = ToolTest::check({"-s", "T", "P.pat"});
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(lines(run.out).back(), row.verdict) << run.out;
    EXPECT_EQ(run.err, row.err.empty() ? "" : platformText("P.pat:" + row.err)) << run.out;
    EXPECT_EQ(read("T"), row.target);
  }

  const std::string original_ = "The original file, as it was made.\n";  // 35 bytes
  std::string changed_;
  std::string patch_;
};

// The listing (which writing commands find their bytes in place) and the identity (which
// file the target is) give one verdict: the listing's where they agree, still the
// listing's with a warning where they do not, and the wrong file only for a target that
// is neither file and holds none of the patch. A longer file whose first bytes are the
// original is the original (undoing an appending patch leaves one).
TEST_F(IdentityTest, VerdictFollowsTheListingAndWarnsWhereTheIdentityDisagrees) {
  const std::string wrong_file = "wrong file: T is neither the file this patch was made for nor its result";
  const std::string neither = "7: warning: 'T' is neither the file this patch was made for nor its result";
  const std::string stopped = neither + ": a run that stopped part way leaves such a file\n";
  const std::string in_place = neither + ", though every writing command finds its bytes in place\n";
  auto edited_warning = [](int commands) {
    return "7: warning: 'T' is the file this patch was made to give, yet " + std::to_string(commands) +
           " of its writing commands would change it: the patch was edited after it was made\n";
  };
  std::string first_only = original_;
  first_only[4] = 'O';
  std::string other_start = original_ + "left over";
  other_start[10] = '?';
  std::string changed_but_last = changed_;
  changed_but_last.back() = '!';
  std::string changed_elsewhere = changed_;
  changed_elsewhere[10] = '?';
  const std::string first_edited = edited("@hx[4f]", "@hx[21]");
  const std::string both_edited = edited("@hx[4f]\n@st35\n@hx[5441494c]", "@hx[21]\n@st35\n@hx[5441494d]");
  Row rows[] = {
      {"the original", original_, patch_, 0, "not applied", ""},
      {"the changed file", changed_, patch_, 3, "already applied", ""},
      {"the original, other bytes past its end", original_ + "left over", patch_, 0, "not applied", ""},
      {"the original, the tail past its end", original_ + "TAIL", patch_, 0, "partly applied", ""},
      {"a run stopped after the first command", first_only, patch_, 0, "partly applied", stopped},
      {"the changed file's size, its last byte off", changed_but_last, patch_, 0, "partly applied", stopped},
      {"neither file, every command in place", changed_elsewhere, patch_, 3, "already applied", in_place},
      {"neither file, no command in place: the original cut short", original_.substr(0, 34), patch_, 4, wrong_file,
       ""},
      {"neither file, no command in place: another file's first bytes", other_start, patch_, 4, wrong_file, ""},
      {"the changed file, one list edited after the patch was made", changed_, first_edited, 0, "partly applied",
       edited_warning(1)},
      {"the changed file, every list edited", changed_, both_edited, 0, "partly applied", edited_warning(2)},
      {"the original, one list edited", original_, first_edited, 0, "not applied", ""},
  };
  for (const Row& row : rows) check(row);
}

// A line after the end command that begins "original:" or "changed:" and is not exactly
// zuta-diff's line is warned of, naming its line; the check goes on without the
// identity, so that a target that is neither file gets the listing's verdict.
TEST_F(IdentityTest, DamagedIdentityLinesAreWarnedOf) {
  const std::string original_line = identityLine("original:");
  const std::string changed_line = identityLine("changed:");
  const std::string digest = original_line.substr(original_line.size() - 64);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto damaged = [](int line, const char* name) {
    return std::to_string(line) + ": warning: '" + name + "' line is not '" + name +
           " SIZE bytes, sha256 HEX' (a decimal size, 64 lowercase hex digits): the target's identity is not checked\n";
  };
  const std::string other = "Another file of another size.\n";
  const std::string wrong_file = "wrong file: T is neither the file this patch was made for nor its result";
  Row rows[] = {
      {"whole lines", other, patch_, 4, wrong_file, ""},
      {"whole lines ending in CR LF", other, edited(original_line + "\n", original_line + "\r\n"), 4, wrong_file, ""},
      {"no identity lines", other, patch_.substr(0, patch_.find("original:")), 0, "not applied", ""},
      {"the digest in uppercase", other, edited(digest, upper), 0, "not applied", damaged(7, "original:")},
      {"63 digits", other, edited(changed_line, changed_line.substr(0, changed_line.size() - 1)), 0, "not applied",
       damaged(8, "changed:")},
      {"one bad character", other, edited(digest, "g" + digest.substr(1)), 0, "not applied",
       damaged(7, "original:")},
      {"a sign before the size", other, edited("original: 35", "original: +35"), 0, "not applied",
       damaged(7, "original:")},
      {"text after the digest", other, edited(changed_line, changed_line + " (made today)"), 0, "not applied",
       damaged(8, "changed:")},
      {"no blank after the name", other, edited("original: ", "original:"), 0, "not applied",
       damaged(7, "original:")},
      {"no changed line", other, edited(changed_line + "\n", ""), 0, "not applied",
       "7: warning: a 'original:' line without a 'changed:' line: the target's identity is not checked\n"},
      {"the original line twice", other, edited(original_line, original_line + "\n" + original_line), 0,
       "not applied", "8: warning: a second 'original:' line: the target's identity is not checked\n"},
      // What the lines say stays unchecked; the listing is as it was.
      {"a damaged line, on the changed file", changed_, edited(digest, upper), 3, "already applied",
       damaged(7, "original:")},
  };
  for (const Row& row : rows) check(row);
}

// An undo file's bytes past the target's present end are positions the patch had
// appended (its ff and -01 entries): they do not make the target partly applied. A target
// whose every other byte holds its value is already applied, with a note of what applying
// the undo file would add.
TEST_F(PatchCheckTest, UndoFileBytesPastTheEndDoNotCountAgainstIt) {
  write("ORIG", "abcdef");
  write("T", "abcdef");
  write("LIST.PAT", "@st4\n@hx[58595a5a]\n@nd\n");
  ASSERT_EQ(zuta({"T", "LIST.PAT"}).status, 0);
  ASSERT_EQ(read("T"), "abcdXYZZ");
  ASSERT_EQ(read("LIST.old"), platformText("ZUTA 1.2 unpatch file for T\n@st4\n@hx[6566ffff]\n@nd\n"));
  write("T", "abcdef");
  write("BYTE.PAT", "@st6\n@88\n@nd\n");
  ASSERT_EQ(zuta({"T", "BYTE.PAT"}).status, 0);
  ASSERT_EQ(read("BYTE.old"), platformText("ZUTA 1.2 unpatch file for T\n@st6\n@-01\n@nd\n"));
  const std::string note = "applying it would add 2 bytes past the end of 'T' (positions the patch had appended; "
                           "they do not count against it)";
  struct Case {
    const char* name;
    std::string target;
    const char* patch;
    int status;
    std::vector<std::string> tail;  // the last lines
  } cases[] = {
      {"the patched file", "abcdXYZZ", "LIST.old", 0, {"1 writing command: 0 already applied", "not applied"}},
      {"the original", "abcdef", "LIST.old", 3, {"1 writing command: 1 already applied", note, "already applied"}},
      {"undone already, ff left past the original end", "abcdef\xff\xff", "LIST.old", 3,
       {"1 writing command: 1 already applied", "already applied"}},
      {"one byte not put back", "abcdXf", "LIST.old", 0,
       {"1 writing command: 0 already applied", note, "not applied"}},
      {"a -01 entry writes nothing", "abcdef", "BYTE.old", 3, {"0 writing commands: 0 already applied",
                                                               "writes nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("T", c.target);
    RunResult run = check({"-s", "T", c.patch});
    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> got = lines(run.out);
    ASSERT_GE(got.size(), c.tail.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.tail.size()), got.end()), c.tail)
        << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The same bytes in a patch that is no undo file would still change the file.
  write("T", "abcdef");
  write("LIST2.PAT", read("LIST.old"));
  RunResult patch = check({"-s", "T", "LIST2.PAT"});
  EXPECT_EQ(patch.status, 0);
  EXPECT_EQ(lines(patch.out).back(), "not applied");
}

// A FIFO is opened without waiting for a writer and refused, with or without one, as zuta
// refuses it; a character device is read as it is, never called empty.
#ifdef _WIN32
TEST_F(PatchCheckTest, SpecialTargets) { GTEST_SKIP() << "needs a FIFO, /dev/zero and /dev/null"; }
#else
TEST_F(PatchCheckTest, SpecialTargets) {
  ASSERT_TRUE(makeFifo(path("fifo")));
  write("P", "@st1\n@hx[41]\n@nd\n");
  const std::string refused = "zuta-check: cannot check 'fifo': it is a FIFO, which zuta cannot patch in place\n";
  RunResult no_writer = check({"fifo", "P"});
  EXPECT_EQ(no_writer.status, 2);
  EXPECT_EQ(no_writer.out, "");
  EXPECT_EQ(no_writer.err, refused);
  {
    // This process holds the FIFO open for writing (and reading, so that the open does not wait).
    int writer = ::open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    RunResult with_writer = check({"fifo", "P"});
    ::close(writer);
    EXPECT_EQ(with_writer.status, 2);
    EXPECT_EQ(with_writer.err, refused);
  }
  struct Case {
    const char* name;
    const char* target;
    std::string out;
  } cases[] = {
      {"/dev/zero holds zeros", "/dev/zero",
       "offset  now       new\n     1  00        41\n1 byte written: 1 would change, 0 already hold their new value\n"
       "1 writing command: 0 already applied\nnot applied\n"},
      {"/dev/null ends at once", "/dev/null",
       "offset  now       new\n     1  past end  41\n1 byte written: 1 would change, 0 already hold their new value\n"
       "1 writing command: 0 already applied\nnot applied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = check({c.target, "P"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}
#endif

// -s and --summary leave out the header and the per-byte lines, nothing else.
TEST_F(PatchCheckTest, SummaryLeavesOutTheByteLines) {
  write("P", "@ST1\n@st272\n@hx[eb3c]\n@nd\n");
  RunResult full = check({"GAME.EXE", "P"});
  for (const char* option : {"-s", "--summary"}) {
    SCOPED_TRACE(option);
    RunResult summary = check({option, "GAME.EXE", "P"});
    EXPECT_EQ(summary.status, full.status);
    EXPECT_EQ(summary.err, full.err);
    EXPECT_EQ(summary.out, platformText(
              "2 bytes written: 2 would change, 0 already hold their new value\n"
              "1 writing command: 0 already applied\nnot applied\n"));
  }
}

}  // namespace
}  // namespace zuta::testing
