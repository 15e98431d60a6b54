#include "runtime/errors/error_table.h"

#include <array>
#include <cstdint>

namespace runtime {
namespace {

constexpr std::size_t kOperations =
    static_cast<std::size_t>(Operation::kBuiltinCommand) + 1;
// Every OsError but kNone.
constexpr std::size_t kErrors = static_cast<std::size_t>(OsError::kOther);

using Row = std::array<std::uint8_t, kErrors>;

// One row per operation, one column per OsError in the order of its
// declaration. The device failures raise the same error in every file
// operation; a sharing violation is 70 wherever it can happen, while a
// refusal of access is 75. An input file that cannot be opened for any
// other reason is 53, an output file 67, a random-access file 75. An
// output or random-access open never raises "not found": that failure
// makes the file instead. An exclusive create meets an existing entry
// where the open before it found no file: a link that names nothing, which
// is refused as access is. Only a copy's new file meets one otherwise.
constexpr std::array<Row, kOperations> kTable = {{
    // NotFnd PathNF Access Share NoHndl DiskFl WrProt DevUna NotRdy BadMed
    // WrFlt  IoErr  NoMem  Exists Other
    {53, 76, 75, 70, 53, 53, 70, 68, 71, 72, 25, 57, 53, 53, 53},  // OpenInput
    {67, 76, 75, 70, 67, 67, 70, 68, 71, 72, 25, 57, 67, 67, 67},  // OpenOutput
    // A full disk when creating means no room left in the directory, and
    // a sharing violation that another run made the file first.
    {53, 76, 75, 70, 67, 67, 70, 68, 71, 72, 25, 57, 67, 75, 67},  // CreateOut
    {75, 76, 75, 70, 75, 75, 70, 68, 71, 72, 25, 57, 75, 75, 75},  // OpenRandom
    {53, 76, 75, 70, 75, 67, 70, 68, 71, 72, 25, 57, 75, 75, 75},  // CreateRand
    {57, 57, 57, 70, 57, 57, 70, 68, 71, 72, 25, 57, 57, 57, 57},  // Read
    {75, 75, 75, 70, 75, 61, 70, 68, 71, 72, 25, 57, 75, 75, 75},  // Write
    // A copy check only tells whether the copy is there, whole.
    {75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75},  // Compare
    // Only lack of memory is told apart from any other failure to start.
    {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 7, 5, 5},  // StartInterpreter
    {53, 53, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70, 70},  // Builtin
}};

}  // namespace

ErrorNumber ErrorFor(Operation operation, OsError error) {
  const std::size_t column = static_cast<std::size_t>(error) - 1;
  return static_cast<ErrorNumber>(
      kTable[static_cast<std::size_t>(operation)][column]);
}

}  // namespace runtime
