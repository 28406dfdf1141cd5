/*
 * Classifies a command text by its leading bytes and, separately, scans a signed decimal in one
 * left-to-right pass that also records where its parts lie.
 */
#include "script/commands.h"

#include "script/script_format.h"

namespace zuta {

Command commandOf(std::string_view text) {
  if (text.starts_with(kStartCommand)) return Command::kStart;
  if (text.starts_with(kSkipCommand)) return Command::kSkip;
  // The size check comes first because both bytes are indexed: "5" falls through to kNone.
  if (text.size() >= 2 && isDigit(text[0]) && isDigit(text[1])) return Command::kByte;
  if (text.starts_with(kHexListCommand)) return Command::kHexList;
  if (text.starts_with(kTextListCommand)) return Command::kTextList;
  if (text.starts_with(kEndCommand)) return Command::kEnd;
  return Command::kNone;
}

NumberText scanNumber(std::string_view text) {
  NumberText number{};
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  number.sign = i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  number.digits = i;
  uint32_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  // Negating while still unsigned keeps the wrap defined: "-2147483648" gives INT32_MIN.
  if (negative) value = 0u - value;
  number.end = i;
  number.value = static_cast<int32_t>(value);
  return number;
}

}  // namespace zuta
