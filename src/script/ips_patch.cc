#include "script/ips_patch.h"

namespace zuta {
namespace {

uint32_t bigEndian(const uint8_t* bytes, std::size_t count) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Reads the records of a patch one by one, checking each as it goes.
class IpsScanner {
 public:
  explicit IpsScanner(std::string_view bytes)
      : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()), at_(kIpsHeader.size()) {}

  enum class Step { kRecord, kEnd, kMalformed };

  // Reads the next record into record, or "EOF" (then kEnd).
  Step next(IpsRecord& record) {
    if (left() < kIpsEnd.size()) return Step::kMalformed;
    if (std::string_view(reinterpret_cast<const char*>(data_ + at_), kIpsEnd.size()) == kIpsEnd) {
      at_ += kIpsEnd.size();
      return Step::kEnd;
    }
    if (left() < kIpsRecordHeaderSize) return Step::kMalformed;
    record.offset = bigEndian(data_ + at_, 3);
    auto size = static_cast<uint16_t>(bigEndian(data_ + at_ + 3, 2));
    at_ += kIpsRecordHeaderSize;
    if (size != 0) {
      if (left() < size) return Step::kMalformed;
      record.size = size;
      record.run_byte = 0;
      record.bytes = data_ + at_;
      at_ += size;
      return Step::kRecord;
    }
    constexpr std::size_t kRunTail = kIpsRunRecordSize - kIpsRecordHeaderSize;  // count and byte
    if (left() < kRunTail) return Step::kMalformed;
    record.size = static_cast<uint16_t>(bigEndian(data_ + at_, 2));
    if (record.size == 0) return Step::kMalformed;
    record.run_byte = data_[at_ + 2];
    record.bytes = nullptr;
    at_ += kRunTail;
    return Step::kRecord;
  }

  // After kEnd: the size the target is cut to, if any; false when the bytes after "EOF"
  // are not just that.
  bool tail(std::optional<int64_t>& truncate_size) const {
    if (left() == 0) return true;
    if (left() != kIpsTruncationSize) return false;
    truncate_size = bigEndian(data_ + at_, kIpsTruncationSize);
    return true;
  }

 private:
  std::size_t left() const { return size_ - at_; }

  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_;
};

}  // namespace

std::optional<IpsPatch> parseIps(std::string_view bytes) {
  if (!isIpsPatch(bytes)) return std::nullopt;
  // A first pass checks the patch and counts its records, so that the second fills a
  // vector of the right size: a patch of small records holds many.
  std::size_t count = 0;
  IpsPatch patch;
  {
    IpsScanner scanner(bytes);
    IpsRecord record;
    IpsScanner::Step step;
    while ((step = scanner.next(record)) == IpsScanner::Step::kRecord) ++count;
    if (step == IpsScanner::Step::kMalformed || !scanner.tail(patch.truncate_size)) return std::nullopt;
  }
  patch.records.resize(count);
  IpsScanner scanner(bytes);
  for (IpsRecord& record : patch.records) scanner.next(record);
  return patch;
}

}  // namespace zuta
