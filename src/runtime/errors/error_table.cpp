#include "runtime/errors/error_table.h"

#include <array>
#include <cstddef>

#include "runtime/errors/messages.h"

namespace runtime {
namespace {

constexpr std::size_t kOperations =
    static_cast<std::size_t>(Operation::kTakeTurn) + 1;
// Every OsError but kNone.
constexpr std::size_t kErrors = static_cast<std::size_t>(OsError::kOther);

using Row = std::array<ErrorNumber, kErrors>;
using Table = std::array<Row, kOperations>;

// Short names for the cells of the table.
constexpr ErrorNumber kIllFn = ErrorNumber::kIllegalFunctionCall;
constexpr ErrorNumber kNoMem = ErrorNumber::kOutOfMemory;
constexpr ErrorNumber kFault = ErrorNumber::kDeviceFault;
constexpr ErrorNumber kNoFil = ErrorNumber::kFileNotFound;
constexpr ErrorNumber kDevIO = ErrorNumber::kDeviceIoError;
constexpr ErrorNumber kFull = ErrorNumber::kDiskFull;
constexpr ErrorNumber kTooMn = ErrorNumber::kTooManyFiles;
constexpr ErrorNumber kNoDev = ErrorNumber::kDeviceUnavailable;
constexpr ErrorNumber kDenie = ErrorNumber::kPermissionDenied;
constexpr ErrorNumber kNoRdy = ErrorNumber::kDiskNotReady;
constexpr ErrorNumber kMedia = ErrorNumber::kDiskMediaError;
constexpr ErrorNumber kPFAcc = ErrorNumber::kPathFileAccessError;
constexpr ErrorNumber kNoPth = ErrorNumber::kPathNotFound;

// One row per operation, one column per OsError in the order of its
// declaration. The device failures raise the same error in every file
// operation; a sharing violation is "Permission denied" wherever it can
// happen, while a refusal of access is "Path/File access error". An input
// file that cannot be opened for any other reason is "File not found", an
// output file "Too many files", a random-access file "Path/File access
// error". A random-access open never raises "not found": that failure
// makes the file instead. An exclusive create meets an existing entry
// where the look before it found no file: a link that names nothing,
// refused as kLinkToNothing says. Only a new file's temporary name meets
// one otherwise. A mount point that cannot be replaced is refused as
// access is. A file whose access another is to take cannot tell it: the
// program refuses rather than make a file looser than it, as it refuses a
// file that another program holds.
// clang-format off
constexpr Table kTable = {{
    // NotFnd PathNF  Access  Share   NoHndl  DiskFl  WrProt  DevUna
    // NotRdy BadMed  WrFlt   IoErr   NoMem   Exists  Mount   Model   Other
    {kNoFil, kNoPth, kPFAcc, kDenie, kNoFil, kNoFil, kDenie, kNoDev,  // OpenInput
     kNoRdy, kMedia, kFault, kDevIO, kNoFil, kNoFil, kPFAcc, kDenie, kNoFil},
    // A full disk when creating means no room left in the directory, and
    // a sharing violation that another program holds the file it replaces.
    {kNoFil, kNoPth, kPFAcc, kDenie, kTooMn, kTooMn, kDenie, kNoDev,  // OpenOutput
     kNoRdy, kMedia, kFault, kDevIO, kTooMn, kPFAcc, kPFAcc, kDenie, kTooMn},
    {kPFAcc, kNoPth, kPFAcc, kDenie, kPFAcc, kPFAcc, kDenie, kNoDev,  // OpenRandom
     kNoRdy, kMedia, kFault, kDevIO, kPFAcc, kPFAcc, kPFAcc, kDenie, kPFAcc},
    {kNoFil, kNoPth, kPFAcc, kDenie, kPFAcc, kTooMn, kDenie, kNoDev,  // CreateRand
     kNoRdy, kMedia, kFault, kDevIO, kPFAcc, kPFAcc, kPFAcc, kDenie, kPFAcc},
    {kDevIO, kDevIO, kDevIO, kDenie, kDevIO, kDevIO, kDenie, kNoDev,  // Read
     kNoRdy, kMedia, kFault, kDevIO, kDevIO, kDevIO, kDevIO, kDenie, kDevIO},
    {kPFAcc, kPFAcc, kPFAcc, kDenie, kPFAcc, kFull,  kDenie, kNoDev,  // Write
     kNoRdy, kMedia, kFault, kDevIO, kPFAcc, kPFAcc, kPFAcc, kDenie, kPFAcc},
    // A copy check only tells whether the copy is there, whole.
    {kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc,  // Compare
     kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc},
    // Where the built-in interpreter told why its copy failed, a failed
    // check names the cause that the user can act on: no room left, no
    // file handle left, or a source whose access cannot be read, refused
    // as every step refuses it.
    {kPFAcc, kPFAcc, kPFAcc, kPFAcc, kTooMn, kFull,  kPFAcc, kPFAcc,  // FailedCopy
     kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kPFAcc, kDenie, kPFAcc},
    // Only lack of memory is told apart from any other failure to start.
    {kIllFn, kIllFn, kIllFn, kIllFn, kIllFn, kIllFn, kIllFn, kIllFn,  // StartInterp
     kIllFn, kIllFn, kIllFn, kIllFn, kNoMem, kIllFn, kIllFn, kIllFn, kIllFn},
    {kNoFil, kNoFil, kDenie, kDenie, kDenie, kDenie, kDenie, kDenie,  // Builtin
     kDenie, kDenie, kDenie, kDenie, kDenie, kDenie, kDenie, kDenie, kDenie},
    // What sits where the turn is kept and is neither given up nor open to
    // the run is refused as access is.
    {kPFAcc, kNoPth, kPFAcc, kDenie, kTooMn, kFull,  kDenie, kNoDev,  // TakeTurn
     kNoRdy, kMedia, kFault, kDevIO, kNoMem, kPFAcc, kPFAcc, kPFAcc, kPFAcc},
}};
// clang-format on

constexpr ErrorNumber Cell(Operation operation, OsError error) {
  return kTable[static_cast<std::size_t>(operation)]
               [static_cast<std::size_t>(error) - 1];
}

/// Whether every cell holds a declared error number with a text: a row or
/// a cell left out holds 0, which is none, and would be reported as
/// "Unprintable error".
consteval bool EveryCellIsAnError(const Table& table) {
  for (const Row& row : table) {
    for (const ErrorNumber number : row) {
      if (static_cast<int>(number) == 0 || !HasErrorText(number)) return false;
    }
  }
  return true;
}

static_assert(EveryCellIsAnError(kTable),
              "every operation needs an error number for every OsError");
static_assert(Cell(Operation::kOpenOutput, OsError::kAlreadyExists) ==
                      Cell(Operation::kOpenOutput, kLinkToNothing) &&
                  Cell(Operation::kCreateRandom, OsError::kAlreadyExists) ==
                      Cell(Operation::kCreateRandom, kLinkToNothing),
              "a create that meets a link to nothing is refused as the "
              "platform refuses it");

}  // namespace

ErrorNumber ErrorFor(Operation operation, OsError error) {
  return Cell(operation, error);
}

}  // namespace runtime
