/*
 * Writes and reads back the two lines that tell which files a patch was made between, by size and
 * SHA-256. text() builds both through line(); read() cuts the end command's text into lines, has
 * parse() take a labelled one apart, and collects problems by line number. An identity comes out
 * only when both labels appear once and well formed; a text with neither gives no identity and no
 * problem. Writer and parser share the label constants, so changing one also changes what is read
 * from patches already written.
 */
#include "tools/patch_identity.h"

#include <array>
#include <charconv>

#include "script/script_format.h"

namespace zuta {
namespace {

constexpr std::string_view kOriginal = "original:";
constexpr std::string_view kChanged = "changed:";
constexpr std::string_view kBytes = " bytes, sha256 ";
constexpr std::size_t kDigestDigits = 64;

std::string line(std::string_view label, int64_t size, const std::string& digest) {
  return std::string(label) + " " + std::to_string(size) + std::string(kBytes) + digest + std::string(kLineEnd);
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The size and digest of one line (without its line end) after label, as zuta-diff writes
// it, and nothing else; false when it is not such a line.
bool parse(std::string_view text, std::string_view label, int64_t* size, std::string* digest) {
  // The size test comes first because a line that is the label alone has no byte at label.size().
  if (!text.starts_with(label) || text.size() < label.size() + 1 || text[label.size()] != ' ') return false;
  std::string_view rest = text.substr(label.size() + 1);
  // from_chars would take a leading minus for a signed size, so "-5" has to be refused here.
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return false;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *size);
  if (error != std::errc()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  // The exact length leaves hex at 64 characters and refuses anything after the digest, even one
  // space.
  if (!rest.starts_with(kBytes) || rest.size() != kBytes.size() + kDigestDigits) return false;
  std::string_view hex = rest.substr(kBytes.size());
  for (char c : hex) {
    if (!isLowerHex(c)) return false;
  }
  *digest = std::string(hex);
  return true;
}

std::string form(std::string_view label) {
  return "'" + std::string(label) + " SIZE bytes, sha256 HEX' (a decimal size, 64 lowercase hex digits)";
}

}  // namespace

std::string PatchIdentity::text() const {
  return line(kOriginal, original_size, original_sha256) + line(kChanged, changed_size, changed_sha256);
}

IdentityRead PatchIdentity::read(std::string_view end_text) {
  IdentityRead result;
  PatchIdentity identity;
  struct Name {
    std::string_view label;
    int64_t* size;
    std::string* digest;
    int64_t line = -1;  // where it was read, or -1
  };
  // parse() writes through these pointers straight into identity, which may be half filled when a
  // line is damaged. The original must stay first: names[0] gives result.line.
  std::array<Name, 2> names = {Name{kOriginal, &identity.original_size, &identity.original_sha256},
                               Name{kChanged, &identity.changed_size, &identity.changed_sha256}};
  bool damaged = false;
  int64_t number = 0;
  for (std::size_t from = 0; from < end_text.size(); ++number) {
    std::size_t end = end_text.find('\n', from);
    std::string_view text = end_text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    from = end == std::string_view::npos ? end_text.size() : end + 1;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (number == 0) continue;  // the end command's own line
    for (Name& name : names) {
      if (!text.starts_with(name.label)) continue;
      if (name.line >= 0) {
        result.problems.push_back({number, "a second '" + std::string(name.label) +
                                               "' line: the target's identity is not checked"});
        damaged = true;
      } else if (!parse(text, name.label, name.size, name.digest)) {
        result.problems.push_back({number, "'" + std::string(name.label) + "' line is not " + form(name.label) +
                                               ": the target's identity is not checked"});
        damaged = true;
      }
      // Set for a damaged line too: it counts as given, so its partner is not reported as alone
      // and another of its name is a second.
      name.line = number;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Name& name = names[i];
    const Name& other = names[1 - i];
    if (name.line >= 0 && other.line < 0) {
      result.problems.push_back({name.line, "a '" + std::string(name.label) + "' line without a '" +
                                                std::string(other.label) +
                                                "' line: the target's identity is not checked"});
      damaged = true;
    }
  }
  // Testing names[0] is enough: had only one of the two been read, the loop above would have set
  // damaged.
  if (!damaged && names[0].line >= 0) {
    result.identity = identity;
    result.line = names[0].line;
  }
  return result;
}

}  // namespace zuta
