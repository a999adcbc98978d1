// Name rules shared by the release formats, the release source and the install layout.
#pragma once

#include <string_view>

namespace kvn {

// A product, package, channel or platform name: 1 to 64 bytes, first [a-z0-9], then
// [a-z0-9._-].
bool is_slug(std::string_view text);

// A build or content version text: 1 to 64 bytes of [A-Za-z0-9+._-].
bool is_version_text(std::string_view text);

// A release label: 0 to 32 bytes of [A-Za-z0-9+.-].
bool is_label(std::string_view text);

}  // namespace kvn
