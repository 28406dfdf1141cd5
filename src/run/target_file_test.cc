#include "run/target_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::priorByteOf;
using ::zuta::testing::randomBytes;

using ::zuta::testing::TempDirTest;

// A target file in the test's folder, opened the way the run opens it.
class TargetFileTest : public TempDirTest {
 protected:
  void TearDown() override {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    TempDirTest::TearDown();
  }

  void open(const std::string& content, int write_flags = O_RDWR, int read_flags = O_RDONLY) {
    write("target", content);
    write_fd_ = ::open(path("target").c_str(), write_flags);
    read_fd_ = ::open(path("target").c_str(), read_flags);
    ASSERT_GE(write_fd_, 0);
    ASSERT_GE(read_fd_, 0);
  }

  int write_fd_ = -1;
  int read_fd_ = -1;
};

TEST_F(TargetFileTest, WrittenBytesReachTheFileOnlyOnFlush) {
  open("0123456789");
  TargetFile target(fs_, write_fd_, read_fd_);
  target.setPosition(2);
  target.writeByte('a');
  target.writeByte('b');
  EXPECT_EQ(target.position(), 4);
  EXPECT_EQ(target.pendingBytes(), 2u);
  EXPECT_EQ(read("target"), "0123456789");

  EXPECT_TRUE(target.flush().ok());
  EXPECT_EQ(target.pendingBytes(), 0u);
  EXPECT_EQ(read("target"), "01ab456789");
}

// Pending runs go out in write order: a later write of a position wins, positions past
// the end grow the file with a zero-filled gap, and the file never gets shorter.
TEST_F(TargetFileTest, FlushKeepsWriteOrderAndNeverShortens) {
  open("0123456789");
  TargetFile target(fs_, write_fd_, read_fd_);
  target.setPosition(3);
  target.writeByte('x');
  target.writeByte('y');
  target.setPosition(0);
  target.writeByte('a');
  target.setPosition(4);
  target.writeByte('Y');  // rewrites the pending 'y'
  target.skipOne();
  target.writeByte('s');
  target.setPosition(12);
  target.writeByte('e');
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(read("target"), std::string("a12xY5s789\0\0e", 13));

  target.setPosition(1);
  target.writeByte('b');
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(read("target"), std::string("ab2xY5s789\0\0e", 13));
}

TEST_F(TargetFileTest, DiscardedBytesAreNeverWritten) {
  open("abc");
  TargetFile target(fs_, write_fd_, read_fd_);
  target.writeByte('x');
  target.discardPending();
  EXPECT_EQ(target.pendingBytes(), 0u);
  target.writeByte('y');  // the position moved on past the discarded byte
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(read("target"), "ayc");
}

// Every position of a file spanning several read blocks, in a scattered order, with a
// length that is no whole number of blocks.
TEST_F(TargetFileTest, PriorByteReadsEveryPositionAcrossBlocks) {
  std::mt19937 rng(20240611);
  std::string content = randomBytes(rng, 3 * 4096 + 123);
  open(content);
  TargetFile target(fs_, write_fd_, read_fd_);
  const int64_t size = static_cast<int64_t>(content.size());
  for (int64_t step = 0; step < size; ++step) {
    int64_t offset = (step * 7919) % size;
    ASSERT_EQ(priorByteOf(target, offset), static_cast<unsigned char>(content[offset])) << offset;
  }
  EXPECT_EQ(priorByteOf(target, size), -1);
  EXPECT_EQ(priorByteOf(target, size + 5000), -1);
  EXPECT_EQ(priorByteOf(target, -1), -1);
}

TEST_F(TargetFileTest, EmptyFileHasNoPriorBytes) {
  open("");
  TargetFile target(fs_, write_fd_, read_fd_);
  target.keepPriorBytes();
  EXPECT_EQ(priorByteOf(target, 0), -1);
  target.writeByte('a');
  target.writeByte('b');
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(read("target"), "ab");
  EXPECT_EQ(priorByteOf(target, 0), -1);
  EXPECT_EQ(priorByteOf(target, 1), -1);
}

