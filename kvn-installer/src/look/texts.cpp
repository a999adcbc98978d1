/*
 * Looks up fixed texts in a table indexed by the `Text` key and builds the messages that carry a
 * name, a path or a number. Lookups return views of string literals, which stay valid for the
 * whole run, while built messages are new strings the caller owns. The builders keep separate
 * wording per language around the inserted value, because Turkish and English place it differently
 * in the sentence. No function here changes shared state, so calls may come in any order.
 */
#include "look/texts.h"

#include <array>
#include <cstddef>
#include <string>

namespace kvn::installer {
namespace {

// Both views must point to text that outlives the table, as string literals do.
struct Forms {
  std::string_view turkish;
  std::string_view english;
};

// In the order of `Text`; the static_assert below catches a key added to one and not the other.
constexpr std::array kTexts{
    Forms{"Kestrune Installer", "Kestrune Installer"},
    Forms{"Kurulum klasörünü seçin", "Choose the installation folder"},
    Forms{"Kestrune kurulumunu durdurmak istiyor musunuz?", "Would you stop install Kestrune?"},
    Forms{"Hazırlanıyor…", "Preparing…"},
    Forms{"İndiriliyor…", "Downloading…"},
    Forms{"Dosyalar doğrulanıyor…", "Verifying files…"},
    Forms{"Dosyalar kuruluyor…", "Installing files…"},
    Forms{"Tamamlanıyor…", "Finishing…"},
    Forms{"Lütfen bekleyin...", "Please wait..."},
    Forms{"EN", "EN"},
    Forms{"|", "|"},
    Forms{"TR", "TR"},
    Forms{"Lütfen geçerli bir klasör seçin.", "Please choose a valid folder."},
    Forms{"Klasör boş değil, lütfen başka bir klasör seçin.",
          "The folder is not empty, please choose another folder."},
    Forms{"Bu klasöre kurmak için yönetici izni gerekiyor. Kurulum yönetici olarak yeniden "
          "başlatılsın mı?",
          "Administrator rights are needed to install in this folder. Restart the installer as "
          "administrator?"},
    Forms{"KestruneLauncher.exe başlatılamadı.", "KestruneLauncher.exe could not be started."},
    Forms{"Kestrune açık, lütfen kapatıp kurulumu yeniden çalıştırın.",
          "Kestrune is running, please close it and re-run the installer."},
    Forms{"Sunucuya bağlanılamadı, lütfen kurulumu yeniden çalıştırın.",
          "Could not connect to the server, please re-run the installer."},
    Forms{"Diskte yeterli yer yok, lütfen yer açıp kurulumu yeniden çalıştırın.",
          "There is not enough disk space, please free some space and re-run the installer."},
    Forms{"Kurulum tamamlanamadı, lütfen kurulumu yeniden çalıştırın.",
          "The installation could not be completed, please re-run the installer."},
    Forms{"Kestrune kaldırılsın mı?", "Would you remove Kestrune?"},
    Forms{"Kestrune kaldırılamadı. Oyunu ve launcher'ı kapatıp tekrar deneyin.",
          "Kestrune could not be removed. Close the game and the launcher and try again."},
    Forms{"Tamam", "OK"},
    Forms{"İptal", "Cancel"},
    Forms{"[e = Tamam, h = İptal]", "[y = OK, n = Cancel]"},
    Forms{"e", "y"},
    Forms{"evet", "yes"},
};
// Compares counts only: the last key has the value 26, so 27 rows are needed. Two rows in swapped
// order would still compile and show each other's text, so a new key needs the same position in
// both lists, and a key added after TerminalYesWord must replace it here.
static_assert(kTexts.size() == static_cast<std::size_t>(Text::TerminalYesWord) + 1);

// The files a partial removal's message names; a removal held up by a program may leave
// thousands, and a message box taller than the screen hides its OK button.
constexpr std::size_t kFilesInUseShown = 10;

}  // namespace

std::string_view text(Text key, bool english) {
  // The index is not checked at run time, so `key` must be a named enumerator; a cast from some
  // larger number would read past the table.
  const Forms& forms = kTexts[static_cast<std::size_t>(key)];
  return english ? forms.english : forms.turkish;
}

std::string_view phase_text(ProgressPhase phase, bool english) {
  // There is no default case: a value outside the enumeration matches no label and reaches the
  // return below the switch, the same one Preparing takes.
  switch (phase) {
    case ProgressPhase::Downloading:
      return text(Text::Downloading, english);
    case ProgressPhase::Verifying:
      return text(Text::Verifying, english);
    case ProgressPhase::Installing:
      return text(Text::Installing, english);
    case ProgressPhase::Finishing:
      return text(Text::Finishing, english);
    case ProgressPhase::Preparing:
      break;
  }
  return text(Text::Preparing, english);
}

std::string corrupt_item_text(std::string_view name, bool english) {
  std::string message(name);
  message += english ? " is corrupt, please re-run the installer."
                     : " bozuk, lütfen kurulumu yeniden çalıştırın.";
  return message;
}

std::string foreign_folder_text(std::string_view folder, bool english) {
  // The opening ends with a quotation mark and the closing begins with one, so the folder stands
  // in quotes in both languages; an edit to one half must keep the pair.
  std::string message = english ? "Another account of this computer owns the folder \""
                                : "Bu bilgisayardaki başka bir hesap \"";
  message += folder;
  message += english ? "\" or may change it, so Kestrune cannot be installed there safely. "
                       "Please choose a folder of your own."
                     : "\" klasörünün sahibi ya da onu değiştirebilir; Kestrune oraya güvenle "
                       "kurulamaz. Lütfen kendinize ait bir klasör seçin.";
  return message;
}

std::string_view files_in_use_text(bool english) {
  return english ? "Kestrune was not removed completely: a program is using the files below, so "
                   "they stay. Close that program, then run the uninstaller again or delete them."
                 : "Kestrune tamamen kaldırılamadı: aşağıdaki dosyaları bir program kullanıyor, "
                   "bu yüzden yerlerinde kaldılar. O programı kapatın, sonra kaldırıcıyı yeniden "
                   "çalıştırın ya da dosyaları silin.";
}

std::string files_in_use_message(const std::vector<std::string>& paths, bool english) {
  std::string message(files_in_use_text(english));
  message += '\n';
  // Each path brings its own line break in front, so with the one added above an empty line
  // separates the text from the list. Twelve paths print ten and then "and 2 more"; exactly ten
  // print all of them and no such line.
  for (std::size_t i = 0; i < paths.size() && i < kFilesInUseShown; ++i) {
    message += '\n';
    message += paths[i];
  }
  if (paths.size() > kFilesInUseShown) {
    // The subtraction is unsigned and cannot wrap, since the test above lets only larger sizes
    // through.
    const std::string more = std::to_string(paths.size() - kFilesInUseShown);
    message += english ? "\nand " + more + " more" : "\nve " + more + " dosya daha";
  }
  return message;
}

std::string foreign_state_text(std::string_view folder, bool english) {
  // The Turkish opening already says what the folder is for, which the English text says only
  // after the name, so the halves of one language do not fit the other.
  std::string message = english ? "The folder \"" : "Kestrune'un bu hesabın anahtarını tuttuğu \"";
  message += folder;
  message += english ? "\", where Kestrune keeps this account's key, belongs to another "
                       "account, so it is not used. Run the installer as the account that owns "
                       "it (not as root or with sudo)."
                     : "\" klasörü başka bir hesaba ait, bu yüzden kullanılmıyor. Kurulumu o "
                       "klasörün sahibi olan hesapla çalıştırın (root olarak ya da sudo ile "
                       "değil).";
  return message;
}

std::string path_too_long_text(std::uint64_t limit, bool english) {
  const std::string count = std::to_string(limit);
  if (english) {
    return "The folder's path is too long for the game: it may have at most " + count +
           " characters. Please choose a folder with a shorter path.";
  }
  return "Klasörün yolu oyun için çok uzun: en fazla " + count +
         " karakter olabilir. Lütfen daha kısa yollu bir klasör seçin.";
}

std::string file_too_large_text(std::string_view file_system, std::uint64_t largest, bool english) {
  // The limit in whole GiB rounded up, as the player knows it: FAT32's 4 GiB less one byte is
  // "4 GiB".
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  // Adding 1 for a remainder rounds up without the overflow that adding to `largest` first could
  // cause. For 4,294,967,295 bytes the quotient is 3 and the remainder is not 0, which gives 4;
  // plain division would tell the player 3 GiB.
  const std::string size = std::to_string(largest / kGiB + (largest % kGiB != 0 ? 1 : 0));
  std::string message = english ? "The drive's file system (" : "Sürücünün dosya sistemi (";
  message += file_system;
  message += english ? ") cannot hold the game's files: it holds no file of " + size +
                           " GiB or more. Please choose a folder on another drive."
                     : ") oyunun dosyalarını tutamaz: " + size +
                           " GiB ve üzeri dosyaları tutamıyor. Lütfen başka bir sürücüde bir "
                           "klasör seçin.";
  return message;
}

}  // namespace kvn::installer
