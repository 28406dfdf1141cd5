// The sink of a run that writes no undo file: the bytes go to the file as they come, a
// batch at a time. Also how an undo file is replayed onto a copy.
#ifndef ZUTA_RUN_DIRECT_SINK_H_
#define ZUTA_RUN_DIRECT_SINK_H_

#include <cstddef>
#include <cstdint>

#include "io/file.h"
#include "run/run_sink.h"
#include "run/write_batcher.h"

namespace zuta {

class DirectSink final : public RunSink {
 public:
  // Borrows file (open for reading and writing, file_size bytes long now); bytes for
  // positions at or past limit are dropped.
  DirectSink(File& file, int64_t file_size, int64_t limit = WriteBatcher::kNoLimit) : batcher_(file, file_size, limit) {
    batcher_.reserveUntilFull();
  }

  void startSet(int32_t) override {}
  void skipped(int64_t) override {}
  void beforeByte(int64_t position, uint8_t byte) override { batcher_.write(position, &byte, 1); }
  void listBegun(int64_t) override {}
  void beforeListBytes(int64_t position, const uint8_t* bytes, std::size_t count) override {
    batcher_.write(position, bytes, count);
  }
  void listEnded() override {}
  void ended() override {}

  bool due() const override { return batcher_.full(); }
  Status commit() override { return failed_ = batcher_.flush(); }
  // Nothing runs between commits: what waits is written by the next one.
  Status settle() override { return failed_; }
  Status finish() override { return failed_ = batcher_.flush(); }
  bool touched() const override { return batcher_.touched(); }

 private:
  WriteBatcher batcher_;
  Status failed_;
};

}  // namespace zuta

#endif  // ZUTA_RUN_DIRECT_SINK_H_
