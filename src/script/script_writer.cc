/*
 * Appends the undo header, built elsewhere, to the borrowed string.
 */
#include "script/script_writer.h"

#include "script/undo_header.h"

namespace zuta {

// No kLineEnd is added here: undoHeaderLine's result must include it.
void ScriptWriter::undoHeader(std::string_view target_name) { text_ += undoHeaderLine(target_name); }

}  // namespace zuta
