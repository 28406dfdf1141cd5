#include <unistd.h>

#include <iostream>

#include "io/file_system.h"
#include "io/process_setup.h"
#include "run/patch_run.h"

int main(int argc, char** argv) {
  zuta::prepareProcess();
  zuta::FileSystem& fs = zuta::systemFileSystem();
  return zuta::PatchRun(std::cout, std::cerr, fs, ::isatty(STDERR_FILENO) == 1).run(argc, argv);
}
