// The command line shared by zuta-diff and zuta-check: two file names, or --help or
// --version.
#ifndef ZUTA_TOOLS_TOOL_ARGS_H_
#define ZUTA_TOOLS_TOOL_ARGS_H_

#include <ostream>
#include <string>
#include <string_view>

namespace zuta {

struct ToolArgs {
  enum Kind { kRun, kHelp, kVersion, kUsageError };
  Kind kind = kUsageError;
  std::string first;   // kRun: the first file name
  std::string second;  // kRun: the second file name
  std::string error;   // kUsageError: the one-line hint, line end included
  bool summary = false;  // -s or --summary, where the tool takes it
  bool ips = false;      // --ips, where the tool takes it

  // program names the tool in the hint, operands is its synopsis ("ORIGINAL CHANGED");
  // takes_summary: the tool takes -s and --summary; takes_ips: it takes --ips. "--" ends
  // the options, so that a file name may begin with "-".
  static ToolArgs parse(int argc, const char* const* argv, std::string_view program,
                        std::string_view operands, bool takes_summary = false, bool takes_ips = false);

  // Answers --help (with help), --version and a usage error on out or err; returns the exit
  // status (2 when out cannot be written, with a message on err), or -1 when the tool is
  // to run.
  int answer(std::ostream& out, std::ostream& err, std::string_view program, std::string_view help) const;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_TOOL_ARGS_H_
