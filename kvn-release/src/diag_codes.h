// Diagnostic codes of the release library as a whole: the kinds whose display is a bare code,
// hex and digests, chunks, trust roots and signatures, and the codes more than one area raises
// (package names, the sealed form). What is said here holds for the codes of every area's
// header as well (install_codes.h, manifest_codes.h, net_codes.h, host_codes.h): each is "D" and
// eight hex digits; players and support see them, so a code never changes meaning once
// released. The word before each meaning is the error kind it comes with.
#pragma once

namespace kvn::diag {

// Rollback: the offered release is older than the one the channel already gave
inline constexpr const char* kRollbackToOlder = "Df511536b";
// Rollback: the offered release has the accepted version but another manifest
inline constexpr const char* kRollbackSameVersion = "De555dba5";
// Expired: the release's notAfter has passed
inline constexpr const char* kReleaseExpired = "Dd41a97cd";
// DiskSpace: the volume has less room than the update needs
inline constexpr const char* kDiskSpaceShort = "D3c989012";
// Cancelled: the work was stopped on request
inline constexpr const char* kCancelled = "D845df81c";
// Invalid: hex text with an odd number of digits
inline constexpr const char* kHexOddLength = "D181380bb";
// Invalid: hex text holding something other than 0-9 and a-f
inline constexpr const char* kHexBadDigit = "Df1731a84";
// Invalid: a SHA-256 that is not 64 hex digits
inline constexpr const char* kDigestWrongLength = "Dfc200e63";
// a digest field written with upper-case hex digits (the JSON reader's message)
inline constexpr const char* kDigestUpperCase = "Db6bca2d8";
// Integrity: a raw chunk not of its size, or a chunk that does not decode to its SHA-256
inline constexpr const char* kChunkDigestMismatch = "D8d819c2e";
// Integrity: a zstd chunk that does not decode to exactly its size
inline constexpr const char* kZstdChunkBroken = "D54e3b5fb";
// Invalid: a trust-roots line without both a key id and a public key
inline constexpr const char* kTrustLineIncomplete = "Ddffb0bcb";
// Invalid: a public key that is not 32 bytes
inline constexpr const char* kPublicKeyWrongLength = "Dd058a039";
// Invalid: a key id that is not the start of its public key's SHA-256
inline constexpr const char* kKeyIdNotOfKey = "Df6fb38c1";
// Invalid: trust roots with more than 8 keys
inline constexpr const char* kTooManyTrustKeys = "D6e538fd5";
// Signature: trust roots without a single key
inline constexpr const char* kNoTrustKeys = "D6cc603ed";
// Invalid: trust roots that hold the developers' test key
inline constexpr const char* kTestKeyInRoots = "Df7f51a3f";
// Invalid: a key id that appears twice in the trust roots
inline constexpr const char* kKeyIdRepeated = "D1b79df36";
// Signature: a signature document over 4096 bytes
inline constexpr const char* kSignatureDocumentTooLong = "D84a82473";
// Signature: a signature document that is not the signature JSON document
inline constexpr const char* kSignatureDocumentMalformed = "D497785aa";
// Signature: a signature document of another format than kestrune-release-signature/1
inline constexpr const char* kSignatureFormatUnknown = "Db84dfaca";
// Signature: a manifest signed by no key of the trust roots
inline constexpr const char* kSignerNotTrusted = "De628402e";
// Signature: a signature not written in hex
inline constexpr const char* kSignatureNotHex = "Df4ecf01b";
// Signature: a signature that is not 64 bytes
inline constexpr const char* kSignatureWrongLength = "Dacce318c";
// Signature: a signature that does not verify over the manifest bytes
inline constexpr const char* kSignatureDoesNotVerify = "D8fde6b60";
// Mismatch: a manifest whose SHA-256 is not the one the channel pointer names
inline constexpr const char* kManifestDigestNotPointed = "Da805c5b2";
// Mismatch: a manifest whose version is not the one the channel pointer names
inline constexpr const char* kManifestVersionNotPointed = "D23b95145";
// Invalid: a package or channel name that is not a slug
inline constexpr const char* kPackageNameNotSlug = "D2e82f61b";
// NotInstalled: no version of the package is installed
inline constexpr const char* kNothingInstalled = "Dc59a0c02";
// Invalid: bytes too large to be sealed
inline constexpr const char* kSealInputTooLarge = "Ded068680";
// Invalid: bytes that do not begin with the sealed form's magic
inline constexpr const char* kNotSealed = "Ddf0d0a69";

}  // namespace kvn::diag
