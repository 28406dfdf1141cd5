#include "run/write_batcher.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::MemoryTarget;
using ::zuta::testing::TempDirTest;

void put(WriteBatcher& batcher, int64_t offset, const std::string& bytes) {
  batcher.write(offset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(WriteBatcherTest, WrittenBytesReachTheFileOnlyOnFlush) {
  MemoryTarget t("0123456789");
  WriteBatcher batcher(*t.write_view, t.original_size);
  put(batcher, 2, "ab");
  EXPECT_EQ(batcher.pendingBytes(), 2u);
  EXPECT_EQ(t.bytes(), "0123456789");

  EXPECT_TRUE(batcher.flush().ok());
  EXPECT_EQ(batcher.pendingBytes(), 0u);
  EXPECT_EQ(t.bytes(), "01ab456789");
}

// Pending runs go out in write order: a later write of a position wins, positions past
// the end grow the file with a zero-filled gap, and the file never gets shorter.
TEST(WriteBatcherTest, FlushKeepsWriteOrderAndNeverShortens) {
  MemoryTarget t("0123456789");
  WriteBatcher batcher(*t.write_view, t.original_size);
  put(batcher, 3, "xy");
  put(batcher, 0, "a");
  put(batcher, 4, "Y");  // rewrites the pending 'y'
  put(batcher, 6, "s");
  put(batcher, 12, "e");
  ASSERT_TRUE(batcher.flush().ok());
  EXPECT_EQ(t.bytes(), std::string("a12xY5s789\0\0e", 13));

  put(batcher, 1, "b");
  ASSERT_TRUE(batcher.flush().ok());
  EXPECT_EQ(t.bytes(), std::string("ab2xY5s789\0\0e", 13));
}

// A sealed batch goes out on its own; before hears of every stretch it overwrites, with
// the file still as it was, and a failure there writes nothing of that window.
TEST(WriteBatcherTest, SealedBytesGoOutAloneAndBeforeHearsEachStretchFirst) {
  MemoryTarget t("0123456789");
  WriteBatcher batcher(*t.write_view, t.original_size);
  put(batcher, 1, "ab");
  put(batcher, 6, "c");
  batcher.seal();
  put(batcher, 8, "z");  // waits apart from the sealed bytes
  std::string heard;
  ASSERT_TRUE(batcher.flushSealed([&](int64_t begin, int64_t end) {
    heard += std::to_string(begin) + "-" + std::to_string(end) + ":" + t.bytes().substr(begin, end - begin) + " ";
    return Status();
  }).ok());
  EXPECT_EQ(heard, "1-3:12 6-7:6 ");
  EXPECT_EQ(t.bytes(), "0ab345c789");
  EXPECT_EQ(batcher.pendingBytes(), 1u);

  Status refused = batcher.flush([](int64_t, int64_t) { return Status::failed(Status::Op::kWrite, "", FileRole::kTemporary, ENOSPC); });
  EXPECT_EQ(refused.role(), FileRole::kTemporary);
  EXPECT_EQ(t.bytes(), "0ab345c789");
}

TEST(WriteBatcherTest, DiscardedBytesAreNeverWritten) {
  MemoryTarget t("abc");
  WriteBatcher batcher(*t.write_view, t.original_size);
  put(batcher, 0, "x");
  batcher.seal();
  put(batcher, 2, "z");
  batcher.discardPending();
  EXPECT_EQ(batcher.pendingBytes(), 0u);
  put(batcher, 1, "y");
  ASSERT_TRUE(batcher.flush().ok());
  EXPECT_EQ(t.bytes(), "ayc");
}

TEST(WriteBatcherTest, FailedWriteFailsEveryLaterFlush) {
  MemoryTarget t("abc", /*read_only=*/true);
  WriteBatcher batcher(*t.write_view, t.original_size);
  put(batcher, 0, "x");
  Status failed = batcher.flush();
  EXPECT_EQ(failed.op(), Status::Op::kWrite);
  EXPECT_EQ(failed.role(), FileRole::kTarget);
  EXPECT_EQ(failed.name(), MemoryTarget::kName);
  EXPECT_EQ(batcher.pendingBytes(), 0u);
  put(batcher, 1, "y");
  EXPECT_FALSE(batcher.flush().ok());
  EXPECT_EQ(t.bytes(), "abc");
}

class WriteBatcherFileTest : public TempDirTest {};

// Positions beyond 2 GiB in a sparse file: offsets must not be cut to 32 bits anywhere.
TEST_F(WriteBatcherFileTest, WorksBeyondTwoGibibytes) {
  constexpr int64_t kSize = (int64_t{1} << 31) + 10;
  write("target", "");
  std::filesystem::resize_file(testing::fsPath(path("target")), kSize);
  OpenOptions writing;
  writing.access = OpenOptions::Access::kReadWrite;
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs_.open(path("target"), FileRole::kTarget, writing, &file).ok());
  WriteBatcher batcher(*file, kSize);
  put(batcher, kSize - 1, "ab");
  put(batcher, int64_t{1} << 31, "c");
  ASSERT_TRUE(batcher.flush().ok());
  char tail[3] = {};
  ASSERT_TRUE(readExactly(*file, tail, 3, kSize - 2).ok());
  EXPECT_EQ(std::string(tail, 3), std::string("\0ab", 3));
  ASSERT_TRUE(readExactly(*file, tail, 1, int64_t{1} << 31).ok());
  EXPECT_EQ(tail[0], 'c');
}

}  // namespace
}  // namespace zuta
