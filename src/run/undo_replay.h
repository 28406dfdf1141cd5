// Applies an undo file, as far as a run has written it, to another file: afterwards
// every position it records holds the byte it records. A run replays its own undo file
// onto its copy of original blocks to find the original bytes of blocks it has already
// overwritten: the undo file holds every one of them.
#ifndef ZUTA_RUN_UNDO_REPLAY_H_
#define ZUTA_RUN_UNDO_REPLAY_H_

#include <cstdint>

#include "io/file.h"
#include "io/status.h"

namespace zuta {

// Reads undo, open for reading at its start, to its end, and writes what it records for
// the positions before end into onto (open for reading and writing): what it records past
// the end of the file as it was is not needed there. Fails when the undo file cannot be
// read to its end, or holds more than entries and a last one cut short.
Status replayUndoFile(File& undo, File& onto, int64_t end);

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_REPLAY_H_
