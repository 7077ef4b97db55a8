// What every backend does when a download the core admitted ends: the core hears once, and a
// download that did not complete leaves no file. The backends only say when it has ended.
// Header-only: the GTK backend module links none of the host core.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::host {

class AdmittedDownload {
 public:
  explicit AdmittedDownload(DownloadTarget target) : target_(std::move(target)) {}

  const std::filesystem::path& file() const { return target_.file; }

  // The download has ended with `outcome`. The first call settles it (a failure removes the file)
  // and returns the report to run on the UI thread, at once or from the loop; empty when the
  // download had settled before or nobody listens.
  [[nodiscard]] std::function<void()> settle(vorla::Result<> outcome) {
    if (std::exchange(settled_, true)) return nullptr;
    if (!outcome) {
      std::error_code ignored;
      std::filesystem::remove(target_.file, ignored);
    }
    auto finished = std::exchange(target_.finished, nullptr);
    if (!finished) return nullptr;
    return [finished = std::move(finished), outcome = std::move(outcome)] { finished(outcome); };
  }

  // Ends it unheard (its window or the backend goes): the file is removed, nobody is told.
  void cut_off() { (void)settle(std::unexpected(Error{"cut off"})); }

 private:
  DownloadTarget target_;
  bool settled_ = false;
};

}  // namespace vorla::host
