// Diagnostic codes of the host hooks: sealing state files for the current user. The sealed
// form's own codes (too large, not sealed) are the library's, as every sealer raises them.
#pragma once

namespace kvn::diag {

// Invalid: the user's key could not be had or made, or the bytes could not be sealed
inline constexpr const char* kSealFailed = "D71deda72";
// Invalid: sealed bytes that this user's key cannot open
inline constexpr const char* kUnsealFailed = "D32842662";
// Unsafe: the key folder, or the folder it would be made in, belongs to another account
inline constexpr const char* kSealFolderOfAnother = "D9c3e51f0";

}  // namespace kvn::diag
