#include "tools/patch_identity.h"

#include <charconv>

namespace zuta {
namespace {

constexpr std::string_view kOriginal = "original: ";
constexpr std::string_view kChanged = "changed: ";
constexpr std::string_view kBytes = " bytes, sha256 ";
constexpr std::size_t kDigestDigits = 64;

std::string line(std::string_view label, int64_t size, const std::string& digest) {
  return std::string(label) + std::to_string(size) + std::string(kBytes) + digest + "\n";
}

// The size and digest of the line that begins with label, as zuta-diff writes it.
bool parse(std::string_view text, std::string_view label, int64_t* size, std::string* digest) {
  std::size_t at = text.find(std::string("\n") + std::string(label));
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 1 + label.size());
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *size);
  if (error != std::errc() || *size < 0) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.starts_with(kBytes) || rest.size() < kBytes.size() + kDigestDigits) return false;
  std::string_view hex = rest.substr(kBytes.size(), kDigestDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *digest = std::string(hex);
  return true;
}

}  // namespace

std::string PatchIdentity::text() const {
  return line(kOriginal, original_size, original_sha256) + line(kChanged, changed_size, changed_sha256);
}

std::optional<PatchIdentity> PatchIdentity::find(std::string_view end_text) {
  PatchIdentity identity;
  if (!parse(end_text, kOriginal, &identity.original_size, &identity.original_sha256) ||
      !parse(end_text, kChanged, &identity.changed_size, &identity.changed_sha256)) {
    return std::nullopt;
  }
  return identity;
}

}  // namespace zuta
