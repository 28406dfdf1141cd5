#include "tools/sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::TempDirTest;

class Sha256Test : public TempDirTest {};

// The digest of a prefix taken on the way is the digest of those bytes alone, wherever
// the prefix ends against the pieces the file is read in.
TEST_F(Sha256Test, PrefixDigestTakenInTheSamePass) {
  std::mt19937 rng(256);
  const std::string bytes = testing::randomBytes(rng, 3 * 1000 + 17);
  write("F", bytes);
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs_.open(path("F"), FileRole::kOther, OpenOptions::reading(), &file).ok());
  const int64_t size = static_cast<int64_t>(bytes.size());
  const int64_t prefixes[] = {0, 1, 999, 1000, 1001, 2500, size - 1, size, size + 5};
  for (int64_t prefix : prefixes) {
    SCOPED_TRACE(prefix);
    std::string whole, of_prefix, alone, want_whole;
    ASSERT_TRUE(sha256OfFile(*file, &whole, kWholeFile, 1000, prefix, &of_prefix).ok());
    ASSERT_TRUE(sha256OfFile(*file, &alone, prefix, 1000).ok());
    ASSERT_TRUE(sha256OfFile(*file, &want_whole).ok());
    EXPECT_EQ(of_prefix, alone);
    EXPECT_EQ(whole, want_whole);
  }
}

}  // namespace
}  // namespace zuta
