// Whether root may start a command interpreter: nobody else may change
// the program, nor what it names as its own interpreter, nor, for a
// program of the ELF format, the loader and the run path it names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// How deep scripts may name their interpreters, as the kernel allows.
constexpr int kMaxScriptDepth = 4;
/// How much of a script the kernel reads for its interpreter line; more
/// than an ELF file's header, which is 64 bytes at most.
constexpr std::size_t kScriptHeadSize = 256;

/// Whether `head`, the start of a program's file, is a script's "#!" line,
/// and the interpreter it names in `*interpreter`, as the kernel reads it.
bool ScriptInterpreter(std::string_view head, std::string* interpreter) {
  if (!head.starts_with("#!")) return false;
  head.remove_prefix(2);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!head.empty() && blank(head.front())) head.remove_prefix(1);
  std::size_t end = 0;
  while (end < head.size() && !blank(head[end]) && head[end] != '\n' &&
         head[end] != '\0') {
    ++end;
  }
  *interpreter = std::string(head.substr(0, end));
  return true;
}

// --- The ELF format: what the loader is told to load ------------------------

/// The segment kinds and dynamic tags that name what is loaded.
constexpr std::uint32_t kLoadSegment = 1;
constexpr std::uint32_t kDynamicSegment = 2;
constexpr std::uint32_t kInterpreterSegment = 3;
constexpr std::uint64_t kEndTag = 0;
constexpr std::uint64_t kStringTableTag = 5;
constexpr std::uint64_t kRunPathTag = 15;     // DT_RPATH
constexpr std::uint64_t kNewRunPathTag = 29;  // DT_RUNPATH
/// Bounds beyond which no program the loader takes goes: what is larger
/// is refused unread.
constexpr std::size_t kMaxHeaderTable = 64 * 1024;
constexpr std::size_t kMaxDynamicSection = 1024 * 1024;
constexpr std::size_t kMaxName = 4096;

/// A segment of the program, as its header describes it.
struct Segment {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;  ///< in the file
};

/// An ELF file open for reading, in its own word size and byte order.
class ElfFile {
 public:
  explicit ElfFile(int fd) : fd_(fd) {}

  /// Reads the header from `head`, the file's start; false for a header
  /// that no loader of either word size or byte order would take.
  bool ReadHeader(std::string_view head);
  /// The segments, in the order of their headers.
  bool Segments(std::vector<Segment>* segments) const;
  /// The strings the dynamic section `dynamic` names as run paths.
  bool RunPaths(const std::vector<Segment>& segments, const Segment& dynamic,
                std::vector<std::string>* paths) const;
  /// The string of at most kMaxName bytes that ends in NUL at `offset`.
  bool String(std::uint64_t offset, std::string* text) const;

 private:
  /// `size` bytes at `offset` of the file, all of them.
  bool Bytes(std::uint64_t offset, std::size_t size, std::string* out) const;
  /// The word of `size` bytes at `at` in `bytes`, in the file's order.
  std::uint64_t Word(std::string_view bytes, std::size_t at,
                     std::size_t size) const;
  /// An address or offset: a word of the file's own size.
  std::uint64_t Address(std::string_view bytes, std::size_t at) const {
    return Word(bytes, at, wide_ ? 8 : 4);
  }

  int fd_;
  bool wide_ = false;
  bool big_ = false;
  std::uint64_t table_ = 0;
  std::size_t entry_size_ = 0;
  std::size_t entries_ = 0;
};

std::uint64_t ElfFile::Word(std::string_view bytes, std::size_t at,
                            std::size_t size) const {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte =
        static_cast<unsigned char>(bytes[at + (big_ ? i : size - 1 - i)]);
    value = (value << 8) | byte;
  }
  return value;
}

