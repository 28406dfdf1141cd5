// A sink that writes what a script hands it in commits: the driver asks for a commit
// whenever one is due after a command, settles the commits before it reports how the
// script ended, and finishes once it has. A sink that cannot write what it was handed
// returns the failure from then on and writes nothing more.
#ifndef ZUTA_RUN_RUN_SINK_H_
#define ZUTA_RUN_RUN_SINK_H_

#include "io/status.h"
#include "script/patch_sink.h"

namespace zuta {

class RunSink : public PatchSink {
 public:
  // True when a commit is due after the command just carried out.
  virtual bool due() const = 0;
  // Writes out what waits, as far as it may be written now.
  virtual Status commit() = 0;
  // Waits for the work of the commits so far and writes what it allows.
  virtual Status settle() = 0;
  // After the script has ended: writes out everything left and waits for it.
  virtual Status finish() = 0;
  // True once a write to the target was made, even one that failed: it may have changed.
  virtual bool touched() const = 0;
};

}  // namespace zuta

#endif  // ZUTA_RUN_RUN_SINK_H_
