#include "run/write_batcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::RunTarget;
using ::zuta::testing::TempDirTest;

class WriteBatcherTest : public TempDirTest {
 protected:
  RunTarget& open(const std::string& content, int write_flags = O_RDWR) {
    write("target", content);
    target_.emplace(fs_, path("target"), write_flags);
    return *target_;
  }

  std::optional<RunTarget> target_;
};

TEST_F(WriteBatcherTest, WrittenBytesReachTheFileOnlyOnFlush) {
  RunTarget& t = open("0123456789");
  t.target.setPosition(2);
  t.target.writeByte('a');
  t.target.writeByte('b');
  EXPECT_EQ(t.target.position(), 4);
  EXPECT_EQ(t.batcher.pendingBytes(), 2u);
  EXPECT_EQ(read("target"), "0123456789");

  EXPECT_TRUE(t.batcher.flush().ok());
  EXPECT_EQ(t.batcher.pendingBytes(), 0u);
  EXPECT_EQ(read("target"), "01ab456789");
}

// Pending runs go out in write order: a later write of a position wins, positions past
// the end grow the file with a zero-filled gap, and the file never gets shorter.
TEST_F(WriteBatcherTest, FlushKeepsWriteOrderAndNeverShortens) {
  RunTarget& t = open("0123456789");
  TargetFile& target = t.target;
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
  ASSERT_TRUE(t.batcher.flush().ok());
  EXPECT_EQ(read("target"), std::string("a12xY5s789\0\0e", 13));

  target.setPosition(1);
  target.writeByte('b');
  ASSERT_TRUE(t.batcher.flush().ok());
  EXPECT_EQ(read("target"), std::string("ab2xY5s789\0\0e", 13));
}

TEST_F(WriteBatcherTest, DiscardedBytesAreNeverWritten) {
  RunTarget& t = open("abc");
  t.target.writeByte('x');
  t.batcher.discardPending();
  EXPECT_EQ(t.batcher.pendingBytes(), 0u);
  t.target.writeByte('y');  // the position moved on past the discarded byte
  ASSERT_TRUE(t.batcher.flush().ok());
  EXPECT_EQ(read("target"), "ayc");
}

// Positions beyond 2 GiB in a sparse file: offsets must not be cut to 32 bits anywhere.
TEST_F(WriteBatcherTest, WorksBeyondTwoGibibytes) {
  constexpr int64_t kSize = (int64_t{1} << 31) + 10;
  write("target", "");
  ASSERT_EQ(::truncate(path("target").c_str(), kSize), 0);
  RunTarget t(fs_, path("target"));
  ASSERT_EQ(::pwrite(t.write_view.fd(), "\x7f", 1, kSize - 1), 1);
  EXPECT_EQ(t.prior(kSize - 1), 0x7f);
  EXPECT_EQ(t.prior(kSize), -1);
  t.target.setPosition(kSize - 1);
  t.target.writeByte('a');
  t.target.writeByte('b');
  t.target.setPosition(int64_t{1} << 31);
  t.target.writeByte('c');
  ASSERT_TRUE(t.batcher.flush().ok());
  EXPECT_EQ(t.prior(kSize - 1), 0x7f);
  EXPECT_EQ(t.prior(int64_t{1} << 31), 0);
  EXPECT_EQ(t.prior(kSize), -1);
  char tail[3] = {};
  ASSERT_EQ(::pread(t.read_view.fd(), tail, 2, kSize - 1), 2);
  EXPECT_EQ(std::string(tail, 2), "ab");
  ASSERT_EQ(::pread(t.read_view.fd(), tail, 1, int64_t{1} << 31), 1);
  EXPECT_EQ(tail[0], 'c');
}

TEST_F(WriteBatcherTest, FailedWriteFailsEveryLaterFlush) {
  RunTarget& t = open("abc", /*write_flags=*/O_RDONLY);
  t.target.writeByte('x');
  FileStatus failed = t.batcher.flush();
  EXPECT_EQ(failed.op(), FileStatus::Op::kWrite);
  EXPECT_EQ(failed.file(), FileStatus::File::kTarget);
  EXPECT_EQ(t.batcher.pendingBytes(), 0u);
  t.target.writeByte('y');
  EXPECT_FALSE(t.batcher.flush().ok());
  EXPECT_EQ(read("target"), "abc");
}

}  // namespace
}  // namespace zuta
