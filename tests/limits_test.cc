// A run's memory follows what its patch writes, not the size of its target: the built
// zuta patches and unpatches a 15 TiB sparse file under a 1 GB address-space limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "run/undo_journal.h"
#include "run/write_batcher.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

constexpr int64_t kTiB = int64_t{1} << 40;
constexpr int64_t kGiB = int64_t{1} << 30;
// The run's address space, in KiB as `ulimit -v` takes it: 1 GiB.
constexpr int kAddressSpaceKiB = 1 << 20;

class LimitsTest : public TempDirTest {
 protected:
  // Runs the built zuta in the test's folder through the shell, under the address-space
  // limit, with its temporary file in the test's folder too.
  RunResult zutaLimited(const std::vector<std::string>& args) const {
    std::vector<std::string> shell_args = {
        "-c",
        "ulimit -v " + std::to_string(kAddressSpaceKiB) + " && TMPDIR=$1 && export TMPDIR && shift && exec \"$@\"",
        "sh", dir_, ZUTA_BINARY};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shell_args, dir_);
  }

  // The bytes [offset, offset + length) of the target.
  std::string bytesAt(int64_t offset, std::size_t length) const {
    std::string bytes(length, '\0');
    int fd = ::open(path("big").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    ssize_t got = ::pread(fd, bytes.data(), length, offset);
    ::close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(length)) << "at " << offset;
    return bytes;
  }

  struct stat statTarget() const {
    struct stat st{};
    EXPECT_EQ(::stat(path("big").c_str(), &st), 0);
    return st;
  }
};

// Bytes at scattered places: in the first sector, past 1 GiB, a sector overwritten whole and
// written again in a later commit (so that its original bytes are recovered from the undo
// file), and a list across the 2 GiB mark, as far out as a start position reaches. Runs
// of one-byte commands between them make commits due, so that the sector written again
// is on disk before its original bytes are asked for.
TEST_F(LimitsTest, FifteenTiBSparseTargetUnderOneGigabyteOfAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
#endif
  constexpr int64_t kSize = 15 * kTiB;
  {
    int fd = ::open(path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int truncated = ::ftruncate(fd, kSize);
    ::close(fd);
    if (truncated != 0) GTEST_SKIP() << "the file system takes no 15 TiB file";
  }

  std::mt19937 rng(1515);
  // Each write as a hex list, or as that many one-byte commands (one undo entry each).
  struct Write {
    int64_t offset;
    std::string bytes;
    bool byte_commands = false;
  };
  // More one-byte commands than a commit lets wait.
  const std::string run_of_bytes(UndoJournal::kCommitEntries + 1, '\x07');
  const int64_t kWhole = kGiB + kGiB / 2;  // the sector overwritten whole, then again
  const std::string sector = randomBytes(rng, 512);
  const std::vector<Write> writes = {
      {1, "\xc0\xff\xee"},
      {kGiB + 100, "\xa1\xa2"},
      {kWhole, sector},
      {kWhole - kGiB / 4, run_of_bytes, true},  // a commit: the sector's entry is synced
      {kWhole + kGiB / 4, run_of_bytes, true},  // another: the sector is written
      {kWhole + 100, "\xdd\xdd"},             // its original bytes asked for
      {2 * kGiB - 2, "\x01\x02\x03\x04\x05"},
  };
  std::string patch = "scattered bytes in a huge sparse file\n";
  for (const Write& w : writes) {
    patch += "@st" + std::to_string(w.offset) + "\n";
    if (!w.byte_commands) {
      patch += "@hx[" + hex(w.bytes) + "]\n";
      continue;
    }
    for (char c : w.bytes) {
      std::string value = std::to_string(static_cast<unsigned char>(c));
      patch += (value.size() < 2 ? "@0" : "@") + value;
    }
    patch += "\n";
  }
  patch += "@nd\n";
  write("P.PAT", patch);

  // The bytes each place holds after the patch: the sector's bytes with the second
  // write over them.
  std::vector<Write> expected;
  for (const Write& w : writes) {
    if (w.offset != kWhole + 100) expected.push_back(w);
  }
  for (Write& w : expected) {
    if (w.offset == kWhole) w.bytes.replace(100, 2, "\xdd\xdd");
  }

  RunResult patched = zutaLimited({"big", "P.PAT"});
  ASSERT_EQ(patched.status, 0) << patched.out << patched.err;
  EXPECT_EQ(patched.out, kBanner);
  EXPECT_EQ(patched.err, "");
  for (const Write& w : expected) {
    SCOPED_TRACE("patched, at " + std::to_string(w.offset));
    // One byte either side of each write is left as it was.
    std::string around = bytesAt(w.offset - 1, w.bytes.size() + 2);
    EXPECT_EQ(hex(around), hex('\0' + w.bytes + '\0'));
  }
  EXPECT_EQ(statTarget().st_size, kSize);

  RunResult undone = zutaLimited({"big", "P.old"});
  ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_EQ(undone.err, "");
  for (const Write& w : expected) {
    SCOPED_TRACE("undone, at " + std::to_string(w.offset));
    EXPECT_EQ(hex(bytesAt(w.offset - 1, w.bytes.size() + 2)), hex(std::string(w.bytes.size() + 2, '\0')));
  }
  struct stat st = statTarget();
  EXPECT_EQ(st.st_size, kSize);
  // Still sparse: a few blocks for the bytes written.
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{16} << 20);
}

}  // namespace
}  // namespace zuta::testing
