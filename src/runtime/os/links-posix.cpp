// Symbolic links on POSIX, followed only where their owner is trusted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// How many symbolic links ResolveLinks follows before giving up.
constexpr int kMaxLinkHops = 40;

/// Whether a symbolic link owned by `owner` may be followed: only the
/// running user's own links and root's are. A link in the directory the
/// program works in may have been put there by whoever can write it, and
/// that account is not to be trusted with the rights of this run.
bool MayFollow(uid_t owner) { return owner == 0 || owner == geteuid(); }

/// What the symbolic link open as `link` (with O_PATH) holds.
OsError ReadLinkAt(int link, const std::string& path, std::size_t size_hint,
                   std::string* text) {
  // The size fstat reports may be 0 or stale, so grow until it fits.
  text->assign(size_hint + 64, '\0');
  for (;;) {
    const ssize_t length = readlinkat(link, "", text->data(), text->size());
    if (length < 0) return MapPathErrno(errno, path);
    if (static_cast<std::size_t>(length) < text->size()) {
      text->resize(static_cast<std::size_t>(length));
      return OsError::kNone;
    }
    text->resize(text->size() * 2);
  }
}

/// Looks at the entry `path` without following it. When it is a symbolic
/// link that MayFollow allows and that has no other name, `*next` becomes
/// the name it stands for; when it is none, or is missing, `*next` is left
/// empty. Any other link is kAccessDenied. The link is opened itself and read
/// through that handle, so the link checked is the link read, whatever the
/// directory's owner moves about meanwhile.
OsError ReadTrustedLink(const std::string& path, std::string* next) {
  next->clear();
  // Most entries are no link, which one look tells.
  struct stat named;
  if (lstat(path.c_str(), &named) != 0) {
    return errno == ENOENT ? OsError::kNone : MapPathErrno(errno, path);
  }
  if (!S_ISLNK(named.st_mode)) return OsError::kNone;
  const Descriptor entry(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.fd() < 0) {
    return errno == ENOENT ? OsError::kNone : MapPathErrno(errno, path);
  }
  struct stat status;
  if (fstat(entry.fd(), &status) != 0) return MapErrno(errno);
  if (!S_ISLNK(status.st_mode)) return OsError::kNone;
  // A second name of a trusted link may be anyone's doing, where the
  // system lets accounts link what they do not own.
  if (!MayFollow(status.st_uid) || status.st_nlink > 1) {
    return OsError::kAccessDenied;
  }
  std::string link;
  if (const OsError error = ReadLinkAt(
          entry.fd(), path, static_cast<std::size_t>(status.st_size), &link);
      error != OsError::kNone) {
    return error;
  }
  *next = !link.empty() && link.front() == '/' ? link
                                               : JoinName(ParentOf(path), link);
  return OsError::kNone;
}

}  // namespace

/// open(2) of `path` with `flags`, following symbolic links only where
/// MayFollow allows: each step opens without following, and a link met is
/// checked and read through a handle of its own before what it names is
/// opened the same way. Nothing is ever opened through another account's
/// link, so a refusal comes before anything is read or written.
OsError OpenTrusted(const std::string& path, int flags, int* fd) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    *fd = open(current.c_str(), flags | O_NOFOLLOW);
    if (*fd >= 0) return OsError::kNone;
    if (errno != ELOOP) return MapOpenErrno(errno, current);
    std::string next;
    if (const OsError error = ReadTrustedLink(current, &next);
        error != OsError::kNone) {
      return error;
    }
    // An entry that is no link any more was swapped meanwhile: open it again.
    if (!next.empty()) current = next;
  }
  return MapErrno(ELOOP);
}

/// Follows `path` through symbolic links, as far as MayFollow allows, to
/// the entry that is not one, which need not exist.
OsError FollowLinks(const std::string& path, std::string* resolved) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string next;
    if (const OsError error = ReadTrustedLink(current, &next);
        error != OsError::kNone) {
      return error;
    }
    if (next.empty()) {
      *resolved = current;
      return OsError::kNone;
    }
    current = next;
  }
  return MapErrno(ELOOP);
}

}  // namespace runtime::posix
