/*
 * Opens the target first and then locks it through the opened file; a separate helper builds the
 * waiting message as plain text.
 */
#include "run/target_open.h"

namespace zuta {

Status openTarget(FileSystem& fs, const std::string& name, const OpenOptions& options, LockKind kind,
                  const std::function<void()>& waiting, std::unique_ptr<File>* target) {
  if (Status opened = fs.open(name, FileRole::kTarget, options, target); !opened.ok()) return opened;
  // Must follow the check above: *target is dereferenced here, so a failed open has to return
  // first.
  lockInTurn(**target, kind, waiting);
  return {};
}

std::string waitingNote(std::string_view program, const std::string& name) {
  std::string note(program);
  note += ": waiting for another run on '";
  note += name;
  note += "'";
  return note;
}

}  // namespace zuta
