// The accounts a test plays on one machine: the player who installs, and another local account
// of the same PC that attacks the player's installation. Everything here runs as root, which
// ignores owners and modes, so both are ordinary unprivileged users, made by the tests the first
// time one asks for them. POSIX only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::test {

struct LocalAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The installing player, and the other account of the same PC.
inline constexpr std::string_view kPlayerAccount = "kst-player";
inline constexpr std::string_view kOtherAccount = "kst-other";

// The account `name` (a system user with its own group, no home, no login), made when missing.
// Test programs running side by side may ask at once: whoever loses the race finds it made.
const LocalAccount& local_account(std::string_view name);
inline const LocalAccount& player_account() {
  return local_account(kPlayerAccount);
}
inline const LocalAccount& other_account() {
  return local_account(kOtherAccount);
}

// The command prefix that runs a program as `account`: its user and group, no other groups.
std::vector<std::string> as_account(const LocalAccount& account);

// Runs `body` in a child process as `account` and returns what it returns (or 128 + the signal
// that ended it, or -1 when the child could not become the account).
int run_as(const LocalAccount& account, const std::function<int()>& body);

// Hands `path` to `account`, with everything below it when `recursive`; links are not followed.
void give_to(const LocalAccount& account, const std::string& path, bool recursive = false);

}  // namespace kvn::test
