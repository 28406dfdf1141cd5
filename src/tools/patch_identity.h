// The files a patch from zuta-diff was made between, as the two lines it writes after the
// end command: "original: SIZE bytes, sha256 HEX" and "changed: SIZE bytes, sha256 HEX".
#ifndef ZUTA_TOOLS_PATCH_IDENTITY_H_
#define ZUTA_TOOLS_PATCH_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuta {

struct PatchIdentity {
  int64_t original_size = 0;
  std::string original_sha256;
  int64_t changed_size = 0;
  std::string changed_sha256;

  // The two lines, each ending in a line end.
  std::string text() const;
  // The identity in an end command's text (from "nd" on), or nullopt when it holds none.
  static std::optional<PatchIdentity> find(std::string_view end_text);
};

}  // namespace zuta

#endif  // ZUTA_TOOLS_PATCH_IDENTITY_H_
