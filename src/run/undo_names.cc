/*
 * Works on the characters of a name alone, without touching a file; making a name and reading a
 * kept one rest on the same suffix test, so both agree on what an undo file is.
 */
#include "run/undo_names.h"

#include <algorithm>

#include "script/script_format.h"

namespace zuta {

bool isUndoFileName(std::string_view patch_name) {
  if (patch_name.size() < kUndoSuffix.size()) return false;
  std::string_view end = patch_name.substr(patch_name.size() - kUndoSuffix.size());
  if (!kCaseBlindNames) return end == kUndoSuffix;
  // Folds ASCII capitals in the name only, so kUndoSuffix itself must be lower case.
  return std::equal(end.begin(), end.end(), kUndoSuffix.begin(),
                    [](char c, char want) { return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == want; });
}

std::string undoFileName(std::string_view patch_name) {
  if (isUndoFileName(patch_name)) return {};
  return undoNameByRule(patch_name);
}

std::string undoNameByRule(std::string_view patch_name) {
  if (patch_name.size() < kUndoSuffix.size()) return std::string(kUndoSuffix);
  // Cuts by length, not at a dot: PATCH gives PAold.
  std::string name(patch_name.substr(0, patch_name.size() - kUndoSuffix.size()));
  return name += kUndoSuffix;
}

std::string keptUndoName(std::string_view undo_name, int n) {
  return std::string(undo_name) + ".~" + std::to_string(n) + "~";
}

bool readsAsUndoFile(std::string_view patch_name) {
  // NAME.~N~: N one or more digits.
  if (patch_name.ends_with('~')) {
    std::string_view rest = patch_name.substr(0, patch_name.size() - 1);
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[rest.size() - 1 - digits])) ++digits;
    rest.remove_suffix(digits);
    // FIX.old.~12~ is tested as FIX.old; FIX.old.~~ has no digits, stays whole and fails the test.
    // Only one such ending comes off.
    if (digits > 0 && rest.ends_with(".~")) patch_name = rest.substr(0, rest.size() - 2);
  }
  return isUndoFileName(patch_name);
}

}  // namespace zuta
