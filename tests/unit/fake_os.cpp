/*
 * Implements the in-memory machine on a map from full names to files. FullName turns a caller's
 * spelling into a stored name, and the other operations look that name up exactly. Open and Create
 * hand out handles that hold a name, an access mode and a position; the bytes stay in the map, so
 * handles on one file see each other's writes. Tests inject failures through the error maps,
 * disk_space and interpreter_error.
 */
#include "fake_os.h"

#include <algorithm>

#include "runtime/ascii.h"

namespace fake {
namespace {

// "/game/out.txt" gives "/game", and "/game" gives the empty string, which therefore stands for
// the root.
std::string Parent(const std::string& full_name) {
  return full_name.substr(0, full_name.rfind('/'));
}

}  // namespace

FakeOs::FakeOs() : directories{kCurrentDirectory} {}

// Joins without resolving case, so Put and Get need the stored spelling: after Put("Rune.ini"),
// Get("rune.ini") finds nothing.
std::string FakeOs::Full(const std::string& name) const {
  return std::string(kCurrentDirectory) + "/" + name;
}

void FakeOs::Put(const std::string& name, std::string bytes, bool read_only) {
  files[Full(name)] = File{std::move(bytes), read_only};
}

std::optional<std::string> FakeOs::Get(const std::string& name) const {
  auto it = files.find(Full(name));
  if (it == files.end()) return std::nullopt;
  return it->second.bytes;
}

std::vector<std::string> FakeOs::Names() const {
  std::vector<std::string> names;
  for (const auto& [full_name, file] : files) {
    if (Parent(full_name) == kCurrentDirectory) {
      names.push_back(full_name.substr(full_name.rfind('/') + 1));
    }
  }
  return names;
}

std::string FakeOs::FullName(std::string_view name) {
  std::string path = (name.starts_with('/') || name.starts_with('\\'))
                         ? std::string()
                         : std::string(kCurrentDirectory);
  std::size_t i = 0;
  // Resolves one part at a time against entries directly under the path so far. With
  // "/game/Rune.ini" stored, both "RUNE.INI" and "/GAME/rune.ini" give "/game/Rune.ini". Empty
  // parts from doubled or trailing separators are skipped; "." and ".." get no special treatment.
  while (i <= name.size()) {
    std::size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part.empty()) continue;
    std::optional<std::string> match;
    auto consider = [&](const std::string& entry) {
      if (Parent(entry) != path) return;
      std::string entry_name = entry.substr(entry.rfind('/') + 1);
      // Among names that differ only in case the smallest in byte order wins, so the result
      // doesn't depend on the order of the two loops below.
      if (runtime::EqualIgnoringAsciiCase(entry_name, part) &&
          (!match || entry_name < *match)) {
        match = entry_name;
      }
    };
    for (const auto& [entry, file] : files) consider(entry);
    for (const auto& entry : directories) consider(entry);
    // An unmatched part keeps the caller's spelling, which is how a new file gets its name.
    path += "/" + (match ? *match : std::string(part));
  }
  return path;
}

OsError FakeOs::Missing(const std::string& full_name) const {
  return directories.contains(Parent(full_name)) ? OsError::kNotFound
                                                 : OsError::kPathNotFound;
}

OsError FakeOs::Open(const std::string& full_name, Access access,
                     Handle* handle) {
  // Injected errors come first, so they are reported even for a file that doesn't exist. On
  // failure the handle is left unset.
  if (auto it = open_errors.find(full_name); it != open_errors.end()) {
    return it->second;
  }
  if (directories.contains(full_name)) return OsError::kAccessDenied;
  auto it = files.find(full_name);
  if (it == files.end()) return Missing(full_name);
  if (it->second.read_only && access != Access::kRead) {
    return OsError::kAccessDenied;
  }
  *handle = next_handle_++;
  handles_[*handle] = OpenHandle{full_name, access};
  return OsError::kNone;
}

OsError FakeOs::Create(const std::string& full_name, Handle* handle) {
  if (!directories.contains(Parent(full_name))) return OsError::kPathNotFound;
  if (directories.contains(full_name)) return OsError::kAccessDenied;
  // The lookup inserts a missing file, so the directory checks must come before it or a refused
  // call would leave an empty file behind. An existing read-only file is refused before its bytes
  // are cleared.
  File& file = files[full_name];
  if (file.read_only) return OsError::kAccessDenied;
  file.bytes.clear();
  *handle = next_handle_++;
  handles_[*handle] = OpenHandle{full_name, Access::kReadWrite};
  return OsError::kNone;
}

