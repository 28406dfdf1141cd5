#include "script/ips_patch.h"

#include <cstring>
#include <utility>

namespace zuta {
namespace {

uint32_t bigEndian(const uint8_t* bytes, std::size_t count) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// A run record's count and byte, after its offset and size.
constexpr std::size_t kRunTail = kIpsRunRecordSize - kIpsRecordHeaderSize;

}  // namespace

IpsReader::IpsReader(std::string_view bytes)
    : data_(reinterpret_cast<const uint8_t*>(bytes.data())),
      end_(bytes.size()),
      position_(static_cast<int64_t>(bytes.size())),
      at_end_(true),
      held_whole_(true) {}

IpsReader::IpsReader(File& file, std::size_t buffer_size) : file_(&file) {
  // A byte more than the file holds lets the first read find its end, so that a patch
  // that fits is held whole from that read on.
  if (IoResult size = file.size(); size.ok() && size.value >= 0 && static_cast<uint64_t>(size.value) < buffer_size) {
    buffer_size = static_cast<std::size_t>(size.value) + 1;
  }
  capacity_ = std::max(buffer_size, kIpsRunRecordSize);
  // Only bytes read from the file are ever looked at: nothing needs setting first.
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
  data_ = buffer_.get();
}

void IpsReader::rewind() {
  started_ = false;
  final_.reset();
  left_ = 0;
  truncate_size_.reset();
  if (held_whole_) {
    begin_ = 0;
    return;
  }
  failure_ = {};
  begin_ = end_ = 0;
  position_ = 0;
  at_end_ = false;
}

bool IpsReader::need(std::size_t n) {
  if (end_ - begin_ >= n) return true;
  if (at_end_) return false;
  // What is left moves to the front, and the buffer fills up behind it.
  std::size_t kept = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  bool from_start = position_ == static_cast<int64_t>(kept) && kept == 0;
  std::size_t got = 0;
  failure_ = readFully(*file_, buffer_.get() + end_, capacity_ - end_, position_, &got);
  if (!failure_.ok()) return false;
  at_end_ = got < capacity_ - end_;
  end_ += got;
  position_ += static_cast<int64_t>(got);
  held_whole_ = from_start && at_end_;
  return end_ - begin_ >= n;
}

void IpsReader::pass(int64_t n) {
  std::size_t held = std::min(end_ - begin_, static_cast<std::size_t>(n));
  begin_ += held;
  n -= static_cast<int64_t>(held);
  // A patch that ends inside the bytes passed over shows at the next need(), which
  // finds too few bytes.
  if (n == 0 || at_end_) return;
  // Past what is held: the next read starts after the bytes passed over.
  begin_ = end_ = 0;
  held_whole_ = false;
  position_ += n;
}

IpsReader::Step IpsReader::stop() { return *(final_ = failure_.ok() ? Step::kMalformed : Step::kReadError); }

IpsReader::Step IpsReader::next() {
  if (final_) return *final_;
  if (!started_) {
    started_ = true;
    if (!need(kIpsHeader.size()) ||
        std::memcmp(data_ + begin_, kIpsHeader.data(), kIpsHeader.size()) != 0) {
      return stop();
    }
    begin_ += kIpsHeader.size();
  }
  pass(std::exchange(left_, 0));
  if (!need(kIpsEnd.size())) return stop();
  if (std::memcmp(data_ + begin_, kIpsEnd.data(), kIpsEnd.size()) == 0) {
    begin_ += kIpsEnd.size();
    // Nothing, or exactly the truncation size, follows.
    need(kIpsTruncationSize + 1);
    if (!failure_.ok()) return stop();
    std::size_t tail = end_ - begin_;
    if (tail != 0 && tail != kIpsTruncationSize) return stop();
    if (tail == kIpsTruncationSize) truncate_size_ = bigEndian(data_ + begin_, kIpsTruncationSize);
    begin_ = end_;
    return *(final_ = Step::kEnd);
  }
  if (!need(kIpsRecordHeaderSize)) return stop();
  record_.offset = bigEndian(data_ + begin_, 3);
  auto size = static_cast<uint16_t>(bigEndian(data_ + begin_ + 3, 2));
  record_.bytes = nullptr;
  if (size != 0) {
    begin_ += kIpsRecordHeaderSize;
    record_.size = size;
    record_.run = false;
    record_.run_byte = 0;
    left_ = size;
    return Step::kRecord;
  }
  if (!need(kIpsRunRecordSize)) return stop();
  record_.size = static_cast<uint16_t>(bigEndian(data_ + begin_ + kIpsRecordHeaderSize, 2));
  if (record_.size == 0) return stop();
  record_.run = true;
  record_.run_byte = data_[begin_ + kIpsRecordHeaderSize + kRunTail - 1];
  begin_ += kIpsRunRecordSize;
  return Step::kRecord;
}

IpsReader::Step IpsReader::piece(std::size_t max, const uint8_t** bytes, std::size_t* count) {
  *count = 0;
  if (final_) return *final_;
  if (left_ == 0) return Step::kRecord;
  if (!need(1)) return stop();
  std::size_t n = std::min({max, end_ - begin_, static_cast<std::size_t>(left_)});
  *bytes = data_ + begin_;
  *count = n;
  begin_ += n;
  left_ -= static_cast<int64_t>(n);
  return Step::kRecord;
}

std::optional<IpsPatch> parseIps(std::string_view bytes) {
  // A first pass checks the patch and counts its records, so that the second fills a
  // vector of the right size: a patch of small records holds many.
  IpsReader reader(bytes);
  std::size_t count = 0;
  IpsReader::Step step;
  while ((step = reader.next()) == IpsReader::Step::kRecord) ++count;
  if (step != IpsReader::Step::kEnd) return std::nullopt;
  IpsPatch patch;
  patch.truncate_size = reader.truncateSize();
  patch.records.resize(count);
  reader.rewind();
  for (IpsRecord& record : patch.records) {
    reader.next();
    record = reader.record();
    // Held in memory, a literal's bytes come in one piece.
    std::size_t got = 0;
    if (!record.isRun()) reader.piece(record.size, &record.bytes, &got);
  }
  return patch;
}

}  // namespace zuta
