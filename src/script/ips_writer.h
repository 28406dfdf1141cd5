// Writes the IPS patch that turns one file into another (the format: ips_patch.h).
#ifndef ZUTA_SCRIPT_IPS_WRITER_H_
#define ZUTA_SCRIPT_IPS_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script/ips_patch.h"

namespace zuta {

// Turns the bytes of two files, fed in order in blocks of any size, into an IPS patch:
// "PATCH", records, "EOF"; never a size to cut the target to. Equal files give
// "PATCHEOF".
//
// The records are the shortest set of records side by side (none overlapping) that
// writes every changed byte, within the format's limits: at most kIpsMaxRecordBytes
// bytes each, none starting at kIpsEofOffset or past kIpsMaxOffset. So a record may take
// in equal bytes between changes where that is shorter than a second record's header, a
// run of one byte becomes a run record where that is shorter (equal bytes of the same
// value too), a change at kIpsEofOffset is written by a record starting a byte earlier,
// and changes past kIpsMaxOffset by a record starting at or before it. A change past
// kIpsLastReachable is beyond any record: compare() or append() returns false.
//
// The cheapest cover is worked out as the bytes stream by, for each offset, from the
// cheapest covers of the offsets a record ending there can start at, in a window of
// kIpsMaxRecordBytes. Its records are written out at points no record of some cheapest
// cover crosses (at least kIpsRecordHeaderSize equal bytes before a byte of another
// value), so memory holds the bytes since the last such point, five bytes each, beside
// two windows of 512 KiB. Where none comes for kPendingLimit bytes (a long stretch of
// changes), the writer also ends its records where the plain encoding ends one, so that
// the patch is never longer than that: one literal record per run of changed bytes and
// per kIpsMaxRecordBytes of it (one that would start at kIpsEofOffset starting a byte
// earlier). So fewer than kPendingLimit + 3 * kIpsMaxRecordBytes bytes are ever held.
class IpsWriter {
 public:
  // Bytes since the last point where the records are written, past which the writer ends
  // them at the next place that does not make the patch longer than the plain encoding.
  static constexpr int64_t kPendingLimit = int64_t{1} << 18;

  IpsWriter();
  IpsWriter(const IpsWriter&) = delete;
  IpsWriter& operator=(const IpsWriter&) = delete;

  // Compares the next n bytes of both files. False when a change lies past
  // kIpsLastReachable (unreachable() says where); then nothing more is written, and the
  // output is no patch.
  bool compare(const uint8_t* original, const uint8_t* changed, std::size_t n);
  // The next n bytes of the changed file, past the original's end: each of them changes.
  bool append(const uint8_t* changed, std::size_t n);
  // Writes the last records and "EOF"; once, after the last bytes. Nothing after a false
  // from compare() or append().
  void finish();

  bool differ() const { return differ_; }
  int64_t offset() const { return offset_; }  // of the next byte to be fed
  // The first change no record can reach, once compare() or append() returned false.
  std::optional<int64_t> unreachable() const { return unreachable_; }
  // The patch bytes not yet taken; the caller writes them out and clears the string.
  std::string& output() { return output_; }

 private:
  // How the cheapest cover of the bytes before an offset ends: the byte before the offset
  // written by no record, or by a literal or run record that starts at the start kept
  // above these two bits.
  enum Ending : uint32_t { kUncovered = 0, kLiteral = 1, kRun = 2 };
  static constexpr uint32_t kEndingBits = 2;

  // The starts a record ending at the current byte can have, each with its key (the cost
  // it is picked by), cheapest first: a sliding-window minimum. Holds at most one window
  // of kIpsMaxRecordBytes starts. Offsets are below 2^24, and costs, counted from base_
  // over the bytes held, far below 2^31.
  class StartWindow {
   public:
    struct Start {
      int32_t offset;
      int32_t key;
    };
    StartWindow() : starts_(kCapacity) {}
    bool empty() const { return head_ == tail_; }
    const Start& cheapest() const { return starts_[head_ & kMask]; }
    // Adds a start past every start held. A held start that is no cheaper is dropped: the
    // new one stays in the window longer.
    void add(int64_t offset, int64_t key) {
      while (!empty() && starts_[(tail_ - 1) & kMask].key >= key) --tail_;
      starts_[tail_++ & kMask] = {static_cast<int32_t>(offset), static_cast<int32_t>(key)};
    }
    // Drops the starts before first.
    void dropBefore(int64_t first) {
      while (!empty() && cheapest().offset < first) ++head_;
    }
    void clear() { head_ = tail_ = 0; }

   private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 16;
    static constexpr std::size_t kMask = kCapacity - 1;
    static_assert(kCapacity >= kIpsMaxRecordBytes);
    std::vector<Start> starts_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
  };

  // Takes the next byte: its changed value and whether it differs from the original.
  void step(uint8_t value, bool changed);
  // True when the records before at can be written out now: no record of a cover needs
  // to cross at, or none of the plain encoding does and kPendingLimit is reached.
  bool mayEndRecordsAt(int64_t at, uint8_t value, bool changed) const;
  // Writes the records of the cheapest cover of the bytes before end and starts afresh
  // at end.
  void writeRecords(int64_t end);
  // Holds no byte from at on.
  void startAfresh(int64_t at);
  // While no held byte changes, passes over equal bytes up to the next that needs a step
  // of its own, and drops the held ones; returns how many it passed.
  std::size_t passEqual(const uint8_t* original, const uint8_t* changed, std::size_t n);
  bool fail(int64_t offset);

  std::string output_;
  int64_t offset_ = 0;  // of the next byte fed
  bool differ_ = false;
  bool failed_ = false;
  std::optional<int64_t> unreachable_;

  // The bytes from base_ to offset_ are held: their changed values and how the cheapest
  // cover of the bytes up to each ends.
  int64_t base_ = 0;
  std::vector<uint8_t> values_;
  std::vector<uint32_t> endings_;
  bool held_change_ = false;  // a held byte changes
  // The bytes the cheapest cover of the bytes from base_ to offset_ takes.
  int64_t cost_ = 0;
  StartWindow literal_starts_;  // key: cost at the start minus the start
  StartWindow run_starts_;      // key: cost at the start; only starts in the current run of one value
  uint8_t last_value_ = 0;      // the byte before offset_
  bool last_changed_ = false;
  int64_t equal_before_ = 0;  // equal bytes just before offset_
  // Where the plain encoding's next record would start in the current run of changes.
  int64_t plain_next_ = 0;

  struct Record {
    int64_t start;
    int64_t end;
    Ending kind;
  };
  std::vector<Record> records_;  // writeRecords()'s, kept for their room
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_IPS_WRITER_H_
