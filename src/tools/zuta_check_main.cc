#include <iostream>

#include "tools/patch_check.h"
#include "tools/tool_args.h"

namespace {

constexpr char kHelp[] =
    "usage: zuta-check TARGET PATCH\n"
    "Reads PATCH as zuta would and, without changing TARGET or writing an undo file,\n"
    "lists every byte it would write: offset, the byte TARGET holds now (or \"past end\")\n"
    "and the byte it would get; then a summary and a verdict: \"not applied\",\n"
    "\"already applied\" or \"partly applied\".\n"
    "\n"
    "Exit status: 0 the patch would change bytes, 1 script error, 2 a file cannot be\n"
    "read, 3 already applied.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  zuta::ToolArgs args = zuta::ToolArgs::parse(argc, argv, "zuta-check", "[-s] TARGET PATCH", /*takes_summary=*/true);
  if (int status = args.answer(std::cout, std::cerr, "zuta-check", kHelp); status >= 0) return status;
  std::ios::sync_with_stdio(false);
  zuta::PosixFileSystem fs;
  return zuta::PatchCheck(std::cout, std::cerr, fs, args.summary).run(args.first, args.second);
}
