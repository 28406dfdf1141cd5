#include <iostream>

#include "run/io/file_system.h"
#include "run/patch_run.h"

int main(int argc, char** argv) {
  zuta::PosixFileSystem fs;
  return zuta::PatchRun(std::cout, std::cerr, fs).run(argc, argv);
}
