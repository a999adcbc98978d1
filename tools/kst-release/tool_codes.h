// Diagnostic codes of the release tool's own checks, for refusals the installer has no word for
// because it never asks (it reads only the ranges it needs). They read like the library's codes
// ("D" and eight hex digits) and never repeat one of them.
#pragma once

namespace kst {

// check-release --expect-version: the channel pointer names another version (a cache or a
// proxy still serves an old pointer, or the upload of the new one did not happen). Mismatch.
inline constexpr const char* kStalePointerCode = "D5c0e7a21";
// A pack holds more bytes than the manifest says. Mismatch.
inline constexpr const char* kLongPackCode = "D9b2f4c18";
// A file's chunks do not assemble to the file's size and digest. Integrity.
inline constexpr const char* kFileAssemblyCode = "D3e6a9d05";

}  // namespace kst
