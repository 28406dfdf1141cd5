#include "io/win32_file_system.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zuta {
namespace {

// Every byte of a file is read and written through its own handle, and Windows locks are
// mandatory on the bytes they cover: runs lock one byte far past any file's end instead,
// which no read or write ever reaches, shared or exclusive as flock() would.
constexpr uint64_t kLockOffset = 0x7ffffffffffffffeULL;

// The most bytes one ReadFile or WriteFile is asked for.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

IoResult failedNow() { return IoResult::failed(errnoOf(GetLastError())); }

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

bool isDisk(HANDLE handle) { return GetFileType(handle) == FILE_TYPE_DISK; }

// An open handle, closed with the object unless it is borrowed (standard output).
class Win32File final : public File {
 public:
  Win32File(std::string name, FileRole role, HANDLE handle, bool owned = true)
      : File(std::move(name), role), handle_(handle), owned_(owned), disk_(isDisk(handle)) {}
  ~Win32File() override {
    if (owned_) CloseHandle(handle_);
  }

  IoResult read(void* buffer, std::size_t count) override {
    DWORD got = 0;
    if (ReadFile(handle_, buffer, static_cast<DWORD>(std::min(count, kMaxCall)), &got, nullptr)) return {got, 0};
    // A pipe whose writer has gone, like a file, has ended.
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0, 0};
    return IoResult::failed(errnoOf(error));
  }

  // A positioned call moves a synchronous handle's own offset: it is put back, so that
  // read() and append() go on where they were. A pipe or a console has no positions: the
  // call would take its bytes at its own offset, so it fails as pread() does there.
  IoResult readAt(void* buffer, std::size_t count, int64_t offset) override {
    if (!disk_) return IoResult::failed(ESPIPE);
    OffsetKept kept(handle_);
    OVERLAPPED overlapped = at(static_cast<uint64_t>(offset));
    DWORD got = 0;
    if (ReadFile(handle_, buffer, static_cast<DWORD>(std::min(count, kMaxCall)), &got, &overlapped)) return {got, 0};
    if (GetLastError() == ERROR_HANDLE_EOF) return {0, 0};
    return failedNow();
  }
  IoResult append(const void* bytes, std::size_t count) override {
    DWORD put = 0;
    if (!WriteFile(handle_, bytes, static_cast<DWORD>(std::min(count, kMaxCall)), &put, nullptr)) return failedNow();
    return {put, 0};
  }
  IoResult writeAt(const void* bytes, std::size_t count, int64_t offset) override {
    if (!disk_) return IoResult::failed(ESPIPE);
    OffsetKept kept(handle_);
    OVERLAPPED overlapped = at(static_cast<uint64_t>(offset));
    DWORD put = 0;
    if (!WriteFile(handle_, bytes, static_cast<DWORD>(std::min(count, kMaxCall)), &put, &overlapped)) {
      return failedNow();
    }
    return {put, 0};
  }
  // FlushFileBuffers writes the file's data and its size to the disk; a console or a
  // pipe has nothing to make durable (EINVAL, as on POSIX).
  IoResult sync() override {
    if (!disk_) return IoResult::failed(EINVAL);
    return FlushFileBuffers(handle_) ? IoResult{} : failedNow();
  }
  IoResult size() override {
    if (!disk_) return IoResult::failed(ESPIPE);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return failedNow();
    return {size.QuadPart, 0};
  }
  IoResult info(FileInfo* info) override {
    *info = FileInfo();
    switch (GetFileType(handle_)) {
      case FILE_TYPE_DISK:
        break;
      case FILE_TYPE_CHAR:
      case FILE_TYPE_PIPE:
        // No file index: each such handle stands for itself.
        info->type = GetFileType(handle_) == FILE_TYPE_CHAR ? FileType::kDevice : FileType::kFifo;
        info->id = {UINT64_MAX, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle_))};
        return {};
      default:
        return failedNow();
    }
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!GetFileInformationByHandle(handle_, &by_handle)) return failedNow();
    info->id = {by_handle.dwVolumeSerialNumber,
                (static_cast<uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow};
    DWORD attributes = by_handle.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      info->type = FileType::kLink;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      info->type = FileType::kFolder;
    } else {
      info->type = FileType::kRegular;
    }
    info->size = static_cast<int64_t>((static_cast<uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow);
    info->permissions = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return {};
  }
  IoResult lock(LockKind kind, bool wait) override {
    DWORD flags = (kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    OVERLAPPED overlapped = at(kLockOffset);
    if (LockFileEx(handle_, flags, 0, 1, 0, &overlapped)) return {};
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return IoResult::failed(EWOULDBLOCK);
    return IoResult::failed(errnoOf(error));
  }
  IoResult setBlocking() override { return {}; }
  void dropCache(int64_t, int64_t) override {}

 private:
  // Keeps a disk file's own offset over one positioned call.
  class OffsetKept {
   public:
    explicit OffsetKept(HANDLE handle) : handle_(handle) {
      LARGE_INTEGER zero = {};
      kept_ = SetFilePointerEx(handle_, zero, &offset_, FILE_CURRENT) != 0;
    }
    ~OffsetKept() {
      if (kept_) SetFilePointerEx(handle_, offset_, nullptr, FILE_BEGIN);
    }

   private:
    HANDLE handle_;
    LARGE_INTEGER offset_ = {};
    bool kept_;
  };

  HANDLE handle_;
  bool owned_;
  bool disk_;  // a file on a disk, not a pipe, a console or a device
};

