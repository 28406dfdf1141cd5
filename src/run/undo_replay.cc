#include "run/undo_replay.h"

#include <cerrno>

#include "run/direct_sink.h"
#include "run/script_runner.h"

namespace zuta {

Status replayUndoFile(File& undo, File& onto, int64_t end) {
  FileInfo info;  // its size, without moving its offset as a seek would
  if (IoResult got = undo.info(&info); !got.ok()) return undo.failure(Status::Op::kRead, got.error);
  IoResult onto_size = onto.size();
  if (!onto_size.ok()) return onto.failure(Status::Op::kRead, onto_size.error);
  DirectSink sink(onto, onto_size.value, end);
  int64_t read = 0;
  ApplyHooks hooks;
  hooks.progress = [&read](int64_t bytes_read) { read = bytes_read; };
  // The file has no end command yet: the replay ends at its end, as a premature end.
  Applied applied = applyScript(undo, /*undo_file=*/true, sink, hooks);
  if (!applied.failure.ok()) return applied.failure;
  if (applied.outcome.kind == ScriptOutcome::kReadError) return undo.failure(Status::Op::kRead, applied.outcome.error);
  // Every byte written so far must have been read: it can hold no NUL.
  if (read < info.size) return undo.failure(Status::Op::kRead, EIO);
  // It ends after its entries; any other end means it is not what the run wrote.
  if (applied.outcome.kind != ScriptOutcome::kPrematureEnd) return undo.failure(Status::Op::kRead, EIO);
  return {};
}

}  // namespace zuta
