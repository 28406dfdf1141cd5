// What the command interpreter reports to whoever records the run.
#ifndef ZUTA_SCRIPT_PATCH_RECORDER_H_
#define ZUTA_SCRIPT_PATCH_RECORDER_H_

#include <cstddef>
#include <cstdint>

namespace zuta {

class PatchRecorder {
 public:
  virtual ~PatchRecorder() = default;
  virtual void startSet(int32_t value) = 0;  // after a start command moved the position
  virtual void skipped() = 0;                // after a skip moved the position
  virtual void beforeByte() = 0;             // just before a byte command's byte is written
  virtual void listBegun() = 0;              // before a list's first byte, once it is accepted
  // Just before a list's count bytes (one or more) are written, from the current position on.
  virtual void beforeListBytes(std::size_t count) = 0;
  virtual void listEnded() = 0;              // after a list's last byte, also for an empty list
  virtual void ended() = 0;                  // on the end command, or when the script ends early
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_PATCH_RECORDER_H_
