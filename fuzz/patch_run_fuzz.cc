// libFuzzer target over one whole run of zuta on real files, then the run of its undo file.
//
// Input layout:
//   byte 0      flags: bit 0 names the patch file as an undo file ("patch.old"), so no undo
//               file is written; bits 1..7 give a filler length in units of 128 bytes
//   byte 1      n, the number of literal target bytes that follow
//   n bytes     the target's first bytes (fewer when the input ends first)
//   the rest    the patch: a script, or an IPS patch when it begins with "PATCH"
// The target is the literal bytes followed by the filler, a fixed pattern, so that short
// inputs still reach targets of several read blocks.
//
// Every input must end with status 0 or 1 and print only messages zuta knows; a run that
// wrote an undo file must be put back by it: applying the undo file restores the target's
// first bytes, as many as it had before the run. An IPS patch that zuta refuses leaves
// the target as it was and makes no undo file. Any violation aborts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run/patch_run.h"
#include "script/command_interpreter.h"
#include "script/ips_patch.h"
#include "script/script_reader.h"

namespace {

constexpr std::string_view kBanner = zuta::PatchRun::kBanner;
constexpr std::size_t kFillerUnit = 128;

struct Folder {
  std::string dir;
  std::string target;
  std::string patch;
  std::string undo;

