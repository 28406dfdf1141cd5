/*
 * Entry point of zuta-check: it parses the command line, lets ToolArgs answer help, version and
 * wrong usage, and otherwise hands both file names to PatchCheck, whose result becomes the exit
 * status. Running out of memory anywhere on that path ends in one message and a status of its own.
 */
#include <iostream>
#include <new>

#include "io/process_setup.h"
#include "io/program_main.h"
#include "tools/patch_check.h"
#include "tools/tool_args.h"

namespace {

// Tests look for parts of this text: the opening "usage: zuta-check ", and each status and "--" at
// a line start between two spaces on either side.
constexpr char kHelp[] =
    "usage: zuta-check [-s] TARGET PATCH\n"
    "Runs PATCH as zuta would and, without changing TARGET or writing an undo file,\n"
    "lists every byte it would write: offset, the byte TARGET holds now (or \"past end\")\n"
    "and the byte it would get; then a summary and a verdict. Typos the format takes\n"
    "silently are warned of on standard error as PATCH:LINE: warning: TEXT.\n"
    "PATCH may be an IPS patch (its first bytes are PATCH), checked the same way.\n"
    "\n"
    "Verdicts and exit status:\n"
    "  0  not applied, partly applied\n"
    "  1  stops at a script error (zuta's message on standard error)\n"
    "  2  trouble: wrong usage, TARGET or PATCH cannot be opened or read (a FIFO\n"
    "     target is refused), a temporary file cannot be made or written, standard\n"
    "     output cannot be written, or memory runs out\n"
    "  3  already applied, writes nothing\n"
    "  4  wrong file: TARGET is neither the file the patch was made for nor its result,\n"
    "     and none of the patch is in place (known for patches made by zuta-diff,\n"
    "     which name both files)\n"
    "\n"
    "  -s, --summary  leave out the per-byte lines\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --             end of the options: a file name after it may begin with '-'\n";

}  // namespace

int programMain(int argc, char** argv) {
  try {
    // takes_ips keeps its default of false, so "--ips" is refused here as an unknown option.
    zuta::ToolArgs args =
        zuta::ToolArgs::parse(argc, argv, "zuta-check", "[-s] TARGET PATCH", /*takes_summary=*/true);
    // 0 is a finished answer too, so only a negative status goes on to the check.
    if (int status = args.answer(std::cout, std::cerr, "zuta-check", kHelp); status >= 0) return status;
    // Comes before the listing, because the effect of this call after output has begun is
    // implementation-defined.
    std::ios::sync_with_stdio(false);
    zuta::FileSystem& fs = zuta::systemFileSystem();
    bool progress = zuta::standardErrorIsTerminal();
    return zuta::PatchCheck(std::cout, std::cerr, fs, args.summary, progress).run(args.first, args.second);
  } catch (const std::bad_alloc&) {
    // Puts out what std::cout still buffers ahead of the message.
    std::cout.flush();
    std::cerr << "zuta-check: out of memory\n";
    return zuta::PatchCheck::kCannotRead;
  }
}
