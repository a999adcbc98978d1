// Constants compiled into the program: there is no configuration file.
#pragma once

#include <string_view>

#include "trust.h"

namespace kvn::settings {

// The trust-roots text this build was made with (build setting KST_TRUST_ROOTS).
std::string_view trust_roots_text();

// The installer's trust roots, parsed afresh for every package it installs.
Result<TrustRoots> trust_roots();

}  // namespace kvn::settings
