#include "runtime/files/file_comparison.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "runtime/errors/error_table.h"
#include "runtime/files/names.h"

namespace runtime {
namespace {

constexpr std::size_t kCompareBlockSize = 64 * 1024;

// Reads up to `size` bytes, short only at the end of the file.
OsError ReadFully(Os& os, Handle handle, char* buffer, std::size_t size,
                  std::size_t* total) {
  *total = 0;
  while (*total < size) {
    std::size_t count = 0;
    OsError error = os.Read(handle, buffer + *total, size - *total, &count);
    if (error != OsError::kNone) return error;
    if (count == 0) break;
    *total += count;
  }
  return OsError::kNone;
}

// Sets `*same` when both files hold the same bytes.
OsError CompareBytes(Os& os, Handle a, Handle b, bool* same) {
  // Not cleared first: only the bytes read are looked at.
  const auto block_a =
      std::make_unique_for_overwrite<char[]>(kCompareBlockSize);
  const auto block_b =
      std::make_unique_for_overwrite<char[]>(kCompareBlockSize);
  for (;;) {
    std::size_t count_a = 0;
    std::size_t count_b = 0;
    OsError error =
        ReadFully(os, a, block_a.get(), kCompareBlockSize, &count_a);
    if (error == OsError::kNone) {
      error = ReadFully(os, b, block_b.get(), kCompareBlockSize, &count_b);
    }
    if (error != OsError::kNone) return error;
    *same = count_a == count_b &&
            std::equal(block_a.get(), block_a.get() + count_a, block_b.get());
    if (!*same || count_a < kCompareBlockSize) return OsError::kNone;
  }
}

// Opens both files and compares them; the handles are closed again. An
// original that is not the version `versions` holds is not the same.
OsError CompareFiles(Os& os, const std::string& copy,
                     const std::string& original, const ReadVersions* versions,
                     bool* same) {
  Handle copy_handle;
  OsError error = os.Open(copy, Access::kRead, &copy_handle);
  if (error != OsError::kNone) return error;
  Handle original_handle;
  error = os.Open(original, Access::kRead, &original_handle);
  if (error == OsError::kNone) {
    if (versions) error = versions->Check(os, original, original_handle);
    if (error == OsError::kSharingViolation) {
      *same = false;
      error = OsError::kNone;
    } else if (error == OsError::kNone) {
      error = CompareBytes(os, copy_handle, original_handle, same);
    }
    os.Close(original_handle);
  }
  os.Close(copy_handle);
  return error;
}

// Whether the file `full_name` can be opened and holds a byte; one that
// cannot be read is not known to be empty, and so holds one.
bool HoldsAnyByte(Os& os, const std::string& full_name) {
  Handle handle;
  if (os.Open(full_name, Access::kRead, &handle) != OsError::kNone) {
    return false;
  }
  char byte = 0;
  std::size_t count = 0;
  const OsError error = os.Read(handle, &byte, 1, &count);
  os.Close(handle);
  return error != OsError::kNone || count > 0;
}

// Raises for a copy check that failed with `error` (kNone when the files
// differ): as the copy's own failure names it, where the built-in
// interpreter told one.
[[noreturn]] void RaiseFailedCheck(OsError error, OsError copy_failure,
                                   const Where& where) {
  if (copy_failure != OsError::kNone) {
    Raise(ErrorFor(Operation::kFailedCopy, copy_failure), where);
  }
  if (error != OsError::kNone) {
    Raise(ErrorFor(Operation::kCompare, error), where);
  }
  Raise(ErrorNumber::kPathFileAccessError, where);
}

}  // namespace

void RequireSameBytes(Os& os, std::string_view copy, std::string_view original,
                      const Where& where, const ReadVersions* versions,
                      OsError copy_failure) {
  const std::string copy_name = ResolveFileName(os, copy, where);
  const std::string original_name = ResolveFileName(os, original, where);
  bool same = false;
  const OsError error =
      CompareFiles(os, copy_name, original_name, versions, &same);
  if (error != OsError::kNone || !same) {
    RaiseFailedCheck(error, copy_failure, where);
  }
}

void RequireSameBytesIfAny(Os& os, std::string_view copy,
                           std::string_view original, const Where& where,
                           OsError copy_failure) {
  const std::string copy_name = ResolveFileName(os, copy, where);
  const std::string original_name = ResolveFileName(os, original, where);
  bool same = false;
  const OsError error =
      CompareFiles(os, copy_name, original_name, nullptr, &same);
  // Only a check that fails looks whether there was anything to copy.
  if ((error != OsError::kNone || !same) && HoldsAnyByte(os, original_name)) {
    RaiseFailedCheck(error, copy_failure, where);
  }
}

}  // namespace runtime
