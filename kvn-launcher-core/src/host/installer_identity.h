// Who the setup program is to a release: the values its context record carries, and the values
// the release tool checks a release against before players' installers meet it. Both read them
// here, so that a release the tool passes is one the installer accepts.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvn::host {

// The product every release of the setup program must name.
inline constexpr std::string_view kInstallerProduct = "kestrune-client";
// The platform every release of the setup program must name.
inline constexpr std::string_view kInstallerPlatform = "windows-x64";
// The channel the setup program follows.
inline constexpr std::string_view kInstallerChannel = "stable";
// The updater version of this setup program: a release whose "minUpdaterVersion" is higher is
// refused by it.
inline constexpr std::uint32_t kInstallerUpdaterVersion = 29;

}  // namespace kvn::host
