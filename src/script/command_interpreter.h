// Gives each command text its effect: moves the write position and hands each effect to
// the sink, which knows no command text.
#ifndef ZUTA_SCRIPT_COMMAND_INTERPRETER_H_
#define ZUTA_SCRIPT_COMMAND_INTERPRETER_H_

#include <cstdint>
#include <string_view>

#include "script/command_handler.h"
#include "script/patch_sink.h"

namespace zuta {

class CommandInterpreter : public CommandHandler {
 public:
  static constexpr std::string_view kNoStartMessage =
      "KEB file error: no start position specified.\n";
  static constexpr std::string_view kBadHexListMessage =
      "KEB file error: hex list needs pairs of hex digits closed by ']'.\n";
  static constexpr std::string_view kOpenTextListMessage =
      "KEB file error: text list is not closed by ']'.\n";

  // Borrows sink for the whole run; the position starts at 0.
  explicit CommandInterpreter(PatchSink& sink) : sink_(sink) {}

  // A refused command hands the sink nothing; earlier commands stay done.
  HandleResult handle(std::string_view text) override;
  void endOfInput() override;

  // Where the next byte goes.
  int64_t position() const { return position_; }

 private:
  static constexpr int32_t kNoStart = -1;

  HandleResult writeList(std::string_view text, bool hex);

  PatchSink& sink_;
  int64_t position_ = 0;  // where the next byte goes
  int32_t start_ = kNoStart;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_COMMAND_INTERPRETER_H_
