// The undo writer told of a whole list at once writes what it writes when told byte by byte.
#include "script/undo_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "run/target_file.h"
#include "test_util.h"

namespace zuta {
namespace {

using ::zuta::testing::TempDirTest;

class UndoWriterBulkTest : public TempDirTest {
 protected:
  // Runs the same lists over a fresh copy of original, told by byte or in bulk, syncing
  // after the lists that sync_every picks; returns the undo file.
  std::string undoFile(const std::string& original, const std::string& name, bool bulk, uint32_t rng_start) {
    write(name, original);
    int target_fd = ::open(path(name).c_str(), O_RDWR);
    int read_fd = ::open(path(name).c_str(), O_RDONLY);
    int undo_fd = ::open(path(name + ".old").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(target_fd, 0);
    EXPECT_GE(read_fd, 0);
    EXPECT_GE(undo_fd, 0);
    {
      TargetFile target(fs_, target_fd, read_fd);
      target.keepPriorBytes();
      UndoWriter undo(fs_, undo_fd, &target, "T");
      std::mt19937 rng(rng_start);
      for (int list = 0; list < 60; ++list) {
        // Lengths around the most bytes one entry holds, and short ones.
        std::size_t count = rng() % 3 == 0 ? rng() % 10 : 2040 + rng() % 4100;
        auto start = static_cast<int32_t>(rng() % (original.size() + 3000));
        target.setPosition(start);
        undo.startSet(start);
        std::string bytes(count, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        undo.listBegun();
        if (bulk) {
          undo.beforeListBytes(count);
          target.writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), count);
        } else {
          for (char b : bytes) {
            undo.beforeListBytes(1);
            target.writeByte(static_cast<uint8_t>(b));
          }
        }
        undo.listEnded();
        if (rng() % 4 == 0) {
          EXPECT_TRUE(undo.sync().ok());
          EXPECT_TRUE(target.flush().ok());
        }
      }
      undo.ended();
      EXPECT_TRUE(undo.sync().ok());
      EXPECT_TRUE(target.flush().ok());
    }
    for (int fd : {target_fd, read_fd, undo_fd}) ::close(fd);
    return read(name + ".old");
  }
};

TEST_F(UndoWriterBulkTest, WholeListsGiveTheSameUndoFileAsSingleBytes) {
  constexpr uint32_t kRngStart = 2045;
  std::mt19937 rng(kRngStart);
  std::string original(20000, '\0');
  for (char& c : original) c = static_cast<char>(rng());
  std::string by_byte = undoFile(original, "A", /*bulk=*/false, kRngStart);
  std::string in_bulk = undoFile(original, "B", /*bulk=*/true, kRngStart);
  ASSERT_GT(by_byte.size(), 100000u);
  EXPECT_TRUE(by_byte == in_bulk) << "rng start value " << kRngStart;
  EXPECT_TRUE(read("A") == read("B"));
}

}  // namespace
}  // namespace zuta
