// Diagnostic codes of the install engine: state files, the lock, downloading, assembling,
// placing the tree, switching and repair. An Io code names the step; the system's error travels
// beside it. How the codes are read: diag_codes.h.
#pragma once

namespace kvn::diag {

// Busy: the version record is there but cannot be read now
inline constexpr const char* kRecordUnreadable = "D0b6e4f27";
// Invalid: the JSON writer failed on the version record
inline constexpr const char* kRecordNotEncoded = "D6c7ef8f2";
// Invalid: the JSON writer failed on the journal
inline constexpr const char* kJournalNotEncoded = "De8b4220e";
// Invalid: a stored manifest whose layout is broken or whose signature part is too long
inline constexpr const char* kStoredManifestMalformed = "D13af7c9c";
// Io: the compressor failed on a stored manifest
inline constexpr const char* kStoredManifestNotCompressed = "Dcc48992b";
// Io: the package's folder could not be created, or the folders holding it flushed to the disk
inline constexpr const char* kPackageFolderNotMade = "D17c664be";
// Busy: an existing folder of the new version could not be moved aside
inline constexpr const char* kVersionFolderHeld = "D1924cae9";
// Io: the staged tree could not be renamed to its version folder, or the rename flushed to the
// disk
inline constexpr const char* kNewTreeNotMoved = "Dd7d3a94d";
// Integrity: a pack range still shorter than asked after every attempt
inline constexpr const char* kPackRangeIncomplete = "D1852e160";
// Io: a downloaded chunk's temporary file could not be created, written or closed
inline constexpr const char* kChunkFileNotWritten = "D480c5c6f";
// Io: a downloaded chunk's file could not be renamed to its name
inline constexpr const char* kChunkFileNotRenamed = "D7bcb2155";
// Unsafe: the fresh name of a downloaded chunk's temporary file was taken already
inline constexpr const char* kChunkTempTaken = "D91b75508";
// Io: a file to assemble could not be created
inline constexpr const char* kBuildFileNotCreated = "D7289a77a";
// Unsafe: the fresh name of a file to assemble was taken already
inline constexpr const char* kBuildFileTaken = "Df6f08cba";
// Io: a file being assembled could not be written
inline constexpr const char* kBuildFileNotWritten = "Dfe896cdf";
// Io: the last buffered bytes of an assembled file could not be written
inline constexpr const char* kBuildFileNotFlushed = "Df06d40ba";
// Integrity: an assembled file not of its size and SHA-256
inline constexpr const char* kBuiltFileWrong = "D35d2ac86";
// Io: assembled files could not be closed or flushed to the disk
inline constexpr const char* kBuildFilesNotSynced = "Da5937e89";
// Io: the folder of downloaded chunks could not be created
inline constexpr const char* kChunksFolderNotMade = "D7f00363e";
// Io: the folder of files being assembled could not be created
inline constexpr const char* kBuildFolderNotMade = "Dda9dbc6e";
// Io: a folder of new objects could not be flushed to the disk
inline constexpr const char* kObjectFoldersNotSynced = "D5e2b7a14";
// Io: an object's folder could not be created
inline constexpr const char* kObjectFolderNotMade = "Df56c4cf7";
// Io: a wrong object in the way could not be removed
inline constexpr const char* kStaleObjectNotRemoved = "De0f1d469";
// Io: a new object could not be made read-only
inline constexpr const char* kObjectNotReadOnly = "D0c257273";
// Io: a new object could not be renamed to its name
inline constexpr const char* kObjectNotRenamed = "D06c80e41";
// Io: an object could not be hard-linked into the tree
inline constexpr const char* kObjectNotLinked = "D9259c5d2";
// Io: an object could not be copied into the tree (flush and rename included)
inline constexpr const char* kObjectNotCopied = "De60d2081";
// Unsafe: the fresh name of the file an object is copied to before its rename was taken already
inline constexpr const char* kCopyBuildFileTaken = "Dd56e00f9";
// Io: the staging folder of the new tree could not be created, or its folders flushed to the disk
inline constexpr const char* kStageFolderNotMade = "Db05c2c4d";
// Integrity: an object the tree needs is missing or not of its length
inline constexpr const char* kObjectMissing = "D3de43045";
// Io: a file just placed in the tree could not be looked up
inline constexpr const char* kPlacedFileUnseen = "D74de873f";
// Integrity: a file just placed in the tree is not a file of its object's length
inline constexpr const char* kPlacedFileWrong = "D2bfce855";
// Io: a folder of the installed tree could not be listed
inline constexpr const char* kTreeNotListed = "D6ea39e83";
// Io: the launch file could not be looked up, or is missing
inline constexpr const char* kLaunchFileUnseen = "D50fc497b";
// Integrity: the launch file is no file, or not of its length
inline constexpr const char* kLaunchFileAltered = "D1a97cce5";
// Busy: repair left damaged paths it could not fix
inline constexpr const char* kRepairIncomplete = "D3346fb5c";
// Io: a folder repair placed files in could not be flushed to the disk
inline constexpr const char* kRepairedFolderNotSynced = "D6c1f0a93";
// Invalid: a path in the tree would reach the system's path limit
inline constexpr const char* kPathTooLongForRoot = "D8ff5c078";
// Unsupported: a file of the release is larger than the root's volume can hold (FAT32)
inline constexpr const char* kFileTooLargeForVolume = "D4f1e3a27";
// Io: the folder of a file written whole could not be created, or its entry flushed to the disk
inline constexpr const char* kAtomicFolderNotMade = "Da31800d5";
// Io: the temporary file of a file written whole could not be created
inline constexpr const char* kAtomicTempNotCreated = "D0664b354";
// Unsafe: the fresh name of the temporary file of a file written whole was taken already
inline constexpr const char* kAtomicTempTaken = "Db46e58df";
// Io: the temporary file of a file written whole could not be written
inline constexpr const char* kAtomicTempNotWritten = "D226f229f";
// Io: the temporary file of a file written whole could not be flushed
inline constexpr const char* kAtomicTempNotSynced = "D903369e9";
// Io: the temporary file of a file written whole could not be renamed over it, or the rename
// flushed to the disk
inline constexpr const char* kAtomicRenameFailed = "D5d09469f";
// Unsafe: a relative path that is absolute or names a drive
inline constexpr const char* kJoinedPathAbsolute = "De7469507";
// Unsafe: a relative path with an empty, '.', '..' or otherwise unplain part
inline constexpr const char* kJoinedPartNotPlain = "D3f9979bc";
// Io: a parent folder of a file to place could not be looked up
inline constexpr const char* kParentUnseen = "D6eb9e438";
// Unsafe: a parent folder of a file to place is a link or reparse point
inline constexpr const char* kParentIsLink = "Dc270ff1d";
// Io: a parent folder of a file to place could not be created
inline constexpr const char* kParentNotMade = "Dcafb205e";
// Unsafe: a parent folder just created is no folder when looked at again
inline constexpr const char* kParentReplaced = "Dfb24cb95";
// Unsafe: a parent of a file to place is something other than a folder
inline constexpr const char* kParentNotFolder = "D82d98def";
// Io: the place of a file to place could not be looked up
inline constexpr const char* kTargetUnseen = "Df8319c91";
// Unsafe: the place of a file to place holds a link or reparse point
inline constexpr const char* kTargetIsLink = "D31bf5b69";
// Io: a folder on the way to an engine folder could not be looked up
inline constexpr const char* kWayUnseen = "D8f2c61d4";
// Unsafe: a link or reparse point on the way to an engine folder
inline constexpr const char* kWayThroughLink = "D5a1c83e9";
// Unsafe: a folder on the way to an engine folder, or the root, belongs to another account
inline constexpr const char* kWayOfAnotherAccount = "D47e0b2a6";
// Io: the state folder that holds the lock could not be created
inline constexpr const char* kStateFolderNotMade = "D1b70c9bb";
// Io: the lock file could not be opened for a reason other than another holder
inline constexpr const char* kLockNotOpened = "Da8d296ba";
// Unsafe: the lock file is no regular file of the current user's (a FIFO, a link, a file of
// another account)
inline constexpr const char* kLockFileUnsafe = "Dabb0d1a8";
// Busy: another program kept the root's lock past the wait
inline constexpr const char* kRootLocked = "Ddf4b8f64";

}  // namespace kvn::diag
