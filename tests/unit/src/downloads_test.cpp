/*
 * Checks that a suggested download name is reduced to one usable file name: the folder part goes,
 * forbidden characters become "_", reserved device names get a "_" prefix, and an empty result
 * becomes "download". Length is limited in bytes, not characters.
 */
#include "src/lib/downloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::shell {
namespace {

TEST(SafeDownloadName, KeepsOneHarmlessNameInTheChosenFolder) {
  // The limit is 200 bytes. With ".csv" the stem keeps 200 - 4 = 196 letters; the 31-byte
  // extension is not kept, so the stem fills all 200.
  const std::string long_stem(300, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.csv", "report.csv"},
      {"Résumé 2026.pdf", "Résumé 2026.pdf"},
      {"../../.bashrc", "bashrc"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"line\nbreak\t.txt", "line_break_.txt"},
      {"name. . .", "name"},
      {"..", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1 .log", "_com1 .log"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {long_stem + ".csv", std::string(196, 'a') + ".csv"},
      {long_stem + "." + std::string(30, 'e'), std::string(200, 'a')},
  };
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(safe_download_name(suggested), expected) << suggested;
  }
}

TEST(SafeDownloadName, CutsLongNamesBetweenCharacters) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "€";  // three bytes each
  // ".txt" leaves 196 bytes for the stem, and 196 / 3 is 65 whole characters with one byte over.
  // That byte stays unused, giving 199 bytes in total.
  std::string expected;
  for (int i = 0; i < 65; ++i) expected += "€";
  EXPECT_EQ(safe_download_name(name + ".txt"), expected + ".txt");
}

}  // namespace
}  // namespace vorla::shell
