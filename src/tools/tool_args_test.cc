/*
 * Tests the shared command line at two levels. The first test calls ToolArgs::parse directly and
 * compares the fields it fills with a table of argument lists. The second runs the two built
 * programs in a temporary folder and checks exit status and both output streams, so it also covers
 * how each main function passes on the parsed result.
 */
#include "tools/tool_args.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/tool_test_util.h"

namespace zuta {
namespace {

using testing::RunResult;
using testing::runProgram;

// Puts the program name in front, since ToolArgs::parse takes argc and argv as a main function
// gets them. No null pointer follows the last argument, so parsing has to stop by argc.
ToolArgs parse(std::vector<const char*> args, bool takes_ips = true) {
  args.insert(args.begin(), "zuta-diff");
  return ToolArgs::parse(static_cast<int>(args.size()), args.data(), "zuta-diff", "A B", /*takes_summary=*/false,
                         takes_ips);
}

// The rows also fix precedence: "a b --version" is a version request although two file names came
// first, and in "--version --help" the earlier option wins.
TEST(ToolArgsTest, SortsCommandLines) {
  const std::string kHint = "usage: zuta-diff A B (see zuta-diff --help)\n";
  struct Case {
    std::vector<const char*> args;
    ToolArgs::Kind kind;
    std::string first, second, error;
    bool ips = false;
  } cases[] = {
      {{"a", "b"}, ToolArgs::kRun, "a", "b", ""},
      {{"-", "b"}, ToolArgs::kRun, "-", "b", ""},  // a lone "-" is a file name
      {{"--", "-x", "--help"}, ToolArgs::kRun, "-x", "--help", ""},
      {{"a", "--", "b"}, ToolArgs::kRun, "a", "b", ""},
      {{"--ips", "a", "b"}, ToolArgs::kRun, "a", "b", "", true},
      {{"a", "b", "--ips"}, ToolArgs::kRun, "a", "b", "", true},
      {{"--", "--ips", "b"}, ToolArgs::kRun, "--ips", "b", ""},
      {{"--ips", "a"}, ToolArgs::kUsageError, "", "", kHint},
      {{"--help"}, ToolArgs::kHelp, "", "", ""},
      {{"a", "b", "--version"}, ToolArgs::kVersion, "", "", ""},
      {{"--version", "--help"}, ToolArgs::kVersion, "", "", ""},
      {{}, ToolArgs::kUsageError, "", "", kHint},
      {{"a"}, ToolArgs::kUsageError, "", "", kHint},
      {{"a", "b", "c"}, ToolArgs::kUsageError, "", "", kHint},
      {{"-h", "a", "b"}, ToolArgs::kUsageError, "", "", "zuta-diff: unknown option '-h'; " + kHint},
      {{"a", "--help=x"}, ToolArgs::kUsageError, "", "", "zuta-diff: unknown option '--help=x'; " + kHint},
  };
  for (const Case& c : cases) {
    std::string row;
    for (const char* arg : c.args) row += std::string(arg) + " ";
    SCOPED_TRACE(row);
    ToolArgs args = parse(c.args);
    EXPECT_EQ(args.kind, c.kind);
    EXPECT_EQ(args.first, c.first);
    EXPECT_EQ(args.second, c.second);
    EXPECT_EQ(args.error, c.error);
    // Row "--ips a" expects a usage error and leaves ips at its default, so the flag is compared
    // only where a run would use it.
    if (c.kind == ToolArgs::kRun) {
      EXPECT_EQ(args.ips, c.ips);
    }
  }
  // A tool that takes no --ips refuses it.
  EXPECT_EQ(parse({"--ips", "a", "b"}, /*takes_ips=*/false).error, "zuta-diff: unknown option '--ips'; " + kHint);
}

class ToolCommandLineTest : public testing::ToolTest {};

// Both programs answer --help and --version on standard output and refuse wrong usage
// with exit status 2 and one line on standard error.
TEST_F(ToolCommandLineTest, HelpVersionAndUsageErrors) {
  // With "a" present, the refusals below come from the arguments and not from a missing file.
  write("a", "x");
  struct Program {
    std::string name, binary;
  } programs[] = {{"zuta-diff", ZUTA_DIFF_BINARY}, {"zuta-check", ZUTA_CHECK_BINARY}};
  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    auto run = [&](const std::vector<std::string>& args) { return runProgram(program.binary, args, dir_); };

    RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind() with position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(help.out.rfind("usage: " + program.name + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos);
    EXPECT_EQ(help.err, "");

    RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, testing::platformText(program.name + " (zuta) 1.2\n"));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"a"}, {"a", "a", "a"}, {"--bogus", "a", "a"}}) {
      RunResult usage = run(args);
      EXPECT_EQ(usage.status, 2);
      EXPECT_EQ(usage.out, "");
      // On empty text find() and size() - 1 would both give npos and the one-line check below
      // would pass, so emptiness is ruled out first.
      ASSERT_FALSE(usage.err.empty());
      EXPECT_EQ(usage.err.find('\n'), usage.err.size() - 1) << usage.err;
      EXPECT_NE(usage.err.find(program.name + " --help"), std::string::npos) << usage.err;
    }
  }
}

}  // namespace
}  // namespace zuta
