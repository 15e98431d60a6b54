// Which error number a failed OS call raises, for every operation.
#pragma once

#include "runtime/errors/error.h"
#include "runtime/os/os.h"

namespace runtime {

/// The run-time operations whose OS calls can fail, each with its own way
/// of naming the failure.
enum class Operation {
  kOpenInput,
  kOpenOutput,  ///< putting a new output file in the place of its name
  kOpenRandom,
  kCreateRandom,  ///< making a random-access file that did not exist
  kRead,          ///< reading a file, or measuring it
  kWrite,         ///< writing out or closing an output file
  kCompare,       ///< opening or reading the files of a copy check
  kFailedCopy,    ///< a copy check that fails: why the copy before it failed
  kStartInterpreter,
  kBuiltinCommand,  ///< a copy or delete of the built-in interpreter
  kTakeTurn,        ///< taking the run's turn in its directory
};

/// The error number that `operation` raises when the OS reports `error`
/// (anything but kNone). The built-in interpreter raises nothing: for it,
/// kFileNotFound means the file is missing and any other number that access
/// was refused.
ErrorNumber ErrorFor(Operation operation, OsError error);

}  // namespace runtime
