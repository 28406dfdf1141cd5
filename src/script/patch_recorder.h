// What the command interpreter reports to whoever records the run; each event carries
// the positions and bytes it is about, so that a recorder never asks the interpreter or
// the target for them. (The undo writer reads the bytes the file held before the run
// through a reader of its own.)
#ifndef ZUTA_SCRIPT_PATCH_RECORDER_H_
#define ZUTA_SCRIPT_PATCH_RECORDER_H_

#include <cstddef>
#include <cstdint>

namespace zuta {

class PatchRecorder {
 public:
  virtual ~PatchRecorder() = default;
  // A start command moved the position to value.
  virtual void startSet(int32_t value) = 0;
  // A skip moved the position on to position.
  virtual void skipped(int64_t position) = 0;
  // A byte command is about to write byte at position.
  virtual void beforeByte(int64_t position, uint8_t byte) = 0;
  // A list has been accepted and begins at position.
  virtual void listBegun(int64_t position) = 0;
  // A list is about to write count bytes (one or more) from position on.
  virtual void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) = 0;
  // A list has been written, also a list with no bytes.
  virtual void listEnded() = 0;
  // The end command, or the script ended before one.
  virtual void ended() = 0;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_PATCH_RECORDER_H_
