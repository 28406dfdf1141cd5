// What each of zuta's programs does first, before it opens any file.
#ifndef ZUTA_IO_PROCESS_SETUP_H_
#define ZUTA_IO_PROCESS_SETUP_H_

namespace zuta {

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later gets one of them and takes in its messages; and has a
// write past the file size limit fail with EFBIG, and a write into a pipe nobody reads
// with EPIPE, each reported as any failed write, instead of killing the program with
// SIGXFSZ or SIGPIPE.
void prepareProcess();

// True when standard error is a terminal (a console), where a progress line can be kept.
bool standardErrorIsTerminal();

}  // namespace zuta

#endif  // ZUTA_IO_PROCESS_SETUP_H_
