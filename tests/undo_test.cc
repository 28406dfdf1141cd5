// The undo file a run of zuta writes, byte for byte, and what applying it puts back.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "fault_file_system.h"
#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "run/patch_run.h"
#include "script/command_interpreter.h"
#include "script/script_format.h"
#include "script/script_reader.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

constexpr char kHeader[] = "ZUTA 1.2 unpatch file for T\n";

// The longest command text of a script, line end included.
std::size_t longestCommandText(const std::string& script) {
  std::size_t longest = 0;
  std::size_t at = script.find(kCommandMarker);
  while (at != std::string::npos) {
    std::size_t next = script.find(kCommandMarker, at + 1);
    longest = std::max(longest, (next == std::string::npos ? script.size() : next) - at - 1);
    at = next;
  }
  return longest;
}

// Bytes a text list may hold: anything but its terminator and the command marker.
std::string listText(std::mt19937& rng, std::size_t n) {
  std::string text;
  while (text.size() < n) {
    char c = static_cast<char>(rng() & 0xff);
    if (c != kListEnd && c != kCommandMarker) text += c;
  }
  return text;
}

// Target T, patch FIX.PAT, undo file FIX.old in the test's folder.
class UndoTest : public TempDirTest {
 protected:
  RunResult patch(const std::string& target, const std::string& script) {
    write("T", target);
    write("FIX.PAT", script);
    return zuta({"T", "FIX.PAT"});
  }

  // Applies FIX.old to T and checks that T holds original again in its first bytes and
  // got no shorter; returns the run.
  RunResult expectRestored(const std::string& original) {
    std::size_t patched_size = read("T").size();
    RunResult run = zuta({"T", "FIX.old"});
    std::string now = read("T");
    EXPECT_GE(now.size(), patched_size) << "applying the undo file shortened the target";
    EXPECT_TRUE(now.substr(0, original.size()) == original) << "original bytes not restored";
    return run;
  }
};

