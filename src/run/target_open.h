// Opens the target of a run and takes its lock in turn with the other runs on it, for
// zuta (exclusive: it writes) and zuta-check (shared: it reads), so that each sees the
// file as the run before it left it.
#ifndef ZUTA_RUN_TARGET_OPEN_H_
#define ZUTA_RUN_TARGET_OPEN_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"

namespace zuta {

// Opens name as options say and takes the lock kind on it; while another run holds the
// lock, calls waiting() once and waits.
Status openTarget(FileSystem& fs, const std::string& name, const OpenOptions& options, LockKind kind,
                  const std::function<void()>& waiting, std::unique_ptr<File>* target);

// What a program says on standard error while it waits for the lock:
// "PROGRAM: waiting for another run on 'NAME'".
std::string waitingNote(std::string_view program, const std::string& name);

}  // namespace zuta

#endif  // ZUTA_RUN_TARGET_OPEN_H_
