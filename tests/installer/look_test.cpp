/*
 * Pins the exact wording, rounding and limits of what the installer shows its user, in English and
 * in Turkish. The tests are mostly tables: a row holds the input and the expected text, and a loop
 * calls the function under test on it, often streaming the input so that a failure names its row.
 * The small formatters for percent, size, speed and time are checked alone first, then joined in
 * the status line, and after them come the failure messages, fixed texts and phase names. The
 * language is a bool throughout, true for English and false for Turkish. The tests share nothing
 * but constants, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "install/install_result.h"
#include "look/failure.h"
#include "look/formats.h"
#include "look/status_line.h"
#include "look/texts.h"

namespace kvn::installer {
namespace {

// NaN compares false with any number, so a guard such as `x <= 0` lets it through. The tables
// below feed it to the functions that take a double to make sure it is caught before a conversion
// to an integer, which would be undefined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Short names for the phases, so that a row of the status table stays readable.
constexpr ProgressPhase kPreparing = ProgressPhase::Preparing;
constexpr ProgressPhase kDownloading = ProgressPhase::Downloading;
constexpr ProgressPhase kVerifying = ProgressPhase::Verifying;
constexpr ProgressPhase kInstalling = ProgressPhase::Installing;
constexpr ProgressPhase kFinishing = ProgressPhase::Finishing;
// A value no phase has, as a report from a newer driver could carry.
constexpr ProgressPhase kUnknown = static_cast<ProgressPhase>(200);

// 45 reads "45%" in English and "%45" in Turkish, and neither has a space between number and sign.
TEST(PercentText, TurkishLeadsWithTheSign) {
  EXPECT_EQ(percent_text(45, true), "45%");
  EXPECT_EQ(percent_text(45, false), "%45");
  EXPECT_EQ(percent_text(0, true), "0%");
  EXPECT_EQ(percent_text(100, false), "%100");
}

struct SizeCase {
  std::uint64_t bytes;
  const char* text;
};

// One decimal of a megabyte below 104,857,600 bytes (100 MB), whole megabytes below 1,073,741,824
// (1 GB), two decimals of a gigabyte from there on. The byte count picks the unit, not the rounded
// number: one byte below a gigabyte is still "1024 MB", and one byte below 100 MB is "100.0 MB"
// with its decimal. The largest 64-bit count, about 2^64 / 2^30 = 2^34 gigabytes, has to pass
// without overflow.
TEST(SizeText, UnitAndDecimalsChangeAtTheirBounds) {
  const SizeCase cases[] = {
      {0, "0.0 MB"},
      {1, "0.0 MB"},
      {52'428, "0.0 MB"},  // 0.04999 MB
      {52'429, "0.1 MB"},  // 0.05000038 MB rounds up
      {12'897'485, "12.3 MB"},
      {104'805'172, "100.0 MB"},  // 99.95 MB: rounding may reach 100.0 below the bound
      {104'857'599, "100.0 MB"},
      {104'857'600, "100 MB"},
      {478'150'656, "456 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.00 GB"},
      {1'610'612'736, "1.50 GB"},
      {10'737'418'240, "10.00 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

struct SpeedCase {
  double bytes_per_second;
  const char* text;
};

// Speeds follow the same rule as sizes: the value before rounding picks the unit, so 1,048,575
// bytes per second is 1023.999 KB and reads "1024 KB/s", while one more byte gives "1.0 MB/s".
// There is no gigabyte step, hence "1000.0 MB/s". Infinity counts as no speed here, unlike in
// percent_of, where it means the full 100.
TEST(SpeedText, KilobytesBelowOneMegabyteThenMegabytes) {
  const SpeedCase cases[] = {
      {500, "0 KB/s"},
      {512, "0 KB/s"},  // exactly half a kilobyte: either neighbour is right, to_chars gives even
      {513, "1 KB/s"},
      {524'288, "512 KB/s"},
      {1'048'575, "1024 KB/s"},
      {1'048'576, "1.0 MB/s"},
      {1'677'721.6, "1.6 MB/s"},
      {1'048'576.0 * 1000, "1000.0 MB/s"},
      // Nothing a caller should pass; it still reads as no speed rather than garbage.
      {0, "0 KB/s"},
      {-5, "0 KB/s"},
      {kNaN, "0 KB/s"},
      {kInf, "0 KB/s"},
  };
  for (const SpeedCase& c : cases) {
    EXPECT_EQ(speed_text(c.bytes_per_second), c.text) << c.bytes_per_second;
  }
}

// One duration with its text in both languages, so that the two cannot drift apart in where they
// change units.
struct RemainingCase {
  std::uint64_t seconds;
  const char* english;
  const char* turkish;
};

// From one hour on the seconds are dropped, not rounded: 3661 s is 1 h 1 min 1 s and reads "1 h 1
// min left". A unit that is zero is still written, as in "1 min 0 s left". The last row, 359999 s,
// is 99 h 59 min 59 s, the highest value that remaining_seconds returns in its own test.
TEST(RemainingText, SecondsThenMinutesThenHours) {
  const RemainingCase cases[] = {
      {0, "0 s left", "0 sn kaldı"},
      {59, "59 s left", "59 sn kaldı"},
      {60, "1 min 0 s left", "1 dk 0 sn kaldı"},
      {123, "2 min 3 s left", "2 dk 3 sn kaldı"},
      {3599, "59 min 59 s left", "59 dk 59 sn kaldı"},
      {3600, "1 h 0 min left", "1 sa 0 dk kaldı"},
      {3661, "1 h 1 min left", "1 sa 1 dk kaldı"},
      {359999, "99 h 59 min left", "99 sa 59 dk kaldı"},
  };
  for (const RemainingCase& c : cases) {
    EXPECT_EQ(remaining_text(c.seconds, true), c.english) << c.seconds;
    EXPECT_EQ(remaining_text(c.seconds, false), c.turkish) << c.seconds;
  }
}

// Takes a fraction of 1 and cuts off the decimals: 0.456 gives 45, and 0.999 gives 99, so that 100
// does not appear before the work is complete. Values outside 0 to 1 are clamped, the infinities
// included, and NaN counts as 0.
TEST(PercentOf, ClampsAndTruncates) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0, 0},    {0.456, 45}, {0.999, 99}, {1, 100},   {1.5, 100},
      {-0.2, 0}, {kNaN, 0},   {kInf, 100}, {-kInf, 0}, {1e-9, 0},
  };
  for (const auto& [fraction, percent] : cases)
    EXPECT_EQ(percent_of(fraction), percent) << fraction;
}

// Byte counts done and in total, the speed in bytes per second, and the whole seconds expected
// from them.
struct RemainingSecondsCase {
  std::uint64_t done;
  std::uint64_t total;
  double speed;
  std::uint64_t seconds;
};

// The result is (total - done) / speed rounded up, at most 359999. Done beyond total must be
// caught before the subtraction, since 1000 - 2000 wraps around in unsigned arithmetic and would
// come out as the cap instead of 0. The cap must be applied while the quotient is still a double:
// the largest total over 1e-300 is infinite, and converting that to an integer is undefined.
TEST(RemainingSeconds, RoundsUpAndCaps) {
  const RemainingSecondsCase cases[] = {
      {0, 1000, 1000, 1},
      {0, 1001, 1000, 2},  // a started second counts
      {900, 1000, 1000, 1},
      {1000, 1000, 1000, 0},    // nothing left
      {2000, 1000, 1000, 0},    // done ahead of total
      {0, 1 << 30, 1, 359999},  // more than 99 h 59 min 59 s
      {0, 359999, 1, 359999},
      {0, 359998, 1, 359998},
      {0, std::numeric_limits<std::uint64_t>::max(), 1e-300, 359999},
      {0, 1000, 0, 359999},  // no usable speed never reaches a conversion out of range
      {0, 1000, -1, 359999},
      {0, 1000, kNaN, 359999},
  };
  for (const RemainingSecondsCase& c : cases) {
    EXPECT_EQ(remaining_seconds(c.done, c.total, c.speed), c.seconds)
        << c.done << " of " << c.total << " at " << c.speed;
  }
}

// The facts are filled by position: percent, phase, bytes done, bytes in total, items done, items
// in total, speed. Several neighbours are plain numbers, so a change in the order of these fields
// could shift values without a compile error. An empty {} at the end stands for no speed yet.
struct StatusCase {
  StatusFacts facts;
  bool english;
  const char* text;
};

// The parts are joined by three spaces. In the first row 478,150,656 - 12,897,485 = 465,253,171
// bytes remain; at 524,288 per second that is 887.4 s, rounded up to 888, which is 14 min 48 s. In
// the crawl row one byte per second reads "0 KB/s" but is still above 0, so the remaining time is
// shown.
TEST(StatusText, PercentThenPhasePart) {
  // Binary megabytes, as size_text counts them: 456 * kMB is the 478,150,656 bytes of the next
  // test.
  constexpr std::uint64_t kMB = 1'048'576;
  const StatusCase cases[] = {
      // The examples: downloading with a speed, Turkish installing with counts.
      {{45, kDownloading, 12'897'485, 456 * kMB, 0, 0, 524'288.0},
       true,
       "45%   12.3 MB / 456 MB   512 KB/s   14 min 48 s left"},
      {{45, kInstalling, 0, 0, 3, 10, {}}, false, "%45   Dosyalar kuruluyor…   3 / 10"},
      // Downloading without a total shows only the phase text, speed or not.
      {{0, kDownloading, 0, 0, 0, 0, {}}, true, "0%   Downloading…"},
      {{0, kDownloading, 5000, 0, 0, 0, 1000.0}, false, "%0   İndiriliyor…"},
      // No speed yet (first second, new package) or one that is not above 0: sizes only.
      {{10, kDownloading, kMB, 10 * kMB, 0, 0, {}}, true, "10%   1.0 MB / 10.0 MB"},
      {{10, kDownloading, kMB, 10 * kMB, 0, 0, 0.0}, true, "10%   1.0 MB / 10.0 MB"},
      {{10, kDownloading, kMB, 10 * kMB, 0, 0, kNaN}, true, "10%   1.0 MB / 10.0 MB"},
      // Done beyond total shows the total; the remaining time is then 0.
      {{80, kDownloading, 11 * kMB, 10 * kMB, 0, 0, 2.0 * kMB},
       true,
       "80%   10.0 MB / 10.0 MB   2.0 MB/s   0 s left"},
      // A crawl is capped at 99 h 59 min.
      {{1, kDownloading, 0, 2048 * kMB, 0, 0, 1.0},
       false,
       "%1   0.0 MB / 2.00 GB   0 KB/s   99 sa 59 dk kaldı"},
      // Counts only with items, and never past the total.
      {{85, kVerifying, 0, 0, 0, 0, {}}, true, "85%   Verifying files…"},
      {{85, kVerifying, 7, 5, 7, 5, {}}, true, "85%   Verifying files…   5 / 5"},
      {{90, kInstalling, 0, 0, 0, 4, {}}, true, "90%   Installing files…   0 / 4"},
      // The other phases have their text and nothing more, counters or not.
      {{0, kPreparing, 5, 10, 1, 2, 9.0}, true, "0%   Preparing…"},
      {{99, kFinishing, 5, 10, 1, 2, 9.0}, false, "%99   Tamamlanıyor…"},
      {{99, kFinishing, 0, 0, 0, 0, {}}, true, "99%   Finishing…"},
      {{3, kUnknown, 5, 10, 1, 2, 9.0}, false, "%3   Hazırlanıyor…"},
  };
  for (const StatusCase& c : cases) EXPECT_EQ(status_text(c.facts, c.english), c.text) << c.text;
}

// The percent is taken as given, not worked out from the bytes, which here would make about 2 and
// not 45. The speed is 3.75 MB/s and reads 3.8; 465,253,171 bytes left at that speed take 118.3 s,
// so 119 s or 1 min 59 s.
TEST(StatusText, WholeLineInBothLanguages) {
  const StatusFacts facts{45, kDownloading, 12'897'485, 478'150'656, 0, 0, 3'932'160.0};
  EXPECT_EQ(status_text(facts, true), "45%   12.3 MB / 456 MB   3.8 MB/s   1 min 59 s left");
  EXPECT_EQ(status_text(facts, false), "%45   12.3 MB / 456 MB   3.8 MB/s   1 dk 59 sn kaldı");
}

// There is one follow-up for both languages, because what the window does next must not depend on
// the language.
struct FailureCase {
  std::string_view code;
  const char* english;
  const char* turkish;
  FailureFollowUp follow_up;
};

// A code must match as a whole and in its case; anything else gets the general message and closes
// the window. Two codes may share an answer, as the running product and the busy installation do.
TEST(FailureAnswer, EveryListedCodeAndTheRest) {
  // Expected for the codes without a message of their own, and therefore shared by the last rows
  // of the table.
  const char* const general_en =
      "The installation could not be completed, please re-run the installer.";
  const char* const general_tr = "Kurulum tamamlanamadı, lütfen kurulumu yeniden çalıştırın.";
  const FailureCase cases[] = {
      {codes::kRootRefused.text(), "Please choose a valid folder.",
       "Lütfen geçerli bir klasör seçin.", FailureFollowUp::ChooseFolder},
      {codes::kRootNotAFolder.text(), "Please choose a valid folder.",
       "Lütfen geçerli bir klasör seçin.", FailureFollowUp::ChooseFolder},
      {codes::kRootNotEmpty.text(), "The folder is not empty, please choose another folder.",
       "Klasör boş değil, lütfen başka bir klasör seçin.", FailureFollowUp::ChooseFolder},
      {codes::kAccessDenied.text(),
       "Administrator rights are needed to install in this folder. Restart the installer as "
       "administrator?",
       "Bu klasöre kurmak için yönetici izni gerekiyor. Kurulum yönetici olarak yeniden "
       "başlatılsın mı?",
       FailureFollowUp::AskElevatedRestart},
      {codes::kLauncherNotStarted.text(), "KestruneLauncher.exe could not be started.",
       "KestruneLauncher.exe başlatılamadı.", FailureFollowUp::CloseWindow},
      {codes::kProductRunning.text(),
       "Kestrune is running, please close it and re-run the installer.",
       "Kestrune açık, lütfen kapatıp kurulumu yeniden çalıştırın.", FailureFollowUp::CloseWindow},
      {codes::kInstallationBusy.text(),
       "Kestrune is running, please close it and re-run the installer.",
       "Kestrune açık, lütfen kapatıp kurulumu yeniden çalıştırın.", FailureFollowUp::CloseWindow},
      {codes::kNetworkFailed.text(),
       "Could not connect to the server, please re-run the installer.",
       "Sunucuya bağlanılamadı, lütfen kurulumu yeniden çalıştırın.", FailureFollowUp::CloseWindow},
      {codes::kNoDiskSpace.text(),
       "There is not enough disk space, please free some space and re-run the installer.",
       "Diskte yeterli yer yok, lütfen yer açıp kurulumu yeniden çalıştırın.",
       FailureFollowUp::CloseWindow},
      {codes::kReleaseRejected.text(),
       "game/data/world.pak is corrupt, please re-run the installer.",
       "game/data/world.pak bozuk, lütfen kurulumu yeniden çalıştırın.",
       FailureFollowUp::CloseWindow},
      // Unlisted, empty, and longer texts that begin with a listed code.
      {codes::kRootUnreadable.text(), general_en, general_tr, FailureFollowUp::CloseWindow},
      {codes::kCopyNotPlaced.text(), general_en, general_tr, FailureFollowUp::CloseWindow},
      {"", general_en, general_tr, FailureFollowUp::CloseWindow},
      {"I2011", general_en, general_tr, FailureFollowUp::CloseWindow},
      {"I205 ", general_en, general_tr, FailureFollowUp::CloseWindow},
      {"i201", general_en, general_tr, FailureFollowUp::CloseWindow},
  };
  for (const FailureCase& c : cases) {
    // The item name is passed with each code, though it may appear in the message for the rejected
    // release alone; the other rows would fail if it leaked into theirs.
    const FailureAnswer english = failure_answer(c.code, "game/data/world.pak", true);
    const FailureAnswer turkish = failure_answer(c.code, "game/data/world.pak", false);
    EXPECT_EQ(english.message, c.english) << c.code;
    EXPECT_EQ(turkish.message, c.turkish) << c.code;
    EXPECT_EQ(english.follow_up, c.follow_up) << c.code;
    EXPECT_EQ(turkish.follow_up, c.follow_up) << c.code;
  }
}

// With an empty item the sentence would otherwise start with a blank where the name belongs.
TEST(FailureAnswer, CorruptWithoutAnItemNamesTheProduct) {
  EXPECT_EQ(failure_answer(codes::kReleaseRejected.text(), "", true).message,
            "Kestrune is corrupt, please re-run the installer.");
  EXPECT_EQ(failure_answer(codes::kReleaseRejected.text(), "", false).message,
            "Kestrune bozuk, lütfen kurulumu yeniden çalıştırın.");
}

// A folder refused for another account is named, with why; the state folder of another account
// closes the window, since no other install folder would help.
TEST(FailureAnswer, AFolderOfAnotherAccountIsNamed) {
  const UnsafeFolder root{UnsafeReason::AnotherAccountsFolder, "C:\\Games\\KST"};
  const UnsafeFolder state{UnsafeReason::AnotherAccountsState, "/home/p/.local/share/kestrune"};
  // The rows refer to root and state above instead of copying them, so both must outlive the
  // table.
  const struct {
    const UnsafeFolder& unsafe;
    const char* english;
    const char* turkish;
    FailureFollowUp follow_up;
  } cases[] = {
      {root,
       "Another account of this computer owns the folder \"C:\\Games\\KST\" or may change it, "
       "so Kestrune cannot be installed there safely. Please choose a folder of your own.",
       "Bu bilgisayardaki başka bir hesap \"C:\\Games\\KST\" klasörünün sahibi ya da onu "
       "değiştirebilir; Kestrune oraya güvenle kurulamaz. Lütfen kendinize ait bir klasör seçin.",
       FailureFollowUp::ChooseFolder},
      {state,
       "The folder \"/home/p/.local/share/kestrune\", where Kestrune keeps this account's key, "
       "belongs to another account, so it is not used. Run the installer as the account that "
       "owns it (not as root or with sudo).",
       "Kestrune'un bu hesabın anahtarını tuttuğu \"/home/p/.local/share/kestrune\" klasörü "
       "başka bir hesaba ait, bu yüzden kullanılmıyor. Kurulumu o klasörün sahibi olan hesapla "
       "çalıştırın (root olarak ya da sudo ile değil).",
       FailureFollowUp::CloseWindow},
  };
  for (const auto& c : cases) {
    // The folder given last outranks the code. kRootNotAFolder by itself answers "Please choose a
    // valid folder." and ChooseFolder, yet with the state folder the message is another one and
    // the follow-up becomes CloseWindow.
    const FailureAnswer english = failure_answer(codes::kRootNotAFolder.text(), "", true, c.unsafe);
    const FailureAnswer turkish =
        failure_answer(codes::kRootNotAFolder.text(), "", false, c.unsafe);
    EXPECT_EQ(english.message, c.english);
    EXPECT_EQ(turkish.message, c.turkish);
    EXPECT_EQ(english.follow_up, c.follow_up);
    EXPECT_EQ(turkish.follow_up, c.follow_up);
  }
}

// A root the release does not fit under says what would fit, and the folder screen comes back.
TEST(FailureAnswer, ARootTheGameDoesNotFitUnderSaysWhatWouldFit) {
  // The text field is empty for a path that is too long and holds the file system's name for a
  // file that is too large. The number is the limit: 187 is printed as it stands, while
  // 0xFFFFFFFF, one byte less than 4 GiB, goes with the wording "no file of 4 GiB or more". The
  // follow-up is the same for both rows, so it has no column.
  const struct {
    UnsafeFolder refused;
    const char* english;
    const char* turkish;
  } cases[] = {
      {{UnsafeReason::PathTooLong, "", 187},
       "The folder's path is too long for the game: it may have at most 187 characters. Please "
       "choose a folder with a shorter path.",
       "Klasörün yolu oyun için çok uzun: en fazla 187 karakter olabilir. Lütfen daha kısa "
       "yollu bir klasör seçin."},
      {{UnsafeReason::FileTooLarge, "FAT32", 0xFFFFFFFFull},
       "The drive's file system (FAT32) cannot hold the game's files: it holds no file of 4 GiB "
       "or more. Please choose a folder on another drive.",
       "Sürücünün dosya sistemi (FAT32) oyunun dosyalarını tutamaz: 4 GiB ve üzeri dosyaları "
       "tutamıyor. Lütfen başka bir sürücüde bir klasör seçin."},
  };
  for (const auto& c : cases) {
    const FailureAnswer english = failure_answer(codes::kRootRefused.text(), "", true, c.refused);
    const FailureAnswer turkish = failure_answer(codes::kRootRefused.text(), "", false, c.refused);
    EXPECT_EQ(english.message, c.english);
    EXPECT_EQ(turkish.message, c.turkish);
    EXPECT_EQ(english.follow_up, FailureFollowUp::ChooseFolder);
    EXPECT_EQ(turkish.follow_up, FailureFollowUp::ChooseFolder);
  }
}

// Turkish stands before English in this table, the reverse of the failure tables, so take care
// when moving a row between them.
TEST(Texts, BothLanguagesAsWritten) {
  struct TextCase {
    Text key;
    const char* turkish;
    const char* english;
  };
  const TextCase cases[] = {
      {Text::WindowTitle, "Kestrune Installer", "Kestrune Installer"},
      {Text::FolderPickerTitle, "Kurulum klasörünü seçin", "Choose the installation folder"},
      {Text::StopQuestion, "Kestrune kurulumunu durdurmak istiyor musunuz?",
       "Would you stop install Kestrune?"},
      {Text::PleaseWait, "Lütfen bekleyin...", "Please wait..."},
      {Text::LanguageEnglish, "EN", "EN"},
      {Text::LanguageSeparator, "|", "|"},
      {Text::LanguageTurkish, "TR", "TR"},
      {Text::UninstallQuestion, "Kestrune kaldırılsın mı?", "Would you remove Kestrune?"},
      {Text::UninstallFailed, "Kestrune kaldırılamadı. Oyunu ve launcher'ı kapatıp tekrar deneyin.",
       "Kestrune could not be removed. Close the game and the launcher and try again."},
      {Text::Ok, "Tamam", "OK"},
      {Text::Cancel, "İptal", "Cancel"},
      {Text::TerminalChoice, "[e = Tamam, h = İptal]", "[y = OK, n = Cancel]"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(text(c.key, false), c.turkish);
    EXPECT_EQ(text(c.key, true), c.english);
  }
  // The ellipsis of the phase texts is the one character U+2026; the detail line's is three dots.
  EXPECT_EQ(text(Text::Preparing, true), "Preparing\u2026");
  EXPECT_EQ(text(Text::Downloading, false), "\u0130ndiriliyor\u2026");
}

// The phases are given as raw numbers, which also pins the values 0 to 4 of the enumeration:
// reordering its members would fail here. Any number tried beyond them (5, 9 and 255) falls back
// to the text for preparing instead of an empty or wrong one.
TEST(PhaseText, EveryPhaseAndUnknownValues) {
  const std::pair<std::uint8_t, const char*> english[] = {
      {0, "Preparing…"}, {1, "Downloading…"}, {2, "Verifying files…"}, {3, "Installing files…"},
      {4, "Finishing…"}, {5, "Preparing…"},   {255, "Preparing…"},
  };
  for (const auto& [phase, expected] : english)
    EXPECT_EQ(phase_text(static_cast<ProgressPhase>(phase), true), expected);
  const std::pair<std::uint8_t, const char*> turkish[] = {
      {0, "Hazırlanıyor…"},       {1, "İndiriliyor…"},  {2, "Dosyalar doğrulanıyor…"},
      {3, "Dosyalar kuruluyor…"}, {4, "Tamamlanıyor…"}, {9, "Hazırlanıyor…"},
  };
  for (const auto& [phase, expected] : turkish)
    EXPECT_EQ(phase_text(static_cast<ProgressPhase>(phase), false), expected);
}

}  // namespace
}  // namespace kvn::installer
