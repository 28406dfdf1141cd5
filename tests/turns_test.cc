// Runs on one target take turns: zuta holds an exclusive lock on the target for the whole
// run, zuta-check a shared one, and a run that finds the target locked says so and waits.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "test_util.h"

namespace zuta::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

// The target T locked by this test as another run would lock it.
class TurnsTest : public TempDirTest {
 protected:
  void TearDown() override {
    unlockTarget();
    TempDirTest::TearDown();
  }

  // Takes the lock a run takes, through the system's file layer as the programs do
  // (flock on POSIX, LockFileEx on Windows); held until unlockTarget().
  void lockTarget(LockKind kind, const std::string& name = "T") {
    std::unique_ptr<File> file;
    ASSERT_TRUE(fs_.open(path(name), FileRole::kOther, OpenOptions::reading(), &file).ok());
    ASSERT_TRUE(file->lock(kind, /*wait=*/false).ok());
    locks_.push_back(std::move(file));
  }

  void unlockTarget() { locks_.clear(); }

  // Waits for the started program to write want on standard error; false when it ends
  // first, or after minutes, so that a run that hangs fails the test.
  static bool waitForError(const Started& started, const std::string& want) {
    auto give_up = Clock::now() + std::chrono::minutes(5);
    while (Clock::now() < give_up) {
      bool running = stillRunning(started);
      if (readFile(started.err_path) == want) return true;
      if (!running) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::vector<std::unique_ptr<File>> locks_;
};

TEST_F(TurnsTest, RunWaitsForTheLockAndSaysSo) {
  write("T", "0123456789");
  write("P.PAT", "@st0\n@65\n@nd\n");
  lockTarget(LockKind::kExclusive);
  Started run = startProgram(ZUTA_BINARY, {"T", "P.PAT"}, dir_, "zuta");
  ASSERT_TRUE(waitForError(run, platformText("zuta: waiting for another run on 'T'\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stillRunning(run));
  EXPECT_EQ(read("T"), "0123456789");
  EXPECT_FALSE(fileExists(path("P.old"))) << "the undo file was opened before the lock was taken";
  unlockTarget();
  RunResult ended = waitProgram(run);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out, platformText(kBanner));
  EXPECT_EQ(ended.err, platformText("zuta: waiting for another run on 'T'\n"));
  EXPECT_EQ(read("T"), "A123456789");
}

// zuta-check waits while zuta changes the target, not while another check reads it.
TEST_F(TurnsTest, CheckTakesASharedLock) {
  write("T", "0123456789");
  write("P.PAT", "@st0\n@65\n@nd\n");
  lockTarget(LockKind::kShared);
  RunResult beside_reader = runProgram(ZUTA_CHECK_BINARY, {"T", "P.PAT"}, dir_);
  EXPECT_EQ(beside_reader.status, 0);
  EXPECT_EQ(beside_reader.err, "");
  unlockTarget();

  lockTarget(LockKind::kExclusive);
  Started check = startProgram(ZUTA_CHECK_BINARY, {"T", "P.PAT"}, dir_, "check");
  ASSERT_TRUE(waitForError(check, platformText("zuta-check: waiting for another run on 'T'\n")));
  EXPECT_TRUE(stillRunning(check));
  unlockTarget();
  RunResult ended = waitProgram(check);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.out, beside_reader.out);
}

// zuta-diff waits while zuta changes either file, so that a patch is never made of a
// file half written; another reader does not hold it up.
TEST_F(TurnsTest, DiffTakesASharedLockOnBothFiles) {
  write("A", "0123456789");
  write("B", "0123456789!");
  for (const char* locked : {"A", "B"}) {
    SCOPED_TRACE(locked);
    lockTarget(LockKind::kShared, locked);
    RunResult beside_reader = runProgram(ZUTA_DIFF_BINARY, {"A", "B"}, dir_);
    EXPECT_EQ(beside_reader.status, 1);
    EXPECT_EQ(beside_reader.err, "");
    unlockTarget();

    lockTarget(LockKind::kExclusive, locked);
    Started diff = startProgram(ZUTA_DIFF_BINARY, {"A", "B"}, dir_, std::string("diff") + locked);
    ASSERT_TRUE(waitForError(diff, platformText("zuta-diff: waiting for another run on '"s + locked + "'\n")));
    EXPECT_TRUE(stillRunning(diff));
    unlockTarget();
    RunResult ended = waitProgram(diff);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, beside_reader.out);
  }
}

// Two patches applied at the same time to one 8 MiB target, 20,000 writes of 64 bytes
// each: their undo files, applied newest first, give the original back.
TEST_F(TurnsTest, RunsStartedTogetherCanBeUndoneNewestFirst) {
  std::mt19937 rng(4242);
  constexpr std::size_t kSize = 8 << 20;
  const std::string original = randomBytes(rng, kSize);
  for (const char* name : {"A.PAT", "B.PAT"}) {
    std::string script = "patch\n";
    for (int i = 0; i < 20000; ++i) {
      script += "@st" + std::to_string(rng() % (kSize - 64)) + "\n@hx[" + hex(randomBytes(rng, 64)) + "]\n";
    }
    write(name, script + "@nd\n");
  }
  for (int trial = 0; trial < 2; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    remove("A.old");
    remove("B.old");
    write("T", original);
    Started a = startProgram(ZUTA_BINARY, {"T", "A.PAT"}, dir_, "a");
    Started b = startProgram(ZUTA_BINARY, {"T", "B.PAT"}, dir_, "b");
    ASSERT_EQ(waitProgram(a).status, 0);
    ASSERT_EQ(waitProgram(b).status, 0);
    const std::string patched = read("T");
    bool restored = false;
    for (auto [newest, oldest] : {std::pair{"A.old", "B.old"}, std::pair{"B.old", "A.old"}}) {
      write("T", patched);
      EXPECT_EQ(zuta({"T", newest}).status, 0);
      EXPECT_EQ(zuta({"T", oldest}).status, 0);
      restored = restored || read("T") == original;
    }
    EXPECT_TRUE(restored) << "neither order of the undo files gives the original back";
  }
}

// One patch run on two targets at once: both want the one undo name. Each run's undo file
// is a new file of its own, so both are there afterwards and each restores its target.
TEST_F(TurnsTest, OnePatchOnTwoTargetsAtOnceKeepsBothUndoFiles) {
  std::mt19937 rng(1515);
  std::string script = "patch\n";
  for (int i = 0; i < 500; ++i) script += "@st" + std::to_string(i * 200) + "\n@hx[" + hex(randomBytes(rng, 100)) + "]\n";
  write("FIX.PAT", script + "@nd\n");
  const std::string one = randomBytes(rng, 100000), two = randomBytes(rng, 100000);
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    for (const char* undo : {"FIX.old", "FIX.old.~1~", "FIX.old.~2~"}) remove(undo);
    write("T1", one);
    write("T2", two);
    // Both runs wait for their targets' locks, then go on together.
    lockTarget(LockKind::kExclusive, "T1");
    lockTarget(LockKind::kExclusive, "T2");
    Started a = startProgram(ZUTA_BINARY, {"T1", "FIX.PAT"}, dir_, "a");
    Started b = startProgram(ZUTA_BINARY, {"T2", "FIX.PAT"}, dir_, "b");
    ASSERT_TRUE(waitForError(a, platformText("zuta: waiting for another run on 'T1'\n")));
    ASSERT_TRUE(waitForError(b, platformText("zuta: waiting for another run on 'T2'\n")));
    unlockTarget();
    EXPECT_EQ(waitProgram(a).status, 0);
    EXPECT_EQ(waitProgram(b).status, 0);
    EXPECT_TRUE(fileExists(path("FIX.old.~1~"))) << "one run's undo file is gone";
    for (const char* undo : {"FIX.old", "FIX.old.~1~"}) {
      std::string header = read(undo).substr(0, read(undo).find_first_of("\r\n"));
      std::string target = header.substr(header.rfind(' ') + 1);
      ASSERT_TRUE(target == "T1" || target == "T2") << header;
      EXPECT_EQ(zuta({target, undo}).status, 0);
    }
    EXPECT_TRUE(read("T1") == one) << "T1 is not restored";
    EXPECT_TRUE(read("T2") == two) << "T2 is not restored";
  }
}

// A run waiting for its target's lock, while the file under the name it was given is
// renamed away and another file renamed to it: it must not record the bytes of one file
// and write the other.
TEST_F(TurnsTest, TargetRenamedWhileWaitingIsRefused) {
  write("FIX.PAT", "@st0\n@hx[41424344]\n@nd\n");
  write("CUR", "0123456789");
  write("b", "abcdefghij");
  lockTarget(LockKind::kExclusive, "CUR");
  Started run = startProgram(ZUTA_BINARY, {"CUR", "FIX.PAT"}, dir_, "zuta");
  ASSERT_TRUE(waitForError(run, platformText("zuta: waiting for another run on 'CUR'\n")));
  std::filesystem::rename(fsPath(path("CUR")), fsPath(path("a")));
  std::filesystem::rename(fsPath(path("b")), fsPath(path("CUR")));
  unlockTarget();
  RunResult ended = waitProgram(run);
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, platformText(kBanner + "file error: Cannot reopen 'CUR'.\n"s));
  EXPECT_EQ(ended.err, platformText("zuta: waiting for another run on 'CUR'\n" + notChanged("CUR")));
  EXPECT_EQ(read("a"), "0123456789");
  EXPECT_EQ(read("CUR"), "abcdefghij");
  EXPECT_FALSE(fileExists(path("FIX.old")));
}

