// End-to-end runs of the built zuta on IPS patches built here: exact output and exit
// status, the target's bytes against a plain IPS applier, the undo file, and what applying
// it puts back.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "script/ips_patch.h"
#include "script/ips_test_util.h"
#include "script/script_format.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const std::string kMalformed(kIpsMalformedMessage);
const std::string kShortens(kIpsShortensMessage);
constexpr char kHeader[] = "ZUTA 1.2 unpatch file for T\n";

class IpsTest : public TempDirTest {
 protected:
  std::set<std::string> filesInFolder() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // What applying the undo file leaves after the patch left patched: the original bytes
  // back, every position past the original's end that a record wrote recorded as ff,
  // the gap before such a record as the patch left it, and no byte fewer.
  static std::string undone(const std::string& original, const std::string& patched,
                            const std::vector<bool>& written) {
    std::string bytes = patched;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i < original.size()) {
        bytes[i] = original[i];
      } else if (i < written.size() && written[i]) {
        bytes[i] = '\xff';
      }
    }
    return bytes;
  }
};

// Each patch is applied to T (the base) as FIX.ips. One that is applied leaves what the
// plain applier makes of it and an undo file that puts the original back; one that is
// refused stops right after the banner, and neither the target nor the folder changes.
TEST_F(IpsTest, AppliesPatchesAsAPlainApplierDoesAndRefusesTheRest) {
  const std::string digits = "0123456789";
  const std::string around_end_marker = pattern(kIpsEofOffset + 10);
  const std::string one_record = literalRecord(0, "XX");
  struct Case {
    const char* name;
    std::string base;
    std::string patch;
    std::string refused = "";  // the message after the banner; empty: applied
  } cases[] = {
      {"no records", digits, ipsPatch({})},
      {"literal", digits, ipsPatch({literalRecord(2, "abc")})},
      {"run", digits, ipsPatch({runRecord(1, 4, 'z')})},
      {"later records write over earlier ones", digits,
       ipsPatch({literalRecord(0, "AAAA"), runRecord(2, 3, 'b'), literalRecord(3, "C"), literalRecord(0, "d")})},
      {"the same position twice, past the end", "ab", ipsPatch({literalRecord(2, "xy"), literalRecord(2, "z")})},
      {"a record over the end grows the file", digits, ipsPatch({literalRecord(8, "abcd")})},
      {"a record past the end, zeros before it", "ab", ipsPatch({literalRecord(5, "x"), runRecord(9, 3, 'r')})},
      {"an empty target", "", ipsPatch({runRecord(3, 2, '\0'), literalRecord(0, "q")})},
      {"a record at 0x454F45 covers 0x454F46", around_end_marker,
       ipsPatch({literalRecord(kIpsEofOffset - 1, "xyz"), runRecord(kIpsEofOffset + 1, 5, 'R')})},
      {"the longest literal and run", "",
       ipsPatch({literalRecord(0, pattern(kIpsMaxRecordBytes)), runRecord(70000, kIpsMaxRecordBytes, 'L')})},
      {"truncation size the size after the records", digits, ipsPatch({literalRecord(8, "abcd")}, bigEndian(12, 3))},
      {"truncation size above it changes nothing", digits, ipsPatch({literalRecord(1, "b")}, bigEndian(100, 3))},
      {"truncation size 0 of an empty target", "", ipsPatch({}, bigEndian(0, 3))},
      {"literal holding the end marker's bytes", digits, ipsPatch({literalRecord(1, "EOF")})},

      {"truncation size below the original size", digits, ipsPatch({literalRecord(0, "x")}, bigEndian(5, 3)),
       kShortens},
      {"truncation size below the size the records leave", digits, ipsPatch({literalRecord(8, "abcd")}, bigEndian(11, 3)),
       kShortens},
      {"header alone", digits, "PATCH", kMalformed},
      {"end marker cut", digits, "PATCHEO", kMalformed},
      {"no end marker", digits, "PATCH" + one_record, kMalformed},
      {"cut in a record's offset", digits, "PATCH" + one_record + bigEndian(1, 2), kMalformed},
      {"cut in a record's size", digits, "PATCH" + one_record + bigEndian(1, 4), kMalformed},
      {"cut in a literal's bytes", digits, "PATCH" + one_record + literalRecord(4, "abc").substr(0, 7), kMalformed},
      {"cut in a run's count", digits, "PATCH" + one_record + runRecord(4, 3, 'x').substr(0, 6), kMalformed},
      {"cut before a run's byte", digits, "PATCH" + one_record + runRecord(4, 3, 'x').substr(0, 7), kMalformed},
      {"a run of count 0", digits, ipsPatch({one_record, runRecord(4, 0, 'x')}), kMalformed},
      {"one byte after the end marker", digits, ipsPatch({one_record}, "\x01"), kMalformed},
      {"two bytes after the end marker", digits, ipsPatch({one_record}, "\x01\x02"), kMalformed},
      {"four bytes after the end marker", digits, ipsPatch({one_record}, bigEndian(1, 4)), kMalformed},
      {"a record after the truncation size", digits, ipsPatch({}, bigEndian(20, 3) + one_record + "EOF"), kMalformed},
      {"a script whose preamble begins with PATCH", digits, "PATCH for T\n@st0\n@65\n@nd\n", kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : filesInFolder()) remove(name);
    write("T", c.base);
    write("FIX.ips", c.patch);
    RunResult run = zuta({"T", "FIX.ips"});
    if (!c.refused.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, platformText(kBanner + c.refused));
      EXPECT_EQ(run.err, platformText(notChanged("T")));
      EXPECT_TRUE(read("T") == c.base) << "the target changed";
      EXPECT_EQ(filesInFolder(), (std::set<std::string>{"T", "FIX.ips"})) << "no undo file is made";
      continue;
    }
    std::vector<bool> written;
    std::optional<std::string> expected = applyIpsBytes(c.base, c.patch, &written);
    ASSERT_TRUE(expected);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, platformText(kBanner));
    EXPECT_EQ(run.err, "");
    std::string patched = read("T");
    EXPECT_TRUE(patched == *expected) << "the target differs from the plain applier's";

    RunResult undo = zuta({"T", "FIX.old"});
    EXPECT_EQ(undo.status, 0);
    EXPECT_EQ(undo.out, platformText(kBanner));
    EXPECT_TRUE(read("T") == undone(c.base, patched, written)) << "the undo file did not put the original back";
  }
}

