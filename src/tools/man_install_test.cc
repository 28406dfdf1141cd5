#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "tools/tool_test_util.h"

namespace zuta::testing {
namespace {

const char* const kPages[] = {"zuta.1", "zuta-diff.1", "zuta-check.1"};

class ManPageTest : public ToolTest {};

// groff with every warning on (-ww), and man-db's man --warnings, must format each page
// silently. Without groff the check is skipped, except under CI, where it must run.
TEST_F(ManPageTest, PagesFormatWithoutWarnings) {
  if (shell("command -v groff").status != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "groff is not installed (Debian package groff-base)";
    GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
  }
  bool have_man = shell("command -v man").status == 0;
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    std::string file = std::string(ZUTA_MAN_DIR) + "/" + page;
    RunResult groff = shell("groff -ww -man -z '" + file + "'");
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    if (have_man) {
      RunResult man = shell("MANWIDTH=80 man --warnings -l '" + file + "' > /dev/null");
      EXPECT_EQ(man.status, 0);
      EXPECT_EQ(man.err, "");
    }
  }
}

// mandoc's checker, at warning level, must find nothing in each page (a .TH date it
// cannot parse is a warning). Without mandoc the check is skipped, except under CI.
TEST_F(ManPageTest, PagesLintWithoutMandocWarnings) {
  RunResult which = shell("command -v mandoc");
  if (which.status != 0 || which.out.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "mandoc is not installed (Debian package mandoc)";
    GTEST_SKIP() << "mandoc is not installed (Debian package mandoc)";
  }
  std::string mandoc = which.out.substr(0, which.out.find('\n'));
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    RunResult lint = runProgram(mandoc, {"-Tlint", "-W", "warning", std::string(ZUTA_MAN_DIR) + "/" + page}, dir_);
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.out, "");
    EXPECT_EQ(lint.err, "");
  }
}

class InstallTest : public ToolTest {};

TEST_F(InstallTest, InstallsProgramsAndManPages) {
  RunResult install = runProgram(ZUTA_CMAKE, {"--install", ZUTA_BUILD_DIR, "--prefix", path("prefix")}, dir_);
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* program : {"zuta", "zuta-diff", "zuta-check"}) {
    SCOPED_TRACE(program);
    struct stat st;
    ASSERT_EQ(::stat(path(std::string("prefix/bin/") + program).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
  }
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(read(std::string("prefix/share/man/man1/") + page),
              readFile(std::string(ZUTA_MAN_DIR) + "/" + page));
  }
  RunResult version = runProgram(path("prefix/bin/zuta-diff"), {"--version"}, dir_);
  EXPECT_EQ(version.out, "zuta-diff (zuta) 1.2\n");
}

}  // namespace
}  // namespace zuta::testing
