#include "script/ips_writer.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace zuta {
namespace {

constexpr int64_t kNoCover = std::numeric_limits<int64_t>::max();
constexpr int64_t kLiteralHeader = static_cast<int64_t>(kIpsRecordHeaderSize);
constexpr int64_t kRunRecord = static_cast<int64_t>(kIpsRunRecordSize);

// An offset a record may start at.
bool isStart(int64_t offset) { return offset <= kIpsMaxOffset && offset != kIpsEofOffset; }

// The last offset where the plain encoding's records may be cut without regard to what
// follows: a change past kIpsMaxOffset makes it cover the kIpsMaxRecordBytes bytes up to
// that change in one record, which starts past here.
constexpr int64_t kLastPlainCut = kIpsMaxOffset + 1 - (kIpsMaxRecordBytes - 1);

// Where a record of the plain encoding that would start at offset starts.
int64_t plainStart(int64_t offset) { return offset == kIpsEofOffset ? offset - 1 : offset; }

void putBigEndian(std::string& out, int64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

IpsWriter::IpsWriter() : output_(kIpsHeader) {}

bool IpsWriter::compare(const uint8_t* original, const uint8_t* changed, std::size_t n) {
  if (failed_) return false;
  std::size_t i = 0;
  while (i < n) {
    if (offset_ > kIpsLastReachable) {
      // No record reaches these bytes: they must all be equal.
      auto differing = std::mismatch(original + i, original + n, changed + i).first;
      if (differing != original + n) return fail(offset_ + (differing - (original + i)));
      offset_ += static_cast<int64_t>(n - i);
      return true;
    }
    if (!held_change_) {
      std::size_t passed = passEqual(original + i, changed + i, n - i);
      i += passed;
      if (passed != 0) continue;
    }
    bool differs = original[i] != changed[i];
    differ_ |= differs;
    step(changed[i], differs);
    ++i;
  }
  return true;
}

bool IpsWriter::append(const uint8_t* changed, std::size_t n) {
  if (failed_) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (offset_ > kIpsLastReachable) return fail(offset_);
    differ_ = true;
    step(changed[i], true);
  }
  return true;
}

void IpsWriter::finish() {
  if (failed_) return;
  writeRecords(std::min(offset_, kIpsLastReachable + 1));
  output_ += kIpsEnd;
}

bool IpsWriter::fail(int64_t offset) {
  failed_ = true;
  unreachable_ = offset;
  return false;
}

std::size_t IpsWriter::passEqual(const uint8_t* original, const uint8_t* changed, std::size_t n) {
  // An equal byte is a start only at kIpsEofOffset - 1 (for a change at kIpsEofOffset) and
  // at kIpsMaxOffset (for changes past it), and the records cannot be written out at
  // kIpsEofOffset nor past kIpsMaxOffset: those bytes take a step of their own.
  int64_t limit;
  if (offset_ < kIpsEofOffset - 1) {
    limit = kIpsEofOffset - 1;
  } else if (offset_ == kIpsEofOffset - 1 || offset_ >= kIpsMaxOffset) {
    return 0;
  } else {
    limit = kIpsMaxOffset;
  }
  std::size_t count = std::min(n, static_cast<std::size_t>(limit - offset_));
  std::size_t equal = static_cast<std::size_t>(std::mismatch(original, original + count, changed).first - original);
  if (equal == 0) return 0;
  offset_ += static_cast<int64_t>(equal);
  // The held bytes are equal too: no record needs them.
  startAfresh(offset_);
  equal_before_ += static_cast<int64_t>(equal);
  last_value_ = changed[equal - 1];
  last_changed_ = false;
  return equal;
}

bool IpsWriter::mayEndRecordsAt(int64_t at, uint8_t value, bool changed) const {
  if (!isStart(at)) return false;
  // The records before at are final when some cheapest cover has no record crossing at.
  // So it is when a record that crosses at can be made to start there, or be cut in two
  // there, at no cost: when no held byte changes (it starts at at instead); when the
  // kIpsRecordHeaderSize bytes before at are equal and at holds another value than the
  // byte before it (a literal record is cut into two that leave those bytes out, one
  // header more for as many bytes less; a run record cannot hold both values); or when a
  // whole record's length before at is equal.
  if (!held_change_) return true;
  if (equal_before_ >= kLiteralHeader && (value != last_value_ || equal_before_ >= kIpsMaxRecordBytes)) return true;
  // Past kPendingLimit held bytes, at a place where the plain encoding has no record
  // crossing at either: an equal byte on either side of at, or the start of its next
  // record.
  return at - base_ >= kPendingLimit && at <= kLastPlainCut && (equal_before_ > 0 || !changed || at == plain_next_);
}

void IpsWriter::step(uint8_t value, bool changed) {
  const int64_t at = offset_;
  if (at > base_ && mayEndRecordsAt(at, value, changed)) writeRecords(at);
  if (changed && (!last_changed_ || at == plain_next_)) plain_next_ = plainStart(at) + kIpsMaxRecordBytes;

  // A record ending here starts at a changed byte, or at the byte before a change at
  // kIpsEofOffset, or at the last offset that can start one, for changes past it. Other
  // starts are never needed: a record starting at an equal byte can start later.
  if (value != last_value_) run_starts_.clear();
  if (isStart(at) && (changed || at == kIpsEofOffset - 1 || at == kIpsMaxOffset)) {
    literal_starts_.add(at, cost_ - (at - base_));
    run_starts_.add(at, cost_);
  }
  const int64_t first_start = at - (kIpsMaxRecordBytes - 1);
  literal_starts_.dropBefore(first_start);
  run_starts_.dropBefore(first_start);

  int64_t best = changed ? kNoCover : cost_;
  uint32_t ending = kUncovered;
  if (!run_starts_.empty() && run_starts_.cheapest().key + kRunRecord < best) {
    best = run_starts_.cheapest().key + kRunRecord;
    ending = kRun | static_cast<uint32_t>(run_starts_.cheapest().offset) << kEndingBits;
  }
  if (!literal_starts_.empty()) {
    // cost at the start + header + the bytes from the start to here
    int64_t literal = literal_starts_.cheapest().key + (at - base_) + kLiteralHeader + 1;
    if (literal < best) {
      best = literal;
      ending = kLiteral | static_cast<uint32_t>(literal_starts_.cheapest().offset) << kEndingBits;
    }
  }
  assert(best != kNoCover);
  values_.push_back(value);
  endings_.push_back(ending);
  cost_ = best;
  held_change_ |= changed;
  equal_before_ = changed ? 0 : equal_before_ + 1;
  last_value_ = value;
  last_changed_ = changed;
  ++offset_;
}

void IpsWriter::writeRecords(int64_t end) {
  // The cheapest cover's records, last first.
  records_.clear();
  for (int64_t at = end; at > base_;) {
    uint32_t ending = endings_[static_cast<std::size_t>(at - 1 - base_)];
    auto kind = static_cast<Ending>(ending & ((1u << kEndingBits) - 1));
    if (kind == kUncovered) {
      --at;
      continue;
    }
    int64_t start = ending >> kEndingBits;
    records_.push_back({start, at, kind});
    at = start;
  }
  for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
    putBigEndian(output_, record->start, 3);
    const int64_t size = record->end - record->start;
    const auto* bytes = values_.data() + (record->start - base_);
    if (record->kind == kRun) {
      putBigEndian(output_, 0, 2);
      putBigEndian(output_, size, 2);
      output_.push_back(static_cast<char>(bytes[0]));
    } else {
      putBigEndian(output_, size, 2);
      output_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
    }
  }
  startAfresh(end);
}

void IpsWriter::startAfresh(int64_t at) {
  values_.clear();
  endings_.clear();
  literal_starts_.clear();
  run_starts_.clear();
  base_ = at;
  cost_ = 0;
  held_change_ = false;
}

}  // namespace zuta
