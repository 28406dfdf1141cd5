// The typos a patch script's format takes without a word, found for a dry run: texts
// that are nearly commands, numbers that do not say what they seem to, a list opened by
// the wrong byte, an undo file made for another file, a patch taken for an undo file for
// its name alone, a target every byte lies past.
#ifndef ZUTA_TOOLS_SCRIPT_WARNINGS_H_
#define ZUTA_TOOLS_SCRIPT_WARNINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "run/script_runner.h"

namespace zuta {

class ScriptWarnings final : public TextObserver {
 public:
  // Each warning goes to warn as "PATCH:LINE: warning: TEXT", without a line end.
  // target_state is empty, or says why every byte lies past the target's end ("does not
  // exist", "is empty"); it is told once, at the first command that writes.
  ScriptWarnings(std::string patch_name, std::string target_name, std::string target_state,
                 std::function<void(const std::string&)> warn)
      : patch_name_(std::move(patch_name)),
        target_name_(std::move(target_name)),
        target_state_(std::move(target_state)),
        warn_(std::move(warn)) {}

  // The patch file's first line: an undo file's header names the file it was made for;
  // a patch named as an undo file without one is taken for one all the same.
  void preamble(std::string_view first_line);

  void seen(std::string_view text, int64_t line) override;

  // Tells a warning of the patch at line.
  void warnAt(int64_t line, const std::string& text) const;

  // The warning for one command text, or empty; no state.
  static std::string warningFor(std::string_view text);
  // A warning as it is told: "PATCH:LINE: warning: TEXT".
  static std::string line(const std::string& patch_name, int64_t line, const std::string& text);

 private:
  std::string patch_name_;
  std::string target_name_;
  std::string target_state_;
  std::function<void(const std::string&)> warn_;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_SCRIPT_WARNINGS_H_
