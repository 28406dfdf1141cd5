// Where the effects of a script's commands go, one event per effect, each carrying the
// positions and bytes it is about: a sink never asks the interpreter for anything. The
// run's undo journal, its direct writer and zuta-check's listing are sinks.
#ifndef ZUTA_SCRIPT_PATCH_SINK_H_
#define ZUTA_SCRIPT_PATCH_SINK_H_

#include <cstddef>
#include <cstdint>

namespace zuta {

class PatchSink {
 public:
  virtual ~PatchSink() = default;
  // A start command moved the position to value.
  virtual void startSet(int32_t value) = 0;
  // A skip moved the position on to position.
  virtual void skipped(int64_t position) = 0;
  // A byte command is about to write byte at position (not negative): the sink records
  // what it overwrites, if it keeps a record, and writes it.
  virtual void beforeByte(int64_t position, uint8_t byte) = 0;
  // A list has been accepted and begins at position.
  virtual void listBegun(int64_t position) = 0;
  // A list is about to write count bytes (one or more) from position (not negative) on.
  virtual void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) = 0;
  // A list has been written, also a list with no bytes.
  virtual void listEnded() = 0;
  // The end command, or the script ended before one.
  virtual void ended() = 0;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_PATCH_SINK_H_