// Each row: the target before the run, the patch, the entries expected after the header,
// and the run's exit status. Applying the entries must restore the target, ending with
// status 0 exactly when they end with the end entry.
TEST_F(UndoTest, EntriesRecordEveryCommandThatMovesOrWrites) {
  struct Case {
    const char* name;
    std::string target;
    std::string script;
    std::string entries;
    int status;
  } cases[] = {
      {"text list recorded as hex list", "ABCDEFGH", "@st1\n@pa[x y\r\nz]\n@nd\n",
       "@st1\n@hx[424344454647]\n@nd\n", 0},
      {"hex list in capitals", "AB", "@st0\n@hx[EB3c]\n@nd\n", "@st0\n@hx[4142]\n@nd\n", 0},
      {"start entries hold the value read", "AB",
       "@st 0100\n@stuff\n@st-1\n@st+5\n@st\t-7 back\n@st2147483647\n@nd\n",
       "@st100\n@st0\n@st-1\n@st5\n@st-7\n@st2147483647\n@nd\n", 0},
      {"byte entries zero-padded", std::string("\x00\x07\x64\xc8\xff", 5),
       "@st0\n@01\n@02\n@03\n@04\n@05\n@nd\n", "@st0\n@00\n@07\n@100\n@200\n@255\n@nd\n", 0},
      {"byte entries past the end", "AB", "@st1\n@65\n@66\n@67\n@st9\n@68\n@nd\n",
       "@st1\n@66\n@-01\n@-01\n@st9\n@-01\n@nd\n", 0},
      {"list entries past the end", "AB", "@st1\n@hx[010203]\n@pa[xy]\n@nd\n",
       "@st1\n@hx[42ffff]\n@hx[ffff]\n@nd\n", 0},
      {"empty lists", "AB", "@st0\n@hx[]\n@pa[]\n@nd\n", "@st0\n@hx[]\n@hx[]\n@nd\n", 0},
      {"skips", "ABCD", "@sk\n@st2\n@sk\n@65\n@nd\n", "@sk\n@st2\n@sk\n@68\n@nd\n", 0},
      {"skips from a negative start", "AB", "@st-2\n@sk\n@sk\n@66\n@nd\n",
       "@st-2\n@sk\n@sk\n@65\n@nd\n", 0},
      {"no command, nothing recorded", "AB", "@ST1\n@xyz\n@7\n@st0\n@@65\n@nd\n", "@st0\n@nd\n", 0},
      {"same position twice", "ABC", "@st1\n@65\n@st1\n@66\n@st0\n@pa[zzz]\n@hx[00]\n@nd\n",
       "@st1\n@66\n@st1\n@66\n@st0\n@hx[414243]\n@hx[ff]\n@nd\n", 0},
      {"same position past the end twice", "AB", "@st4\n@65\n@st4\n@hx[01]\n@nd\n",
       "@st4\n@-01\n@st4\n@hx[ff]\n@nd\n", 0},
      {"premature end adds the end entry", "AB", "@st0\n@66\n@hx[43]", "@st0\n@65\n@hx[42]\n@nd\n", 1},
      {"refused byte: earlier entries, no end entry", "AB", "@st1\n@65\n@st-1\n@66\n@nd\n",
       "@st1\n@66\n@st-1\n", 1},
      {"refused hex list leaves no entry", "AB", "@st0\n@66\n@hx[1]\n@nd\n", "@st0\n@65\n", 1},
      {"refused first command: header only", "AB", "@65\n@nd\n", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = patch(c.target, c.script);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(read("FIX.old"), platformText(kHeader + c.entries));
    RunResult undo = expectRestored(c.target);
    EXPECT_EQ(undo.status, c.entries.ends_with("@nd\n") ? 0 : 1) << undo.out;
  }
}

// A missing target is created empty: every original byte lies past its end. Applied, the
// ignored byte entry does not move the position, so the list bytes land one earlier.
TEST_F(UndoTest, TargetCreatedEmptyRecordsOnlyPastEndEntries) {
  write("FIX.PAT", "@st0\n@65\n@hx[0102]\n@pa[z]\n@nd\n");
  ASSERT_EQ(zuta({"T", "FIX.PAT"}).status, 0);
  EXPECT_EQ(read("T"), "A\x01\x02z");
  EXPECT_EQ(read("FIX.old"), platformText(std::string(kHeader) + "@st0\n@-01\n@hx[ffff]\n@hx[ff]\n@nd\n"));
  EXPECT_EQ(zuta({"T", "FIX.old"}).status, 0);
  EXPECT_EQ(read("T"), "\xff\xff\xffz");
}

TEST_F(UndoTest, PatchNamedAsUndoFileCreatesAndChangesNoOtherFile) {
  for (const std::string name : {"FIX.old", "Xold", "old"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(fsPath(dir_));
    std::filesystem::create_directory(fsPath(dir_));
    const std::string script = "@st0\n@65\n@pa[BC]\n@nd\n";
    write("T", "xyzw");
    write(name, script);
    RunResult run = zuta({"T", name});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read("T"), "ABCw");
    EXPECT_EQ(read(name), script);
    EXPECT_EQ(names(), (std::set<std::string>{"T", name}));
  }
}

// Every "@" of the target name is written as "?", so the header holds no command and
// applying the undo file runs all its entries.
TEST_F(UndoTest, MarkerInTargetNameBecomesQuestionMark) {
  std::filesystem::create_directory(fsPath(path("d@st5")));
  for (const std::string name : {"a@nd.bin", "d@st5/@@65"}) {
    SCOPED_TRACE(name);
    write(name, "AB");
    write("FIX.PAT", "@st0\n@hx[0102]\n@nd\n");
    RunResult run = zuta({name, "FIX.PAT"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '@', '?');
    EXPECT_EQ(read("FIX.old"), platformText("ZUTA 1.2 unpatch file for " + shown + "\n@st0\n@hx[4142]\n@nd\n"));
    RunResult undo = zuta({name, "FIX.old"});
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(read(name), "AB");
  }
}

// Positions written again after more than a commit's worth of writes elsewhere in the
// file: their first writes have reached the file by then, yet both entries hold the
// original byte (or -1 for a position past the original end, which the file now holds).
TEST_F(UndoTest, RepeatedPositionsAcrossACommitRecordTheOriginalByte) {
  std::mt19937 rng(31337);
  std::string original = listText(rng, 16384);
  const std::string touch = "@st10\n@67\n@st20000\n@68\n";
  const std::string touched = "@st10\n@" + std::to_string(static_cast<unsigned char>(original[10])) +
                              "\n@st20000\n@-01\n";
  std::string script = touch;
  std::string entries = touched;
  for (std::size_t written = 0; written <= WriteBatcher::kFullBytes; written += kMaxUndoListBytes) {
    script += "@st8192\n@hx[" + hex(listText(rng, kMaxUndoListBytes)) + "]\n";
    entries += "@st8192\n@hx[" + hex(original.substr(8192, kMaxUndoListBytes)) + "]\n";
  }
  script += touch + "@nd\n";
  entries += touched + "@nd\n";

  RunResult run = patch(original, script);
  EXPECT_EQ(run.status, 0) << run.out;
  std::string patched = read("T");
  ASSERT_EQ(patched.size(), 20001u);
  EXPECT_EQ(patched[10], 67);
  EXPECT_EQ(patched[20000], 68);
  const std::string expected = platformText(kHeader + entries);
  std::string undo = read("FIX.old");
  EXPECT_EQ(undo.size(), expected.size());
  EXPECT_TRUE(undo == expected) << "first difference at "
      << std::mismatch(undo.begin(), undo.end(), expected.begin(), expected.end()).first - undo.begin();
  EXPECT_EQ(expectRestored(original).status, 0);
}

// A list of more than kMaxUndoListBytes bytes goes on in further list entries, each of
// which reads back; applied, they restore every byte.
TEST_F(UndoTest, LongTextListsSplitIntoEntriesThatReadBack) {
  std::mt19937 rng(4091);
  const std::string original = listText(rng, 5000) + std::string("]@\r\n", 4);
  struct Case {
    std::size_t start;
    std::size_t length;
    bool hex;
  } cases[] = {
      {100, 2045, false}, {100, 2046, false}, {10, 4090, false}, {0, 4091, false},
      {3000, 4091, false},  // runs past the end: the tail is recorded as ff
      {1000, 2045, true},   // the longest hex list: one entry with LF line ends, two with CR LF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hex ? "hex" : "text") + " list of " + std::to_string(c.length) +
                 " at " + std::to_string(c.start));
    std::string bytes = listText(rng, c.length);
    std::string script = "@st" + std::to_string(c.start) + "\n@" +
                         (c.hex ? "hx[" + hex(bytes) : "pa[" + bytes) + "]@nd\n";
    ASSERT_LE(longestCommandText(script), kMaxCommandText);

    std::string then = original.substr(c.start, c.length);
    then.resize(c.length, '\xff');
    std::string entries = "@st" + std::to_string(c.start) + "\n";
    for (std::size_t at = 0; at < c.length; at += kMaxUndoListBytes) {
      entries += "@hx[" + hex(then.substr(at, kMaxUndoListBytes)) + "]\n";
    }
    entries += "@nd\n";

    RunResult run = patch(original, script);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read("T").substr(c.start, c.length), bytes);
    std::string undo = read("FIX.old");
    EXPECT_TRUE(undo == platformText(kHeader + entries)) << "undo file of " << undo.size() << " bytes differs";
    EXPECT_LT(longestCommandText(undo), 4096u);
    RunResult applied = expectRestored(original);
    EXPECT_EQ(applied.status, 0) << applied.out;
  }
}

