#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "script/ips_patch.h"
#include "script/ips_test_util.h"
#include "tools/patch_diff.h"
#include "tools/tool_test_util.h"

namespace zuta::testing {
namespace {

struct FilePair {
  std::string original, changed;
};

// File pairs of every shape: empty files, equal files, sparse and dense changes, bytes of
// few values (long equal stretches and short gaps alike), growth, and files of several
// of zuta-diff's read blocks.
std::vector<FilePair> generatePairs(unsigned start_value, int count) {
  std::mt19937 rng(start_value);
  auto below = [&](std::size_t n) { return n == 0 ? 0 : rng() % n; };
  std::vector<FilePair> pairs = {{"", ""}, {"", "x"}, {"abc", "abc"}, {"abc", "abcdef"}, {"\xff", std::string(1, '\0')}};
  for (int i = 0; i < count; ++i) {
    std::size_t size = i % 10 == 9 ? DiffRun::kBlockSize + below(2 * DiffRun::kBlockSize) : below(5000);
    unsigned values = i % 3 == 0 ? 2 : 256;
    FilePair pair;
    pair.original.resize(size);
    for (char& c : pair.original) c = static_cast<char>(below(values));
    pair.changed = pair.original;
    for (std::size_t runs = below(60); runs > 0 && size > 0; --runs) {
      std::size_t at = below(size);
      std::size_t length = below(4) == 0 ? below(5000) : below(10) + 1;
      for (; length > 0 && at < size; --length, ++at) pair.changed[at] = static_cast<char>(below(values));
    }
    if (below(3) == 0) {
      for (std::size_t n = below(3000) + 1; n > 0; --n) pair.changed.push_back(static_cast<char>(below(256)));
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

std::size_t differingBytes(const FilePair& pair) {
  std::size_t count = pair.changed.size() - pair.original.size();
  for (std::size_t i = 0; i < pair.original.size(); ++i) count += pair.original[i] != pair.changed[i];
  return count;
}

class RoundTripTest : public ToolTest {};

// zuta-diff, then zuta, makes CHANGED; the undo file makes ORIGINAL again over its length;
// zuta-check says "not applied" before the run and after the undo, "already applied"
// after the run, and "wrong file" on another file, which the patch's identity lines tell
// apart.
TEST_F(RoundTripTest, DiffCheckPatchAndUndo) {
  std::vector<FilePair> pairs = generatePairs(20261222, 40);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FilePair& pair = pairs[i];
    SCOPED_TRACE("pair " + std::to_string(i) + ": " + std::to_string(pair.original.size()) + " -> " +
                 std::to_string(pair.changed.size()) + " bytes");
    bool same = pair.original == pair.changed;
    write("ORIGINAL", pair.original);
    write("CHANGED", pair.changed);
    write("T", pair.original);

    RunResult made = diff({"ORIGINAL", "CHANGED"});
    ASSERT_EQ(made.status, same ? 0 : 1) << made.err;
    ASSERT_TRUE(made.out.starts_with(platformText("ZUTA 1.2 patch from ORIGINAL to CHANGED\n@")));
    std::size_t identity =
        made.out.find(platformText("@nd\noriginal: " + std::to_string(pair.original.size()) + " bytes, sha256 "));
    ASSERT_NE(identity, std::string::npos);
    ASSERT_NE(made.out.find(platformText("\nchanged: " + std::to_string(pair.changed.size()) + " bytes, sha256 "),
                            identity),
              std::string::npos);
    std::size_t from = made.out.find('@');
    while (from != std::string::npos) {
      std::size_t to = made.out.find('@', from + 1);
      ASSERT_LT((to == std::string::npos ? made.out.size() : to) - from - 1, 4096u);
      from = to;
    }
    write("P.pat", made.out);

    RunResult before = check({"T", "P.pat"});
    ASSERT_EQ(before.status, same ? 3 : 0) << before.err;
    std::vector<std::string> summary = lines(before.out);
    ASSERT_GE(summary.size(), 4u);
    EXPECT_EQ(summary.back(), same ? "writes nothing" : "not applied");
    std::string change_count = std::to_string(differingBytes(pair)) + " would change";
    EXPECT_NE(summary[summary.size() - 3].find(change_count), std::string::npos) << summary[summary.size() - 3];

    ASSERT_EQ(zuta({"T", "P.pat"}).status, 0);
    ASSERT_EQ(read("T"), pair.changed);

    RunResult after = check({"T", "P.pat"});
    EXPECT_EQ(after.status, 3);
    EXPECT_EQ(lines(after.out).back(), same ? "writes nothing" : "already applied");

    // Shorter than both files; every file is an empty original and the bytes past its end.
    if (!pair.original.empty()) {
      write("OTHER", pair.original.substr(0, pair.original.size() - 1));
      RunResult other = check({"OTHER", "P.pat"});
      EXPECT_EQ(other.status, 4);
      EXPECT_EQ(lines(other.out).back(),
                "wrong file: OTHER is neither the file this patch was made for nor its result");
    }

    ASSERT_EQ(zuta({"T", "P.old"}).status, 0);
    std::string undone = read("T");
    EXPECT_EQ(undone.size(), pair.changed.size());  // a patch never shortens a file
    EXPECT_TRUE(undone.substr(0, pair.original.size()) == pair.original);
    // The original with bytes past its end: checked as the original, unless the undo file
    // happened to leave the changed file.
    RunResult again = check({"T", "P.pat"});
    EXPECT_EQ(again.status, undone == pair.changed ? 3 : 0);
    EXPECT_EQ(lines(again.out).back(), same ? "writes nothing" : undone == pair.changed ? "already applied" : "not applied");
  }
}

// The same round trip with an IPS patch: zuta-diff --ips writes one that a plain IPS
// applier turns into CHANGED, zuta-check finds it not applied before and applied after
// zuta applies it to the same bytes, and its undo file makes ORIGINAL again over its
// length.
TEST_F(RoundTripTest, IpsDiffCheckPatchAndUndo) {
  std::vector<FilePair> pairs = generatePairs(20261225, 40);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FilePair& pair = pairs[i];
    SCOPED_TRACE("pair " + std::to_string(i) + ": " + std::to_string(pair.original.size()) + " -> " +
                 std::to_string(pair.changed.size()) + " bytes");
    bool same = pair.original == pair.changed;
    write("ORIGINAL", pair.original);
    write("CHANGED", pair.changed);
    write("T", pair.original);

    RunResult made = diff({"--ips", "ORIGINAL", "CHANGED"});
    ASSERT_EQ(made.status, same ? 0 : 1) << made.err;
    EXPECT_EQ(made.err, "");
    if (same) {
      EXPECT_EQ(made.out, "PATCHEOF");
    }
    std::optional<std::string> applied = applyIpsBytes(pair.original, made.out);
    ASSERT_TRUE(applied) << "not a well-formed IPS patch";
    ASSERT_TRUE(*applied == pair.changed) << "the patch does not make CHANGED";
    write("P.ips", made.out);

    RunResult before = check({"-s", "T", "P.ips"});
    ASSERT_EQ(before.status, same ? 3 : 0) << before.err;
    std::vector<std::string> summary = lines(before.out);
    ASSERT_EQ(summary.size(), 3u);
    EXPECT_EQ(summary.back(), same ? "writes nothing" : "not applied");
    std::string change_count = std::to_string(differingBytes(pair)) + " would change";
    EXPECT_NE(summary[0].find(change_count), std::string::npos) << summary[0];

    RunResult run = zuta({"T", "P.ips"});
    ASSERT_EQ(run.status, 0) << run.out;
    ASSERT_TRUE(read("T") == pair.changed);

    RunResult after = check({"-s", "T", "P.ips"});
    EXPECT_EQ(after.status, 3);
    EXPECT_EQ(lines(after.out).back(), same ? "writes nothing" : "already applied");

    ASSERT_EQ(zuta({"T", "P.old"}).status, 0);
    std::string undone = read("T");
    EXPECT_EQ(undone.size(), pair.changed.size());  // a patch never shortens a file
    EXPECT_TRUE(undone.substr(0, pair.original.size()) == pair.original);
  }
}

}  // namespace
}  // namespace zuta::testing