// The same with a symbolic link under the name, pointed at another file or at a FIFO: the
// run must not wait on a FIFO while it holds the lock either.
#ifdef _WIN32
TEST_F(TurnsTest, TargetNameSwappedWhileWaitingIsRefused) {
  GTEST_SKIP() << "needs symbolic links (wine shows them as their targets) and a FIFO";
}
#else
TEST_F(TurnsTest, TargetNameSwappedWhileWaitingIsRefused) {
  write("FIX.PAT", "@st0\n@hx[41424344]\n@nd\n");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const char* other : {"b", "fifo"}) {
    SCOPED_TRACE(other);
    write("a", "0123456789");
    write("b", "abcdefghij");
    remove("CUR");
    ASSERT_EQ(::symlink("a", path("CUR").c_str()), 0);
    lockTarget(LockKind::kExclusive, "a");
    Started run = startProgram(ZUTA_BINARY, {"CUR", "FIX.PAT"}, dir_, "zuta");
    ASSERT_TRUE(waitForError(run, "zuta: waiting for another run on 'CUR'\n"));
    ASSERT_EQ(::symlink(other, path("CUR.new").c_str()), 0);
    ASSERT_EQ(::rename(path("CUR.new").c_str(), path("CUR").c_str()), 0);
    unlockTarget();
    RunResult ended = waitProgram(run);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, kBanner + "file error: Cannot reopen 'CUR'.\n"s);
    EXPECT_EQ(ended.err, "zuta: waiting for another run on 'CUR'\n" + notChanged("CUR"));
    EXPECT_EQ(read("a"), "0123456789");
    EXPECT_EQ(read("b"), "abcdefghij");
    EXPECT_FALSE(fileExists(path("FIX.old")));
  }
}
#endif

