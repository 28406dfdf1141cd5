#include "script/ips_patch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script/ips_test_util.h"

namespace zuta {
namespace {

using testing::applyIps;
using testing::bigEndian;
using testing::ipsPatch;
using testing::literalRecord;
using testing::runRecord;

std::string zeros(int64_t n) { return std::string(static_cast<std::size_t>(n), '\0'); }

TEST(IpsPatchTest, TellsAPatchByItsFirstBytes) {
  struct Case {
    const char* name;
    std::string first_bytes;
    bool patch;
  } cases[] = {
      {"header alone", "PATCH", true},
      {"header and more", "PATCHEOF", true},
      {"empty", "", false},
      {"header cut", "PATC", false},
      {"lowercase", "patchEOF", false},
      {"a script", "Fix for GAME.EXE\n@st0\n@65\n@nd\n", false},
      {"header after a byte", " PATCH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isIpsPatch(c.first_bytes), c.patch);
  }
}

// Each patch is parsed and its records applied to base by the plain applier; nullopt:
// the patch is malformed.
TEST(IpsPatchTest, ReadsPatchesAndRefusesMalformedOnes) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::string patch;
    std::string base;
    std::optional<std::string> result;
  } cases[] = {
      {"no records", ipsPatch({}), "abc", "abc"},
      {"literal", ipsPatch({literalRecord(1, "XY")}), "abcd", "aXYd"},
      {"run", ipsPatch({runRecord(1, 3, 'Z')}), "abcde", "aZZZe"},
      {"literal holding the end marker's bytes", ipsPatch({literalRecord(0, "xEOFy")}), "", "xEOFy"},
      {"later records write over earlier ones",
       ipsPatch({literalRecord(0, "AAAA"), runRecord(2, 3, 'b'), literalRecord(3, "C")}), "", "AAbCb"},
      {"record past the end, zeros before it", ipsPatch({literalRecord(5, "x")}), "ab", std::string("ab\0\0\0x", 6)},
      {"longest literal", ipsPatch({literalRecord(0, std::string(kIpsMaxRecordBytes, 'L'))}), "",
       std::string(kIpsMaxRecordBytes, 'L')},
      {"longest run at the last offset", ipsPatch({runRecord(kIpsMaxOffset, kIpsMaxRecordBytes, 'r')}), "",
       zeros(kIpsMaxOffset) + std::string(kIpsMaxRecordBytes, 'r')},
      {"record a byte before the end marker's offset, over it", ipsPatch({literalRecord(kIpsEofOffset - 1, "ab")}), "",
       zeros(kIpsEofOffset - 1) + "ab"},
      {"truncation size", ipsPatch({literalRecord(0, "X")}, bigEndian(2, 3)), "abcdef", "Xb"},
      {"truncation size 0", ipsPatch({}, bigEndian(0, 3)), "abc", ""},
      // A writer that put a record at kIpsEofOffset: its offset reads as the end, and its
      // size and one byte as a truncation size: 00 01 'x' is 376.
      {"record at the end marker's offset reads as the end",
       std::string(kIpsHeader) + literalRecord(kIpsEofOffset, "x"), alphabet + alphabet + zeros(400),
       (alphabet + alphabet + zeros(400)).substr(0, 0x178)},

      {"empty", "", "abc", std::nullopt},
      {"header cut", "PATC", "abc", std::nullopt},
      {"no header", "patch" + ipsPatch({}).substr(5), "abc", std::nullopt},
      {"header alone", "PATCH", "abc", std::nullopt},
      {"end marker cut", "PATCHEO", "abc", std::nullopt},
      {"no end marker", std::string(kIpsHeader) + literalRecord(0, "a"), "abc", std::nullopt},
      {"cut in a record's offset", std::string(kIpsHeader) + literalRecord(0, "a") + bigEndian(1, 2), "abc",
       std::nullopt},
      {"cut in a record's size", std::string(kIpsHeader) + bigEndian(1, 4), "abc", std::nullopt},
      {"cut in a literal's bytes", std::string(kIpsHeader) + literalRecord(0, "abc").substr(0, 7), "abc", std::nullopt},
      {"cut in a run's count", std::string(kIpsHeader) + runRecord(0, 3, 'x').substr(0, 6), "abc", std::nullopt},
      {"cut before a run's byte", std::string(kIpsHeader) + runRecord(0, 3, 'x').substr(0, 7), "abc", std::nullopt},
      {"run of count 0", ipsPatch({runRecord(0, 0, 'x')}), "abc", std::nullopt},
      {"one byte after the end marker", ipsPatch({}, bigEndian(1, 1)), "abc", std::nullopt},
      {"two bytes after the end marker", ipsPatch({}, bigEndian(1, 2)), "abc", std::nullopt},
      {"four bytes after the end marker", ipsPatch({}, bigEndian(1, 4)), "abc", std::nullopt},
      {"a record after the truncation size", ipsPatch({}, bigEndian(1, 3) + literalRecord(0, "a") + "EOF"), "abc",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a buffer of its exact size, so that the sanitizers catch a read past it.
    std::vector<char> held(c.patch.begin(), c.patch.end());
    std::optional<IpsPatch> patch = parseIps(std::string_view(held.data(), held.size()));
    ASSERT_EQ(patch.has_value(), c.result.has_value());
    if (patch) {
      EXPECT_EQ(applyIps(c.base, *patch), *c.result);
    }
  }
}

TEST(IpsPatchTest, RecordsComeInOrderWithTheirKind) {
  std::string bytes = ipsPatch({literalRecord(7, "ab"), runRecord(3, 4, 'z'), literalRecord(7, "c")}, bigEndian(9, 3));
  std::optional<IpsPatch> patch = parseIps(bytes);
  ASSERT_TRUE(patch);
  ASSERT_EQ(patch->records.size(), 3u);
  const IpsRecord& first = patch->records[0];
  EXPECT_FALSE(first.isRun());
  EXPECT_EQ(first.offset, 7u);
  EXPECT_EQ(first.end(), 9);
  // A literal's bytes are read where they lie in the patch, not copied.
  EXPECT_EQ(reinterpret_cast<const char*>(first.bytes), bytes.data() + kIpsHeader.size() + kIpsRecordHeaderSize);
  const IpsRecord& run = patch->records[1];
  EXPECT_TRUE(run.isRun());
  EXPECT_EQ(run.offset, 3u);
  EXPECT_EQ(run.size, 4u);
  EXPECT_EQ(run.at(3), 'z');
  EXPECT_EQ(patch->records[2].at(0), 'c');
  EXPECT_EQ(patch->truncate_size, 9);
}

}  // namespace
}  // namespace zuta
