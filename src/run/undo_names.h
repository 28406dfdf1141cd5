// The names of undo files: the one a patch file's run writes, the rule that makes a patch
// file an undo file, and the names earlier undo files are kept under (NAME.~N~). One
// home for both making and recognising them.
#ifndef ZUTA_RUN_UNDO_NAMES_H_
#define ZUTA_RUN_UNDO_NAMES_H_

#include <string>
#include <string_view>

namespace zuta {

// True when a patch file of this name is an undo file: its name ends in "old" (in any case
// where the platform's names are case-blind, see kCaseBlindNames). Such a run writes no
// undo file of its own.
bool isUndoFileName(std::string_view patch_name);

// The undo file name for a patch file name: its last three characters replaced by "old"
// (a shorter name gives "old"); empty when the patch is an undo file.
std::string undoFileName(std::string_view patch_name);
// The same rule for a patch that is no undo file whatever its name (an IPS patch): a name
// ending in "old" gives itself.
std::string undoNameByRule(std::string_view patch_name);

// The name an earlier undo file is kept under: NAME.~n~.
std::string keptUndoName(std::string_view undo_name, int n);

// True when the file is read by the rules of an undo file: an undo file, or one kept
// under NAME.~N~ by a later run (which is applied as any patch, and may have been cut
// short by a crash all the same).
bool readsAsUndoFile(std::string_view patch_name);

}  // namespace zuta

#endif  // ZUTA_RUN_UNDO_NAMES_H_
