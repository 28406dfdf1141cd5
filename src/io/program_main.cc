// The platform's main for each program: linked into every program, not into the library.
#include "io/program_main.h"

#include "io/process_setup.h"

#ifdef _WIN32
#include <string>
#include <vector>

#include "io/win32_file_system.h"

// The arguments come as UTF-16, so that every name Windows allows arrives whole.
int wmain(int argc, wchar_t** wide_argv) {
  zuta::prepareProcess();
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(zuta::narrowName(wide_argv[i]));
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return programMain(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  // Before any file is opened: none may get a standard stream's descriptor.
  zuta::prepareProcess();
  return programMain(argc, argv);
}
#endif
