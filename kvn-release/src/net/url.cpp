/*
 * Builds https addresses from untrusted text by accepting a narrow set of characters and refusing
 * the rest, with no escaping or decoding. parse_base_url splits the text into host, port and path,
 * checks each and makes the path end in '/'. join relies on that slash to append a relative path
 * by plain concatenation, then checks the combined path again. Each refusal is an Insecure error
 * with its own code, and no partly filled address is returned.
 */
#include "net/url.h"

#include "net/net_codes.h"

namespace kvn {
namespace {

auto insecure(const char* code) {
  return fail(ReleaseError::insecure(code));
}

bool segment_ok(std::string_view s) {
  // '.' and '..' are refused because a client or server that normalizes paths would resolve them
  // to a folder outside the base.
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Every "/"-separated segment of `path` with its leading and trailing "/" removed.
bool segments_ok(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // The bare root "/" trims to nothing and is accepted.
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // With no further slash the count is npos, which takes the rest. An inner double slash, as in
    // "a//b", yields an empty segment and fails.
    if (!segment_ok(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status check_path(std::string_view path) {
  if (!path.starts_with('/')) return insecure(diag::kUrlPathNotAbsolute);
  // Must be tested before segments_ok, which strips leading slashes and would accept "//a" as "a".
  if (path != "/" && path.starts_with("//")) return insecure(diag::kUrlPathDoubleSlash);
  if (!segments_ok(path)) return insecure(diag::kUrlPathPartInvalid);
  return {};
}

// Lowercases the host in place, so addresses differing only in host case compare equal. A trailing
// dot leaves an empty last label and is refused.
Status check_host(std::string& host) {
  if (host.empty() || host.size() > 253) return insecure(diag::kUrlHostLength);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool only_digits_and_dots = true;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return insecure(diag::kUrlHostLabelInvalid);
    }
    for (char c : label) {
      bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') {
        return insecure(diag::kUrlHostLabelInvalid);
      }
      if (!digit) only_digits_and_dots = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (only_digits_and_dots) return insecure(diag::kUrlHostNumeric);
  return {};
}

}  // namespace

// Appended piece by piece: GCC 12 at -O3 raises a false -Wrestrict on `"literal" + string`
// once inlined, which -Werror would make fatal.
std::string ReleaseUrl::text() const {
  std::string out;
  out.reserve(host_.size() + path_.size() + 16);
  out.append("https://").append(host_);
  if (port_) out.append(":").append(std::to_string(*port_));
  out.append(path_);
  return out;
}

Result<ReleaseUrl> parse_base_url(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return insecure(diag::kUrlNoScheme);
  if (text.substr(0, sep) != "https") return insecure(diag::kUrlNotHttps);
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("#%?\\") != std::string_view::npos) {
    return insecure(diag::kUrlCharacterForbidden);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find_first_of("@[]") != std::string_view::npos) {
    return insecure(diag::kUrlAuthorityInvalid);
  }
  ReleaseUrl url;
  // Splits at the last colon; an earlier one stays in the host, where check_host refuses it.
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // Five digits keep the value at 99999 or less, so the sum below cannot overflow before the
    // range test.
    if (port.empty() || port.size() > 5) return insecure(diag::kUrlPortInvalid);
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return insecure(diag::kUrlPortInvalid);
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return insecure(diag::kUrlPortInvalid);
    url.port_ = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  url.host_ = std::string(authority);
  if (auto s = check_host(url.host_); !s) return fail(std::move(s.error()));
  if (auto s = check_path(path); !s) return fail(std::move(s.error()));
  url.path_ = std::string(path);
  if (!url.path_.ends_with('/')) url.path_ += '/';
  return url;
}

Result<ReleaseUrl> join(const ReleaseUrl& base, std::string_view relative) {
  if (!base.path_.ends_with('/')) return insecure(diag::kUrlBaseNoSlash);
  if (relative.empty()) return base;
  // Trimmed for the check only: "v1/" is tested as "v1" but appended with its slash. A leading
  // slash, or nothing but slashes, gives an empty segment and is refused.
  std::string_view trimmed = relative;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = trimmed.find('/', start);
    if (!segment_ok(
            trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return insecure(diag::kUrlPathPartInvalid);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  ReleaseUrl url = base;
  url.path_ += relative;
  if (auto s = check_path(url.path_); !s) return fail(std::move(s.error()));
  return url;
}

}  // namespace kvn
