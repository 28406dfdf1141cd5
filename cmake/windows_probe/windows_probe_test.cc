// TEMPORARY (see windows_probe.cmake): a Windows build's check that the cross-compiler, the
// static runtime, GoogleTest and wine work together for the Win32 calls the file layer
// makes: wide-character names outside ASCII, writes at an offset, flushes, byte-range
// locks and std::thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string lastError(const char* what) {
  return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

// Makes a new folder under the user's temporary folder, with a name outside ASCII; at the
// end, closes the handles the test opened and removes the files and the folder.
class Win32ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(length, 0u) << lastError("GetTempPathW");
    dir_ = std::wstring(temp, length) + L"zuta-probe-\u00e9\u00df\u4e2d-" +
           std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr)) << lastError("CreateDirectoryW");
  }

  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
    for (const std::wstring& file : files_) DeleteFileW(file.c_str());
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveDirectoryW(dir_.c_str())) << lastError("RemoveDirectoryW");
    }
  }

  // Opens (creating it when it is missing) NAME in the folder for reading and writing,
  // shared for reading and writing, as the target of a run is opened.
  HANDLE open(const std::wstring& name) {
    std::wstring path = dir_ + L"\\" + name;
    files_.push_back(path);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) handles_.push_back(handle);
    return handle;
  }

  std::wstring dir_;
  std::vector<std::wstring> files_;
  std::vector<HANDLE> handles_;
};

TEST_F(Win32ProbeTest, WritesAtAnOffsetFlushesAndKeepsTheName) {
  const std::wstring name = L"gr\u00fc\u00dfe-\u65e5\u672c.bin";
  HANDLE file = open(name);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << lastError("CreateFileW");

  // A write past the end at an OVERLAPPED offset, on a handle opened without
  // FILE_FLAG_OVERLAPPED: a positioned write, the file grows and the gap reads as zeros.
  const char bytes[] = {'a', '\n', 'b'};
  OVERLAPPED at = {};
  at.Offset = 4099;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes, sizeof bytes, &written, &at)) << lastError("WriteFile");
  EXPECT_EQ(written, sizeof bytes);
  ASSERT_TRUE(FlushFileBuffers(file)) << lastError("FlushFileBuffers");

  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(file, &size)) << lastError("GetFileSizeEx");
  EXPECT_EQ(size.QuadPart, 4099 + static_cast<LONGLONG>(sizeof bytes));
  std::string content(static_cast<size_t>(size.QuadPart), '?');
  OVERLAPPED from_start = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, &from_start))
      << lastError("ReadFile");
  EXPECT_EQ(read, content.size());
  EXPECT_EQ(content, std::string(4099, '\0') + "a\nb");  // no line-end translation

  // The folder lists the file under the very name it was made with.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir_ + L"\\*.bin").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << lastError("FindFirstFileW");
  EXPECT_TRUE(std::wstring(found.cFileName) == name);
  EXPECT_FALSE(FindNextFileW(search, &found));
  FindClose(search);
}

// A lock held through one handle against a second handle's attempt, made on another
// thread: the shared lock zuta-check takes beside a run's exclusive one.
TEST_F(Win32ProbeTest, ByteRangeLocksExcludeAnotherHandleUntilUnlocked) {
  struct Case {
    const char* name;
    DWORD first;
    DWORD second;
    bool granted;
  };
  const Case cases[] = {
      {"exclusive, then exclusive", LOCKFILE_EXCLUSIVE_LOCK, LOCKFILE_EXCLUSIVE_LOCK, false},
      {"exclusive, then shared", LOCKFILE_EXCLUSIVE_LOCK, 0, false},
      {"shared, then exclusive", 0, LOCKFILE_EXCLUSIVE_LOCK, false},
      {"shared, then shared", 0, 0, true},
  };
  HANDLE holder = open(L"locked");
  HANDLE other = open(L"locked");
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << lastError("CreateFileW");
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << lastError("CreateFileW");
  // The whole 64-bit range, as a lock on the whole file.
  auto lock = [](HANDLE file, DWORD flags) {
    OVERLAPPED at = {};
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at) != 0;
  };
  auto unlock = [](HANDLE file) {
    OVERLAPPED at = {};
    return UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at) != 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lock(holder, c.first)) << lastError("LockFileEx");
    bool granted = false;
    DWORD error = 0;
    std::thread([&] {
      granted = lock(other, c.second);
      error = granted ? 0 : GetLastError();
    }).join();
    EXPECT_EQ(granted, c.granted);
    if (granted) {
      EXPECT_TRUE(unlock(other)) << lastError("UnlockFileEx");
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    }
    ASSERT_TRUE(unlock(holder)) << lastError("UnlockFileEx");
    // Once the holder lets go, the second handle gets its lock.
    std::thread([&] { granted = lock(other, c.second); }).join();
    EXPECT_TRUE(granted) << lastError("LockFileEx");
    EXPECT_TRUE(unlock(other)) << lastError("UnlockFileEx");
  }
}

}  // namespace