// A run whose undo file another run keeps under a kept name while it goes on: when it
// fails, it names its undo file where it is now.
#ifdef _WIN32
TEST_F(TurnsTest, FailedRunNamesItsUndoFileWhereItIsNow) {
  GTEST_SKIP() << "holds the run on a patch fed through a FIFO";
}
#else
TEST_F(TurnsTest, FailedRunNamesItsUndoFileWhereItIsNow) {
  write("T1", "aaaaaaaa");
  write("T2", "bbbbbbbb");
  write("FIX.NEW", "@st4\n@hx[5959]\n@nd\n");  // another patch with the undo name FIX.old
  ASSERT_EQ(::mkfifo(path("FIX.PAT").c_str(), 0600), 0);
  Started first = startProgram(ZUTA_BINARY, {"T1", "FIX.PAT"}, dir_, "first");
  // The run opens the patch and reads its first bytes, which tell its format, before it
  // makes its undo file, and reads on only afterwards.
  int writer = -1;
  while (writer < 0 && stillRunning(first)) {
    writer = ::open(path("FIX.PAT").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0);
  const std::string script = "@st0\n@hx[5858]\n@hx[zz]\n";
  const std::size_t first_bytes = 5;
  ASSERT_EQ(::write(writer, script.data(), first_bytes), static_cast<ssize_t>(first_bytes));
  while (!fileExists(path("FIX.old")) && stillRunning(first)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RunResult second = runProgram(ZUTA_BINARY, {"T2", "FIX.NEW"}, dir_);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "zuta: kept the earlier undo file as 'FIX.old.~1~'\n");
  ASSERT_EQ(::write(writer, script.data() + first_bytes, script.size() - first_bytes),
            static_cast<ssize_t>(script.size() - first_bytes));
  ::close(writer);
  RunResult failed = waitProgram(first);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, changedInPart("T1", "FIX.old.~1~"));
  // Its undo file ends where the run stopped, without an end entry.
  EXPECT_EQ(zuta({"T1", "FIX.old.~1~"}).out, kBanner + kPrematureEnd);
  EXPECT_EQ(read("T1"), "aaaaaaaa");
}
#endif

}  // namespace
}  // namespace zuta::testing