  Folder() {
    // Memory-backed when there is one: every input writes and reads several files.
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/zuta-fuzz-XXXXXX"
                                                                    : "/tmp/zuta-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir = pattern;
    target = dir + "/target.bin";
    patch = dir + "/patch.pat";
    undo = dir + "/patch.old";
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Folder& folder() {
  static Folder instance;
  return instance;
}

// Aborts, so that libFuzzer keeps the input; the input alone reproduces the work files.
[[noreturn]] void violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "zuta_fuzz: %s\n---\n%.*s\n---\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::error_code ignored;
  std::filesystem::remove_all(folder().dir, ignored);
  std::abort();
}

void writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) violation("cannot create a work file", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) violation("cannot write a work file", path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The first limit bytes of the file at path.
std::string readPrefix(const std::string& path, std::size_t limit) {
  std::string bytes(limit, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) violation("cannot open a work file", path);
  std::size_t done = 0;
  while (done < limit) {
    ssize_t n = ::pread(fd, bytes.data() + done, limit - done, static_cast<off_t>(done));
    if (n < 0) violation("cannot read a work file", path);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "KEB file error: position %ld is before the start of the file.\n" with a negative %ld.
bool isNegativePositionMessage(std::string_view line) {
  constexpr std::string_view kHead = "KEB file error: position -";
  constexpr std::string_view kTail = " is before the start of the file.\n";
  if (!line.starts_with(kHead) || !line.ends_with(kTail)) return false;
  std::string_view digits = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "file error: 'PATCH' is the undo file of 'NAME', not of 'TARGET'.\n": an undo file whose
// header names another file, NAME anything the header holds.
bool isOtherTargetMessage(std::string_view line) {
  return line.starts_with("file error: '") && line.find("' is the undo file of '") != std::string_view::npos &&
         line.ends_with("'.\n");
}

std::vector<std::string> knownFileMessages(const std::string& target, const std::string& patch,
                                           const std::string& undo) {
  auto form = [](std::string_view what, const std::string& name, std::string_view why = "") {
    return "file error: " + std::string(what) + " '" + name + "'" + std::string(why) + ".\n";
  };
  return {
      form("Cannot open", target),  form("Cannot open", patch),   form("Cannot reopen", target),
      form("Cannot create", undo),  form("Cannot read", target),  form("Cannot write", target),
      form("Cannot write", undo),   form("Cannot create", undo, ": it is the target file"),
      form("Cannot create", undo, ": it is the patch file"),
  };
}

// Splits what a run printed after the banner into messages, one line each (the
// no-command message is two lines); aborts on anything zuta does not print.
std::vector<std::string> messagesOf(const std::string& out, const std::vector<std::string>& file_messages) {
  if (!std::string_view(out).starts_with(kBanner)) violation("output does not begin with the banner", out);
  std::vector<std::string> messages;
  std::string_view rest = std::string_view(out).substr(kBanner.size());
  while (!rest.empty()) {
    if (rest.starts_with(zuta::ScriptReader::kNoCommandMessage)) {
      messages.emplace_back(zuta::ScriptReader::kNoCommandMessage);
      rest.remove_prefix(zuta::ScriptReader::kNoCommandMessage.size());
      continue;
    }
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) violation("output does not end its last line", out);
    std::string_view line = rest.substr(0, end + 1);
    bool known = line == zuta::ScriptReader::kTooLongMessage ||
                 line == zuta::ScriptReader::kPrematureEndMessage ||
                 line == zuta::CommandInterpreter::kNoStartMessage ||
                 line == zuta::CommandInterpreter::kBadHexListMessage ||
                 line == zuta::CommandInterpreter::kOpenTextListMessage || isNegativePositionMessage(line) ||
                 isOtherTargetMessage(line) || line == zuta::kIpsMalformedMessage ||
                 line == zuta::kIpsShortensMessage;
    for (const std::string& m : file_messages) known = known || line == m;
    if (!known) violation("unknown message", out);
    messages.emplace_back(line);
    rest.remove_prefix(line.size());
  }
  return messages;
}

struct Outcome {
  int status;
  std::vector<std::string> messages;
};

Outcome runZuta(const std::string& target, const std::string& patch, const std::vector<std::string>& file_messages) {
  std::ostringstream out;
  const char* argv[] = {"zuta", target.c_str(), patch.c_str(), nullptr};
  std::ostringstream err;
  zuta::FileSystem& fs = zuta::systemFileSystem();
  int status = zuta::PatchRun(out, err, fs).run(3, argv);
  std::string printed = out.str();
  if (status != 0 && status != 1) violation("exit status is neither 0 nor 1", printed);
  Outcome outcome{status, messagesOf(printed, file_messages)};
  if (status == 0 && !outcome.messages.empty()) violation("a message after a run that succeeded", printed);
  if (status == 1 && outcome.messages.empty()) violation("a failed run without a message", printed);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Folder& f = folder();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool patch_is_undo = !input.empty() && (input[0] & 1) != 0;
  std::size_t filler = input.empty() ? 0 : (static_cast<unsigned char>(input[0]) >> 1) * kFillerUnit;
  std::size_t literal = input.size() < 2 ? 0 : static_cast<unsigned char>(input[1]);
  input.remove_prefix(std::min<std::size_t>(2, input.size()));
  literal = std::min(literal, input.size());

  std::string original(input.substr(0, literal));
  for (std::size_t i = 0; i < filler; ++i) original.push_back(static_cast<char>(i * 7 + 0x20));
  std::string_view script = input.substr(literal);

  std::filesystem::remove(f.patch);
  std::filesystem::remove(f.undo);
  writeFile(f.target, original);
  const std::string& patch = patch_is_undo ? f.undo : f.patch;
  writeFile(patch, script);

  Outcome first = runZuta(f.target, patch, knownFileMessages(f.target, patch, f.undo));
  if (patch_is_undo) {
    // Applying an undo file writes no undo file and leaves the patch file as it was.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.dir)) files += entry.exists() ? 1 : 0;
    if (files != 2 || readPrefix(patch, script.size() + 1) != script) violation("an undo file run wrote a file", f.dir);
    return 0;
  }
  // An IPS patch is checked whole before the undo file is made: one refused changes nothing.
  if (first.messages.size() == 1 &&
      (first.messages[0] == zuta::kIpsMalformedMessage || first.messages[0] == zuta::kIpsShortensMessage)) {
    if (exists(f.undo)) violation("a refused IPS patch made an undo file", std::string(script));
    if (readPrefix(f.target, original.size() + 1) != original) violation("a refused IPS patch changed the target", script);
    return 0;
  }
  if (!exists(f.undo)) violation("no undo file after a run", std::string(script));

  // The undo file names no undo file of its own, so this run writes none.
  Outcome undo = runZuta(f.target, f.undo, knownFileMessages(f.target, f.undo, f.undo));
  bool undo_ok = undo.status == 0 ||
                 (undo.messages.size() == 1 && (undo.messages[0] == zuta::ScriptReader::kPrematureEndMessage ||
                                                undo.messages[0] == zuta::ScriptReader::kNoCommandMessage));
  if (!undo_ok) violation("applying the undo file failed", undo.messages.front());
  if (first.status == 0 && undo.status != 0) violation("the undo file of a whole run is incomplete", undo.messages.front());
  if (readPrefix(f.target, original.size()) != original) violation("the undo file did not restore the target", script);
  return 0;
}