// Undo files come from either system: LF or CR LF line ends, a header that names the
// target by a POSIX or a Windows path, list entries as long as either system writes them
// (2045 bytes with LF, 2044 with CR LF, each line within 4096 bytes). Each applies on both
// systems and puts the bytes back; one byte more is too long with CR LF.
TEST_F(UndoTest, UndoFilesFromEitherSystemApply) {
  std::mt19937 rng(2044);
  const std::string original = listText(rng, 6000);
  std::string patched = original;
  for (std::size_t i = 100; i < 4500; ++i) patched[i] = static_cast<char>(patched[i] ^ 0x5a);
  const std::string kTooLongMessage(ScriptReader::kTooLongMessage);
  struct Case {
    const char* name;
    std::string line_end;
    std::string header_name;
    std::size_t list_bytes;  // per list entry
    std::string message;     // after the banner; empty: the undo file applies
  } cases[] = {
      {"LF, as POSIX writes it", "\n", "GAME.EXE", 2045, ""},
      {"CR LF, as Windows writes it", "\r\n", "GAME.EXE", 2044, ""},
      {"CR LF, the header naming a Windows path", "\r\n", "C:\\dir\\GAME.EXE", 2044, ""},
      {"CR LF, a Windows path with blanks", "\r\n", "C:\\Program Files\\Game\\GAME.EXE", 2044, ""},
      {"LF, the header naming a POSIX path", "\n", "/home/player/GAME.EXE", 2045, ""},
      {"LF, the header naming a Windows path", "\n", "C:\\dir\\GAME.EXE", 2045, ""},
      {"CR LF, entries of 2045 bytes are too long", "\r\n", "GAME.EXE", 2045, kTooLongMessage},
      {"the header naming the target in another case", "\r\n", "C:\\GAMES\\game.exe", 2044,
       kCaseBlindNames ? "" : "file error: 'FIX.old' is the undo file of 'C:\\GAMES\\game.exe', not of 'GAME.EXE'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& end = c.line_end;
    std::string undo = std::string(kUndoHeader) + c.header_name + end + "@st100" + end;
    for (std::size_t at = 100; at < 4500; at += c.list_bytes) {
      undo += "@hx[" + hex(original.substr(at, std::min(c.list_bytes, 4500 - at))) + "]" + end;
    }
    undo += "@nd" + end;
    write("GAME.EXE", patched);
    write("FIX.old", undo);
    RunResult run = zuta({"GAME.EXE", "FIX.old"});
    if (c.message.empty()) {
      ASSERT_LE(longestCommandText(undo), kMaxCommandText);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, platformText(kBanner));
      EXPECT_TRUE(read("GAME.EXE") == original) << "the undo file does not restore the target";
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, platformText(kBanner + c.message));
    }
  }
}

