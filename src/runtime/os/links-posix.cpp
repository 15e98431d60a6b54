// Names on POSIX resolved one component at a time, through directories
// that nobody but root and the running user may change and through the
// links that such directories alone hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// How many symbolic links one walk follows before giving up.
constexpr int kMaxLinkHops = 40;

/// The components of `path` in order, empty ones and "." left out.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      components.push_back(std::move(component));
    }
    start = end + 1;
  }
  return components;
}

/// What the symbolic link open as `link` (with O_PATH) holds.
OsError ReadLinkAt(int link, std::size_t size_hint, std::string* text) {
  // The size fstat reports may be 0 or stale, so grow until it fits.
  text->assign(size_hint + 64, '\0');
  for (;;) {
    const ssize_t length = readlinkat(link, "", text->data(), text->size());
    if (length < 0) return MapErrno(errno);
    if (static_cast<std::size_t>(length) < text->size()) {
      text->resize(static_cast<std::size_t>(length));
      return OsError::kNone;
    }
    text->resize(text->size() * 2);
  }
}

/// The walk of one name: the directory it has reached, open, and that
/// directory's name as the system takes it.
class Walk {
 public:
  explicit Walk(bool absolute) {
    if (absolute) StartAtRoot();
  }

  /// Finds `path` from where the walk stands, as TrustedPlace describes.
  OsError Run(const std::string& path, Last last_component, Place* place);

 private:
  OsError StartAtRoot();
  /// Takes the next component and the entry it names: done when that
  /// entry is the place's.
  OsError Step(Last last_component, Place* place, bool* done);
  /// The look of Last::kStatus at the last component `name`: `*seen`
  /// unless it is a link, which is then opened and followed as any other.
  OsError LookWithoutOpening(const std::string& name, Place* place, bool* seen);
  /// Opens `name` in the directory the walk stands in as an entry, never
  /// followed: none where it is missing.
  OsError OpenEntry(const std::string& name, bool last, Descriptor* entry,
                    struct stat* status);
  /// Puts what the link open as `link` holds before the components still
  /// to walk, once the walk may follow it from where it stands.
  OsError Follow(const Descriptor& link, const struct stat& status);
  /// Whether a link met in the directory the walk stands in may be
  /// followed: that directory must be one that only trusted accounts may
  /// change, since whoever else may change it may rename a link there.
  OsError MayFollowHere();
  /// Enters `entry`, a directory just opened as `name` in the directory
  /// the walk stands in, once it is one that only trusted accounts change.
  OsError Enter(Descriptor entry, const struct stat& status,
                const std::string& name);
  /// Hands the directory the walk stands in over to `place`.
  void Finish(Place* place);

  Descriptor directory_ = Descriptor(AT_FDCWD);
  /// The components from the start of the walk to `directory_`.
  std::vector<std::string> names_;
  /// The components still to walk.
  std::deque<std::string> pending_;
  int hops_ = 0;
  bool absolute_ = false;
  /// Whether `directory_` is known to be one that only trusted accounts
  /// may change: the current directory, where a relative walk starts, is
  /// looked at only when a link there is to be followed.
  bool trusted_ = false;
  OsError error_ = OsError::kNone;
};

OsError Walk::StartAtRoot() {
  Descriptor root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (root.fd() < 0 || fstat(root.fd(), &status) != 0) {
    return error_ = MapErrno(errno);
  }
  if (!OnlyTrustedMayChange(status)) return error_ = OsError::kAccessDenied;
  directory_ = std::move(root);
  names_.clear();
  absolute_ = true;
  trusted_ = true;
  return OsError::kNone;
}

OsError Walk::Run(const std::string& path, Last last_component, Place* place) {
  if (error_ != OsError::kNone) return error_;
  pending_ = Components(path);
  if (pending_.empty()) return OsError::kAccessDenied;
  for (bool done = false; !done;) {
    if (const OsError error = Step(last_component, place, &done);
        error != OsError::kNone) {
      return error;
    }
  }
  Finish(place);
  return OsError::kNone;
}

OsError Walk::Step(Last last_component, Place* place, bool* done) {
  const std::string name = std::move(pending_.front());
  pending_.pop_front();
  const bool last = pending_.empty();
  // A file's name never ends in "..": that is a directory.
  if (last && name == "..") return OsError::kAccessDenied;
  place->name = name;
  *done = last;
  if (last && last_component == Last::kName) return OsError::kNone;
  if (last && last_component == Last::kStatus) {
    bool seen = false;
    if (const OsError error = LookWithoutOpening(name, place, &seen);
        error != OsError::kNone || seen) {
      return error;
    }
  }
  Descriptor entry;
  struct stat status = {};
  if (const OsError error = OpenEntry(name, last, &entry, &status);
      error != OsError::kNone) {
    return error;
  }
  if (entry.fd() >= 0 && S_ISLNK(status.st_mode) &&
      (!last || last_component != Last::kLook)) {
    *done = false;
    return Follow(entry, status);
  }
  if (!last) return Enter(std::move(entry), status, name);
  place->exists = entry.fd() >= 0;
  place->entry = std::move(entry);
  place->status = status;
  return OsError::kNone;
}

