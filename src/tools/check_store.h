// What a dry run keeps of the writes it has seen, so that memory stays flat at any patch
// size and the temporary files grow with the patch, not with the offsets it writes at.
#ifndef ZUTA_TOOLS_CHECK_STORE_H_
#define ZUTA_TOOLS_CHECK_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/file.h"
#include "io/file_system.h"
#include "io/status.h"

namespace zuta {

// The writing commands of a script, each the positions one byte command or one list
// writes and its bytes, read back in the order of the offsets: the value each written
// position ends up with (later writes win), and each command's positions.
//
// Commands wait in memory up to a budget; then they are sorted by offset, the writes to a
// position resolved to the last one, and written out as one sorted run in a temporary
// file of its own: gaps and lengths as varints, and the bytes. Runs are merged kFanIn at a
// time into one, whose files then close, so that few files are open and the runs never
// hold much more than the patch's bytes: a command costs its bytes and a few bytes of
// offsets, its text in the patch at least two more than its bytes. At the end the last
// runs are merged as they are read, without a file.
class WriteStore {
 public:
  // One piece of the values, at most kMaxPiece bytes: count bytes from offset on.
  struct Piece {
    int64_t offset = 0;
    const uint8_t* bytes = nullptr;
    std::size_t count = 0;
  };
  struct Command {
    int64_t start = 0;
    int64_t length = 0;
  };

  static constexpr std::size_t kDefaultMemory = 16 << 20;
  static constexpr std::size_t kFanIn = 16;
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  // memory: what the commands waiting to be sorted may take.
  explicit WriteStore(FileSystem& fs, std::size_t memory = kDefaultMemory);
  ~WriteStore();
  WriteStore(const WriteStore&) = delete;
  WriteStore& operator=(const WriteStore&) = delete;

  // Records one writing command: count (at least 1) bytes at offset (not negative). A
  // failure to write a run is kept and returned by finish().
  void write(int64_t offset, const uint8_t* bytes, std::size_t count);
  // Ends the writes; returns the first failure of a temporary file, if any.
  Status finish();

  int64_t commands() const { return commands_; }
  // The greatest offset written, or -1.
  int64_t last() const { return last_; }

  // Reads the values in the order of their offsets, each position once with its last
  // value; finish() first. next() is false at the end or on a failure (then status()).
  class Values;
  std::unique_ptr<Values> values();
  // Reads the commands in the order of their start offsets; finish() first.
  class Commands;
  std::unique_ptr<Commands> commandsInOrder();

  // One sorted run's parts in its file; defined in check_store.cc.
  struct Run;

 private:
  struct Waiting {
    int64_t offset;
    uint32_t length;
    uint32_t at;  // in data_; grows with the command's place in the script
  };

  // Sorts what waits into a new run.
  void spill();
  // Merges the last kFanIn runs into one while as many wait at the end.
  void compact();

  FileSystem& fs_;
  std::size_t memory_;
  std::vector<Waiting> waiting_;
  std::vector<uint8_t> data_;
  std::vector<std::unique_ptr<Run>> runs_;
  int64_t commands_ = 0;
  int64_t last_ = -1;
  Status status_;
};

class WriteStore::Values {
 public:
  virtual ~Values() = default;
  virtual bool next(Piece* piece) = 0;
  virtual Status status() const = 0;
};

class WriteStore::Commands {
 public:
  virtual ~Commands() = default;
  virtual bool next(Command* command) = 0;
  virtual Status status() const = 0;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_CHECK_STORE_H_
