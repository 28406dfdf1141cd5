// What zuta-diff and zuta-check do as processes, whatever they are asked: closed standard
// streams, too little memory, no second thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

// Runs program with standard output the write end of a pipe whose read end is closed
// before the program starts: every write fails with EPIPE.
RunResult runIntoClosedPipe(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  ::close(ends[0]);
  std::string err_path = dir + "/closed-pipe.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = readFile(err_path);
  return result;
}

// Output that cannot be written is trouble, with its reason: status 2, never the status
// of an answer nobody got. A pipe closed early is such output too: the tools ignore
// SIGPIPE, and the write fails with EPIPE.
TEST_F(ToolProcessTest, OutputThatCannotBeWrittenIsStatus2) {
  const std::string full = std::strerror(ENOSPC);
  const std::string broken = std::strerror(EPIPE);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool closed_pipe;  // else /dev/full
    std::string err;
  } cases[] = {
      {"zuta-check's listing", kCheck, {"ORIGINAL", "FIX.PAT"}, false,
       "zuta-check: cannot write the listing: " + full + "\n"},
      {"zuta-check's listing into a closed pipe", kCheck, {"ORIGINAL", "FIX.PAT"}, true,
       "zuta-check: cannot write the listing: " + broken + "\n"},
      {"zuta-check --help", kCheck, {"--help"}, false, "zuta-check: cannot write to standard output: " + full + "\n"},
      {"zuta-check --version", kCheck, {"--version"}, true,
       "zuta-check: cannot write to standard output: " + broken + "\n"},
      {"zuta-diff's script", kDiff, {"ORIGINAL", "CHANGED"}, false,
       "zuta-diff: cannot write the script: " + full + "\n"},
      {"zuta-diff's script into a closed pipe", kDiff, {"ORIGINAL", "CHANGED"}, true,
       "zuta-diff: cannot write the script: " + broken + "\n"},
      {"zuta-diff --help", kDiff, {"--help"}, true, "zuta-diff: cannot write to standard output: " + broken + "\n"},
      {"zuta-diff --version", kDiff, {"--version"}, false,
       "zuta-diff: cannot write to standard output: " + full + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run;
    if (c.closed_pipe) {
      run = runIntoClosedPipe(c.program, c.args, dir_);
    } else {
      std::string command = "exec " + c.program;
      for (const std::string& arg : c.args) command += " " + arg;
      run = shell(command + " > /dev/full");
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
  }
}

// --help lists every exit status and "--", as the man pages do.
TEST_F(ToolProcessTest, HelpListsEveryExitStatusAndTheEndOfOptions) {
  struct Case {
    std::string program;
    std::vector<std::string> statuses;
  } cases[] = {
      {kCheck, {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "}},
      {kDiff, {"  0  ", "  1  ", "  2  "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult help = runProgram(c.program, {"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    for (const std::string& status : c.statuses) EXPECT_NE(help.out.find("\n" + status), std::string::npos) << status;
    EXPECT_NE(help.out.find("\n  --  "), std::string::npos) << help.out;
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
