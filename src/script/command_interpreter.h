// Gives each command text its effect on the target.
#ifndef ZUTA_SCRIPT_COMMAND_INTERPRETER_H_
#define ZUTA_SCRIPT_COMMAND_INTERPRETER_H_

#include <cstdint>
#include <string_view>

#include "script/command_handler.h"
#include "script/patch_recorder.h"
#include "script/target_file.h"

namespace zuta {

class CommandInterpreter : public CommandHandler {
 public:
  static constexpr std::string_view kNoStartMessage =
      "KEB file error: no start position specified.\n";
  static constexpr std::string_view kBadHexListMessage =
      "KEB file error: hex list needs pairs of hex digits closed by ']'.\n";
  static constexpr std::string_view kOpenTextListMessage =
      "KEB file error: text list is not closed by ']'.\n";

  // Borrows target for the whole run.
  explicit CommandInterpreter(TargetFile* target) : target_(target) {}

  // Borrows recorder, which from now on hears of every move and every byte written.
  void attach(PatchRecorder* recorder) { recorder_ = recorder; }

  // A refused command writes nothing and records nothing; earlier commands stay done.
  HandleResult handle(std::string_view text) override;
  void endOfInput() override;

 private:
  static constexpr int32_t kNoStart = -1;

  HandleResult writeList(std::string_view text, bool hex);

  TargetFile* target_;
  PatchRecorder* recorder_ = nullptr;
  int32_t start_ = kNoStart;
};

}  // namespace zuta

#endif  // ZUTA_SCRIPT_COMMAND_INTERPRETER_H_
