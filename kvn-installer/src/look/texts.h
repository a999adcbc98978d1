// Every fixed text the setup program shows a person, in Turkish and English. The language is one
// boolean; nothing is translated at run time. Texts are UTF-8, "…" being the one character U+2026.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install/progress.h"

namespace kvn::installer {

enum class Text : std::uint8_t {
  WindowTitle,  // also the caption of every message box
  FolderPickerTitle,
  StopQuestion,
  Preparing,    // also any phase value the window does not know
  Downloading,  // downloading while the total size is not known yet
  Verifying,
  Installing,
  Finishing,
  PleaseWait,       // detail line without a current item
  LanguageEnglish,  // the toggle's labels and separator, alike in both languages
  LanguageSeparator,
  LanguageTurkish,
  InvalidFolder,       // I201, I202
  FolderNotEmpty,      // I204
  ElevationQuestion,   // I205
  LauncherNotStarted,  // I217
  ProductRunning,      // I222, I228
  NoConnection,        // I226
  NoDiskSpace,         // I227
  InstallFailed,       // every other code
  UninstallQuestion,
  UninstallFailed,
  // The buttons of the dialogs the program draws itself (Windows draws its own message boxes).
  Ok,
  Cancel,
  // A question asked in a terminal: the choice shown after it, and the answers that mean OK.
  TerminalChoice,
  TerminalYes,
  TerminalYesWord,
};

std::string_view text(Text key, bool english);

// The phase part of the status line; a value outside the enumeration reads as preparing.
std::string_view phase_text(ProgressPhase phase, bool english);

// The message for a damaged item; `name` is the item the install was working on, or the
// product's name when the window had no progress report yet.
std::string corrupt_item_text(std::string_view name, bool english);

// The message for a folder refused because another account of the machine owns it or may change
// it (the install root or a folder above it), naming the folder.
std::string foreign_folder_text(std::string_view folder, bool english);
// What a removal left partial says: that a program uses the files that stayed, and what to do.
// The removal script shows it with the files after it, one a line.
std::string_view files_in_use_text(bool english);
// That text with the files that stayed after it, one a line: the first few only, and how many
// more, so that the message fits on the screen.
std::string files_in_use_message(const std::vector<std::string>& paths, bool english);

// The message for a state folder of another account (a run as root with a player's profile),
// naming the folder and saying why it is not used.
std::string foreign_state_text(std::string_view folder, bool english);
// The message for a root too long for the game's deepest path, with how many characters the
// folder's path may have.
std::string path_too_long_text(std::uint64_t limit, bool english);
// The message for a drive whose file system (`file_system`, "FAT32") cannot hold a file of the
// game, with the largest it holds.
std::string file_too_large_text(std::string_view file_system, std::uint64_t largest, bool english);

}  // namespace kvn::installer
