/*
 * Hands the standard streams and the system's file system to one PatchRun and returns its result.
 */
#include <iostream>

#include "io/file_system.h"
#include "io/process_setup.h"
#include "io/program_main.h"
#include "run/patch_run.h"

int programMain(int argc, char** argv) {
  zuta::FileSystem& fs = zuta::systemFileSystem();
  return zuta::PatchRun(std::cout, std::cerr, fs, zuta::standardErrorIsTerminal()).run(argc, argv);
}