// Random writes, skips and flushes against a model of the file: priorByte() must give
// the byte each position held before the run (or -1 past the pre-run end), whatever has
// been written and flushed since, and the file must end as the model says.
TEST_F(TargetFileTest, PriorBytesStayThoseBeforeTheRun) {
  constexpr uint32_t kRngStart = 777;
  std::mt19937 rng(kRngStart);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", rng start value " + std::to_string(kRngStart));
    std::size_t size = rng() % 3 == 0 ? rng() % 16 : rng() % 20000;
    std::string original = randomBytes(rng, size);
    open(original);
    std::string model = original;
    {
      TargetFile target(fs_, write_fd_, read_fd_);
      target.keepPriorBytes();
      const int64_t span = static_cast<int64_t>(size) + 100;
      for (int op = 0; op < 3000; ++op) {
        unsigned kind = rng() % 100;
        if (kind < 8) {
          // Often right back onto written ground, so positions repeat.
          target.setPosition(static_cast<int64_t>(rng() % static_cast<uint32_t>(span)));
        } else if (kind < 12) {
          target.skipOne();
        } else if (kind < 14) {
          ASSERT_TRUE(target.flush().ok());
        } else {
          int64_t at = target.position();
          int expected = at < static_cast<int64_t>(size) ? static_cast<unsigned char>(original[at]) : -1;
          ASSERT_EQ(priorByteOf(target, at), expected) << "at " << at << ", op " << op;
          auto byte = static_cast<uint8_t>(rng());
          target.writeByte(byte);
          if (model.size() <= static_cast<std::size_t>(at)) model.resize(at + 1, '\0');
          model[at] = static_cast<char>(byte);
        }
      }
      // A final sweep over every position, written or not, after one more flush.
      ASSERT_TRUE(target.flush().ok());
      for (int64_t at = 0; at < span; ++at) {
        int expected = at < static_cast<int64_t>(size) ? static_cast<unsigned char>(original[at]) : -1;
        ASSERT_EQ(priorByteOf(target, at), expected) << "sweep at " << at;
      }
    }
    EXPECT_EQ(read("target"), model);
    ::close(write_fd_);
    ::close(read_fd_);
    write_fd_ = read_fd_ = -1;
  }
}

// Positions beyond 2 GiB in a sparse file: offsets must not be cut to 32 bits anywhere.
TEST_F(TargetFileTest, WorksBeyondTwoGibibytes) {
  open("");
  constexpr int64_t kSize = (int64_t{1} << 31) + 10;
  ASSERT_EQ(::ftruncate(write_fd_, kSize), 0);
  ASSERT_EQ(::pwrite(write_fd_, "\x7f", 1, kSize - 1), 1);
  TargetFile target(fs_, write_fd_, read_fd_);
  target.keepPriorBytes();
  EXPECT_EQ(priorByteOf(target, kSize - 1), 0x7f);
  EXPECT_EQ(priorByteOf(target, kSize), -1);
  target.setPosition(kSize - 1);
  target.writeByte('a');
  target.writeByte('b');
  target.setPosition(int64_t{1} << 31);
  target.writeByte('c');
  ASSERT_TRUE(target.flush().ok());
  EXPECT_EQ(priorByteOf(target, kSize - 1), 0x7f);
  EXPECT_EQ(priorByteOf(target, int64_t{1} << 31), 0);
  EXPECT_EQ(priorByteOf(target, kSize), -1);
  char tail[3] = {};
  ASSERT_EQ(::pread(read_fd_, tail, 2, kSize - 1), 2);
  EXPECT_EQ(std::string(tail, 2), "ab");
  ASSERT_EQ(::pread(read_fd_, tail, 1, int64_t{1} << 31), 1);
  EXPECT_EQ(tail[0], 'c');
}

TEST_F(TargetFileTest, FailedWriteFailsEveryLaterFlush) {
  open("abc", /*write_flags=*/O_RDONLY);
  TargetFile target(fs_, write_fd_, read_fd_);
  target.writeByte('x');
  EXPECT_FALSE(target.flush().ok());
  EXPECT_EQ(target.pendingBytes(), 0u);
  target.writeByte('y');
  EXPECT_FALSE(target.flush().ok());
  EXPECT_EQ(read("target"), "abc");
}

TEST_F(TargetFileTest, FailedReadIsReturned) {
  open("abc", O_RDWR, /*read_flags=*/O_WRONLY);
  TargetFile target(fs_, write_fd_, read_fd_);
  int value = 0;
  FileStatus status = target.priorByte(1, &value);
  EXPECT_EQ(status.op(), FileStatus::Op::kRead);
  EXPECT_EQ(status.file(), FileStatus::File::kTarget);
  EXPECT_EQ(status.error(), EBADF);
  EXPECT_EQ(value, -1);
}

}  // namespace
}  // namespace zuta
