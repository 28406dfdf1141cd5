// The files a patch from zuta-diff was made between, as the two lines it writes after the
// end command: "original: SIZE bytes, sha256 HEX" and "changed: SIZE bytes, sha256 HEX".
#ifndef ZUTA_TOOLS_PATCH_IDENTITY_H_
#define ZUTA_TOOLS_PATCH_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuta {

struct PatchIdentity {
  int64_t original_size = 0;
  std::string original_sha256;
  int64_t changed_size = 0;
  std::string changed_sha256;

  // The two lines, each ending in a line end.
  std::string text() const;

  // What the end command's text (from "nd" on) says of the files; see IdentityRead.
  static struct IdentityRead read(std::string_view end_text);
};

// What the end command's text says of the files. A line that begins "original:" or
// "changed:" must be exactly such a line (a decimal size, 64 lowercase hex digits, LF or
// CR LF); one that is not, a name given twice or one given without the other is a
// problem, and then there is no identity: a damaged line never passes for none in silence.
struct IdentityRead {
  struct Problem {
    int64_t line;  // counted from the end command's line, which is 0
    std::string text;
  };
  std::optional<PatchIdentity> identity;
  int64_t line = 0;  // of the "original:" line, where identity is given
  std::vector<Problem> problems;
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_IDENTITY_H_
