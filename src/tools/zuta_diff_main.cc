/*
 * Entry point of zuta-diff: after ToolArgs has dealt with help, version and wrong usage, a DiffRun
 * compares the two files and writes either a zuta script or an IPS patch. Help and version go
 * through std::cout, while the patch goes through a File for standard output.
 */
#include <iostream>
#include <memory>
#include <new>

#include "io/file_system.h"
#include "io/process_setup.h"
#include "io/program_main.h"
#include "tools/patch_diff.h"
#include "tools/tool_args.h"

namespace {

constexpr char kHelp[] =
    "usage: zuta-diff [--ips] ORIGINAL CHANGED\n"
    "Writes to standard output a zuta patch script that turns ORIGINAL into CHANGED.\n"
    "CHANGED may be longer than ORIGINAL, not shorter.\n"
    "\n"
    "After the end command, two lines name both files by size and SHA-256.\n"
    "\n"
    "Exit status:\n"
    "  0  the files are the same\n"
    "  1  they differ\n"
    "  2  trouble: wrong usage, a file that cannot be opened or read or that changed\n"
    "     while it was read, CHANGED shorter than ORIGINAL, standard output that\n"
    "     cannot be written, or memory that runs out\n"
    "\n"
    "  --ips      write an IPS patch instead (no change past offset 16842749)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "  --         end of the options: a file name after it may begin with '-'\n";

}  // namespace

int programMain(int argc, char** argv) {
  try {
    zuta::ToolArgs args = zuta::ToolArgs::parse(argc, argv, "zuta-diff", "[--ips] ORIGINAL CHANGED",
                                                /*takes_summary=*/false, /*takes_ips=*/true);
    if (int status = args.answer(std::cout, std::cerr, "zuta-diff", kHelp); status >= 0) return status;
    zuta::FileSystem& fs = zuta::systemFileSystem();
    // Declared before run, which is given a reference to it, so that it is destroyed after run.
    std::unique_ptr<zuta::File> out = fs.standardOutput();
    zuta::DiffRun run(*out, std::cerr, fs, zuta::standardErrorIsTerminal());
    // Both forms return the exit status, with 1 for files that differ, so 1 is no sign of failure.
    return args.ips ? run.runIps(args.first, args.second) : run.run(args.first, args.second);
  } catch (const std::bad_alloc&) {
    std::cerr << "zuta-diff: out of memory\n";
    // The status the help text gives for trouble, kept apart from 0 and 1, which are answers about
    // the files.
    return 2;
  }
}