// Every handle lets others read, write and rename the file meanwhile, as POSIX does: a
// check reads the target while a run writes it, and an earlier undo file is renamed while
// open elsewhere.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isFolder(const std::wstring& name) {
  DWORD attributes = GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring wideName(const std::string& name) {
  if (name.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
  return wide;
}

std::string narrowName(const std::wstring& name) {
  if (name.empty()) return {};
  int length =
      WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), narrow.data(), length, nullptr,
                      nullptr);
  return narrow;
}

int errnoOf(unsigned long win32_error) {
  switch (win32_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    default:
      return EIO;
  }
}

Status Win32FileSystem::open(const std::string& name, FileRole role, const OpenOptions& options,
                             std::unique_ptr<File>* file) {
  std::wstring wide = wideName(name);
  DWORD access = 0;
  if (options.access != OpenOptions::Access::kWrite) access |= GENERIC_READ;
  if (options.access != OpenOptions::Access::kRead) access |= GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (options.create == OpenOptions::Create::kIfMissing) disposition = OPEN_ALWAYS;
  if (options.create == OpenOptions::Create::kNew) disposition = CREATE_NEW;  // never through a reparse point
  // A new file without the owner's write bit is made read-only.
  DWORD flags = (options.permissions & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // A folder opens for reading, as on POSIX, so that it can be told for what it is.
  if (options.access == OpenOptions::Access::kRead) flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    int code = error == ERROR_ACCESS_DENIED && isFolder(wide) ? EISDIR : errnoOf(error);
    return Status::failed(Status::Op::kOpen, name, role, code);
  }
  auto opened = std::make_unique<Win32File>(name, role, handle);
  if (!options.follow_links) {
    // The reparse point itself was opened: POSIX refuses a link here, and so does this.
    FileInfo info;
    if (opened->info(&info).ok() && info.type == FileType::kLink) {
      return Status::failed(Status::Op::kOpen, name, role, ELOOP);
    }
  }
  *file = std::move(opened);
  return {};
}

Status Win32FileSystem::openTemporary(std::unique_ptr<File>* file) {
  static std::atomic<unsigned> next{0};
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    return Status::failed(Status::Op::kOpen, "", FileRole::kTemporary, errnoOf(GetLastError()));
  }
  for (;;) {
    std::wstring name = std::wstring(folder) + L"zuta-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(next++) + L".tmp";
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *file = std::make_unique<Win32File>("", FileRole::kTemporary, handle);
      return {};
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      return Status::failed(Status::Op::kOpen, "", FileRole::kTemporary, errnoOf(GetLastError()));
    }
  }
}

Status Win32FileSystem::lookUp(const std::string& name, bool follow_links, FileInfo* info) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE handle =
      CreateFileW(wideName(name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Status::failed(Status::Op::kRead, name, FileRole::kOther, errnoOf(GetLastError()));
  Win32File file(name, FileRole::kOther, handle);
  IoResult got = file.info(info);
  if (!got.ok()) return Status::failed(Status::Op::kRead, name, FileRole::kOther, got.error);
  return {};
}

Status Win32FileSystem::renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a file named to is never replaced; a link is
  // renamed itself.
  if (MoveFileExW(wideName(from).c_str(), wideName(to).c_str(), 0)) return {};
  return Status::failed(Status::Op::kRename, from, FileRole::kOther, errnoOf(GetLastError()));
}

Status Win32FileSystem::syncFolder(const std::string& name) {
  return Status::failed(Status::Op::kSync, folderOf(name), FileRole::kOther, EINVAL);
}

std::unique_ptr<File> Win32FileSystem::standardOutput() {
  return std::make_unique<Win32File>("standard output", FileRole::kOther, GetStdHandle(STD_OUTPUT_HANDLE),
                                     /*owned=*/false);
}

FileSystem& systemFileSystem() {
  static Win32FileSystem fs;
  return fs;
}

}  // namespace zuta
