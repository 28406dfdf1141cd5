// The IPS patch format, read from a whole patch held in memory.
//
// A patch is "PATCH", then records up to "EOF". A record is a 3-byte big-endian offset
// and a 2-byte big-endian size, then that many bytes to write at the offset; a size of 0
// makes it a run record instead: a 2-byte big-endian count, from 1, and one byte written
// count times. After "EOF" exactly 3 more bytes may follow: the big-endian size the target
// is cut to. Records apply in order, so a later one writes over an earlier one.
#ifndef ZUTA_SCRIPT_IPS_PATCH_H_
#define ZUTA_SCRIPT_IPS_PATCH_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "io/file.h"
#include "io/status.h"

namespace zuta {

inline constexpr std::string_view kIpsHeader = "PATCH";
inline constexpr std::string_view kIpsEnd = "EOF";
// The bytes a record's offset and size take, and all that a run record takes.
inline constexpr std::size_t kIpsRecordHeaderSize = 5;
inline constexpr std::size_t kIpsRunRecordSize = 8;
// The bytes of the size the target is cut to, after "EOF".
inline constexpr std::size_t kIpsTruncationSize = 3;
// The largest offset a record starts at, and the most bytes one record writes.
inline constexpr int64_t kIpsMaxOffset = 0xFFFFFF;
inline constexpr int64_t kIpsMaxRecordBytes = 0xFFFF;
// The offset whose three bytes read "EOF": a record there would be taken for the end, so
// no record starts there.
inline constexpr int64_t kIpsEofOffset = 0x454F46;
static_assert(kIpsEnd[0] == (kIpsEofOffset >> 16) && kIpsEnd[1] == ((kIpsEofOffset >> 8) & 0xFF) &&
              kIpsEnd[2] == (kIpsEofOffset & 0xFF));
// The last offset a patch can write: the last byte of the longest record at kIpsMaxOffset.
inline constexpr int64_t kIpsLastReachable = kIpsMaxOffset + kIpsMaxRecordBytes - 1;

inline constexpr std::string_view kIpsMalformedMessage = "KEB file error: IPS patch is cut short or malformed.\n";

// True when a file that begins with first_bytes is taken for an IPS patch: it begins with
// kIpsHeader.
inline bool isIpsPatch(std::string_view first_bytes) { return first_bytes.starts_with(kIpsHeader); }

// One record of a patch. 16 bytes, whatever the record holds: a literal's bytes stay in
// the patch, which must outlive the record.
struct IpsRecord {
  uint32_t offset = 0;             // of the first byte it writes, at most kIpsMaxOffset
  uint16_t size = 0;               // the bytes it writes, from 1: a literal's size or a run's count
  bool run = false;                // a run record: size times run_byte
  uint8_t run_byte = 0;            // the byte a run record writes
  const uint8_t* bytes = nullptr;  // a literal's bytes, inside the patch, where they are given

  bool isRun() const { return run; }
  // Past the last byte it writes.
  int64_t end() const { return int64_t{offset} + size; }
  // The byte it writes at offset + k, for k < size; a literal's bytes given.
  uint8_t at(std::size_t k) const { return isRun() ? run_byte : bytes[k]; }
};

// Reads a patch record by record, checking it on the way, from bytes held in memory or
// from a file through a buffer; a literal record's bytes are read in pieces, or passed
// over. The one reader of the format: parseIps(), zuta and zuta-check all read through
// it, so they take the same patches for malformed.
//
// A file is read by position from offset 0 (its own offset stays where it is), so that
// the reader can go back to the start for a second pass; a patch that fits the buffer is
// held whole and read from the file once however often the reader goes back.
class IpsReader {
 public:
  enum class Step {
    kRecord,     // record() holds the next record
    kEnd,        // "EOF", and after it nothing or a truncation size (truncateSize())
    kMalformed,  // see parseIps(); zuta prints kIpsMalformedMessage
    kReadError,  // the file could not be read: readFailure() says why
  };