// An undo file that cannot be written stops the run with a message before any target
// byte is written, also when the failure comes at a commit in the middle of the run.
TEST_F(UndoTest, UndoWriteFailureStopsTheRunWithTargetUnchanged) {
  std::mt19937 rng(7);
  const std::string original = listText(rng, 4096);
  std::string large = "@st0\n";
  for (std::size_t written = 0; written <= 2 * WriteBatcher::kFullBytes; written += 2000) {
    large += "@hx[" + hex(listText(rng, 2000)) + "]\n@st0\n";
  }
  large += "@nd\n";
  const std::string no_start(CommandInterpreter::kNoStartMessage);
  const std::string cannot_write = "file error: Cannot write '" + path("FIX.old") + "'.\n";
  struct Case {
    const char* name;
    std::string script;
    std::string messages;
  } cases[] = {
      {"small patch", "@st1\n@65\n@pa[xyz]\n@nd\n", cannot_write},
      {"patch of several commits", large, cannot_write},
      {"premature end", "@st1\n@65\n", std::string(ScriptReader::kPrematureEndMessage) + cannot_write},
      {"refused command", "@st1\n@65\n@st-1\n@66\n@nd\n", no_start + cannot_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove("FIX.old");
    write("T", original);
    write("FIX.PAT", c.script);
    // The undo file's first write finds the disk full.
    FaultFileSystem full;
    full.fail(FaultFileSystem::Kind::kAppend, 1, ENOSPC, path("FIX.old"));
    RunResult run = zutaOver(full, "T", "FIX.PAT");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + c.messages);
    EXPECT_TRUE(read("T") == original) << "target changed";
  }
}

// An undo file being applied ends at its first NUL byte, as if the file ended there, so a
// part that a crash left unwritten (zeros) is never read; in a patch file a NUL is a byte
// like any other.
TEST_F(UndoTest, UndoFileEndsAtItsFirstNul) {
  using namespace std::string_literals;
  const std::string premature(ScriptReader::kPrematureEndMessage);
  struct Case {
    const char* name;
    const char* patch_name;
    std::string script;
    std::string target_after;
    std::string message;
    int status;
  } cases[] = {
      {"NUL after whole entries", "FIX.old", kHeader + "@st0\n@hx[41]\n\0\0\0@st1\n@hx[42]\n@nd\n"s, "A123456789",
       premature, 1},
      {"a tail of zeros longer than a command text", "FIX.old",
       kHeader + "@st0\n@hx[41]\n"s + std::string(5000, '\0'), "A123456789", premature, 1},
      {"NUL inside an entry: it is cut short", "FIX.old", kHeader + "@st0\n@hx[41]\n@st1\n@hx[4\0"s + "2]\n@nd\n",
       "A123456789", premature, 1},
      {"NUL before the first command", "FIX.old", "ZUTA 1.2\0 @st0\n@hx[41]\n@nd\n"s, "0123456789",
       ScriptReader::kNoCommandMessage.data(), 1},
      {"NUL after the end entry", "FIX.old", kHeader + "@st0\n@hx[41]\n@nd\n\0\0"s, "A123456789", "", 0},
      // As the end of the file would: an entry ended by "@" is carried out, one cut is not.
      {"NUL after a marker", "FIX.old", kHeader + "@st0\n@65@\0"s, "A123456789", premature, 1},
      {"the end of the file after a marker", "FIX.old", kHeader + "@st0\n@65@"s, "A123456789", premature, 1},
      {"NUL after an entry cut short", "FIX.old", kHeader + "@st0\n@65\0"s, "0123456789", premature, 1},
      {"NUL in a patch file is written", "FIX.PAT", "@st0\n@pa[a\0b]\n@01\0\n@nd\n"s, "a\0b\x01" "456789"s, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("T", "0123456789");
    write(c.patch_name, c.script);
    RunResult run = zuta({"T", c.patch_name});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, platformText(kBanner + c.message));
    EXPECT_EQ(read("T"), c.target_after);
  }
}

}  // namespace
}  // namespace zuta::testing
