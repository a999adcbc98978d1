#include "settings.h"

namespace kvn::embedded {
std::string_view trust_roots_text();
std::string_view ca_bundle_text();
std::string_view content_url_text();
}  // namespace kvn::embedded

namespace kvn::settings {

std::string_view content_url() {
  // The URL comes from a one-line file: an editor's final line break is no part of it.
  std::string_view url = embedded::content_url_text();
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r' || url.back() == ' '))
    url.remove_suffix(1);
  return url;
}

std::string_view trust_roots_text() { return embedded::trust_roots_text(); }

Result<TrustRoots> trust_roots() { return parse_trust_roots(trust_roots_text()); }

std::shared_ptr<const RootStore> root_store() {
  static const auto roots =
      std::make_shared<const RootStore>(RootStore{std::string(embedded::ca_bundle_text())});
  return roots;
}

}  // namespace kvn::settings
