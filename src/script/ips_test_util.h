// For the IPS tests: patches built by hand and a plain applier of parsed patches.
#ifndef ZUTA_SCRIPT_IPS_TEST_UTIL_H_
#define ZUTA_SCRIPT_IPS_TEST_UTIL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// target, zeros filling any space before it; then the truncation size cuts it, where it
// lies below the target's size (zuta refuses such a patch instead).
inline std::string applyIps(std::string target, const IpsPatch& patch) {
  for (const IpsRecord& record : patch.records) {
    if (record.end() > static_cast<int64_t>(target.size())) target.resize(static_cast<std::size_t>(record.end()), '\0');
    for (std::size_t k = 0; k < record.size; ++k) target[record.offset + k] = static_cast<char>(record.at(k));
  }
  if (patch.truncate_size && *patch.truncate_size < static_cast<int64_t>(target.size())) {
    target.resize(static_cast<std::size_t>(*patch.truncate_size));
  }
  return target;
}

// The same from the patch's bytes, read here without zuta's reader, so that tests of the
// reader and of zuta have a second opinion; nullopt for a malformed patch. written, when
// given, gets true for each position a record writes.
inline std::optional<std::string> applyIpsBytes(std::string target, std::string_view patch,
                                                std::vector<bool>* written = nullptr) {
  auto number = [&](std::size_t at, int count) {
    int64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(patch[at + i]);
    return value;
  };
  if (!patch.starts_with("PATCH")) return std::nullopt;
  std::size_t at = 5;
  for (;;) {
    if (patch.size() - at < 3) return std::nullopt;
    if (patch.substr(at, 3) == "EOF") break;
    if (patch.size() - at < 5) return std::nullopt;
    auto offset = static_cast<std::size_t>(number(at, 3));
    auto size = static_cast<std::size_t>(number(at + 3, 2));
    at += 5;
    std::string bytes;
    if (size > 0) {
      if (patch.size() - at < size) return std::nullopt;
      bytes = patch.substr(at, size);
      at += size;
    } else {
      if (patch.size() - at < 3) return std::nullopt;
      auto count = static_cast<std::size_t>(number(at, 2));
      if (count == 0) return std::nullopt;
      bytes.assign(count, patch[at + 2]);
      at += 3;
    }
    if (offset + bytes.size() > target.size()) target.resize(offset + bytes.size(), '\0');
    target.replace(offset, bytes.size(), bytes);
    if (written != nullptr) {
      if (written->size() < target.size()) written->resize(target.size(), false);
      std::fill(written->begin() + static_cast<std::ptrdiff_t>(offset),
                written->begin() + static_cast<std::ptrdiff_t>(offset + bytes.size()), true);
    }
  }
  at += 3;
  if (patch.size() - at == 3) {
    auto size = static_cast<std::size_t>(number(at, 3));
    if (size < target.size()) target.resize(size);
  } else if (patch.size() != at) {
    return std::nullopt;
  }
  return target;
}

}  // namespace zuta::testing

#endif  // ZUTA_SCRIPT_IPS_TEST_UTIL_H_
