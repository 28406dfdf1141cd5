// Moves one write position over the target file, collects the bytes written there and
// remembers what each position held before the run.
#ifndef ZUTA_RUN_TARGET_FILE_H_
#define ZUTA_RUN_TARGET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zuta {

class TargetFile {
 public:
  // Borrows write_fd (the target open for reading and writing) and read_fd (the same file
  // open read-only). The file's current length is taken as its length before the run.
  TargetFile(int write_fd, int read_fd);
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // From now on, every written position remembers the byte it held before the run, so
  // that priorByte() stays right after the file has changed.
  void keepPriorBytes() { keep_prior_ = true; }

  // Moves the write position; nothing is written or read.
  void setPosition(int64_t offset) { position_ = offset; }
  void skipOne() { ++position_; }
  int64_t position() const { return position_; }

  // Puts byte at the write position and moves it one on. The byte waits in memory until
  // flush(); the file never gets shorter.
  void writeByte(uint8_t byte);

  // The byte offset held before this run began: 0 to 255, or -1 when offset lay at or
  // past the file's end then. A read error gives -1 and sets readFailed().
  int priorByte(int64_t offset);
  bool readFailed() const { return read_failed_; }

  // Bytes written since the last flush().
  std::size_t pendingBytes() const { return pending_.size(); }
  // The byte the last writeByte() put down; only while pendingBytes() is not 0.
  uint8_t lastWritten() const { return static_cast<uint8_t>(pending_.back()); }

  // Writes the waiting bytes to the file in the order they were written. False when a
  // write failed; then this and every later flush writes nothing more.
  bool flush();

  // Drops the waiting bytes unwritten.
  void discardPending();

 private:
  struct Run {
    int64_t offset;
    std::size_t length;  // its bytes follow the earlier runs' bytes in pending_
  };
  // Pre-run bytes of written positions, keyed by the first offset of each disjoint extent.
  using PriorMap = std::map<int64_t, std::string>;

  static constexpr std::size_t kBlockSize = 4096;

  PriorMap::iterator findExtent(int64_t offset);
  int diskByte(int64_t offset);
  void rememberPrior(int64_t offset);

  int write_fd_;
  int read_fd_;
  int64_t original_size_;
  int64_t position_ = 0;
  bool keep_prior_ = false;
  bool read_failed_ = false;
  bool write_failed_ = false;

  std::string pending_;
  std::vector<Run> runs_;

  PriorMap prior_;
  PriorMap::iterator last_extent_ = prior_.end();  // where the last lookup landed

  // One block of the file as it was before the run, read through read_fd_.
  int64_t block_offset_ = -1;
  std::size_t block_length_ = 0;
  unsigned char block_[kBlockSize];
};

}  // namespace zuta

#endif  // ZUTA_RUN_TARGET_FILE_H_
