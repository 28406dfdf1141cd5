// Where the bytes that commands write go: the target file (through the run's write
// batcher), or, in a dry run, nowhere.
#ifndef ZUTA_SCRIPT_BYTE_SINK_H_
#define ZUTA_SCRIPT_BYTE_SINK_H_

#include <cstddef>
#include <cstdint>

namespace zuta {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Puts count bytes at offset (not negative).
  virtual void write(int64_t offset, const uint8_t* bytes, std::size_t count) = 0;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_BYTE_SINK_H_