bool ElfFile::Bytes(std::uint64_t offset, std::size_t size,
                    std::string* out) const {
  out->assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd_, out->data() + done, size - done,
                              static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ElfFile::ReadHeader(std::string_view head) {
  // The identification: the class (1 for 32 bits, 2 for 64) at 4, the byte
  // order (1 little, 2 big) at 5; then the table of segment headers.
  constexpr std::size_t kWideHeader = 64;
  constexpr std::size_t kNarrowHeader = 52;
  if (head.size() < kNarrowHeader || (head[4] != 1 && head[4] != 2) ||
      (head[5] != 1 && head[5] != 2)) {
    return false;
  }
  wide_ = head[4] == 2;
  big_ = head[5] == 2;
  if (wide_ && head.size() < kWideHeader) return false;
  table_ = Address(head, wide_ ? 32 : 28);
  entry_size_ = Word(head, wide_ ? 54 : 42, 2);
  entries_ = Word(head, wide_ ? 56 : 44, 2);
  // 0xFFFF entries says the count is kept elsewhere, which no program
  // started here needs.
  return entry_size_ >= (wide_ ? 56U : 32U) && entries_ != 0xFFFF &&
         entry_size_ * entries_ <= kMaxHeaderTable;
}

bool ElfFile::Segments(std::vector<Segment>* segments) const {
  std::string table;
  if (!Bytes(table_, entry_size_ * entries_, &table)) return false;
  for (std::size_t i = 0; i < entries_; ++i) {
    const std::string_view entry =
        std::string_view(table).substr(i * entry_size_, entry_size_);
    Segment segment;
    segment.type = static_cast<std::uint32_t>(Word(entry, 0, 4));
    segment.offset = Address(entry, wide_ ? 8 : 4);
    segment.address = Address(entry, wide_ ? 16 : 8);
    segment.size = Address(entry, wide_ ? 32 : 16);
    segments->push_back(segment);
  }
  return true;
}

bool ElfFile::String(std::uint64_t offset, std::string* text) const {
  // The end of the file may come before kMaxName bytes.
  std::string bytes(kMaxName, '\0');
  const ssize_t got =
      pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (got <= 0) return false;
  bytes.resize(static_cast<std::size_t>(got));
  const std::size_t end = bytes.find('\0');
  if (end == std::string::npos) return false;
  *text = bytes.substr(0, end);
  return true;
}

/// The offset in the file of the address `address`, as the segments the
/// loader maps from it place it.
bool FileOffset(const std::vector<Segment>& segments, std::uint64_t address,
                std::uint64_t* offset) {
  for (const Segment& segment : segments) {
    if (segment.type == kLoadSegment && address >= segment.address &&
        address - segment.address < segment.size) {
      *offset = segment.offset + (address - segment.address);
      return true;
    }
  }
  return false;
}

bool ElfFile::RunPaths(const std::vector<Segment>& segments,
                       const Segment& dynamic,
                       std::vector<std::string>* paths) const {
  const std::size_t entry = wide_ ? 16 : 8;
  if (dynamic.size > kMaxDynamicSection) return false;
  std::string section;
  if (!Bytes(dynamic.offset,
             static_cast<std::size_t>(dynamic.size) / entry * entry,
             &section)) {
    return false;
  }
  std::uint64_t strings = 0;
  bool has_strings = false;
  std::vector<std::uint64_t> named;
  for (std::size_t at = 0; at < section.size(); at += entry) {
    const std::uint64_t tag = Address(section, at);
    const std::uint64_t value = Address(section, at + entry / 2);
    if (tag == kEndTag) break;
    if (tag == kStringTableTag) {
      has_strings = FileOffset(segments, value, &strings);
      if (!has_strings) return false;
    }
    if (tag == kRunPathTag || tag == kNewRunPathTag) named.push_back(value);
  }
  if (!named.empty() && !has_strings) return false;
  for (const std::uint64_t at : named) {
    std::string path;
    if (!String(strings + at, &path)) return false;
    paths->push_back(std::move(path));
  }
  return true;
}

// --- Judging what the loader is told ---------------------------------------

/// Opens the program `path`, absolute, as `*file`, found as `*place`,
/// where nobody but root may change it; false where another may.
bool OpenRootsProgram(const std::string& path, Place* place, Descriptor* file) {
  return path.starts_with('/') &&
         TrustedPlace(path, Last::kFollow, place) == OsError::kNone &&
         place->exists && S_ISREG(place->status.st_mode) &&
         OnlyTrustedMayChange(place->status) &&
         ReopenEntry(*place, O_RDONLY | O_NOCTTY | O_NONBLOCK, file) ==
             OsError::kNone;
}

/// Whether nobody but root may change what the absolute `directory` holds:
/// it, and each directory on the way to it, is root's and nobody else's
/// to write. Unlike a program's own directory, one that the loader
/// searches may not be sticky, since anybody could add a name there; one
/// that does not exist counts where its parent would.
bool OnlyRootMayFill(const std::string& directory) {
  if (!directory.starts_with('/')) return false;
  Place place;
  const OsError error = TrustedPlace(directory, Last::kFollow, &place);
  if (error == OsError::kPathNotFound ||
      (error == OsError::kNone && !place.exists)) {
    const std::string parent = ParentOf(directory);
    return parent != directory && OnlyRootMayFill(parent);
  }
  return error == OsError::kNone && S_ISDIR(place.status.st_mode) &&
         OnlyTrustedMayChange(place.status) &&
         (place.status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// `path` with the loader's $ORIGIN, in either spelling, the directory
/// `origin` of the program; false for any other token, which this check
/// cannot follow.
bool ExpandOrigin(std::string path, const std::string& origin,
                  std::string* expanded) {
  for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
    for (std::size_t at = path.find(token); at != std::string::npos;
         at = path.find(token, at + origin.size())) {
      path.replace(at, token.size(), origin);
    }
  }
  if (path.find('$') != std::string::npos) return false;
  *expanded = std::move(path);
  return true;
}

/// Whether every directory of the run path `list` (separated by colons;
/// an empty one is the current directory) is one only root may fill.
bool OnlyRootMayFillAll(std::string_view list, const std::string& origin) {
  for (;;) {
    const std::size_t end = list.find(':');
    std::string directory;
    if (!ExpandOrigin(std::string(list.substr(0, end)), origin, &directory) ||
        !OnlyRootMayFill(directory)) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    list.remove_prefix(end + 1);
  }
}

/// Whether the ELF program open as `fd`, which starts with `head` and lies
/// in the directory `origin`, names a loader and run paths only root may
/// change; false for what cannot be read.
bool OnlyRootMayChangeLoader(int fd, std::string_view head,
                             const std::string& origin) {
  ElfFile elf(fd);
  std::vector<Segment> segments;
  if (!elf.ReadHeader(head) || !elf.Segments(&segments)) return false;
  for (const Segment& segment : segments) {
    if (segment.type == kInterpreterSegment) {
      // The kernel maps the loader as it is: no line or loader of its own
      // counts.
      std::string loader;
      Place place;
      Descriptor file;
      if (!elf.String(segment.offset, &loader) ||
          !OpenRootsProgram(loader, &place, &file)) {
        return false;
      }
    }
    std::vector<std::string> paths;
    if (segment.type == kDynamicSegment &&
        !elf.RunPaths(segments, segment, &paths)) {
      return false;
    }
    for (const std::string& path : paths) {
      if (!OnlyRootMayFillAll(path, origin)) return false;
    }
  }
  return true;
}

/// OnlyRootMayChange for a program named `depth` scripts deep.
bool OnlyRootMayChangeAt(const std::string& path, int depth) {
  Place place;
  Descriptor file;
  if (!OpenRootsProgram(path, &place, &file)) return false;
  char head[kScriptHeadSize];
  const ssize_t size = pread(file.fd(), head, sizeof head, 0);
  if (size < 0) return false;
  const std::string_view start(head, static_cast<std::size_t>(size));
  std::string interpreter;
  if (ScriptInterpreter(start, &interpreter)) {
    return depth < kMaxScriptDepth &&
           OnlyRootMayChangeAt(interpreter, depth + 1);
  }
  if (!start.starts_with("\x7f"
                         "ELF")) {
    return true;
  }
  return OnlyRootMayChangeLoader(file.fd(), start, place.directory_name);
}

}  // namespace

bool OnlyRootMayChange(const std::string& path) {
  return OnlyRootMayChangeAt(path, 0);
}

}  // namespace runtime::posix
