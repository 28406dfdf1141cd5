// What a dry run keeps of the writes it has seen, on disk in unlinked temporary files so
// that memory stays flat at any patch size.
#ifndef ZUTA_TOOLS_CHECK_STORE_H_
#define ZUTA_TOOLS_CHECK_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"
#include "run/write_batcher.h"

namespace zuta {

// The value each written position ends up with, however often it is written: a file of
// values and a file of marks (1 where a position is written), each at the position's own
// offset, and one bit per block of positions in memory.
class WrittenBytes {
 public:
  static constexpr int64_t kBlockSize = 4096;

  explicit WrittenBytes(FileSystem& fs) : fs_(fs) {}

  // Makes the two temporary files.
  Status open();
  // Records count bytes written at offset (not negative); later writes win.
  void write(int64_t offset, const uint8_t* bytes, std::size_t count);
  // Writes out what waits in memory; also returns the first failure of an earlier write.
  Status flush();

  // The greatest offset written, or -1.
  int64_t last() const { return last_; }
  // The first block from block on that holds a written position, or nullopt.
  std::optional<int64_t> nextBlock(int64_t block) const;
  // Reads marks and values of the block-aligned kBlockSize positions at offset; flush() first.
  Status readBlock(int64_t offset, unsigned char* marks, unsigned char* values);

 private:
  // Pending bytes beyond this, or runs beyond kFlushRuns, are written out.
  static constexpr std::size_t kFlushBytes = 2 << 20;
  static constexpr std::size_t kFlushRuns = 1 << 16;

  FileSystem& fs_;
  std::unique_ptr<File> values_file_;
  std::unique_ptr<File> marks_file_;
  std::optional<WriteBatcher> values_;
  std::optional<WriteBatcher> marks_;
  std::vector<uint64_t> touched_;  // one bit per block
  std::vector<uint8_t> ones_;
  int64_t last_ = -1;
  Status status_;
};

// The writing commands of a script, in script order: each the positions one byte command
// or one list writes, which follow each other.
class CommandLog {
 public:
  struct Command {
    int64_t start;
    int64_t length;
  };

  explicit CommandLog(FileSystem& fs) : fs_(fs) {}

  Status open();
  void append(int64_t start, int64_t length);
  // Writes out what waits in memory; also returns the first failure of an earlier write.
  Status flush();
  int64_t size() const { return count_; }
  // Reads commands [first, first + out.size()) into out (shortened at the end); flush() first.
  Status read(int64_t first, std::vector<Command>& out);

 private:
  static constexpr std::size_t kFlushCommands = 1 << 16;

  FileSystem& fs_;
  std::unique_ptr<File> file_;
  std::vector<Command> pending_;
  int64_t count_ = 0;
  int64_t written_ = 0;  // commands in the file
  Status status_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_CHECK_STORE_H_
