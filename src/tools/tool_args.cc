/*
 * Turns a command line into a ToolArgs and answers the kinds that need no run. parse() stops at
 * the first --help, --version or unknown option, and otherwise wants exactly two operands.
 * answer() then prints the help, version or error and gives an exit status, or -1 when the caller
 * is to go on with the run.
 */
#include "tools/tool_args.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "version.h"

namespace zuta {

ToolArgs ToolArgs::parse(int argc, const char* const* argv, std::string_view program,
                         std::string_view operands, bool takes_summary, bool takes_ips) {
  ToolArgs args;
  std::string hint = "usage: " + std::string(program) + " " + std::string(operands) + " (see " +
                     std::string(program) + " --help)\n";
  std::vector<std::string_view> names;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options && arg == "--") {
      // After "--" each argument is an operand, so a file named "-s" can be given.
      options = false;
    } else if (options && arg == "--help") {
      args.kind = kHelp;
      return args;
    } else if (options && arg == "--version") {
      args.kind = kVersion;
      return args;
    } else if (options && takes_summary && (arg == "-s" || arg == "--summary")) {
      args.summary = true;
    } else if (options && takes_ips && arg == "--ips") {
      args.ips = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      args.error = std::string(program) + ": unknown option '" + std::string(arg) + "'; " + hint;
      return args;
    } else {
      // A lone "-" lands here too, as an operand.
      names.push_back(arg);
    }
  }
  if (names.size() != 2) {
    args.error = hint;
    return args;
  }
  args.kind = kRun;
  args.first = names[0];
  args.second = names[1];
  return args;
}

int ToolArgs::answer(std::ostream& out, std::ostream& err, std::string_view program,
                     std::string_view help) const {
  // An answer that cannot be written is no answer: status 2, as for any output.
  auto written = [&] {
    // Cleared so that an older error is not reported; a failed flush may leave errno at 0, and EIO
    // stands in then.
    errno = 0;
    if (out.flush()) return 0;
    err << program << ": cannot write to standard output: " << std::strerror(errno != 0 ? errno : EIO) << "\n";
    return 2;
  };
  switch (kind) {
    case kHelp:
      out << help;
      return written();
    case kVersion:
      out << program << " (zuta) " << ::zuta::kVersion << "\n";
      return written();
    case kUsageError:
      err << error;
      return 2;
    case kRun:
      break;
  }
  return -1;
}

}  // namespace zuta
