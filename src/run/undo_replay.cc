#include "run/undo_replay.h"

#include <sys/stat.h>

#include <cerrno>

#include "run/commit_policy.h"
#include "run/script_runner.h"
#include "run/write_batcher.h"
#include "script/command_interpreter.h"
#include "script/target_file.h"

namespace zuta {

FileStatus replayUndoFile(FileSystem& fs, int undo_fd, int onto_fd, int64_t end) {
  struct stat undo;  // its size, without moving its offset as a seek would
  if (IoResult got = fs.fstat(undo_fd, &undo); !got.ok()) return FileStatus::readFailed(FileStatus::File::kUndo, got.error);
  IoResult onto_size = fs.size(onto_fd);
  if (!onto_size.ok()) return FileStatus::readFailed(FileStatus::File::kTemporary, onto_size.error);
  WriteBatcher batcher(fs, onto_fd, onto_size.value, nullptr, FileStatus::File::kTemporary, end);
  TargetFile target(&batcher);
  CommandInterpreter interpreter(&target);
  CommitPolicy commits(batcher, nullptr, nullptr);
  FileStatus status;
  int64_t read = 0;
  // The file has no end command yet: the replay ends at its end, as a premature end.
  ScriptOutcome outcome = ScriptRunner(fs, undo_fd, /*undo_file=*/true).run(interpreter, [&](int64_t bytes_read) {
    read = bytes_read;
    if (commits.due()) status = commits.commit();
    return status.ok();
  });
  if (status.ok()) status = commits.commitLast();
  if (!status.ok()) return status;
  if (outcome.kind == ScriptOutcome::kReadError) return FileStatus::readFailed(FileStatus::File::kUndo, outcome.error);
  // Every byte written so far must have been read: it can hold no NUL.
  if (read < undo.st_size) return FileStatus::readFailed(FileStatus::File::kUndo, EIO);
  // It ends after its entries; any other end means it is not what the run wrote.
  if (outcome.kind != ScriptOutcome::kPrematureEnd) {
    return FileStatus::readFailed(FileStatus::File::kUndo, EIO);
  }
  return {};
}

}  // namespace zuta
