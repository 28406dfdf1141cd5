#include "script/command_interpreter.h"

#include <string>

#include "script/script_format.h"

namespace zuta {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Blank, tab, line feed, vertical tab, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decodes hex, pairs of hex digits of either case, into out; false when a byte of it is
// no hex digit. Branch-free arithmetic, so that the compiler can turn it into vector code.
bool decodeHex(std::string_view hex, uint8_t* out) {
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

std::string negativePositionMessage(int64_t position) {
  return "KEB file error: position " + std::to_string(position) +
         " is before the start of the file.\n";
}

}  // namespace

int32_t CommandInterpreter::readNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

HandleResult CommandInterpreter::handle(std::string_view text) {
  if (text.starts_with(kStartCommand)) {
    start_ = readNumber(text.substr(kStartCommand.size()));
    target_->setPosition(start_);
    if (recorder_) recorder_->startSet(start_);
    return {};
  }
  if (text.starts_with(kSkipCommand)) {
    target_->skipOne();
    if (recorder_) recorder_->skipped();
    return {};
  }
  if (text.size() >= 2 && isDigit(text[0]) && isDigit(text[1])) {
    if (start_ == kNoStart) return HandleResult::fail(std::string(kNoStartMessage));
    if (target_->position() < 0) return HandleResult::fail(negativePositionMessage(target_->position()));
    if (recorder_) recorder_->beforeByte();
    target_->writeByte(static_cast<uint8_t>(readNumber(text)));
    return {};
  }
  if (text.starts_with(kHexListCommand)) return writeList(text, /*hex=*/true);
  if (text.starts_with(kTextListCommand)) return writeList(text, /*hex=*/false);
  if (text.starts_with(kEndCommand)) {
    if (recorder_) recorder_->ended();
    return {HandleResult::kEnd, {}};
  }
  return {};  // no command: ignored
}

HandleResult CommandInterpreter::writeList(std::string_view text, bool hex) {
  if (start_ == kNoStart) return HandleResult::fail(std::string(kNoStartMessage));
  std::string_view body = text.size() > kListBodyStart ? text.substr(kListBodyStart) : std::string_view();
  uint8_t decoded[kMaxCommandText / 2];
  std::size_t count = 0;
  if (hex) {
    // Whole pairs of hex digits, then the terminator, all inside this text: everything
    // before the first terminator is hex digits, an even number of them.
    std::size_t close = body.find(kListEnd);
    if (close == std::string_view::npos || close % 2 != 0 || !decodeHex(body.substr(0, close), decoded)) {
      return HandleResult::fail(std::string(kBadHexListMessage));
    }
    count = close / 2;
  } else {
    count = body.find(kListEnd);
    if (count == std::string_view::npos) return HandleResult::fail(std::string(kOpenTextListMessage));
  }
  if (target_->position() < 0) return HandleResult::fail(negativePositionMessage(target_->position()));

  const auto* bytes = hex ? decoded : reinterpret_cast<const uint8_t*>(body.data());
  if (recorder_) recorder_->listBegun();
  if (recorder_ && count > 0) recorder_->beforeListBytes(count);
  target_->writeBytes(bytes, count);
  if (recorder_) recorder_->listEnded();
  return {};
}

void CommandInterpreter::endOfInput() {
  if (recorder_) recorder_->ended();
}

}  // namespace zuta