OsError FakeOs::Read(Handle handle, char* buffer, std::size_t size,
                     std::size_t* count) {
  OpenHandle& open = handles_.at(handle);
  if (auto it = read_errors.find(open.name); it != read_errors.end()) {
    return it->second;
  }
  if (open.access == Access::kWrite) return OsError::kAccessDenied;
  const std::string& bytes = files.at(open.name).bytes;
  // A position past the end is pulled back to it, so reading there succeeds with a count of 0.
  // With 5 bytes, position 3 and size 4, the count is 2.
  std::size_t start = std::min(open.position, bytes.size());
  *count = std::min(size, bytes.size() - start);
  std::copy_n(bytes.data() + start, *count, buffer);
  open.position = start + *count;
  return OsError::kNone;
}

OsError FakeOs::Write(Handle handle, const char* data, std::size_t size,
                      std::size_t* count) {
  OpenHandle& open = handles_.at(handle);
  *count = 0;
  // Recorded before any failure, so refused writes are listed too.
  write_sizes.push_back(size);
  if (auto it = write_errors.find(open.name); it != write_errors.end()) {
    return it->second;
  }
  if (open.access == Access::kRead) return OsError::kAccessDenied;
  // A full disk takes what still fits: with 3 bytes of space and 5 to write, 3 are stored, the
  // count is 3 and kDiskFull is returned. Overwriting old bytes uses up space as well.
  std::size_t part = disk_space ? std::min(size, *disk_space) : size;
  if (disk_space) *disk_space -= part;
  std::string& bytes = files.at(open.name).bytes;
  // After a seek past the end, this fills the gap with NUL bytes.
  if (bytes.size() < open.position + part) bytes.resize(open.position + part);
  std::copy_n(data, part, bytes.data() + open.position);
  open.position += part;
  *count = part;
  return part < size ? OsError::kDiskFull : OsError::kNone;
}

OsError FakeOs::Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
                     std::int64_t* position) {
  OpenHandle& open = handles_.at(handle);
  std::int64_t base = 0;
  if (origin == SeekOrigin::kCurrent) base = open.position;
  if (origin == SeekOrigin::kEnd) base = files.at(open.name).bytes.size();
  // Moves only the position; the file grows at a later Write or Truncate.
  open.position = static_cast<std::size_t>(base + offset);
  *position = static_cast<std::int64_t>(open.position);
  return OsError::kNone;
}

OsError FakeOs::Truncate(Handle handle) {
  OpenHandle& open = handles_.at(handle);
  if (open.access == Access::kRead) return OsError::kAccessDenied;
  files.at(open.name).bytes.resize(open.position);
  return OsError::kNone;
}

OsError FakeOs::Close(Handle handle) {
  handles_.erase(handle);
  return OsError::kNone;
}

OsError FakeOs::Remove(const std::string& full_name) {
  auto it = files.find(full_name);
  if (it == files.end()) return Missing(full_name);
  if (it->second.read_only) return OsError::kAccessDenied;
  files.erase(it);
  return OsError::kNone;
}

OsError FakeOs::TakeAccess(Handle file, Handle model) {
  // Only the pair of names is recorded for tests to inspect; no file changes. Both handles must be
  // open, since at() throws otherwise.
  access_taken.emplace_back(handles_.at(file).name, handles_.at(model).name);
  return OsError::kNone;
}

OsError FakeOs::LimitAccess(Handle file, Handle model) {
  access_limited.emplace_back(handles_.at(file).name, handles_.at(model).name);
  return OsError::kNone;
}

OsError FakeOs::ReplaceByCopy(const std::string& source,
                              const std::string& target) {
  auto from = files.find(source);
  if (from == files.end()) return Missing(source);
  if (!directories.contains(Parent(target))) return OsError::kPathNotFound;
  auto to = files.find(target);
  if (to != files.end() && to->second.read_only) return OsError::kAccessDenied;
  // Only the bytes are copied, so an existing target keeps its own read_only flag. Inserting a new
  // target leaves the iterator to the source valid, as std::map guarantees. Neither disk_space nor
  // write_errors applies here.
  files[target].bytes = from->second.bytes;
  return OsError::kNone;
}

OsError FakeOs::RunInterpreter(const std::string& interpreter,
                               const std::string& command) {
  // The run is recorded even when it is set to fail, but the effect happens only on success. An
  // empty effect is skipped, since calling it would throw.
  interpreter_runs.emplace_back(interpreter, command);
  if (interpreter_error == OsError::kNone && interpreter_effect) {
    interpreter_effect(command);
  }
  return interpreter_error;
}

}  // namespace fake
