/*
 * Replays what a backend may report about a download against a real file on disk, and checks that
 * the outcome is heard at most once and that the file stays only after a completion. A report
 * passes through settle(), which hands back the work to run, while cut_off() hands back nothing.
 * What was heard and whether the file exists are compared once a case's reports have all run.
 */
#include "host/admitted_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorla::host {
namespace {

// One end the backend reports: completed, failed with the text, or cut off.
struct End {
  enum { completed, failed, cut_off } kind;
  std::string error = {};
};

struct Case {
  std::string name;
  std::vector<End> ends;
  std::vector<std::string> heard;  // "ok" or the error text, in order
  bool file_kept;
};

TEST(AdmittedDownload, SettlesOnceAndLeavesNoFileWhenItFailed) {
  const std::vector<Case> cases = {
      {"completed: heard, file kept", {{End::completed}}, {"ok"}, true},
      {"failed: heard with the reason, file removed", {{End::failed, "network"}}, {"network"}, false},
      {"a failure after completion is not heard and removes nothing",
       {{End::completed}, {End::failed, "late"}},
       {"ok"},
       true},
      {"the engine's completion after its failure is not heard",
       {{End::failed, "network"}, {End::completed}},
       {"network"},
       false},
      {"cut off: nobody hears, file removed", {{End::cut_off}}, {}, false},
      {"cut off after completion: the file stays", {{End::completed}, {End::cut_off}}, {"ok"}, true},
  };
  for (const Case& c : cases) {
    test_support::TempDir folder;
    const auto file = folder.path() / "download.bin";
    // The temporary stream is closed at the end of this statement, so the text is on disk and no
    // handle is open when the download removes the file.
    std::ofstream(file) << "partial";
    std::vector<std::string> heard;
    AdmittedDownload download(DownloadTarget{
        file, [&heard](const vorla::Result<>& outcome) { heard.push_back(outcome ? "ok" : outcome.error().message); }});
    for (const End& end : c.ends) {
      if (end.kind == End::cut_off) {
        download.cut_off();
        continue;
      }
      // The count taken before settle() shows that settle() itself tells the listener nothing;
      // only running the returned report may add to heard.
      const std::size_t before = heard.size();
      auto report = download.settle(end.kind == End::completed ? vorla::Result<>{} : vorla::fail(end.error));
      EXPECT_EQ(heard.size(), before) << c.name << ": heard before the backend ran the report";
      if (report) report();
    }
    EXPECT_EQ(heard, c.heard) << c.name;
    EXPECT_EQ(std::filesystem::exists(file), c.file_kept) << c.name;
  }
}

TEST(AdmittedDownload, AFailureNobodyListensToStillRemovesTheFile) {
  test_support::TempDir folder;
  const auto file = folder.path() / "download.bin";
  std::ofstream(file) << "partial";
  AdmittedDownload download(DownloadTarget{file, nullptr});
  // With no listener there is no report to run, so the file has to be gone by the time settle()
  // returns.
  EXPECT_FALSE(download.settle(vorla::fail("network")));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vorla::host
