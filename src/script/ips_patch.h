// The IPS patch format, read from a whole patch held in memory.
//
// A patch is "PATCH", then records up to "EOF". A record is a 3-byte big-endian offset
// and a 2-byte big-endian size, then that many bytes to write at the offset; a size of 0
// makes it a run record instead: a 2-byte big-endian count, from 1, and one byte written
// count times. After "EOF" exactly 3 more bytes may follow: the big-endian size the target
// is cut to. Records apply in order, so a later one writes over an earlier one.
#ifndef ZUTA_SCRIPT_IPS_PATCH_H_
#define ZUTA_SCRIPT_IPS_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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
  uint8_t run_byte = 0;            // the byte a run record writes
  const uint8_t* bytes = nullptr;  // a literal's bytes, inside the patch; null for a run record

  bool isRun() const { return bytes == nullptr; }
  // Past the last byte it writes.
  int64_t end() const { return int64_t{offset} + size; }
  // The byte it writes at offset + k, for k < size.
  uint8_t at(std::size_t k) const { return isRun() ? run_byte : bytes[k]; }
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

}  // namespace zuta

#endif  // ZUTA_SCRIPT_IPS_PATCH_H_
