// For the IPS tests: patches built by hand and a plain applier of parsed patches.
#ifndef ZUTA_SCRIPT_IPS_TEST_UTIL_H_
#define ZUTA_SCRIPT_IPS_TEST_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "script/ips_patch.h"

namespace zuta::testing {

// value in count big-endian bytes.
inline std::string bigEndian(int64_t value, int count) {
  std::string bytes;
  for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  return bytes;
}

inline std::string literalRecord(int64_t offset, std::string_view bytes) {
  return bigEndian(offset, 3) + bigEndian(static_cast<int64_t>(bytes.size()), 2) + std::string(bytes);
}

inline std::string runRecord(int64_t offset, int64_t count, char byte) {
  return bigEndian(offset, 3) + bigEndian(0, 2) + bigEndian(count, 2) + std::string(1, byte);
}

// "PATCH", the records, "EOF", then after_end.
inline std::string ipsPatch(std::initializer_list<std::string> records, std::string_view after_end = "") {
  std::string patch(kIpsHeader);
  for (const std::string& record : records) patch += record;
  return patch + std::string(kIpsEnd) + std::string(after_end);
}

// Applies the records in order, as an IPS patcher does: a record past the end grows the
// target, zeros filling any space before it; then the truncation size sets its size.
inline std::string applyIps(std::string target, const IpsPatch& patch) {
  for (const IpsRecord& record : patch.records) {
    if (record.end() > static_cast<int64_t>(target.size())) target.resize(static_cast<std::size_t>(record.end()), '\0');
    for (std::size_t k = 0; k < record.size; ++k) target[record.offset + k] = static_cast<char>(record.at(k));
  }
  if (patch.truncate_size) target.resize(static_cast<std::size_t>(*patch.truncate_size), '\0');
  return target;
}

}  // namespace zuta::testing

#endif  // ZUTA_SCRIPT_IPS_TEST_UTIL_H_
