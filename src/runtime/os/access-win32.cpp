// Who may use a file on Windows: the plans of the access of each file the
// program makes (the probe, a copy) and the one maker that gives a plan at
// the file's creation; the discretionary access list that a copy takes
// from its model or the file it replaces, and whether one list grants more
// than another.
#include <aclapi.h>

#include <string>
#include <vector>

#include "runtime/os/win32.h"

namespace runtime::win32 {
namespace {

/// What the running account may always do with a file the program makes:
/// write and remove it, so that its own files never block a later run, as
/// a file's owner keeps its write bit on Linux. Not read: it reads the
/// file's model, and so the file, through the model's own list.
constexpr DWORD kOwnAccess = FILE_GENERIC_WRITE | DELETE;

/// The running account, as the process's token names it.
class RunningAccount {
 public:
  OsError Read() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return LastError();
    }
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    user_.resize(needed);
    const bool read =
        needed != 0 &&
        GetTokenInformation(token, TokenUser, user_.data(), needed, &needed);
    const OsError error = read ? OsError::kNone : LastError();
    CloseHandle(token);
    return error;
  }
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }

 private:
  std::vector<char> user_;
};

PSID SidOf(const ACCESS_ALLOWED_ACE* entry) {
  return const_cast<DWORD*>(&entry->SidStart);
}

/// The entry of `list` at `index`; allowed and denied entries share a form.
const ACCESS_ALLOWED_ACE* EntryAt(PACL list, DWORD index) {
  void* entry = nullptr;
  return GetAce(list, index, &entry)
             ? static_cast<const ACCESS_ALLOWED_ACE*>(entry)
             : nullptr;
}

/// Whether `list` holds an entry of the type of `entry` for its account,
/// with at least its rights.
bool HoldsAtLeast(PACL list, const ACCESS_ALLOWED_ACE* entry) {
  for (DWORD i = 0; i < list->AceCount; ++i) {
    const ACCESS_ALLOWED_ACE* held = EntryAt(list, i);
    if (held != nullptr && held->Header.AceType == entry->Header.AceType &&
        (held->Mask & entry->Mask) == entry->Mask &&
        EqualSid(SidOf(held), SidOf(entry))) {
      return true;
    }
  }
  return false;
}

/// Whether every entry of `type` in `list` but those of `exempt` is in
/// `other` with at least its rights.
bool EntriesIn(PACL list, BYTE type, PACL other, PSID exempt) {
  for (DWORD i = 0; i < list->AceCount; ++i) {
    const ACCESS_ALLOWED_ACE* entry = EntryAt(list, i);
    if (entry == nullptr) return false;
    if (entry->Header.AceType == type && !EqualSid(SidOf(entry), exempt) &&
        !HoldsAtLeast(other, entry)) {
      return false;
    }
  }
  return true;
}

/// Whether every entry of `list` simply allows or denies: the forms that
/// grant under conditions or to parts of an object are not compared, so a
/// list that holds one is taken to grant more.
bool OnlyPlainEntries(PACL list) {
  for (DWORD i = 0; i < list->AceCount; ++i) {
    const ACCESS_ALLOWED_ACE* entry = EntryAt(list, i);
    if (entry == nullptr || (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE &&
                             entry->Header.AceType != ACCESS_DENIED_ACE_TYPE)) {
      return false;
    }
  }
  return true;
}

}  // namespace

OsError AccessList::ReadFrom(HANDLE file) {
  PSECURITY_DESCRIPTOR read = nullptr;
  const DWORD code =
      GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &list_, nullptr, &read);
  // A volume without access lists is open to all.
  if (code == ERROR_NOT_SUPPORTED) return OsError::kNone;
  if (code != ERROR_SUCCESS) return Translate(code);
  descriptor_.reset(read);
  return OsError::kNone;
}

