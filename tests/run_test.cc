// End-to-end runs of the built zuta: exact standard output, exit status, the target's
// bytes afterwards and which files exist.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run/patch_run.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr char kSyntax[] = "syntax: ZUTA <target filename> <patch filename>\n";
// Each digit stands at the offset it names, so an expected text shows at a glance where a write
// landed: in "012A456789" the "A" replaced offset 3. The text is ten bytes long, so offset 10 is
// the first one past the end.
constexpr char kDigits[] = "0123456789";

// n bytes running through every value but "@" and "]", so they fit inside a text list.
std::string listBytes(std::size_t n) {
  // The values start at 0x00 and go up by one, wrapping from 255 to 0, with 64 ("@") and 93 ("]")
  // left out. A full round thus gives 254 bytes, and byte 254 of the result is 0x00 again. The
  // length is tested against n before each step, so n = 0 gives an empty string.
  std::string bytes;
  for (unsigned value = 0; bytes.size() < n; value = (value + 1) % 256) {
    if (value != '@' && value != ']') bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// One patch script run on the target "T", from kDigits unless stated otherwise.
struct ScriptCase {
  const char* name;
  // A script or an expected text that holds a 0x00 byte must be written with the s suffix. Without
  // it the literal is converted as a C string and ends at the first zero, and the case would test
  // a shorter script than it shows.
  std::string script;
  std::string target_after;
  std::string message = "";  // printed after the banner
  int status = 0;
  std::string target_before = kDigits;
};

// Fixture for the cases that run zuta on files in the test's folder. The scripts use the bare
// names "T" and "P.PAT", which is also how the expected messages and the derived undo name "P.old"
// spell them.
class RunTest : public TempDirTest {
 protected:
  // Runs each case on a freshly written target T and patch P.PAT, with no undo file left.
  void expectCases(const std::vector<ScriptCase>& cases) {
    // All cases of one test share a folder, so each starts by putting the files back. Without
    // that, a case would run on the target the case before it had patched.
    for (const ScriptCase& c : cases) {
      SCOPED_TRACE(c.name);
      remove("P.old");
      write("T", c.target_before);
      write("P.PAT", c.script);
      RunResult run = zuta({"T", "P.PAT"});
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.out, platformText(kBanner + c.message));
      // The expected note goes by the target's content alone. "@65@nd" fails with the digits
      // intact, so the note must say that T is not changed; "@st0@65@st-1@66@nd" fails after its
      // "A" was written, so the note must name P.old as well. A failing case whose script writes
      // the very bytes already there would be given the first note.
      std::string note = c.target_after == c.target_before ? notChanged("T") : changedInPart("T", "P.old");
      // A run with status 0 must leave standard error empty; the note is expected for failures
      // only.
      EXPECT_EQ(run.err, c.status == 0 ? "" : platformText(note));
      EXPECT_EQ(read("T"), c.target_after);
    }
  }

  // As a set, the names compare equal whatever order the folder lists them in. A subfolder counts
  // as one name and its content does not show.
  std::set<std::string> filesInFolder() const { return names(); }

  // Empties the folder but keeps the folder itself. Removal is recursive because a case may have
  // made a subfolder with a patch in it, which a plain remove would refuse.
  void clearFolder() const {
    for (const fs::directory_entry& entry : fs::directory_iterator(fsPath(dir_))) fs::remove_all(entry.path());
  }
};

// ---- Commands and their number forms ----

TEST_F(RunTest, StartCommandNumberForms) {
  // The number is read after optional white space and ends at the first byte that is no digit; the
  // rest of the text is a comment. It wraps in 32 bits: 4294967298 is 2^32 + 2, so the write lands
  // at offset 2. In the last row the target has two bytes and the start is 4, so offsets 2 and 3
  // are filled with zeros before the "A". The literal is split after "\x00" because a hex escape
  // would otherwise take in the 9 that follows.
  expectCases({
      {"digits right after the letters", "@st3@65@nd", "012A456789"},
      {"blank before the number", "@st 3@65@nd", "012A456789"},
      {"plus sign", "@st+3@65@nd", "012A456789"},
      {"line end then digits", "@st\r\n  4\r\n@65@nd", "0123A56789"},
      {"every kind of white space", "@st \t\r\n\v\f5@65@nd", "01234A6789"},
      {"no digits reads 0", "@stuff@65@nd", "A123456789"},
      {"only white space reads 0", "@st  \r\n@65@nd", "A123456789"},
      {"st0x100 stops at the x", "@st0x100@65@nd", "A123456789"},
      {"number ends at a blank", "@st2 5@65@nd", "01A3456789"},
      {"number ends at a byte 0x00", "@st1\x00" "9@65@nd"s, "0A23456789"},
      {"wraps in 32 bits", "@st4294967298@65@nd", "01A3456789"},
      {"repeated start commands", "@st1@65@st8@66@st0@67@nd", "CA234567B9"},
      {"past the end grows the file", "@st4@65@nd", "01\0\0A"s, "", 0, "01"},
  });
}

TEST_F(RunTest, ByteCommandNumberForms) {
  // The number is decimal and only its low 8 bits are written: 65 is 0x41, 256 gives 0, and 300 -
  // 256 = 44 is a comma. 99999999999 leaves 1215752191 (0x4876E7FF) after wrapping in 32 bits,
  // whose low byte is 0xFF. Each write also moves the position on by one, so 65, 66, 67 from
  // offset 3 fill offsets 3 to 5.
  expectCases({
      {"07 writes 7", "@st0@07@nd", "\x07" "123456789"},
      {"65 writes 0x41", "@st0@65@nd", "A123456789"},
      {"256 writes 0", "@st0@256@nd", "\0" "123456789"s},
      {"300 writes 44", "@st0@300@nd", ",123456789"},
      {"255 writes 0xFF", "@st0@255@nd", "\xff" "123456789"},
      {"leading zeros", "@st0@0065@nd", "A123456789"},
      {"wraps past 32 bits", "@st0@99999999999@nd", "\xff" "123456789"},
      {"comment after the number", "@st0@65 the letter A\r\nmore notes\r\n@nd", "A123456789"},
      {"one after another", "@st3@65@66@67@nd", "012ABC6789"},
  });
}

TEST_F(RunTest, SkipMovesOneByteOn) {
  // A skip adds one to the position and writes nothing: from 2, two skips lead to 4. While no
  // start is set it has no effect and is no error. Only a write makes the file longer, so skipping
  // from 9 to 11 in a ten-byte target leaves it as it was.
  expectCases({
      {"skips after a start", "@st2@sk@sk@65@nd", "0123A56789"},
      {"skip between bytes", "@st0@65@sk@66@nd", "A1B3456789"},
      {"skip before any start is no error", "@sk@st3@65@nd", "012A456789"},
      {"skip past the end writes nothing", "@st9@sk@sk@nd", kDigits},
  });
}

TEST_F(RunTest, ListsWriteTheirBytes) {
  // The byte after "hx" is passed over whatever it is, which is why "hx(" works too. The first "]"
  // ends a list and the rest of the text is dropped: "[41] 42]" writes one byte. A list leaves the
  // position behind its last byte, so from offset 8 the lists "AB" and "CD" fill 8 to 11 and the
  // file grows to 12 bytes. Literals are split where a hex digit follows a hex escape, which would
  // otherwise swallow it.
  expectCases({
      {"lowercase hex", "@st1@hx[eb3c]@nd", "0\xeb\x3c" "3456789"},
      {"uppercase hex", "@st1@hx[EB3C]@nd", "0\xeb\x3c" "3456789"},
      {"mixed case hex", "@st1@hx[eB3C0aFf]@nd", "0\xeb\x3c\x0a\xff" "56789"},
      {"hex list with another opener", "@st1@hx(eb3c]@nd", "0\xeb\x3c" "3456789"},
      {"hex 00 and ff", "@st1@hx[00ff]@nd", "0\x00\xff" "3456789"s},
      {"text list", "@st1@pa[OK]@nd", "0OK3456789"},
      {"text list keeps blanks and line ends", "@st1@pa[a \r\nb\tc]@nd", "0a \r\nb\tc89"},
      {"text list with bytes 0x00 and 0xFF", "@st1@pa[\x00\xff]@nd"s, "0\x00\xff" "3456789"s},
      {"empty hex list writes nothing", "@st1@hx[]@65@nd", "0A23456789"},
      {"empty text list writes nothing", "@st1@pa[]@65@nd", "0A23456789"},
      {"text after the terminator is ignored", "@st1@pa[OK] 41 notes\r\n@hx[41] 42]\r\n@nd",
       "0OKA456789"},
      {"lists continue where the last one ended", "@st8@hx[4142]@pa[CD]@nd", "01234567ABCD"},
  });
}

TEST_F(RunTest, TextsThatAreNoCommandAreIgnored) {
  // An ignored text must neither write nor move the position, so the byte command after it still
  // lands at offset 1. In "@@65@66" the second "@" belongs to the text begun by the first, so that
  // text is "@65", which is no command, and it is 66 that writes its "B" at offset 1. Unlike
  // "hx(", "pa(" is not accepted as a list.
  expectCases({
      {"capital ST", "@st1@ST5@65@nd", "0A23456789"},
      {"capital SK", "@st1@SK@65@nd", "0A23456789"},
      {"capital HX and PA", "@st1@HX[42]@PA[B]@65@nd", "0A23456789"},
      {"leading blank", "@st1@ st5@ 66@ sk@65@nd", "0A23456789"},
      {"single digit then line end", "@st1@7\r\n@65@nd", "0A23456789"},
      {"single digit then a letter", "@st1@7x@65@nd", "0A23456789"},
      {"pa( is no command", "@st1@pa(OK]@65@nd", "0A23456789"},
      {"pa( before any start is no error", "@pa(OK]@st1@65@nd", "0A23456789"},
      {"two @ in a row", "@st1@@65@66@nd", "0B23456789"},
      {"preamble with 0x00 and 0xFF", "\x00\xff notes \xff\x00\r\n@st1@65@nd"s, "0A23456789"},
      {"long preamble", std::string(100000, 'p') + "@st1@65@nd", "0A23456789"},
      {"byte command minus sign", "@st1@-65@65@nd", "0A23456789"},
  });
}

TEST_F(RunTest, EndCommandEndsTheRun) {
  // The two letters "nd" are enough, whatever follows them. The third script goes on with an
  // unclosed text list, a text beyond the length limit and a broken hex list; status 0 and no
  // message show that none of them was looked at.
  expectCases({
      {"plain end", "@st0@65@nd", "A123456789"},
      {"end with trailing text", "@st0@65@ndxyz\r\n@66", "A123456789"},
      {"commands after the end are never read",
       "@st0@nd\r\n@65@pa[not closed@" + std::string(5000, 'x') + "@hx[4", kDigits},
      {"capital ND does not end", "@st0@ND@65@nd", "A123456789"},
  });
}

// ---- Start position ----

TEST_F(RunTest, WritesNeedAStartPosition) {
  // A position of -1 given by a start command means that no start is set, and 4294967295 wraps to
  // the same value in 32 bits. Even an empty list is refused without a start, though it would
  // write nothing. Bytes written before the refusal stay, so the "A" at offset 0 is expected in
  // the last two rows.
  expectCases({
      {"byte before any start", "@65@nd", kDigits, kNoStart, 1},
      {"hex list before any start", "@hx[41]@nd", kDigits, kNoStart, 1},
      {"text list before any start", "@pa[A]@nd", kDigits, kNoStart, 1},
      {"empty list before any start", "@hx[]@nd", kDigits, kNoStart, 1},
      {"skip before any start sets none", "@sk@65@nd", kDigits, kNoStart, 1},
      {"st-1 unsets it; earlier bytes stay", "@st0@65@st-1@66@nd", "A123456789", kNoStart, 1},
      {"st4294967295 is st-1", "@st0@65@st4294967295@66@nd", "A123456789", kNoStart, 1},
  });
}

TEST_F(RunTest, WritesAtNegativePositionsAreRefused) {
  // A negative position is an error only once something is to be written there, so skips may first
  // bring it up to 0. Reaching -1 by a skip from -2 is reported as position -1, not as a missing
  // start; only a start command of -1 unsets it. The last row uses the lowest 32-bit value.
  expectCases({
      {"negative start alone is fine", "@st-5@nd", kDigits},
      {"negative start then a new start", "@st-5@st2@65@nd", "01A3456789"},
      {"two skips from -2 reach 0", "@st-2@sk@sk@65@nd", "A123456789"},
      {"byte at -5", "@st0@65@st-5@66@nd", "A123456789", negativePosition(-5), 1},
      {"byte at -1 after one skip", "@st-2@sk@65@nd", kDigits, negativePosition(-1), 1},
      {"hex list at -5", "@st0@65@st-5@hx[4243]@nd", "A123456789", negativePosition(-5), 1},
      {"text list at -5", "@st0@65@st-5@pa[BC]@nd", "A123456789", negativePosition(-5), 1},
      {"empty list at -5", "@st-5@pa[]@nd", kDigits, negativePosition(-5), 1},
      {"far negative", "@st-2147483648@65@nd", kDigits, negativePosition(-2147483648L), 1},
  });
}

// ---- Malformed lists ----

TEST_F(RunTest, MalformedListsAreRefusedWhole) {
  // Each list follows a byte command whose "A" must reach the file; nothing of the list may.
  auto refused = [](const char* name, const std::string& list, const std::string& message) {
    // The "@66" behind the list shows whether the run stopped: had it gone on, a "B" would stand
    // at offset 1 or later. Taking the list as a std::string lets a case hold a 0x00 byte.
    return ScriptCase{name, "@st0@65@" + list + "@66@nd", "A123456789", message, 1};
  };
  // A list is checked to its end before its first byte is written, so in "41g2" the valid pair 41
  // must not reach the file either. In "hx]" the "]" is taken as the opener, which leaves no
  // terminator. The last row has no "@" after the list: the open list is what gets reported, not
  // the missing end command.
  expectCases({
      refused("odd number of digits", "hx[414]", kBadHexList),
      refused("single digit", "hx[4]", kBadHexList),
      refused("non-hex byte", "hx[41g2]", kBadHexList),
      refused("blank between pairs", "hx[41 42]", kBadHexList),
      refused("0x00 inside the list", "hx[41\x00" "42]"s, kBadHexList),
      refused("no terminator", "hx[4142\r\n", kBadHexList),
      refused("terminator only after a bad pair", "hx[41x]]", kBadHexList),
      refused("hx alone", "hx", kBadHexList),
      refused("hx and opener only", "hx[", kBadHexList),
      refused("terminator as the opener only", "hx]", kBadHexList),
      refused("text list without terminator", "pa[BC\r\n", kOpenTextList),
      refused("pa[ alone", "pa[", kOpenTextList),
      {"malformed last command before the end of file", "@st0@65@pa[BC", "A123456789", kOpenTextList, 1},
  });
}

TEST_F(RunTest, ChecksComeInOrder) {
  // Each script has two errors, and the message tells which check comes first: a start must be
  // set, then the list must be well formed, then the position must not be negative. Reordering
  // these checks would change what users see.
  expectCases({
      {"no start beats a malformed hex list", "@hx[4]@nd", kDigits, kNoStart, 1},
      {"no start beats an open text list", "@pa[x@nd", kDigits, kNoStart, 1},
      {"malformed hex list beats negative position", "@st-5@hx[4]@nd", kDigits, kBadHexList, 1},
      {"open text list beats negative position", "@st-5@pa[x@nd", kDigits, kOpenTextList, 1},
  });
}

// ---- How the script reader stops a run ----

TEST_F(RunTest, ScriptsWithoutCommandsOrEnd) {
  // A patch without any "@" has no command, while a single "@" is enough for the missing end
  // command to be reported instead. The last command is carried out before that report, so its
  // bytes are in the target although the status is 1.
  expectCases({
      {"empty patch file", "", kDigits, kNoCommand, 1},
      {"preamble only", "notes, no command\r\n", kDigits, kNoCommand, 1},
      {"preamble of 0x00 and 0xFF only", "\x00\xff\x00\xff"s, kDigits, kNoCommand, 1},
      {"last command takes effect first", "@st0@hx[4142]\r\n", "AB23456789", kPrematureEnd, 1},
      {"file ends right after a command", "@st0@65", "A123456789", kPrematureEnd, 1},
      {"file ends with an @", "@st0@65@", "A123456789", kPrematureEnd, 1},
      {"lone @", "@", kDigits, kPrematureEnd, 1},
  });
}

TEST_F(RunTest, CommandTextsUpTo4095Bytes) {
  const std::string body4091 = listBytes(4091);  // "pa[" + 4091 + "]" is 4095 bytes
  // One byte more than body4091, which makes the command text 4096 bytes long and so the shortest
  // one to be refused.
  const std::string body4092 = listBytes(4092);
  // The "@" is not counted: "st0" and 4092 blanks make 4095 bytes, which still pass. The limit
  // holds for texts that are no command too, and at the end of the file it is reported in place of
  // the missing end command. Most rows start from an empty target, so that the expected content is
  // exactly what the script wrote.
  expectCases({
      {"4095-byte text list", "@st0@pa[" + body4091 + "]@nd", body4091, "", 0, ""},
      {"4095-byte text at the end of the file", "@st0@pa[" + body4091 + "]", body4091, kPrematureEnd, 1,
       ""},
      {"4095-byte comment", "@st0" + std::string(4092, ' ') + "@65@nd", "A", "", 0, ""},
      {"4096 bytes, @ follows", "@st0@65@pa[" + body4092 + "]@nd", "A", kTooLong, 1, ""},
      {"4096 bytes at the end of the file", "@st0@65@pa[" + body4092 + "]", "A", kTooLong, 1, ""},
      {"4096 bytes of no command", "@st0@65@" + std::string(4096, 'x') + "@nd", "A", kTooLong, 1, ""},
      {"too long even after the start", "@st0@65@" + std::string(10000, 'x'), "A", kTooLong, 1, ""},
      // Nothing after the end command is read, however long it runs.
      {"a long trailer after the end", "@st0@65@nd" + std::string(10000, 'q') + "@66", "A", "", 0, ""},
  });
}

// ---- Whole runs ----

// The sample patch of the format, with the CR LF line ends of the system it was made for.
TEST_F(RunTest, SamplePatchWithCrLfLineEnds) {
  std::string game(400, '\x90');
  // The six bytes at 272 are the ones the patch meets: two for the hex list, two for the text
  // list, one to skip and one for the byte command. The 0x90 bytes around them would show a write
  // that went astray.
  game.replace(272, 6, "\x74\x3a\x4e\x4f\x20\x42");
  write("GAME.EXE", game);
  write("FIX.PAT",
        "Sample patch for GAME.EXE: skip the intro\r\n@st272   jump over the intro\r\n"
        "@hx[eb3c]\r\n@pa[OK]\r\n@sk\r\n@65\r\n@nd\r\n");
  RunResult run = zuta({"GAME.EXE", "FIX.PAT"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, platformText(kBanner));
  std::string expected = game;
  // From 272 on, eb 3c replaces 74 3a, "OK" replaces "NO", the skip keeps the blank at 276, and 65
  // turns the "B" at 277 into "A".
  expected.replace(272, 6, "\xeb\x3c\x4f\x4b\x20\x41");
  EXPECT_EQ(read("GAME.EXE"), expected);
  EXPECT_EQ(filesInFolder(), (std::set<std::string>{"GAME.EXE", "FIX.PAT", "FIX.old"}));
}

TEST_F(RunTest, MissingTargetIsCreatedAndPatched) {
  write("P.PAT", "@st2@65@pa[BC]@nd");
  RunResult run = zuta({"T", "P.PAT"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, platformText(kBanner));
  // The new file starts out empty, so offsets 0 and 1 are zeros, "A" is at 2 and "BC" follows at 3
  // and 4.
  EXPECT_EQ(read("T"), "\0\0ABC"s);
}

TEST_F(RunTest, WrongArgumentCountTouchesNoFile) {
  const std::vector<std::vector<std::string>> arg_lists = {{}, {"T"}, {"T", "P.PAT", "X"}};
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    RunResult run = zuta(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, platformText(kBanner + std::string(kSyntax)));
    // A run with two arguments creates a missing target, so the empty folder shows that the count
    // is checked before any file is opened.
    EXPECT_TRUE(filesInFolder().empty());
  }
  // With the files present: none is changed and no undo file appears.
  write("T", kDigits);
  write("P.PAT", "@st0@65@nd");
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments, files present");
    RunResult run = zuta(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, platformText(kBanner + std::string(kSyntax)));
    EXPECT_EQ(read("T"), kDigits);
    EXPECT_EQ(filesInFolder(), (std::set<std::string>{"T", "P.PAT"}));
  }
}

// ---- Undo file names ----

TEST_F(RunTest, UndoFileIsCreatedUnderTheDerivedName) {
  struct Case {
    const char* patch;
    const char* undo;  // empty: no undo file
    std::set<std::string> files;
  };
  // The last three characters of the patch's name are replaced by "old", whether or not there is a
  // dot: "PATCH" gives "PAold" and "AB" just "old". The cut is made on the whole path, so
  // "D.IR/AB" loses "/AB" and the undo file "D.IRold" lands beside the folder, not in it. Where
  // the result is the patch itself, as for "FIX.old", no undo file is made.
  const Case cases[] = {
      {"FIX.PAT", "FIX.old", {"T", "FIX.PAT", "FIX.old"}},
      {"PATCH", "PAold", {"T", "PATCH", "PAold"}},
      {"AB", "old", {"T", "AB", "old"}},
      {"D.IR/AB", "D.IRold", {"T", "D.IR", "D.IRold"}},
      {"FIX.old", "", {"T", "FIX.old"}},
      // Where names are case-blind (Windows), a name ending in OLD is an undo file's.
      kCaseBlindNames ? Case{"FIX.OLD", "", {"T", "FIX.OLD"}} : Case{"FIX.OLD", "FIX.old", {"T", "FIX.OLD", "FIX.old"}},
      kCaseBlindNames ? Case{"Fix.Old", "", {"T", "Fix.Old"}} : Case{"Fix.Old", "Fix.old", {"T", "Fix.Old", "Fix.old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    clearFolder();
    fs::path patch(c.patch);
    if (patch.has_parent_path()) fs::create_directory(fsPath(path(patch.parent_path().string())));
    write("T", kDigits);
    write(c.patch, "@st0@65@nd");
    RunResult run = zuta({"T", c.patch});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, platformText(kBanner));
    EXPECT_EQ(read("T"), "A123456789");
    // The whole set is compared, so a temporary file left behind by the run would fail the case as
    // well.
    EXPECT_EQ(filesInFolder(), c.files);
    EXPECT_EQ(read(c.patch), "@st0@65@nd");
    if (*c.undo != '\0') {
      EXPECT_TRUE(read(c.undo).starts_with(platformText("ZUTA 1.2 unpatch file for T\n")));
    }
  }
}

// ---- Files that cannot be opened or must not be overwritten ----

struct OpenCase {
  // Also becomes the name of the test, for which GoogleTest takes only letters, digits and
  // underscores, and no name twice.
  const char* name;
  std::function<void(const std::string& dir)> setup;
  // The target must come first: the test takes args[0] as the name in the note it expects on
  // standard error.
  std::vector<std::string> args;
  std::string message;
  // Files checked afterwards: the content each must hold, or nullopt when it must not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> files;
  // Why the case is left out on this platform, if it is.
  const char* skip = nullptr;
};

// Would turn the target's first digit into "A", so a run that wrongly goes ahead shows in the
// content checked afterwards.
constexpr char kScript[] = "@st0@65@nd";

void writeIn(const std::string& dir, const std::string& name, const std::string& bytes) {
  writeFile(dir + "/" + name, bytes);
}

// Symbolic links cannot be tested on Windows: wine shows a Unix one as its target.
constexpr const char* kNoSymlinks = kWindows ? "wine shows a symbolic link as its target" : nullptr;

// Test names show the case's name, not its bytes.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class OpenFailureTest : public TempDirTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailureTest, StopsWithTheMessageAndChangesNothing) {
  const OpenCase& c = GetParam();
  // Must come before setup, which may itself need what the platform lacks, such as symbolic links.
  if (c.skip != nullptr) GTEST_SKIP() << c.skip;
  c.setup(dir_);
  RunResult run = zuta(c.args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, platformText(kBanner + c.message));
  // The system's reason, where there is one, then the target's state.
  EXPECT_TRUE(run.err.ends_with(platformText(notChanged(c.args[0])))) << run.err;
  for (const auto& [name, content] : c.files) {
    SCOPED_TRACE(name);
    // An empty content and nullopt are different demands: {"T", ""} asks for a file of zero bytes,
    // {"P.old", std::nullopt} for no file at all. In PatchAndTargetMissing the first one shows
    // that the target is created before the patch is found to be missing.
    if (content) {
      EXPECT_EQ(read(name), *content);
    } else {
      EXPECT_FALSE(fileExists(path(name)));
    }
  }
}

const OpenCase kOpenCases[] = {
    {"TargetIsADirectory",
     [](const std::string& dir) {
       fs::create_directory(fsPath(dir + "/D"));
       writeIn(dir, "P.PAT", kScript);
     },
     {"D", "P.PAT"},
     "file error: Cannot open 'D'.\n",
     {{"P.PAT", kScript}, {"P.old", std::nullopt}}},
    {"TargetInAMissingFolder",
     [](const std::string& dir) { writeIn(dir, "P.PAT", kScript); },
     {"no/T", "P.PAT"},
     "file error: Cannot open 'no/T'.\n",
     {{"no", std::nullopt}, {"P.old", std::nullopt}}},
    {"PatchMissing",
     [](const std::string& dir) {
       writeIn(dir, "T", kDigits);
       // An undo file of an earlier run must outlive a run that cannot even open its patch;
       // replacing it too early would lose the way back to the earlier bytes.
       writeIn(dir, "P.old", "undo of an earlier run");
     },
     {"T", "P.PAT"},
     "file error: Cannot open 'P.PAT'.\n",
     {{"T", kDigits}, {"P.old", "undo of an earlier run"}}},
    {"PatchAndTargetMissing",
     [](const std::string&) {},
     {"T", "P.PAT"},
     "file error: Cannot open 'P.PAT'.\n",
     {{"T", ""}, {"P.old", std::nullopt}}},
    {"PatchIsADirectory",
     [](const std::string& dir) {
       writeIn(dir, "T", kDigits);
       fs::create_directory(fsPath(dir + "/P.PAT"));
     },
     {"T", "P.PAT"},
     "file error: Cannot open 'P.PAT'.\n",
     {{"T", kDigits}, {"P.old", std::nullopt}}},
    {"UndoNameIsADirectory",
     [](const std::string& dir) {
       writeIn(dir, "T", kDigits);
       writeIn(dir, "P.PAT", kScript);
       fs::create_directory(fsPath(dir + "/P.old"));
     },
     {"T", "P.PAT"},
     "file error: Cannot create 'P.old'.\n",
     {{"T", kDigits}, {"P.PAT", kScript}}},
    {"UndoNameIsTheTarget",
     [](const std::string& dir) {
       writeIn(dir, "FIX.old", kDigits);
       writeIn(dir, "FIX.PAT", kScript);
     },
     {"FIX.old", "FIX.PAT"},
     "file error: Cannot create 'FIX.old': it is the target file.\n",
     {{"FIX.old", kDigits}, {"FIX.PAT", kScript}}},
    {"UndoNameIsTheTargetSpelledAnotherWay",
     [](const std::string& dir) {
       // The target is passed as "./FIX.old" while the derived undo name is "FIX.old", so
       // comparing the two names as text would miss that they are one file.
       writeIn(dir, "FIX.old", kDigits);
       writeIn(dir, "FIX.PAT", kScript);
     },
     {"./FIX.old", "FIX.PAT"},
     "file error: Cannot create 'FIX.old': it is the target file.\n",
     {{"FIX.old", kDigits}, {"FIX.PAT", kScript}}},
    {"UndoNameIsAHardLinkToTheTarget",
     [](const std::string& dir) {
       writeIn(dir, "GAME.EXE", kDigits);
       writeIn(dir, "FIX.PAT", kScript);
       // Two unrelated names for one file: only the identity of the file, not its path, tells that
       // writing the undo file would overwrite the target.
       fs::create_hard_link(dir + "/GAME.EXE", dir + "/FIX.old");
     },
     {"GAME.EXE", "FIX.PAT"},
     "file error: Cannot create 'FIX.old': it is the target file.\n",
     {{"GAME.EXE", kDigits}, {"FIX.PAT", kScript}}},
    {"UndoNameIsASymlinkToTheTarget",
     [](const std::string& dir) {
       writeIn(dir, "GAME.EXE", kDigits);
       writeIn(dir, "FIX.PAT", kScript);
       // The link's text is relative and is resolved from the folder the link is in, so it names
       // the GAME.EXE next to it.
       fs::create_symlink("GAME.EXE", dir + "/FIX.old");
     },
     {"GAME.EXE", "FIX.PAT"},
     "file error: Cannot create 'FIX.old': it is the target file.\n",
     {{"GAME.EXE", kDigits}, {"FIX.PAT", kScript}},
     kNoSymlinks},
    {"UndoNameIsAHardLinkToThePatch",
     [](const std::string& dir) {
       writeIn(dir, "T", kDigits);
       writeIn(dir, "P.PAT", kScript);
       // Here the file at risk is the script being read, not the target, and the message says so.
       fs::create_hard_link(dir + "/P.PAT", dir + "/P.old");
     },
     {"T", "P.PAT"},
     "file error: Cannot create 'P.old': it is the patch file.\n",
     {{"T", kDigits}, {"P.PAT", kScript}}},
    {"UndoNameIsASymlinkToThePatch",
     [](const std::string& dir) {
       writeIn(dir, "T", kDigits);
       writeIn(dir, "P.PAT", kScript);
       fs::create_symlink("P.PAT", dir + "/P.old");
     },
     {"T", "P.PAT"},
     "file error: Cannot create 'P.old': it is the patch file.\n",
     {{"T", kDigits}, {"P.PAT", kScript}},
     kNoSymlinks},
    // Names told apart by case alone are one file where names are case-blind.
    {"UndoNameIsTheTargetInAnotherCase",
     [](const std::string& dir) {
       // The undo name derived from FIX.PAT is "FIX.old", which differs from this target in case
       // only.
       writeIn(dir, "fix.OLD", kDigits);
       writeIn(dir, "FIX.PAT", kScript);
     },
     {"fix.OLD", "FIX.PAT"},
     "file error: Cannot create 'FIX.old': it is the target file.\n",
     {{"fix.OLD", kDigits}, {"FIX.PAT", kScript}},
     kCaseBlindNames ? nullptr : "names told apart by case are two files here"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

// ---- Target write failures ----

TEST_F(RunTest, FailedTargetWriteIsReported) {
  if (kWindows) GTEST_SKIP() << "needs /dev/full behind a symbolic link";
  // On Linux /dev/full can be opened for writing, but each write of data to it fails for lack of
  // space. The run thus gets past opening the target and fails only when bytes are written.
  fs::create_symlink("/dev/full", path("T"));
  struct Case {
    const char* name;
    const char* patch;
    std::string script;
    std::string message;
    int status;
  };
  // A patch named P.old is its own undo name, so those rows run without an undo file. After a
  // premature end the "A" is still due to be written, so both messages are expected, in that
  // order. A script that only skips has nothing to write, never meets the full device and ends
  // with status 0.
  const Case cases[] = {
      {"with an undo file", "P.PAT", "@st0@65@nd", "file error: Cannot write 'T'.\n", 1},
      {"without an undo file", "P.old", "@st0@65@nd", "file error: Cannot write 'T'.\n", 1},
      {"after a premature end", "P.old", "@st0@65\n", kPrematureEnd + "file error: Cannot write 'T'.\n"s, 1},
      {"nothing to write", "P.old", "@st0@sk@nd", "", 0},
      // More than one commit's worth: the run stops at the first failed write, once.
      {"long run", "P.old",
       "@st0" + [] {
         // 300 lists of 4000 bytes make 1,200,000 bytes to write. Each command text is 4004 bytes
         // long with "pa[" and "]", which stays under the limit of 4095.
         std::string lists;
         for (int i = 0; i < 300; ++i) lists += "@pa[" + std::string(4000, 'x') + "]";
         return lists;
       }() + "@nd",
       "file error: Cannot write 'T'.\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.patch, c.script);
    RunResult run = zuta({"T", c.patch});
    EXPECT_EQ(run.status, c.status);
    // Compared without platformText, since the test has been skipped on Windows by now. The exact
    // match also shows that the write error is printed only once.
    EXPECT_EQ(run.out, kBanner + c.message);
  }
}

}  // namespace
}  // namespace zuta::testing
