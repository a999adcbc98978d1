#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "host/invoking_user.h"

namespace kvn::host {
namespace {

// The variables the elevating programs leave for the program they start.
constexpr std::string_view kPkexecUid = "PKEXEC_UID";
constexpr std::string_view kSudoUid = "SUDO_UID";
constexpr std::string_view kSudoGid = "SUDO_GID";

// Room for one user database entry at first; grown while the lookup asks for more.
constexpr std::size_t kEntryBuffer = 1024;
// Room for the supplementary groups at first; getgrouplist says how many when there are more.
constexpr int kGroupsAtFirst = 32;

std::unexpected<OsError> refused() {
  return std::unexpected(OsError::from_errno(EPERM));
}

// A user or group id written in decimal; not the all-ones value, which the set-id calls read as
// "leave unchanged".
template <class Id>
std::optional<Id> parse_id(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  Id value = 0;
  const char* end = text->data() + text->size();
  auto [stop, err] = std::from_chars(text->data(), end, value);
  if (err != std::errc() || stop != end || value == std::numeric_limits<Id>::max()) {
    return std::nullopt;
  }
  return value;
}

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(kEntryBuffer);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 || found == nullptr) return std::nullopt;
  return Account{found->pw_name, found->pw_dir, found->pw_gid};
}

std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
  std::vector<gid_t> groups(kGroupsAtFirst);
  int count = static_cast<int>(groups.size());
  while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Root becoming `uid`: the user's groups and variables from the user database, or only the
// group given when the database does not know the user.
InvokingUser from_root(uid_t uid, gid_t gid, const std::optional<Account>& account) {
  InvokingUser user{uid, gid, std::vector<gid_t>{gid}, {}};
  if (!account) return user;
  user.groups = groups_of(account->name, gid);
  user.environment = {{"HOME", account->home}, {"USER", account->name}, {"LOGNAME", account->name}};
  return user;
}

}  // namespace

ProcessIds current_process_ids() {
  return {::getuid(), ::geteuid(), ::getgid(), ::getegid()};
}

std::expected<std::optional<InvokingUser>, OsError> invoking_user(const ProcessIds& ids,
                                                                  const VariableReader& variable) {
  if (ids.real_uid != ids.effective_uid || ids.real_gid != ids.effective_gid) {
    return InvokingUser{ids.real_uid, ids.real_gid, std::nullopt, {}};
  }
  if (ids.effective_uid != 0) return std::nullopt;

  std::optional<InvokingUser> user;
  if (const std::optional<std::string> pkexec = variable(kPkexecUid)) {
    const std::optional<uid_t> uid = parse_id<uid_t>(pkexec);
    if (!uid) return refused();
    const std::optional<Account> account = account_of(*uid);
    if (!account) return refused();
    user = from_root(*uid, account->gid, account);
  } else if (const std::optional<std::string> sudo = variable(kSudoUid)) {
    const std::optional<uid_t> uid = parse_id<uid_t>(sudo);
    const std::optional<gid_t> gid = parse_id<gid_t>(variable(kSudoGid));
    if (!uid || !gid) return refused();
    user = from_root(*uid, *gid, account_of(*uid));
  }
  // Root that root itself started through sudo or pkexec is root still.
  if (user && user->uid == 0) return std::nullopt;
  return user;
}

}  // namespace kvn::host
