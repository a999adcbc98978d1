// Diagnostic codes of manifest reading and checking: the document, its entries, release paths
// and the release's identity. How the codes are read: diag_codes.h.
#pragma once

namespace kvn::diag {

// Invalid: a manifest of more than 128 MiB of text
inline constexpr const char* kManifestTooLarge = "D4aeebe05";
// Invalid: not the manifest document (not JSON, or keys missing, repeated or unknown)
inline constexpr const char* kManifestMalformed = "D41d7197c";
// Unsupported: a manifest naming a format this installer does not read
inline constexpr const char* kManifestFormatUnreadable = "De9b6d2d3";
// Unsupported: a manifest whose format is not kestrune-release-manifest/1
inline constexpr const char* kManifestFormatWrong = "D90d3e10a";
// Invalid: chunking other than fastcdc-2020/kdx1 with 256 KiB, 1 MiB and 4 MiB
inline constexpr const char* kChunkingWrong = "D5301998d";
// Invalid: a product, package, channel, platform or release id that is not a slug
inline constexpr const char* kIdentityNotSlug = "Dc943fa7a";
// Invalid: a label over 32 bytes or with other than letters, digits, '+', '-' and '.'
inline constexpr const char* kLabelInvalid = "D444133df";
// Invalid: a nativeBuild or contentVersion that is not a version text
inline constexpr const char* kVersionTextInvalid = "D95895352";
// Invalid: a version outside 1 to 2147483646
inline constexpr const char* kVersionOutOfRange = "Dbbd0918f";
// Invalid: a minUpdaterVersion of 0
inline constexpr const char* kMinUpdaterVersionZero = "D30d524bd";
// Invalid: a time not written YYYY-MM-DDTHH:MM:SSZ, or no such day
inline constexpr const char* kTimestampMalformed = "De428b061";
// Invalid: a notAfter not later than createdUtc
inline constexpr const char* kNotAfterNotLater = "D1edf3e4a";
// Invalid: more than 200000 files, 1000000 chunks or 100000 packs
inline constexpr const char* kTooManyEntries = "D83d7e850";
// Invalid: a pack of 0 bytes or over 256 MiB
inline constexpr const char* kPackSizeOutOfRange = "D729190cf";
// Invalid: two chunks with the same digest
inline constexpr const char* kChunkListedTwice = "De5df4f25";
// Invalid: a chunk that decodes to 0 bytes or over 4 MiB
inline constexpr const char* kChunkSizeOutOfRange = "Dba118689";
// Invalid: a chunk naming a pack the manifest does not list
inline constexpr const char* kChunkPackUnknown = "D4d9a6f06";
// Invalid: a chunk whose stored bytes lie outside its pack or do not fit its codec
inline constexpr const char* kChunkOutsidePack = "Dfba5e550";
// Invalid: files not in strictly increasing order of their paths
inline constexpr const char* kFilesOutOfOrder = "Dcaea133d";
// Invalid: two file paths that differ only in letter case
inline constexpr const char* kFileNamesDifferInCase = "D4e08ee0c";
// Invalid: a file and a folder with one name, whatever the letter case
inline constexpr const char* kFileFolderNameClash = "D18b561e5";
// Invalid: a prefix over 30 hex digits or with upper-case digits
inline constexpr const char* kPrefixInvalid = "D6987ff9e";
// Invalid: a prefix on an empty file
inline constexpr const char* kPrefixOnEmptyFile = "D7cce4b12";
// Invalid: a file naming a chunk the manifest does not list
inline constexpr const char* kFileChunkUnknown = "D18b3341c";
// Invalid: a file whose chunks do not add up to its size
inline constexpr const char* kFileSizeNotChunkSum = "D4d7ab736";
// Invalid: a launch file that is not one of the release's files
inline constexpr const char* kLaunchFileNotListed = "De2716865";
// Invalid: a manifest not spelled as canonical two-space JSON with one final line feed
inline constexpr const char* kManifestNotCanonical = "Da4d8fc6c";
// Unsafe: a file path of 0 or more than 240 bytes
inline constexpr const char* kPathLengthOutOfRange = "D03b3d11c";
// Unsafe: a file path with an empty part (leading, trailing or double '/')
inline constexpr const char* kPathPartEmpty = "D9356d4e9";
// Unsafe: a part of a file path over 120 bytes
inline constexpr const char* kPathPartTooLong = "Db47148e0";
// Unsafe: a file path holding '.' or '..'
inline constexpr const char* kPathPartDots = "Dfc178c82";
// Unsafe: a part of a file path beginning with a space or ending with a space or '.'
inline constexpr const char* kPathPartSpaceOrDot = "D7482fab4";
// Unsafe: a file path holding other than printable ASCII, or one of " * : < > ? \ |
inline constexpr const char* kPathCharacterForbidden = "De2a2f861";
// Unsafe: a part of a file path that is a reserved Windows device name
inline constexpr const char* kPathDeviceName = "D59c261a3";
// Mismatch: a release made for another product
inline constexpr const char* kProductMismatch = "De6ac5b3f";
// Mismatch: a release made for another platform
inline constexpr const char* kPlatformMismatch = "D712bb77b";
// Mismatch: a release of another package than the one asked for
inline constexpr const char* kPackageMismatch = "D37e45440";
// Mismatch: a release made for another channel than the one offering it
inline constexpr const char* kChannelMismatch = "Dffcbaedb";
// Unsupported: a minUpdaterVersion above this installer's updater version
inline constexpr const char* kUpdaterTooOld = "D7ecdc0cf";

}  // namespace kvn::diag