// The undo file is a script undo file: a start entry and a list entry per record, with
// the bytes as they were (ff past the original end), long records in further list entries.
TEST_F(IpsTest, TheUndoFileHoldsAStartAndAListPerRecord) {
  write("T", "abcdef");
  write("FIX.ips", ipsPatch({literalRecord(1, "XY"), runRecord(4, 4, 'r'), literalRecord(0, std::string(2046, 'L'))}));
  RunResult run = zuta({"T", "FIX.ips"});
  ASSERT_EQ(run.status, 0) << run.out;
  // The record's 2046 bytes: a full list entry (2045 bytes with LF line ends, 2044 with
  // CR LF), then the rest.
  const std::string first_ff(2 * (kMaxUndoListBytes - 6), 'f');
  const std::string rest_ff(2 * (2046 - kMaxUndoListBytes), 'f');
  EXPECT_EQ(read("FIX.old"), platformText(std::string(kHeader) +
                                          "@st1\n@hx[6263]\n"
                                          "@st4\n@hx[6566ffff]\n"
                                          "@st0\n@hx[616263646566" + first_ff + "]\n@hx[" + rest_ff + "]\n"
                                          "@nd\n"));
}

// No IPS file is an undo file: a name ending in "old" is read as IPS all the same, and
// since its undo file would be the patch itself, the run stops before writing anything.
// An earlier undo file under the undo name is kept, as for a script.
TEST_F(IpsTest, NamesAndEarlierUndoFilesFollowTheScriptRules) {
  const std::string patch = ipsPatch({literalRecord(0, "X")});
  write("T", "abc");
  write("FIX.old", patch);
  RunResult named_old = zuta({"T", "FIX.old"});
  EXPECT_EQ(named_old.status, 1);
  EXPECT_EQ(named_old.out, platformText(kBanner + "file error: Cannot create 'FIX.old': it is the patch file.\n"s));
  EXPECT_EQ(named_old.err, platformText(notChanged("T")));
  EXPECT_EQ(read("T"), "abc");
  EXPECT_EQ(read("FIX.old"), patch);

  write("FIX.old", "ZUTA 1.2 unpatch file for T\n@st0\n@hx[61]\n@nd\n");
  write("FIX.ips", patch);
  RunResult kept = zuta({"T", "FIX.ips"});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, platformText("zuta: kept the earlier undo file as 'FIX.old.~1~'\n"));
  EXPECT_EQ(read("T"), "Xbc");
  EXPECT_EQ(read("FIX.old"), platformText(std::string(kHeader) + "@st0\n@hx[61]\n@nd\n"));
  EXPECT_TRUE(fileExists(path("FIX.old.~1~")));
}

// A patch from a pipe is told by its first bytes too: an IPS patch is checked whole
// before anything is written, and a script gets its first bytes back.
TEST_F(IpsTest, PatchesFromAPipe) {
  if (kWindows) GTEST_SKIP() << "feeds the patch through a FIFO from a shell";
  struct Case {
    const char* name;
    std::string patch;
    int status;
    std::string message;
    std::string target_after;
  } cases[] = {
      {"IPS patch", ipsPatch({literalRecord(1, "XY"), runRecord(5, 2, 'r')}), 0, "", "aXYderr"},
      {"malformed IPS patch", "PATCH" + literalRecord(1, "XY"), 1, kMalformed, "abcde"},
      {"script", "@st1\n@hx[5859]\n@nd\n", 0, "", "aXYde"},
      {"script shorter than the IPS header", "@st0", 1, kPrematureEnd, "abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : filesInFolder()) remove(name);
    write("T", "abcde");
    write("SOURCE", c.patch);
    RunResult made = runProgram("/bin/sh", {"-c", "mkfifo FIX.pat"}, dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    // The writer blocks until zuta opens the FIFO: nothing waits on time.
    RunResult run = runProgram("/bin/sh", {"-c", "cat SOURCE > FIX.pat & exec " + std::string(ZUTA_BINARY) + " T FIX.pat"},
                               dir_);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, kBanner + c.message);
    EXPECT_EQ(read("T"), c.target_after);
    if (c.message == kMalformed) {
      EXPECT_FALSE(fileExists(path("FIX.old")));
    } else {
      RunResult undo = zuta({"T", "FIX.old"});
      EXPECT_EQ(undo.status, 0);
      EXPECT_EQ(read("T").substr(0, 5), "abcde");
    }
  }
}

}  // namespace
}  // namespace zuta::testing
