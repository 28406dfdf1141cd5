// Applies an undo file, as far as a run has written it, to another file: afterwards
// every position it records holds the byte it records. A run replays its own undo file
// onto its copy of pre-run blocks to find the pre-run bytes of blocks it has already
// overwritten: the undo file holds every one of them.
#ifndef ZUTA_RUN_UNDO_REPLAY_H_
#define ZUTA_RUN_UNDO_REPLAY_H_

#include <cstdint>

#include "io/file_status.h"
#include "io/file_system.h"

namespace zuta {

// Reads undo_fd, open for reading at its start, to its end, and writes what it records
// for the positions before end into onto_fd (open for reading and writing; failures name
// it as a temporary file): what it records past the end of the file as it was is not
// needed there. Fails when the undo file cannot be read to its end, or holds more than
// entries and a last one cut short.
FileStatus replayUndoFile(FileSystem& fs, int undo_fd, int onto_fd, int64_t end);

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_REPLAY_H_
