#include <windows.h>

#include "io/process_setup.h"

namespace zuta {

// Windows gives every program its standard handles and has no signals for a full disk or
// a closed pipe: a failed write reports them. What is left is to keep the system's own
// error dialogs away from a program run from a script.
void prepareProcess() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

bool standardErrorIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace zuta