OsError Walk::LookWithoutOpening(const std::string& name, Place* place,
                                 bool* seen) {
  // Most names are no link, which one look tells.
  struct stat status;
  *seen = true;
  if (fstatat(directory_.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return errno == ENOENT ? OsError::kNone : MapErrno(errno);
  }
  *seen = !S_ISLNK(status.st_mode);
  if (!*seen) return OsError::kNone;
  place->status = status;
  place->exists = true;
  return OsError::kNone;
}

OsError Walk::OpenEntry(const std::string& name, bool last, Descriptor* entry,
                        struct stat* status) {
  entry->Reset(
      openat(directory_.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry->fd() < 0) {
    if (errno != ENOENT) return MapErrno(errno);
    return last ? OsError::kNone : OsError::kPathNotFound;
  }
  return fstat(entry->fd(), status) == 0 ? OsError::kNone : MapErrno(errno);
}

OsError Walk::Follow(const Descriptor& link, const struct stat& status) {
  if (const OsError error = MayFollowHere(); error != OsError::kNone) {
    return error;
  }
  if (!OnlyTrustedMayChange(status)) return OsError::kAccessDenied;
  if (++hops_ > kMaxLinkHops) return MapErrno(ELOOP);
  std::string text;
  if (const OsError error = ReadLinkAt(
          link.fd(), static_cast<std::size_t>(status.st_size), &text);
      error != OsError::kNone) {
    return error;
  }
  if (text.starts_with('/')) {
    if (const OsError error = StartAtRoot(); error != OsError::kNone) {
      return error;
    }
  }
  std::deque<std::string> rest = Components(text);
  if (rest.empty()) return OsError::kAccessDenied;
  pending_.insert(pending_.begin(), rest.begin(), rest.end());
  return OsError::kNone;
}

OsError Walk::MayFollowHere() {
  if (trusted_) return OsError::kNone;
  struct stat status;
  if (fstatat(directory_.fd(), ".", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return MapErrno(errno);
  }
  trusted_ = OnlyTrustedMayChange(status);
  return trusted_ ? OsError::kNone : OsError::kAccessDenied;
}

OsError Walk::Enter(Descriptor entry, const struct stat& status,
                    const std::string& name) {
  if (!S_ISDIR(status.st_mode)) return OsError::kPathNotFound;
  if (!OnlyTrustedMayChange(status)) return OsError::kAccessDenied;
  directory_ = std::move(entry);
  trusted_ = true;
  // ".." takes back the name before it; at the start of a relative name it
  // stays, and above the root it leads nowhere.
  const bool up = name == "..";
  if (up && !names_.empty() && names_.back() != "..") {
    names_.pop_back();
  } else if (!up || !absolute_) {
    names_.push_back(name);
  }
  return OsError::kNone;
}

void Walk::Finish(Place* place) {
  std::string directory_name = absolute_ ? "" : ".";
  for (const std::string& component : names_) {
    directory_name += "/" + component;
  }
  place->directory = std::move(directory_);
  place->directory_name = directory_name.empty() ? "/" : directory_name;
}

}  // namespace

bool OnlyTrustedMayChange(const struct stat& status) {
  if (status.st_uid != 0 && status.st_uid != geteuid()) return false;
  if (S_ISLNK(status.st_mode)) return status.st_nlink == 1;
  const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write ||
         (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0);
}

bool OnlyTrustedMayChangeHere() {
  struct stat status;
  return fstatat(AT_FDCWD, ".", &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         OnlyTrustedMayChange(status);
}

OsError TrustedPlace(const std::string& path, Last last, Place* place) {
  *place = Place{};
  Walk walk(path.starts_with('/'));
  return walk.Run(path, last, place);
}

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

OsError ReopenEntry(const Place& place, int flags, Descriptor* file) {
  file->Reset(open(ProcName(place.entry.fd()).c_str(), flags | O_CLOEXEC));
  if (file->fd() >= 0) return OsError::kNone;
  if (errno != ENOENT) return MapErrno(errno);
  // Without /proc: the name once more, never followed nor waited on, and
  // only while it still gives the file looked at.
  file->Reset(openat(place.directory.fd(), place.name.c_str(),
                     flags | kOpenFlags | O_NOFOLLOW));
  struct stat now;
  if (file->fd() < 0 || fstat(file->fd(), &now) != 0) return MapErrno(errno);
  if (now.st_dev != place.status.st_dev || now.st_ino != place.status.st_ino) {
    file->Reset(-1);
    return OsError::kSharingViolation;
  }
  return OsError::kNone;
}

/// Nothing is ever opened through another account's link, and what is no
/// regular file is looked at without being opened, so a refusal comes
/// before anything is read, written or waited for.
OsError OpenTrusted(const std::string& path, int flags, Descriptor* file,
                    struct stat* status) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kFollow, &place);
      error != OsError::kNone) {
    return error;
  }
  if (!place.exists) return OsError::kNotFound;
  if (!S_ISREG(place.status.st_mode)) return OsError::kAccessDenied;
  // The handle is open on the very file looked at.
  *status = place.status;
  return ReopenEntry(place, flags, file);
}

OsError FollowLinks(const std::string& path, std::string* resolved,
                    bool* exists) {
  Place place;
  if (const OsError error = TrustedPlace(path, Last::kStatus, &place);
      error != OsError::kNone) {
    return error;
  }
  *resolved = place.FullName();
  *exists = place.exists;
  return OsError::kNone;
}

}  // namespace runtime::posix