  // The buffer a file is read through: a patch up to this long is held whole.
  static constexpr std::size_t kBufferSize = std::size_t{4} << 20;

  // Borrows bytes, the whole patch.
  explicit IpsReader(std::string_view bytes);
  // Borrows file, read through a buffer of buffer_size bytes (from 8), or of the file's
  // size and a byte more where that is less.
  explicit IpsReader(File& file, std::size_t buffer_size = kBufferSize);
  IpsReader(const IpsReader&) = delete;
  IpsReader& operator=(const IpsReader&) = delete;

  // Passes over what is left of the record before (reading none of it) and reads the
  // next record, or the end. After kEnd, kMalformed or kReadError, gives the same again.
  Step next();
  // The record the last kRecord was for; bytes is null: a literal's bytes come from piece().
  const IpsRecord& record() const { return record_; }
  // The next bytes of the current literal record, at most max of them (from 1), where
  // they lie in memory until the next call: kRecord with *count 0 once all are read;
  // kMalformed when the patch ends before them; kReadError.
  Step piece(std::size_t max, const uint8_t** bytes, std::size_t* count);
  // After kEnd: the size the target is cut to, when the patch gives one.
  std::optional<int64_t> truncateSize() const { return truncate_size_; }
  // After kReadError: the read that failed.
  const Status& readFailure() const { return failure_; }
  // The bytes of the patch read or passed over so far in this pass.
  int64_t consumed() const { return position_ - static_cast<int64_t>(end_ - begin_); }

  // Back to the start, for another pass over the same patch.
  void rewind();

 private:
  // Makes n bytes (at most 8) available from begin_ on; false when the patch ends first
  // or a read fails (failure_).
  bool need(std::size_t n);
  // Passes over n bytes, reading none past what is held.
  void pass(int64_t n);
  // kMalformed, or kReadError when a read failed, for good.
  Step stop();

  File* file_ = nullptr;               // null: the whole patch is in data_
  std::unique_ptr<uint8_t[]> buffer_;  // for a file
  std::size_t capacity_ = 0;           // its size
  const uint8_t* data_ = nullptr;      // the held bytes: data_[begin_, end_) are the next unread
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int64_t position_ = 0;         // offset in the patch of data_[end_]
  bool at_end_ = false;          // nothing is left to read past data_[end_]
  bool held_whole_ = false;      // data_ holds the whole patch from offset 0
  bool started_ = false;         // the header has been read in this pass
  std::optional<Step> final_;    // kEnd, kMalformed or kReadError, once met
  int64_t left_ = 0;             // bytes of the current literal not yet read
  IpsRecord record_;
  std::optional<int64_t> truncate_size_;
  Status failure_;
};

struct IpsPatch {
  std::vector<IpsRecord> records;        // in the patch's order
  std::optional<int64_t> truncate_size;  // the size the target is cut to, when the patch gives one
};

// Checks a whole patch and gives its records, or nothing when it is malformed (then zuta
// prints kIpsMalformedMessage): it does not begin with kIpsHeader, it ends inside a
// record or before "EOF", a run record has a count of 0, or anything but the 3-byte
// size follows "EOF". The records point into bytes, which must outlive them; the
// records vector is allocated once, at its final size.
std::optional<IpsPatch> parseIps(std::string_view bytes);

// What zuta says when a patch's truncation size would cut the target short.
inline constexpr std::string_view kIpsShortensMessage =
    "KEB file error: IPS patch would cut the file short; zuta never shortens a file.\n";

// True when a patch whose records end at records_end at the furthest, with truncate_size,
// would make a target of target_size bytes shorter: its truncation size lies below the
// size its records leave. A truncation size not below it changes nothing.
inline bool ipsShortens(std::optional<int64_t> truncate_size, int64_t records_end, int64_t target_size) {
  return truncate_size && *truncate_size < std::max(records_end, target_size);
}

}  // namespace zuta

#endif  // ZUTA_SCRIPT_IPS_PATCH_H_
