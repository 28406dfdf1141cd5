// zuta-check on IPS patches: the listing, summary and verdicts of a script, the refusals
// of zuta, and no wrong-file verdict, since an IPS patch names no file.
#include <gtest/gtest.h>

#include <string>

#include "script/ips_patch.h"
#include "script/ips_test_util.h"
#include "tools/patch_check.h"
#include "tools/tool_test_util.h"

namespace zuta::testing {
namespace {

constexpr char kNothingListed[] =
    "offset  now       new\n"
    "0 bytes written: 0 would change, 0 already hold their new value\n"
    "0 writing commands: 0 already applied\n";

class IpsCheckTest : public ToolTest {};

TEST_F(IpsCheckTest, ListsARecordAsOneWritingCommand) {
  write("T", "0123456789");
  write("FIX.ips", ipsPatch({literalRecord(2, "abc"), runRecord(8, 4, 'Z')}));
  RunResult before = check({"T", "FIX.ips"});
  EXPECT_EQ(before.status, PatchCheck::kWouldChange);
  EXPECT_EQ(before.out, platformText(
            "offset  now       new\n"
            "     2  32        61\n"
            "     3  33        62\n"
            "     4  34        63\n"
            "     8  38        5a\n"
            "     9  39        5a\n"
            "    10  past end  5a\n"
            "    11  past end  5a\n"
            "7 bytes written: 7 would change, 0 already hold their new value\n"
            "2 writing commands: 0 already applied\n"
            "not applied\n"));
  EXPECT_EQ(before.err, "");
  // A dry run: the target is as it was, and no undo file is made.
  EXPECT_EQ(read("T"), "0123456789");
  EXPECT_FALSE(fileExists(path("FIX.old")));

  ASSERT_EQ(zuta({"T", "FIX.ips"}).status, 0);
  RunResult after = check({"-s", "T", "FIX.ips"});
  EXPECT_EQ(after.status, PatchCheck::kChangesNothing);
  EXPECT_EQ(after.out, platformText(
            "7 bytes written: 0 would change, 7 already hold their new value\n"
            "2 writing commands: 2 already applied\n"
            "already applied\n"));
}

// The verdicts of a script, counted by record however long it is; no target is the wrong
// file, since the patch names none.
TEST_F(IpsCheckTest, VerdictsAsForAScript) {
  const std::string long_literal = pattern(9000);
  const std::string patch = ipsPatch({literalRecord(0, long_literal), runRecord(9500, 20000, 'r')});
  std::string changed = long_literal + std::string(500, '\0') + std::string(20000, 'r');
  struct Case {
    const char* name;
    std::string target;
    std::string patch;
    int status;
    std::string summary;
  } cases[] = {
      {"not applied", std::string(9500, '\0'), patch, PatchCheck::kWouldChange,
       "2 writing commands: 0 already applied\nnot applied"},
      {"partly applied", long_literal, patch, PatchCheck::kWouldChange,
       "2 writing commands: 1 already applied\npartly applied"},
      {"already applied", changed, patch, PatchCheck::kChangesNothing,
       "2 writing commands: 2 already applied\nalready applied"},
      {"any other file", "other", patch, PatchCheck::kWouldChange, "2 writing commands: 0 already applied\nnot applied"},
      {"no records", "abc", ipsPatch({}), PatchCheck::kChangesNothing,
       "0 writing commands: 0 already applied\nwrites nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("T", c.target);
    write("FIX.ips", c.patch);
    RunResult run = check({"-s", "T", "FIX.ips"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), platformText(c.summary + "\n"));
    EXPECT_EQ(run.err, "");
  }
  // No IPS patch is an undo file, whatever its name: a byte it writes past the target's
  // end counts as for any patch.
  write("T", "abc");
  write("FIX.old", ipsPatch({literalRecord(0, "abcZ")}));
  RunResult named_old = check({"-s", "T", "FIX.old"});
  EXPECT_EQ(named_old.status, PatchCheck::kWouldChange);
  EXPECT_EQ(lines(named_old.out).back(), "not applied");
}

// What zuta refuses before writing anything, zuta-check stops at with zuta's message and
// lists nothing. No script warning is given of an IPS patch, whatever its name.
TEST_F(IpsCheckTest, StopsWhereZutaRefuses) {
  struct Case {
    const char* name;
    std::string patch_name;
    std::string patch;
    std::string_view message;
  } cases[] = {
      {"cut in a record", "FIX.ips", "PATCH" + literalRecord(0, "abc").substr(0, 6), kIpsMalformedMessage},
      {"no end marker", "FIX.ips", "PATCH" + literalRecord(0, "abc"), kIpsMalformedMessage},
      {"a run of count 0", "FIX.ips", ipsPatch({runRecord(0, 0, 'x')}), kIpsMalformedMessage},
      {"bytes after the truncation size", "FIX.ips", ipsPatch({}, bigEndian(4, 4)), kIpsMalformedMessage},
      {"named as an undo file", "FIX.old", "PATCH" + literalRecord(0, "abc"), kIpsMalformedMessage},
      {"a truncation size that shortens", "FIX.ips", ipsPatch({literalRecord(0, "x")}, bigEndian(3, 3)),
       kIpsShortensMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("T", "0123456789");
    write(c.patch_name, c.patch);
    RunResult run = check({"T", c.patch_name});
    EXPECT_EQ(run.status, PatchCheck::kScriptError);
    EXPECT_EQ(run.out, platformText(std::string(kNothingListed) + "stops at a script error\n"));
    EXPECT_EQ(run.err, platformText(std::string(c.message)));
  }
}

// A patch from a pipe is told by its first bytes, as zuta tells it.
TEST_F(IpsCheckTest, PatchesFromAPipe) {
  if (kWindows) GTEST_SKIP() << "pipes the patch in through a shell and /dev/stdin";
  write("T", "0123456789");
  write("FIX.ips", ipsPatch({literalRecord(9, "xy")}));
  write("BAD.ips", "PATCH");
  write("FIX.PAT", "@st0\n@hx[30]\n@nd\n");
  struct Case {
    const char* name;
    std::string patch;
    int status;
    std::string last_line;
    std::string err;
  } cases[] = {
      {"IPS patch", "FIX.ips", PatchCheck::kWouldChange, "not applied", ""},
      {"malformed IPS patch", "BAD.ips", PatchCheck::kScriptError, "stops at a script error",
       std::string(kIpsMalformedMessage)},
      {"script", "FIX.PAT", PatchCheck::kChangesNothing, "already applied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = shell("cat " + c.patch + " | " + ZUTA_CHECK_BINARY + " -s T /dev/stdin");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(lines(run.out).back(), c.last_line);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace zuta::testing
