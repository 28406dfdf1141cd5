#include "script/undo_header.h"

#include <algorithm>

#include "script/script_format.h"

namespace zuta {
namespace {

// A path is at most this long on the systems zuta runs on; the header holds one.
constexpr std::size_t kLongestLine = kUndoHeader.size() + 4096 + 2;

// What follows the last folder separator: a slash, or a backslash as Windows writes it, so
// that an undo file made on either platform is known on the other.
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool sameName(std::string_view a, std::string_view b) {
  if (!kCaseBlindNames) return a == b;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The name as the header holds it once read back: up to a line end, without the
// carriage returns a line end may have in front.
std::string asInHeader(std::string_view target_name) {
  std::string name(target_name.substr(0, target_name.find('\n')));
  std::replace(name.begin(), name.end(), kCommandMarker, '?');
  while (!name.empty() && name.back() == '\r') name.pop_back();
  return name;
}

}  // namespace

std::string undoHeaderLine(std::string_view target_name) {
  std::string line(kUndoHeader);
  for (char c : target_name) line.push_back(c == kCommandMarker ? '?' : c);
  line += kLineEnd;
  return line;
}

std::optional<std::string_view> undoHeaderName(std::string_view first_line) {
  if (!first_line.starts_with(kUndoHeader)) return std::nullopt;
  std::string_view name = first_line.substr(kUndoHeader.size());
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
  return name;
}

bool undoFileIsFor(std::string_view header_name, std::string_view target_name) {
  return sameName(baseName(header_name), baseName(asInHeader(target_name)));
}

std::optional<std::string> readFirstLine(File& file) {
  std::string line(kLongestLine, '\0');
  std::size_t got = 0;
  if (!readFully(file, line.data(), line.size(), 0, &got).ok()) return std::nullopt;
  line.resize(got);
  if (std::size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

std::string takenForUndoNote(std::string_view patch_name) {
  std::string note = "'";
  note += patch_name;
  note += "' is taken for an undo file because its name ends in \"";
  note += kUndoSuffix;
  note += "\": no undo file is written";
  return note;
}

}  // namespace zuta
