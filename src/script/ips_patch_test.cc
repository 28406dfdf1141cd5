#include "script/ips_patch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_file_system.h"
#include "io/memory_file_system.h"
#include "script/ips_test_util.h"

namespace zuta {
namespace {

using testing::applyIps;
using testing::applyIpsBytes;
using testing::bigEndian;
using testing::FaultFileSystem;
using testing::ipsPatch;
using testing::literalRecord;
using testing::runRecord;

std::string zeros(int64_t n) { return std::string(static_cast<std::size_t>(n), '\0'); }

// Reads a whole patch from file through reader, as zuta's passes do: each record's
// literal bytes in pieces of at most piece bytes, applied to base as they come; nullopt
// for a malformed patch.
std::optional<std::string> readAndApply(IpsReader& reader, std::string base, std::size_t piece) {
  for (;;) {
    IpsReader::Step step = reader.next();
    if (step == IpsReader::Step::kEnd) break;
    if (step != IpsReader::Step::kRecord) return std::nullopt;
    const IpsRecord& record = reader.record();
    if (base.size() < static_cast<std::size_t>(record.end())) base.resize(static_cast<std::size_t>(record.end()), '\0');
    if (record.isRun()) {
      base.replace(record.offset, record.size, record.size, static_cast<char>(record.run_byte));
      continue;
    }
    std::size_t at = record.offset;
    for (;;) {
      const uint8_t* bytes = nullptr;
      std::size_t count = 0;
      if (reader.piece(piece, &bytes, &count) != IpsReader::Step::kRecord) return std::nullopt;
      if (count == 0) break;
      base.replace(at, count, reinterpret_cast<const char*>(bytes), count);
      at += count;
    }
    EXPECT_EQ(at, static_cast<std::size_t>(record.end()));
  }
  if (reader.truncateSize() && *reader.truncateSize() < static_cast<int64_t>(base.size())) {
    base.resize(static_cast<std::size_t>(*reader.truncateSize()));
  }
  return base;
}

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
// the patch is malformed. The same patch read from a file through buffers that end
// anywhere in its records, with its literals in pieces or passed over, gives the same,
// and so does the applier that reads the bytes itself.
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
    EXPECT_EQ(applyIpsBytes(c.base, c.patch), c.result);

    MemoryFileSystem fs;
    fs.put("P", c.patch);
    std::unique_ptr<File> file;
    ASSERT_TRUE(fs.open("P", FileRole::kPatch, OpenOptions::reading(), &file).ok());
    for (std::size_t buffer : {std::size_t{8}, std::size_t{13}, IpsReader::kBufferSize}) {
      SCOPED_TRACE("buffer of " + std::to_string(buffer));
      IpsReader reader(*file, buffer);
      // A first pass passes over every literal, as zuta's check does; the second reads them.
      IpsReader::Step step;
      while ((step = reader.next()) == IpsReader::Step::kRecord) {}
      EXPECT_EQ(step, c.result ? IpsReader::Step::kEnd : IpsReader::Step::kMalformed);
      EXPECT_EQ(reader.next(), step) << "the end is given again";
      reader.rewind();
      EXPECT_EQ(readAndApply(reader, c.base, 3), c.result);
    }
  }
}

// A patch that fits the buffer is read from its file once, however often the reader goes
// back; a longer one is read again, and the literals a pass goes over are not read.
TEST(IpsPatchTest, ReadsAHeldPatchOnceAndPassesOverLiterals) {
  MemoryFileSystem memory;
  FaultFileSystem fs(memory);
  const std::string big = ipsPatch({literalRecord(0, std::string(60000, 'a')), runRecord(9, 2, 'b'),
                                    literalRecord(70000, std::string(60000, 'c'))});
  memory.put("SMALL", ipsPatch({literalRecord(2, "xy")}));
  memory.put("BIG", big);
  struct Case {
    const char* name;
    std::string patch;
    std::size_t buffer;
    int most_reads_per_pass;  // each read stops at the buffer's end or the file's
    bool read_again;
  } cases[] = {
      {"small patch, held whole", "SMALL", IpsReader::kBufferSize, 2, false},
      {"big patch, held whole", "BIG", IpsReader::kBufferSize, 2, false},
      {"big patch, a small buffer", "BIG", 64, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<File> file;
    ASSERT_TRUE(fs.open(c.patch, FileRole::kPatch, OpenOptions::reading(), &file).ok());
    IpsReader reader(*file, c.buffer);
    int before = fs.count(FaultFileSystem::Kind::kReadAt);
    while (reader.next() == IpsReader::Step::kRecord) {}
    ASSERT_EQ(reader.next(), IpsReader::Step::kEnd);
    int first_pass = fs.count(FaultFileSystem::Kind::kReadAt) - before;
    EXPECT_LE(first_pass, c.most_reads_per_pass);
    EXPECT_EQ(reader.consumed(), static_cast<int64_t>(memory.bytes(c.patch).size()));
    reader.rewind();
    while (reader.next() == IpsReader::Step::kRecord) {}
    int second_pass = fs.count(FaultFileSystem::Kind::kReadAt) - before - first_pass;
    EXPECT_EQ(second_pass > 0, c.read_again);
    EXPECT_LE(second_pass, c.most_reads_per_pass);
  }
}

// A read that fails is no malformed patch: the reader stops with the failure, for good.
TEST(IpsPatchTest, AReadErrorStopsTheReader) {
  MemoryFileSystem memory;
  FaultFileSystem fs(memory);
  memory.put("P", ipsPatch({literalRecord(0, std::string(100, 'a')), literalRecord(200, "b")}));
  for (int nth : {1, 2, 3}) {
    SCOPED_TRACE("read " + std::to_string(nth) + " fails");
    std::unique_ptr<File> file;
    ASSERT_TRUE(fs.open("P", FileRole::kPatch, OpenOptions::reading(), &file).ok());
    IpsReader reader(*file, 16);
    fs.fail(FaultFileSystem::Kind::kReadAt, nth, EIO, "P");
    IpsReader::Step step;
    while ((step = reader.next()) == IpsReader::Step::kRecord) {}
    EXPECT_EQ(step, IpsReader::Step::kReadError);
    EXPECT_EQ(reader.readFailure().error(), EIO);
    EXPECT_EQ(reader.readFailure().name(), "P");
    EXPECT_EQ(reader.next(), IpsReader::Step::kReadError);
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
