// A test folder with ways to run the built zuta-diff and zuta-check in it.
#ifndef ZUTA_TOOLS_TOOL_TEST_UTIL_H_
#define ZUTA_TOOLS_TOOL_TEST_UTIL_H_

#include <string>
#include <vector>

#include "test_util.h"

namespace zuta::testing {

class ToolTest : public TempDirTest {
 protected:
  RunResult diff(const std::vector<std::string>& args) const {
    return runProgram(ZUTA_DIFF_BINARY, args, dir_);
  }
  RunResult check(const std::vector<std::string>& args) const {
    return runProgram(ZUTA_CHECK_BINARY, args, dir_);
  }
  // Runs a shell command line in the test's folder.
  RunResult shell(const std::string& command) const {
    return runProgram("/bin/sh", {"-c", command}, dir_);
  }
};

// The lines of text, each without its line end (LF, or CR LF as on Windows).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string::size_type from = 0;
  while (from < text.size()) {
    std::string::size_type end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string::size_type cut = end > from && text[end - 1] == '\r' ? end - 1 : end;
    result.push_back(text.substr(from, cut - from));
    from = end + 1;
  }
  return result;
}

}  // namespace zuta::testing

#endif  // ZUTA_TOOLS_TOOL_TEST_UTIL_H_
