/*
 * Simulates a file system with maps: names lead to inode numbers, and inodes hold the bytes as
 * written and as on the disk. A handle keeps an inode number and a position, so it stays usable
 * after its file is renamed or removed. Write and Truncate touch the live bytes alone; Sync and
 * SyncDirectory carry bytes and entries over to the durable side, from which LosePower rebuilds
 * the live one. Tests steer failures through the public members and read back the calls recorded
 * there.
 */
#include "support/fake_os.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "runtime/os/entry_index.h"
#include "runtime/os/name_walk.h"

namespace fake {
namespace {

// "/game/in.ini" gives "/game", and "/game" gives "". A name without a slash comes back whole,
// because npos as a length takes everything.
std::string Parent(const std::string& full_name) {
  return full_name.substr(0, full_name.rfind('/'));
}

std::string BaseName(const std::string& full_name) {
  return full_name.substr(full_name.rfind('/') + 1);
}

/// The entries of `directory` in `entries`, replaced by those of `from`.
void CopyDirectory(const std::string& directory,
                   const std::map<std::string, int>& from,
                   std::map<std::string, int>* entries) {
  // Clearing the old entries first lets removals reach the copy too, and leaves emplace no stale
  // entry that would block the new inode number.
  std::erase_if(*entries, [&directory](const auto& entry) {
    return Parent(entry.first) == directory;
  });
  for (const auto& [name, inode] : from) {
    if (Parent(name) == directory) entries->emplace(name, inode);
  }
}

}  // namespace

// Other directories must be added to the set by the test before files can be created in them.
FakeOs::FakeOs() : directories{kCurrentDirectory} {}

std::string FakeOs::Full(const std::string& name) const {
  return std::string(kCurrentDirectory) + "/" + name;
}

void FakeOs::Put(const std::string& name, const std::string& bytes,
                 bool read_only) {
  // A fresh inode is used even when the name exists, so handles open on the earlier file keep its
  // bytes.
  const int inode = next_inode_++;
  inodes_[inode] = Inode{bytes, bytes, read_only};
  inodes_[inode].put = true;
  entries_[Full(name)] = inode;
  durable_entries_[Full(name)] = inode;
}

std::optional<std::string> FakeOs::Get(const std::string& name) const {
  // The lookup is exact: unlike FullName, it does not fold case.
  auto it = entries_.find(Full(name));
  if (it == entries_.end()) return std::nullopt;
  return inodes_.at(it->second).bytes;
}

std::vector<std::string> FakeOs::Names() const {
  std::vector<std::string> names;
  for (const auto& [full_name, inode] : entries_) {
    if (Parent(full_name) == kCurrentDirectory) {
      names.push_back(BaseName(full_name));
    }
  }
  return names;
}

void FakeOs::SetReadOnly(const std::string& full_name) {
  // The file must exist; at() throws otherwise.
  inodes_.at(entries_.at(full_name)).read_only = true;
}

void FakeOs::LosePower(PowerLoss loss) {
  // This runs before the entries are replaced below, since mount points are looked up by their
  // live names.
  for (const std::string& mounted : mount_points) {
    const auto entry = entries_.find(mounted);
    if (entry == entries_.end()) continue;
    Inode& file = inodes_.at(entry->second);
    if (file.bytes != file.durable) {
      // With 10 bytes written and not synced, the first 5 survive. A file whose bytes match the
      // disk is left whole.
      file.durable = file.bytes.substr(0, file.bytes.size() / 2);
    }
  }
  if (loss == PowerLoss::kAllNotDurable) {
    entries_ = durable_entries_;
  } else {
    // Every name survives here, but not its data: a file created and never synced comes back
    // empty.
    durable_entries_ = entries_;
  }
  for (auto& [number, inode] : inodes_) inode.bytes = inode.durable;
  handles_.clear();
}

std::string FakeOs::FullName(std::string_view name) {
  const auto spell = [this](const std::string& directory,
                            const std::string& component) {
    // Entries directly under the root have "" as their Parent.
    const std::string parent = directory == "/" ? "" : directory;
    std::vector<std::string> names;
    for (const auto& [entry, inode] : entries_) {
      if (Parent(entry) == parent) names.push_back(BaseName(entry));
    }
    // Directories live in a set of their own, so both sources are needed to find every component
    // of a name.
    for (const std::string& entry : directories) {
      if (Parent(entry) == parent) names.push_back(BaseName(entry));
    }
    // Filled anew on each call, so files created or removed since the last lookup are taken into
    // account.
    runtime::EntryIndex index;
    index.Fill(directory, std::move(names));
    return index.Spelling(directory, component);
  };
  return runtime::WalkName(name, kCurrentDirectory, spell);
}

// For names already found absent. With only "/game" present, "/game/a.ini" is kNotFound and
// "/game/sub/a.ini" is kPathNotFound.
OsError FakeOs::Missing(const std::string& full_name) const {
  return directories.contains(Parent(full_name)) ? OsError::kNotFound
                                                 : OsError::kPathNotFound;
}

// The name must already be in entries_, or at() throws. Read-only files and access are the
// callers' concern.
Handle FakeOs::OpenHandleOn(const std::string& full_name, Access access) {
  const Handle handle = next_handle_++;
  handles_[handle] = OpenHandle{full_name, entries_.at(full_name), access};
  return handle;
}

Handle FakeOs::MakeFile(const std::string& full_name) {
  const int inode = next_inode_++;
  inodes_[inode] = Inode{};
  // The entry must be set before OpenHandleOn looks it up. It is live only, so a loss of power can
  // still take the new name away.
  entries_[full_name] = inode;
  return OpenHandleOn(full_name, Access::kReadWrite);
}

OsError FakeOs::Open(const std::string& full_name, Access access,
                     Handle* handle) {
  // A planted error wins over every other check, even for a name that does not exist.
  if (auto it = open_errors.find(full_name); it != open_errors.end()) {
    return it->second;
  }
  if (directories.contains(full_name)) return OsError::kAccessDenied;
  auto it = entries_.find(full_name);
  if (it == entries_.end()) return Missing(full_name);
  if (inodes_.at(it->second).read_only && access != Access::kRead) {
    return OsError::kAccessDenied;
  }
  *handle = OpenHandleOn(full_name, access);
  return OsError::kNone;
}

OsError FakeOs::Create(const std::string& full_name, Handle* handle) {
  if (!directories.contains(Parent(full_name))) return OsError::kPathNotFound;
  if (directories.contains(full_name) || entries_.contains(full_name)) {
    return OsError::kAlreadyExists;
  }
  *handle = MakeFile(full_name);
  // Marks the file so that Write lists it in filled_without_model once bytes arrive.
  InodeOf(*handle).made_readable = true;
  return OsError::kNone;
}

OsError FakeOs::TakeTurn(std::optional<std::chrono::milliseconds> patience) {
  turn_waits.push_back(patience);
  // With turn_busy at 2, two calls with patience fail and the third goes on. A call without
  // patience skips the count, as if it had waited until the turn was free.
  if (patience && turn_busy > 0) {
    --turn_busy;
    return OsError::kSharingViolation;
  }
  if (turn_error != OsError::kNone) return turn_error;
  holds_turn = true;
  return OsError::kNone;
}

OsError FakeOs::CreateNew(const std::string& full_name, Handle model,
                          Handle like, Handle* handle) {
  if (!directories.contains(Parent(full_name))) return OsError::kPathNotFound;
  if (directories.contains(full_name) || entries_.contains(full_name)) {
    return OsError::kAlreadyExists;
  }
  const auto name_of = [this](Handle handle) {
    return handle != runtime::kNoHandle ? handles_.at(handle).name : "";
  };
  const std::string model_name = name_of(model);
  // Checked before the call is recorded, so created_like lists only files that were really made.
  if (unreadable_access.contains(model_name)) return OsError::kModelUnreadable;
  created_like.push_back({full_name, model_name, name_of(like)});
  *handle = MakeFile(full_name);
  return OsError::kNone;
}

OsError FakeOs::Read(Handle handle, char* buffer, std::size_t size,
                     std::size_t* count) {
  OpenHandle& open = handles_.at(handle);
  // Recorded before any error is reported, so failed reads count too.
  read_sizes.push_back(size);
  if (auto it = read_errors.find(open.name); it != read_errors.end()) {
    return it->second;
  }
  if (open.access == Access::kWrite) return OsError::kAccessDenied;
  const std::string& bytes = inodes_.at(open.inode).bytes;
  // Clamping keeps the subtraction below from wrapping around. At the end of the file the result
  // is kNone with a count of 0; with 10 bytes and position 8, a read of 4 yields 2.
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
  write_sizes.push_back(size);
  if (auto it = write_errors.find(open.name); it != write_errors.end()) {
    return it->second;
  }
  if (open.access == Access::kRead) return OsError::kAccessDenied;
  if (auto it = write_limits.find(open.name); it != write_limits.end()) {
    // This lowers size itself, so the final comparison sees a complete write: 10 bytes under a
    // limit of 4 write 4 and report kNone.
    size = std::min(size, it->second);
  }
  // Here size stays as asked, so 10 bytes with room for 4 write 4 and report kShortWrite; the next
  // write finds no room and writes 0.
  std::size_t part = disk_space ? std::min(size, *disk_space) : size;
  if (disk_space) *disk_space -= part;
  Inode& file = inodes_.at(open.inode);
  if (part > 0 && file.made_readable) filled_without_model.push_back(open.name);
  if (part > 0 && file.put) written_in_place.push_back(open.name);
  std::string& bytes = file.bytes;
  // After a seek past the end, the gap is filled with zero bytes.
  if (bytes.size() < open.position + part) bytes.resize(open.position + part);
  std::copy_n(data, part, bytes.data() + open.position);
  if (part > 0) ++inodes_.at(open.inode).version;
  open.position += part;
  *count = part;
  return part < size ? runtime::kShortWrite : OsError::kNone;
}

OsError FakeOs::CopyBlock(Handle from, Handle to, std::size_t max,
                          std::size_t* copied) {
  *copied = 0;
  const OpenHandle& source = handles_.at(from);
  // The block is sized by what is left in the source, so a huge max costs no memory.
  const std::size_t left =
      inodes_.at(source.inode).bytes.size() -
      std::min(source.position, inodes_.at(source.inode).bytes.size());
  std::vector<char> block(std::min(max, left));
  std::size_t got = 0;
  // An empty read returns kNone with *copied still 0, which is how a caller sees the end of the
  // source.
  if (const OsError error = Read(from, block.data(), block.size(), &got);
      error != OsError::kNone || got == 0) {
    return error;
  }
  return Write(to, block.data(), got, copied);
}

OsError FakeOs::Seek(Handle handle, std::int64_t offset, SeekOrigin origin,
                     std::int64_t* position) {
  OpenHandle& open = handles_.at(handle);
  std::int64_t base = 0;
  // Any other origin counts from 0. A position past the end is accepted and changes no bytes until
  // a write or Truncate.
  if (origin == SeekOrigin::kCurrent) base = open.position;
  if (origin == SeekOrigin::kEnd) base = inodes_.at(open.inode).bytes.size();
  open.position = static_cast<std::size_t>(base + offset);
  *position = static_cast<std::int64_t>(open.position);
  return OsError::kNone;
}

OsError FakeOs::Truncate(Handle handle) {
  OpenHandle& open = handles_.at(handle);
  if (open.access == Access::kRead) return OsError::kAccessDenied;
  // Cuts or extends the file to the handle's position, so a seek must come first to choose the
  // length.
  inodes_.at(open.inode).bytes.resize(open.position);
  ++inodes_.at(open.inode).version;
  return OsError::kNone;
}

OsError FakeOs::Sync(Handle handle) {
  Inode& file = InodeOf(handle);
  // Covers the bytes alone; a new name also needs SyncDirectory or a rename that writes through.
  file.durable = file.bytes;
  return OsError::kNone;
}

OsError FakeOs::Close(Handle handle) {
  // Copied because erasing the handle destroys the stored name, which is still needed to look up
  // the error.
  const std::string name = handles_.at(handle).name;
  handles_.erase(handle);
  if (auto it = close_errors.find(name); it != close_errors.end()) {
    return it->second;
  }
  return OsError::kNone;
}

OsError FakeOs::Identify(Handle handle, runtime::FileIdentity* identity) {
  OpenHandle& open = handles_.at(handle);
  const Inode& file = inodes_.at(open.inode);
  // For a handle given to RenameOver as hold, this moves the baseline: changes made before this
  // call no longer count as unseen.
  open.seen_version = file.version;
  *identity = runtime::FileIdentity{0, static_cast<std::uint64_t>(open.inode),
                                    file.bytes.size(),
                                    static_cast<std::int64_t>(file.version),
                                    static_cast<std::int64_t>(file.version)};
  return OsError::kNone;
}

// Keeps the inode and raises its version, so RenameOver with an earlier hold on this file refuses
// to replace it. The new bytes count as on the disk at once.
void FakeOs::Rewrite(const std::string& name, std::string bytes) {
  Inode& file = inodes_.at(entries_.at(Full(name)));
  file.bytes = std::move(bytes);
  file.durable = file.bytes;
  ++file.version;
}

OsError FakeOs::Remove(const std::string& full_name) {
  auto it = entries_.find(full_name);
  if (it == entries_.end()) return Missing(full_name);
  if (inodes_.at(it->second).read_only) return OsError::kAccessDenied;
  // Only the live entry goes. The inode stays in the map for open handles and for a durable entry
  // that a loss of power may bring back.
  entries_.erase(it);
  return OsError::kNone;
}

bool FakeOs::IsReadOnly(const std::string& full_name) {
  auto it = entries_.find(full_name);
  // A missing file counts as not read-only.
  return it != entries_.end() && inodes_.at(it->second).read_only;
}

void FakeOs::ClearReadOnly(const std::string& full_name) {
  auto it = entries_.find(full_name);
  if (it != entries_.end()) inodes_.at(it->second).read_only = false;
}

std::string FakeOs::DirectoryOf(const std::string& full_name) {
  return Parent(full_name);
}

std::string FakeOs::JoinName(const std::string& directory,
                             std::string_view name) {
  return directory + "/" + std::string(name);
}

OsError FakeOs::ListDirectory(const std::string& directory,
                              std::vector<std::string>* names) {
  if (!directories.contains(directory)) return Missing(directory);
  names->clear();
  for (const auto& [full_name, inode] : entries_) {
    // Lists files only; subdirectories in the directories set are left out.
    if (Parent(full_name) == directory) names->push_back(BaseName(full_name));
  }
  return OsError::kNone;
}

// Links do not exist here, so each name resolves to itself.
OsError FakeOs::ResolveLinks(const std::string& full_name,
                             std::string* resolved) {
  *resolved = full_name;
  return OsError::kNone;
}

OsError FakeOs::HoldTarget(Handle, const std::string& target, Handle* hold) {
  *hold = runtime::kNoHandle;
  if (auto it = open_errors.find(target); it != open_errors.end()) {
    return it->second;
  }
  if (directories.contains(target)) return OsError::kAccessDenied;
  auto it = entries_.find(target);
  if (it == entries_.end()) return Missing(target);
  if (inodes_.at(it->second).read_only) return OsError::kAccessDenied;
  *hold = OpenHandleOn(target, Access::kWrite);
  // The baseline for RenameOver: a later write to this file through any handle raises the version
  // above it.
  handles_.at(*hold).seen_version = inodes_.at(it->second).version;
  return OsError::kNone;
}

OsError FakeOs::RenameOver(const std::string& from, const std::string& to,
                           Handle hold) {
  // Without a hold this stays empty, and whatever file has the target name is replaced unchecked.
  std::optional<int> held;
  bool written = false;
  if (hold != runtime::kNoHandle) {
    // Inode and version are read before Close discards the handle. The hold is used up on every
    // path, including those that return an error. A target removed in the meantime does not stop
    // the rename.
    held = handles_.at(hold).inode;
    written = inodes_.at(*held).version != handles_.at(hold).seen_version;
    Close(hold);
  }
  // Only the very file held, as it was seen, is replaced: a save over it,
  // by a rename or in place, is kept.
  if (const auto named = entries_.find(to);
      held && named != entries_.end() && (named->second != *held || written)) {
    return OsError::kSharingViolation;
  }
  if (mount_points.contains(to)) {
    if (on_mount_point) on_mount_point();
    return OsError::kMountPoint;
  }
  auto it = entries_.find(from);
  if (it == entries_.end()) return Missing(from);
  if (!directories.contains(Parent(to))) return OsError::kPathNotFound;
  if (directories.contains(to)) return OsError::kAccessDenied;
  // Saved before the erase invalidates the iterator. Erasing first also keeps the file when both
  // names are the same.
  const int inode = it->second;
  entries_.erase(it);
  entries_[to] = inode;
  // What the tests tell of a name holds for handles open on it by another.
  for (auto& [number, open] : handles_) {
    if (open.name == from) open.name = to;
  }
  if (durability == EntryDurability::kRenameWritesThrough) {
    // Only the entry becomes durable. A file renamed without Sync comes back under its new name
    // with its old disk bytes, empty if it was new.
    durable_entries_.erase(from);
    durable_entries_[to] = inode;
  }
  return OsError::kNone;
}

OsError FakeOs::SyncDirectory(const std::string& directory) {
  if (!directories.contains(directory)) return Missing(directory);
  // The system offers no such call; the program's one does nothing there.
  if (durability == EntryDurability::kRenameWritesThrough) {
    return OsError::kNone;
  }
  // Creates, removes and renames in this one directory become durable together; a rename across
  // directories needs both synced.
  CopyDirectory(directory, entries_, &durable_entries_);
  return OsError::kNone;
}

OsError FakeOs::RunInterpreter(const std::string& interpreter,
                               const std::string& command) {
  // Recorded before the outcome is decided, so runs that fail are listed as well; the effect
  // happens only on success.
  interpreter_runs.emplace_back(interpreter, command);
  if (interpreter_error == OsError::kNone && interpreter_effect) {
    interpreter_effect(command);
  }
  return interpreter_error;
}

}  // namespace fake
