#include "settings.h"

namespace kvn::embedded {
std::string_view trust_roots_text();
}

namespace kvn::settings {

std::string_view trust_roots_text() { return embedded::trust_roots_text(); }

Result<TrustRoots> trust_roots() { return parse_trust_roots(trust_roots_text()); }

}  // namespace kvn::settings
