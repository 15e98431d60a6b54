// Who may use a file on POSIX: the umask, owners and groups, permission
// bits and the access ACL, kept as the extended attribute that holds it
// (no library is needed). Each kind of file the program makes has its plan
// here (the probe, a copy, the turn file), and GiveNewFileAccess gives
// every plan: a new file gets all of its access before anybody else may
// open it, and never more on the way.
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/os/posix.h"

namespace runtime::posix {
namespace {

/// The attribute of a file's access ACL. A directory's default ACL, which
/// files made in it inherit as their access ACL, is another attribute.
constexpr char kAccessAcl[] = "system.posix_acl_access";

/// The form of that attribute: a version, then entries of a tag, the
/// permissions (read 4, write 2, execute 1) and an id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;
constexpr std::uint16_t kAclUserObject = 0x01;
constexpr std::uint16_t kAclGroupObject = 0x04;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;

/// Whether `code` says that the file has no access ACL, or that its file
/// system keeps none.
bool NoAcl(int code) { return code == ENODATA || code == ENOTSUP; }

std::uint32_t Little(const std::vector<char>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void PutLittle(std::vector<char>* bytes, std::size_t at, std::uint16_t value) {
  (*bytes)[at] = static_cast<char>(value & 0xFF);
  (*bytes)[at + 1] = static_cast<char>(value >> 8);
}

/// `acl` with the permissions of its owner, its mask (or its owning group,
/// where it has no mask) and others those of `mode`, as a chmod(2) to
/// `mode` would leave it; false for a list of another form.
bool LimitAcl(std::vector<char>* acl, mode_t mode) {
  if (acl->size() < kAclHeaderSize ||
      (acl->size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      Little(*acl, 0, 4) != kAclVersion) {
    return false;
  }
  bool masked = false;
  for (std::size_t at = kAclHeaderSize; at < acl->size(); at += kAclEntrySize) {
    masked = masked || Little(*acl, at, 2) == kAclMask;
  }
  const std::uint16_t group_tag = masked ? kAclMask : kAclGroupObject;
  for (std::size_t at = kAclHeaderSize; at < acl->size(); at += kAclEntrySize) {
    const auto tag = static_cast<std::uint16_t>(Little(*acl, at, 2));
    if (tag == kAclUserObject) PutLittle(acl, at + 2, (mode >> 6) & 7);
    if (tag == group_tag) PutLittle(acl, at + 2, (mode >> 3) & 7);
    if (tag == kAclOther) PutLittle(acl, at + 2, mode & 7);
  }
  return true;
}

/// Whether `acl`, of the form LimitAcl takes, says no more than the
/// permission bits it holds: no entry names an account or a group, and a
/// mask lets the owning group have just what that group's entry gives.
bool JustTheMode(const std::vector<char>& acl) {
  std::uint32_t group = 0;
  std::optional<std::uint32_t> mask;
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    const std::uint32_t tag = Little(acl, at, 2);
    const std::uint32_t permissions = Little(acl, at + 2, 2);
    if (tag == kAclGroupObject) group = permissions;
    if (tag == kAclMask) mask = permissions;
    if (tag != kAclUserObject && tag != kAclGroupObject && tag != kAclMask &&
        tag != kAclOther) {
      return false;
    }
  }
  return !mask || *mask == group;
}

/// The permissions of the entry tagged `tag` of the well-formed `acl`.
mode_t AclPermissions(const std::vector<char>& acl, std::uint16_t tag) {
  for (std::size_t at = kAclHeaderSize; at + kAclEntrySize <= acl.size();
       at += kAclEntrySize) {
    if (Little(acl, at, 2) == tag) return Little(acl, at + 2, 2) & 7;
  }
  return 0;
}

/// The access ACL of the file that `get` reads the attribute of, as
/// getxattr(2) does, in `*acl`, empty when it has none.
template <typename Get>
OsError ReadAcl(const Get& get, std::vector<char>* acl) {
  // The list may outgrow the size asked first before it is read: ERANGE.
  ssize_t size = 0;
  do {
    size = get(nullptr, 0);
    if (size >= 0) {
      acl->resize(static_cast<std::size_t>(size));
      size = get(acl->data(), acl->size());
    }
  } while (size < 0 && errno == ERANGE);
  if (size < 0) {
    acl->clear();
    return NoAcl(errno) ? OsError::kNone : MapErrno(errno);
  }
  acl->resize(static_cast<std::size_t>(size));
  return OsError::kNone;
}

/// The access ACL of `fd` in `*acl`, empty when it has none.
OsError ReadAccessAcl(int fd, std::vector<char>* acl) {
  return ReadAcl(
      [fd](char* value, std::size_t size) {
        return fgetxattr(fd, kAccessAcl, value, size);
      },
      acl);
}

}  // namespace

mode_t ReadUmask() {
  // Nothing creates a file in between: the adapter reads it before any.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

mode_t NormalMode(mode_t umask) { return (0666 & ~umask) | S_IWUSR; }

/// Only the privileged may give a file away, and others may still give it
/// one of their groups; what is in place stays as it is.
OsError GiveOwner(int fd, uid_t owner, gid_t group, struct stat* status) {
  if (status->st_uid != owner) {
    if (fchown(fd, owner, group) == 0) {
      status->st_uid = owner;
      status->st_gid = group;
    } else if (errno != EPERM) {
      return MapErrno(errno);
    }
  }
  if (status->st_gid != group) {
    if (fchown(fd, static_cast<uid_t>(-1), group) == 0) {
      status->st_gid = group;
    } else if (errno != EPERM) {
      return MapErrno(errno);
    }
  }
  return OsError::kNone;
}

namespace {

/// The status of `file`, as it was seen or now.
OsError StatusOf(SeenFile file, struct stat* status) {
  if (file.status != nullptr) {
    *status = *file.status;
    return OsError::kNone;
  }
  return fstat(file.fd, status) == 0 ? OsError::kNone : MapErrno(errno);
}

}  // namespace

OsError PlanNewFileAccess(SeenFile model, SeenFile like, mode_t umask,
                          NewFileAccess* plan) {
  *plan = NewFileAccess{};
  plan->mode = NormalMode(umask);
  struct stat status;
  if (like.fd >= 0) {
    if (const OsError error = StatusOf(like, &status);
        error != OsError::kNone) {
      return error;
    }
    plan->mode = (status.st_mode & kAccessBits) | S_IWUSR;
  }
  if (model.fd < 0) return OsError::kNone;
  if (const OsError error = StatusOf(model, &status); error != OsError::kNone) {
    return error;
  }
  plan->modelled = true;
  plan->owner = status.st_uid;
  plan->group = status.st_gid;
  plan->mode &= (status.st_mode & kAccessBits) | S_IWUSR;
  plan->mode |= S_IWUSR;
  return ReadAccessAcl(model.fd, &plan->acl);
}

/// Root gives the probe the directory's owner and group where the
/// directory is another account's, as far as it may; a group it cannot
/// give leaves the probe's group bits as they are, since the probe never
/// receives bytes. It gets no ACL, so none that the directory passes on.
OsError PlanProbeAccess(int directory, mode_t umask, NewFileAccess* plan) {
  *plan = NewFileAccess{};
  plan->mode = NormalMode(umask);
  plan->group_bits_need_group = false;
  if (geteuid() != 0) return OsError::kNone;
  struct stat holder;
  if (fstatat(directory, "", &holder, AT_EMPTY_PATH) != 0) {
    return MapErrno(errno);
  }
  if (holder.st_uid == 0) return OsError::kNone;
  plan->modelled = true;
  plan->owner = holder.st_uid;
  plan->group = holder.st_gid;
  return OsError::kNone;
}

/// The owner comes first, so that its quota counts what is written. Then
/// the list, limited to the permissions, sets those permissions in the
/// same step; without one, the list the directory passed on goes, while
/// the permissions of the file just made still mask it off, and the
/// permissions follow. A file system that keeps no lists gets the
/// permissions alone only where they say all that the list says.
OsError GiveNewFileAccess(int fd, const NewFileAccess& plan,
                          struct stat* status) {
  mode_t mode = plan.mode;
  if (plan.modelled) {
    if (const OsError error = GiveOwner(fd, plan.owner, plan.group, status);
        error != OsError::kNone) {
      return error;
    }
    // That group was never given the bytes.
    if (plan.group_bits_need_group && status->st_gid != plan.group) {
      mode &= ~static_cast<mode_t>(S_IRWXG);
    }
  }
  if (plan.acl.empty()) {
    if (const OsError error = RemoveAccessAcl(fd); error != OsError::kNone) {
      return error;
    }
  } else {
    std::vector<char> acl = plan.acl;
    if (!LimitAcl(&acl, mode)) return OsError::kAccessDenied;
    if (fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0) {
      return OsError::kNone;
    }
    if (errno != ENOTSUP) return MapErrno(errno);
    if (!JustTheMode(acl)) return OsError::kAccessDenied;
  }
  if (!HasMode(*status, mode) && fchmod(fd, mode) != 0) return MapErrno(errno);
  return OsError::kNone;
}

OsError PlanTurnAccess(NewFileAccess* plan) {
  struct stat directory;
  if (stat(".", &directory) != 0) return MapErrno(errno);
  std::vector<char> acl;
  if (const OsError error = ReadAcl(
          [](char* value, std::size_t size) {
            return getxattr(".", kAccessAcl, value, size);
          },
          &acl);
      error != OsError::kNone) {
    return error;
  }
  // With an ACL, the group bits of the mode are its mask, which may grant
  // more than the owning group has.
  const mode_t group = acl.empty() ? (directory.st_mode & S_IRWXG) >> 3
                                   : AclPermissions(acl, kAclGroupObject);
  *plan = NewFileAccess{};
  plan->modelled = true;
  plan->owner = directory.st_uid;
  plan->group = directory.st_gid;
  plan->mode = S_IRUSR | S_IWUSR;
  if ((group & 2) != 0) plan->mode |= S_IRGRP | S_IWGRP;
  if ((directory.st_mode & S_IWOTH) != 0) plan->mode |= S_IROTH | S_IWOTH;
  return OsError::kNone;
}

void DropResourceRights() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, rights) != 0) return;
  __user_cap_data_struct& word = rights[CAP_TO_INDEX(CAP_SYS_RESOURCE)];
  const std::uint32_t bit = CAP_TO_MASK(CAP_SYS_RESOURCE);
  if (geteuid() != 0 &&
      ((word.effective | word.permitted | word.inheritable) & bit) == 0) {
    return;
  }
  // Out of the bounding set first, so that no program this one starts as
  // root gets it back; that takes a right the process may lack.
  prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  syscall(SYS_capset, &header, rights);
}

OwnersLimits::OwnersLimits(const struct stat& file) {
  if (file.st_uid == 0) return;
  group_ = setfsgid(file.st_gid);
  user_ = setfsuid(file.st_uid);
  changed_ = true;
  // setfsuid tells no failure but by the identity that it leaves.
  const auto now = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  taken_ = now == file.st_uid;
}

OwnersLimits::~OwnersLimits() {
  if (!changed_) return;
  setfsuid(static_cast<uid_t>(user_));
  setfsgid(static_cast<gid_t>(group_));
}

OsError RemoveAccessAcl(int fd) {
  if (fremovexattr(fd, kAccessAcl) != 0 && !NoAcl(errno)) {
    return MapErrno(errno);
  }
  return OsError::kNone;
}

}  // namespace runtime::posix
