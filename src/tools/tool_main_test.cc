// What zuta-diff and zuta-check do as processes, whatever they are asked: closed standard
// streams, too little memory, no second thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tools/tool_test_util.h"

namespace zuta::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const std::string kCheck = ZUTA_CHECK_BINARY;
const std::string kDiff = ZUTA_DIFF_BINARY;

class ToolProcessTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write("ORIGINAL", "hello world");
    write("CHANGED", "hello World!");
    write("FIX.PAT", "@st6\n@hx[57]\n@nd\n");
  }
};

// A closed standard stream is /dev/null to the program, never the first file it opens:
// the listing or the script is not written into a file opened read-only (and lost with
// "cannot write"), the files are left as they were.
TEST_F(ToolProcessTest, ClosedStandardStreamsAreNoFiles) {
  struct Case {
    const char* name;
    std::string command;
    int status;
    std::string err;
  } cases[] = {
      {"zuta-check, output closed", kCheck + " ORIGINAL FIX.PAT >&-", 0, ""},
      {"zuta-diff, output closed", kDiff + " ORIGINAL CHANGED >&-", 1, ""},
      {"zuta-check, all three closed", kCheck + " ORIGINAL FIX.PAT <&- >&- 2>&-", 0, ""},
      {"zuta-diff, all three closed", kDiff + " ORIGINAL CHANGED <&- >&- 2>&-", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = shell(c.command);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read("ORIGINAL"), "hello world");
    EXPECT_EQ(read("CHANGED"), "hello World!");
    EXPECT_EQ(read("FIX.PAT"), "@st6\n@hx[57]\n@nd\n");
  }
}

// Memory that runs out is trouble with a message, not an abort. zuta-check's store keeps
// up to 16 MiB of writing commands before it sorts them into a run, which a patch of a
// million commands fills; the address space is limited to a little more than a
// one-command check needs.
TEST_F(ToolProcessTest, OutOfMemoryIsAMessage) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs an address space without limit";
  std::string big = "@st0\n";
  for (int i = 0; i < (1 << 20) + 1; ++i) big += "@00";
  write("BIG.PAT", big + "@nd\n");
  write("T", "x");
  auto checkUnder = [&](int kib, const std::string& patch) {
    return shell("ulimit -v " + std::to_string(kib) + " && exec " + kCheck + " -s T " + patch);
  };
  const std::string small_out =
      "1 byte written: 1 would change, 0 already hold their new value\n"
      "1 writing command: 0 already applied\nnot applied\n";
  int least = 0;
  for (int kib = 1024; kib <= 256 * 1024 && least == 0; kib += 1024) {
    RunResult small = checkUnder(kib, "FIX.PAT");
    if (small.status == 0 && small.out == small_out) least = kib;
  }
  ASSERT_NE(least, 0) << "no limit up to 256 MiB lets a small check run";

  RunResult run = checkUnder(least + 4 * 1024, "BIG.PAT");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zuta-check: out of memory\n");
  // Without the limit the same check runs.
  RunResult unlimited = check({"-s", "T", "BIG.PAT"});
  EXPECT_EQ(unlimited.status, 0);
  EXPECT_EQ(lines(unlimited.out).back(), "not applied");
}

// Under a limit of one process no second thread starts: zuta-diff hashes the original
// itself and writes the same script.
TEST_F(ToolProcessTest, DiffRunsWithoutASecondThread) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not held to a process limit";
  if (shell("command -v prlimit").status != 0) GTEST_SKIP() << "no prlimit";
  RunResult free_run = diff({"ORIGINAL", "CHANGED"});
  ASSERT_EQ(free_run.status, 1);
  RunResult limited = shell("exec prlimit --nproc=1 " + kDiff + " ORIGINAL CHANGED");
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "");
  EXPECT_EQ(limited.out, free_run.out);
}

}  // namespace
}  // namespace zuta::testing
