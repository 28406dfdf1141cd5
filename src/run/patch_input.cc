/*
 * Settles in open() how the patch will be read, and leaves the answer in ips_: set, apply() goes
 * to the IPS reader, empty, to the script reader over file_. A first read by position tells files
 * from pipes, since only a pipe has to get back the bytes already taken from it. So open() must
 * succeed before checkIps() or apply() is called.
 */
#include "run/patch_input.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "io/forwarding_file_system.h"

namespace zuta {
namespace {

// A pipe whose first bytes were read to tell its format: reads at its own offset give
// them back first, then go on in the pipe.
class PeekedFile final : public ForwardingFile {
 public:
  PeekedFile(std::unique_ptr<File> inner, std::string head) : ForwardingFile(std::move(inner)), head_(std::move(head)) {}

  // One call never joins head and pipe: with 5 bytes held, a request for 64 KiB returns 5, and the
  // next call reads the pipe.
  IoResult read(void* buffer, std::size_t count) override {
    if (given_ == head_.size()) return inner().read(buffer, count);
    std::size_t n = std::min(count, head_.size() - given_);
    std::memcpy(buffer, head_.data() + given_, n);
    given_ += n;
    return {static_cast<int64_t>(n), 0};
  }

 private:
  std::string head_;
  std::size_t given_ = 0;
};

}  // namespace

Status PatchInput::open(FileSystem& fs, const std::string& name) {
  if (Status opened = ScriptRunner::openPatch(fs, name, &file_); !opened.ok()) return opened;
  char head[kIpsHeader.size()];
  std::size_t got = 0;
  // A file that cannot be read by position (a pipe) is read at its own offset.
  if (readFully(*file_, head, sizeof head, 0, &got).ok()) {
    if (isIpsPatch(std::string_view(head, got))) ips_.emplace(*file_);
    return {};
  }
  // The failed attempt may have set got, so this read counts afresh; a patch shorter than the
  // header leaves got below its size and is taken for a script.
  if (Status read = readFully(*file_, head, sizeof head, &got); !read.ok()) return read;
  if (!isIpsPatch(std::string_view(head, got))) {
    file_ = std::make_unique<PeekedFile>(std::move(file_), std::string(head, got));
    return {};
  }
  if (Status copied = copyPipe(fs, std::string_view(head, got)); !copied.ok()) return copied;
  ips_.emplace(*copy_);
  return {};
}

Status PatchInput::copyPipe(FileSystem& fs, std::string_view head) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (Status made = fs.openTemporary(&copy_); !made.ok()) return made;
  if (Status written = writeFully(*copy_, head.data(), head.size(), 0); !written.ok()) return written;
  std::vector<char> block(kBlock);
  // With a 5-byte head and 100000 bytes left, blocks land at 5 and 65541; the second, 34464 bytes,
  // is short and ends the copy.
  for (auto at = static_cast<int64_t>(head.size());;) {
    std::size_t got = 0;
    if (Status read = readFully(*file_, block.data(), block.size(), &got); !read.ok()) return read;
    if (Status written = writeFully(*copy_, block.data(), got, at); !written.ok()) return written;
    at += static_cast<int64_t>(got);
    if (got < block.size()) return {};
  }
}

// Needs ips_ set, so isIps() must be true.
ScriptOutcome PatchInput::checkIps(int64_t target_size) { return zuta::checkIps(*ips_, target_size); }

Applied PatchInput::apply(bool undo_file, RunSink& sink, const ApplyHooks& hooks) {
  if (ips_) return applyIps(*ips_, sink, hooks);
  return applyScript(*file_, undo_file, sink, hooks);
}

}  // namespace zuta
