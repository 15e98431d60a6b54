// Names on POSIX: full names, their length and the entries of a directory.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/os/name_walk.h"
#include "runtime/os/posix.h"

namespace runtime::posix {

/// The directory part of `path`: "." for a bare name, "/" at the root.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// `name` inside `directory`.
std::string JoinName(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

/// The length of `path` in characters: its code points when it is valid
/// UTF-8, its bytes otherwise.
std::size_t CharacterCount(std::string_view path) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < path.size(); ++characters) {
    const auto lead = static_cast<unsigned char>(path[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t smallest = 0;  // below it, the sequence is an overlong form
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      smallest = 0x10000;
    } else {
      return path.size();
    }
    if (path.size() - i < length) return path.size();
    char32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      if ((next & 0xC0) != 0x80) return path.size();
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return path.size();
    }
    i += length;
  }
  return characters;
}

/// The current directory, or nothing when it cannot be told (it was
/// removed, or a directory above it is unreadable).
std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

/// The names in `directory` but "." and "..".
OsError ListEntries(const std::string& directory,
                    std::vector<std::string>* names) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return MapPathErrno(errno, directory);
  names->clear();
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  closedir(stream);
  return OsError::kNone;
}

/// The full name `full_name` as given to the system, where `current` is the
/// full name of the current directory: that directory and the entries
/// directly in it by names relative to it, which reach the directory the
/// process is in whatever is moved or linked in its place above it
/// meanwhile; any other name as it is.
std::string SystemName(const std::string& full_name,
                       const std::optional<std::string>& current) {
  if (!current) return full_name;
  if (full_name == *current) return ".";
  if (ParentOf(full_name) != *current) return full_name;
  return "./" + full_name.substr(full_name.rfind('/') + 1);
}

OsError IndexedEntries(const std::string& directory,
                       const std::optional<std::string>& current,
                       EntryIndex* index) {
  if (index->Knows(directory)) return OsError::kNone;
  std::vector<std::string> names;
  if (const OsError error = ListEntries(SystemName(directory, current), &names);
      error != OsError::kNone) {
    return error;
  }
  index->Fill(directory, std::move(names));
  return OsError::kNone;
}

std::string FullNameOf(std::string_view name,
                       const std::optional<std::string>& current,
                       EntryIndex* index) {
  // Without a current directory no absolute name exists; the name as given
  // still reaches whatever the kernel can find from there.
  if (!current && (name.empty() || !IsSeparator(name.front()))) {
    return WithSlashes(name);
  }
  const auto spell = [&current, index](const std::string& directory,
                                       const std::string& component) {
    if (IndexedEntries(directory, current, index) != OsError::kNone) {
      return component;
    }
    return index->Spelling(directory, component);
  };
  return WalkName(name, current.value_or("/"), spell);
}

}  // namespace runtime::posix
