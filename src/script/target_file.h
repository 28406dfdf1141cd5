// The target as the commands see it: one write position, moved by start and skip
// commands and by every byte written. The bytes go to a byte sink; a target without one
// (a dry run) only moves its position.
#ifndef ZUTA_SCRIPT_TARGET_FILE_H_
#define ZUTA_SCRIPT_TARGET_FILE_H_

#include <cstddef>
#include <cstdint>

#include "script/byte_sink.h"

namespace zuta {

class TargetFile {
 public:
  // Borrows sink, which may be null; the position starts at 0.
  explicit TargetFile(ByteSink* sink) : sink_(sink) {}

  void setPosition(int64_t offset) { position_ = offset; }
  void skipOne() { ++position_; }
  int64_t position() const { return position_; }

  // Puts count bytes at the position (not negative) and moves it on past them.
  void writeBytes(const uint8_t* bytes, std::size_t count) {
    if (sink_ != nullptr) sink_->write(position_, bytes, count);
    position_ += static_cast<int64_t>(count);
  }
  void writeByte(uint8_t byte) { writeBytes(&byte, 1); }

 private:
  ByteSink* sink_;
  int64_t position_ = 0;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_TARGET_FILE_H_
