#include <iostream>

#include "run/patch_run.h"

int main(int argc, char** argv) { return zuta::PatchRun(std::cout).run(argc, argv); }
