// The Windows side of the test helpers (see test_util.h): programs started with
// CreateProcessW, their arguments quoted as the C runtime splits a command line; a folder
// of a new name in the temporary folder; names through UTF-16; a named pipe.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "io/win32_file_system.h"
#include "test_util.h"

namespace zuta::testing {
namespace {

// arg as the C runtime's command line parser gives it back: in quotes when it holds a
// blank or a quote or is empty, a quote escaped by a backslash, and backslashes doubled
// where a quote follows them.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

HANDLE handleOf(intptr_t process) { return reinterpret_cast<HANDLE>(process); }

// A handle the child inherits, to a file the child writes (made anew) or the null device.
HANDLE inheritable(const std::wstring& name, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::filesystem::path fsPath(const std::string& name) { return std::filesystem::path(wideName(name)); }

std::string utf8Of(const std::filesystem::path& path) { return narrowName(path.wstring()); }

std::string makeTempFolder() {
  std::random_device random;
  std::filesystem::path temp = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "zuta-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(random() % 1000000);
    std::error_code error;
    if (std::filesystem::create_directory(temp / name, error)) return utf8Of(temp / name);
  }
  return "";
}

bool makeFifo(const std::string&) { return false; }

Started startProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name) {
  // Each start its own output files: a file deleted while a handle that the ended child
  // had is still being closed keeps its name a while under wine, and cannot be made anew.
  static std::atomic<unsigned> starts{0};
  std::string own = name + "-" + std::to_string(starts++);
  Started started;
  started.out_path = dir + "/." + own + ".stdout";
  started.err_path = dir + "/." + own + ".stderr";
  // The program's whole name, as the test's own folder finds it: the child runs elsewhere.
  std::wstring wide_program = wideName(program);
  wchar_t full[MAX_PATH * 4];
  DWORD length = GetFullPathNameW(wide_program.c_str(), MAX_PATH * 4, full, nullptr);
  if (length > 0 && length < MAX_PATH * 4) wide_program.assign(full, length);
  std::wstring command_line = L"\"" + wide_program + L"\"";
  for (const std::string& arg : args) command_line += L" " + quoted(wideName(arg));

  HANDLE handles[3] = {inheritable(L"NUL", false), inheritable(wideName(started.out_path), true),
                       inheritable(wideName(started.err_path), true)};
  bool opened = true;
  for (HANDLE handle : handles) opened = opened && handle != INVALID_HANDLE_VALUE;
  // The child inherits these three handles and no other the test holds.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_bytes(list_size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  if (opened && InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                nullptr)) {
    startup.lpAttributeList = list;
    PROCESS_INFORMATION info = {};
    if (CreateProcessW(wide_program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, wideName(dir).c_str(), &startup.StartupInfo, &info)) {
      CloseHandle(info.hThread);
      started.process = reinterpret_cast<intptr_t>(info.hProcess);
    }
    DeleteProcThreadAttributeList(list);
  }
  for (HANDLE handle : handles) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  return started;
}

RunResult waitProgram(const Started& started) {
  RunResult result;
  if (started.process < 0) return result;
  HANDLE process = handleOf(started.process);
  WaitForSingleObject(process, INFINITE);
  DWORD status = 0;
  if (GetExitCodeProcess(process, &status)) result.status = static_cast<int>(status);
  CloseHandle(process);
  result.out = readFile(started.out_path);
  result.err = readFile(started.err_path);
  std::error_code ignored;
  std::filesystem::remove(fsPath(started.out_path), ignored);
  std::filesystem::remove(fsPath(started.err_path), ignored);
  return result;
}

bool stillRunning(const Started& started) {
  return started.process >= 0 && WaitForSingleObject(handleOf(started.process), 0) == WAIT_TIMEOUT;
}

// The File is the client end of a named pipe, opened by its name through the system's
// file system; the test holds the server end.
TestPipe::TestPipe(bool file_writes) {
  static std::atomic<unsigned> next{0};
  std::string name = "\\\\.\\pipe\\zuta-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++);
  HANDLE server = CreateNamedPipeW(wideName(name).c_str(), file_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return;
  other_ = reinterpret_cast<intptr_t>(server);
  OpenOptions options;
  options.access = file_writes ? OpenOptions::Access::kWrite : OpenOptions::Access::kRead;
  if (!systemFileSystem().open(name, FileRole::kOther, options, &file_).ok()) {
    file_.reset();
    return;
  }
  if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) file_.reset();
}

TestPipe::~TestPipe() { closeOther(); }

bool TestPipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    if (!WriteFile(handleOf(other_), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) || put == 0) {
      return false;
    }
    bytes.remove_prefix(put);
  }
  return true;
}

std::string TestPipe::readAll() {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handleOf(other_), buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  closeOther();
  return bytes;
}

void TestPipe::closeOther() {
  if (other_ >= 0) CloseHandle(handleOf(other_));
  other_ = -1;
}

}  // namespace zuta::testing
