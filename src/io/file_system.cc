/*
 * Takes a file lock by trying first and waiting second, and finds a name's folder from its text
 * alone.
 */
#include "io/file_system.h"

#include <cerrno>

namespace zuta {

void lockInTurn(File& file, LockKind kind, const std::function<void()>& waiting) {
  IoResult locked = file.lock(kind, /*wait=*/false);
  if (locked.error != EWOULDBLOCK) return;
  waiting();
  do {
    locked = file.lock(kind, /*wait=*/true);
  } while (locked.error == EINTR);
}

std::string folderOf(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/", as cutting at 0 would leave an empty name; "d/a" gives "d".
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace zuta