OsError GrantsMore(const AccessList& list, const AccessList& than, bool* more) {
  RunningAccount account;
  if (const OsError error = account.Read(); error != OsError::kNone) {
    return error;
  }
  // Anything allowed here and not there, or denied there and not here.
  *more = than.list() != nullptr &&
          (list.list() == nullptr || !OnlyPlainEntries(list.list()) ||
           !EntriesIn(list.list(), ACCESS_ALLOWED_ACE_TYPE, than.list(),
                      account.sid()) ||
           !EntriesIn(than.list(), ACCESS_DENIED_ACE_TYPE, list.list(),
                      account.sid()));
  return OsError::kNone;
}

OsError OwnFileAccess::Prepare(const AccessList* model) {
  RunningAccount account;
  if (const OsError error = account.Read(); error != OsError::kNone) {
    return error;
  }
  // A model open to all leaves nothing to add; without a model, the
  // running account alone may use the file.
  PACL list = model != nullptr ? model->list() : nullptr;
  if (model == nullptr || list != nullptr) {
    EXPLICIT_ACCESS_W own = {};
    own.grfAccessPermissions = model != nullptr ? kOwnAccess : GENERIC_ALL;
    own.grfAccessMode = GRANT_ACCESS;
    own.grfInheritance = NO_INHERITANCE;
    own.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    own.Trustee.TrusteeType = TRUSTEE_IS_USER;
    own.Trustee.ptstrName = static_cast<LPWSTR>(account.sid());
    PACL merged = nullptr;
    if (const DWORD code = SetEntriesInAclW(1, &own, list, &merged);
        code != ERROR_SUCCESS) {
      return Translate(code);
    }
    list_.reset(merged);
    list = merged;
  }
  // Protected, so that the directory's inherited entries are not added.
  if (!InitializeSecurityDescriptor(&descriptor_,
                                    SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED,
                                    SE_DACL_PROTECTED)) {
    return LastError();
  }
  attributes_ = {sizeof attributes_, &descriptor_, FALSE};
  return OsError::kNone;
}

OsError PlanProbeAccess(NewFileAccess* plan) {
  plan->attributes = FILE_ATTRIBUTE_NORMAL;
  return OsError::kNone;
}

/// The list of a new file with the model `model` and the list of `like`:
/// that of `like` where it grants no more than `model`'s, so that a
/// replaced file keeps who may use it, else the model's, so that a copy
/// kept from an earlier run that grants more than its source does not
/// pass that on; with the running account's own access either way.
OsError PlanNewFileAccess(HANDLE model, HANDLE like, NewFileAccess* plan) {
  plan->attributes = FILE_ATTRIBUTE_NORMAL;
  if (like != nullptr) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(like, &information)) return LastError();
    if (const DWORD kept = information.dwFileAttributes & kKeptAttributes;
        kept != 0) {
      plan->attributes = kept;
    }
  }
  if (model == nullptr) return plan->security.Prepare(nullptr);
  if (plan->model.ReadFrom(model) != OsError::kNone) {
    return OsError::kModelUnreadable;
  }
  if (like != nullptr) {
    if (const OsError error = plan->like.ReadFrom(like);
        error != OsError::kNone) {
      return error;
    }
    bool more = false;
    if (const OsError error = GrantsMore(plan->like, plan->model, &more);
        error != OsError::kNone) {
      return error;
    }
    // A volume without lists has nothing to keep.
    if (!more && plan->like.descriptor() != nullptr) {
      return plan->security.Prepare(&plan->like);
    }
  }
  return plan->security.Prepare(&plan->model);
}

OsError MakeNewFile(const std::string& name, DWORD share, NewFileAccess* plan,
                    Handle* handle) {
  HANDLE created = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                               share, plan->security.attributes(), CREATE_NEW,
                               plan->attributes, nullptr);
  if (created == INVALID_HANDLE_VALUE) return LastError();
  *handle = reinterpret_cast<Handle>(created);
  return OsError::kNone;
}

}  // namespace runtime::win32
