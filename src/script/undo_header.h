// The first line of an undo file, which names the file it was made for:
// "ZUTA 1.2 unpatch file for NAME", an "@" of the name written as "?" so that applying
// the undo file reads no command in it. One rule for writing it, reading it back and
// telling whether an undo file belongs to a target.
#ifndef ZUTA_SCRIPT_UNDO_HEADER_H_
#define ZUTA_SCRIPT_UNDO_HEADER_H_

#include <optional>
#include <string>
#include <string_view>

#include "io/file.h"

namespace zuta {

// The header line for target_name, line end included.
std::string undoHeaderLine(std::string_view target_name);

// The name an undo file's first line (without its line end) says it was made for, or
// nullopt when the line is no undo header.
std::optional<std::string_view> undoHeaderName(std::string_view first_line);

// True when an undo file whose header names header_name was made for target_name: their
// base names (after the last slash or backslash) are the same, regardless of case where
// the platform's names are (kCaseBlindNames), once the target's "@" read as "?" and its
// name is cut at a line end, as the header holds it.
bool undoFileIsFor(std::string_view header_name, std::string_view target_name);

// The first line of file, without its line end, read from offset 0 without moving the
// file's own offset. nullopt when it cannot be read that way (a pipe); a line longer than
// any header is cut.
std::optional<std::string> readFirstLine(File& file);

// What zuta says, and zuta-check warns of, when a patch file whose first line is no undo
// header is taken for an undo file all the same, for its name alone.
std::string takenForUndoNote(std::string_view patch_name);

}  // namespace zuta

#endif  // ZUTA_SCRIPT_UNDO_HEADER_H_
