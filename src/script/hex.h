// The hex codec of the script format: two hex digits per byte, high nibble first;
// written in lowercase, read in either case.
#ifndef ZUTA_SCRIPT_HEX_H_
#define ZUTA_SCRIPT_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuta {

// Writes 2 * count lowercase digits for bytes at out; returns the end of what it wrote.
// Plain arithmetic on locals, so that the compiler can turn the loop into vector code.
inline char* encodeHex(const unsigned char* bytes, std::size_t count, char* out) {
  auto digit = [](unsigned nibble) { return static_cast<char>('0' + nibble + 39 * (nibble > 9)); };
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = digit(bytes[i] >> 4u);
    out[2 * i + 1] = digit(bytes[i] & 0xfu);
  }
  return out + 2 * count;
}

inline void appendHex(std::string& text, unsigned char byte) {
  char digits[2];
  encodeHex(&byte, 1, digits);
  text.append(digits, 2);
}

// Decodes hex.size() / 2 bytes of pairs of digits into out; false when a byte of them is
// no hex digit. Branch-free, so that the compiler can turn it into vector code.
inline bool decodeHex(std::string_view hex, uint8_t* out) {
  const auto* digits = reinterpret_cast<const unsigned char*>(hex.data());
  unsigned bad = 0;
  for (std::size_t k = 0; k < hex.size() / 2; ++k) {
    unsigned char value[2];
    for (int half = 0; half < 2; ++half) {
      unsigned char c = digits[2 * k + static_cast<std::size_t>(half)];
      auto decimal = static_cast<unsigned char>(c - '0');
      auto letter = static_cast<unsigned char>((c | 0x20) - 'a');  // either case
      bad |= static_cast<unsigned>(decimal > 9 && letter > 5);
      value[half] = decimal <= 9 ? decimal : static_cast<unsigned char>(letter + 10);
    }
    out[k] = static_cast<uint8_t>(value[0] << 4 | value[1]);
  }
  return bad == 0;
}

}  // namespace zuta

#endif  // ZUTA_SCRIPT_HEX_H_
