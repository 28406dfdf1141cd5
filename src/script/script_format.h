// The command format shared by patch files and undo files.
#ifndef ZUTA_SCRIPT_SCRIPT_FORMAT_H_
#define ZUTA_SCRIPT_SCRIPT_FORMAT_H_

#include <cstddef>
#include <string_view>

#include "version.h"

namespace zuta {

// Decimal digits, and the white space a number may follow: blank, tab, line feed,
// vertical tab, form feed, carriage return.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Every command begins with this byte; bytes before the first one are a free preamble.
inline constexpr char kCommandMarker = '@';

// The longest command text (the bytes between one marker and the next).
inline constexpr std::size_t kMaxCommandText = 4095;

inline constexpr std::string_view kStartCommand = "st";
inline constexpr std::string_view kSkipCommand = "sk";
inline constexpr std::string_view kHexListCommand = "hx";
inline constexpr std::string_view kTextListCommand = "pa[";
inline constexpr std::string_view kEndCommand = "nd";

// Both lists hold their bytes from this index of the command text up to the terminator.
inline constexpr std::size_t kListBodyStart = 3;
inline constexpr char kListEnd = ']';

// An undo file's first line is this text, the target's name and a line end.
inline constexpr std::string_view kUndoHeader = "ZUTA " ZUTA_VERSION_TEXT " unpatch file for ";
// A patch file whose name ends in this is an undo file; others get their undo name by
// replacing their last three characters with it.
inline constexpr std::string_view kUndoSuffix = "old";

// The line end of the text the programs write (undo files, scripts): the platform's own,
// CR LF on Windows, whose text files the format was made for. Either reads back on both.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Whether the platform's file names are told apart regardless of case (Windows): "FIX.OLD"
// then ends in "old", and an undo header naming "GAME.EXE" is for "game.exe".
#ifdef _WIN32
inline constexpr bool kCaseBlindNames = true;
#else
inline constexpr bool kCaseBlindNames = false;
#endif

// The most bytes one undo list entry holds: "@hx[", two digits a byte, "]" and the line
// end are at most 4096 bytes, so that its command text with the line end is at most 4095
// bytes and reads back: 2045 bytes with LF, 2044 with CR LF.
inline constexpr std::size_t kMaxUndoListBytes = (kMaxCommandText + 1 - 4 - 1 - kLineEnd.size()) / 2;
static_assert(kMaxUndoListBytes == (kLineEnd.size() == 1 ? 2045 : 2044));

}  // namespace zuta

#endif  // ZUTA_SCRIPT_SCRIPT_FORMAT_H_
