// Constants compiled into the program: there is no configuration file. Test and demo variants
// are built with other values (build settings KST_CONTENT_URL, KST_CA_BUNDLE, KST_TRUST_ROOTS).
#pragma once

#include <memory>
#include <string_view>

#include "net/http.h"
#include "trust.h"

namespace kvn::settings {

// The content server's base URL as built in.
std::string_view content_url();

// The trust-roots text this build was made with.
std::string_view trust_roots_text();

// The installer's trust roots, parsed afresh for every package it installs.
Result<TrustRoots> trust_roots();

// The root certificates of the content server's TLS: the only ones the program trusts.
std::shared_ptr<const RootStore> root_store();

}  // namespace kvn::settings
