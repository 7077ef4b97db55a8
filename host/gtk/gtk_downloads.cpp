// Downloads: the core decides each before anything is written; an admitted one settles once.
#include <algorithm>

#include "host/admitted_download.h"
#include "host/gtk/gtk_backend.h"

namespace vorla::host::gtk {
namespace {

// What the core admitted the download as, owned by the download.
constexpr char ADMITTED_DOWNLOAD[] = "vorla-admitted-download";

AdmittedDownload* admitted(WebKitDownload* download) {
  return static_cast<AdmittedDownload*>(g_object_get_data(G_OBJECT(download), ADMITTED_DOWNLOAD));
}

void settle(WebKitDownload* download, vorla::Result<> outcome) {
  if (auto* admitted_download = admitted(download)) {
    if (auto report = admitted_download->settle(std::move(outcome))) report();
  }
}

}  // namespace

void GtkBackend::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

// Nothing is written before the core has chosen the file; a download it refuses is cancelled.
gboolean GtkBackend::on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto window = std::ranges::find_if(self->windows_, [view](const auto& entry) { return entry.second->shows(view); });
  std::optional<DownloadTarget> target;
  if (window != self->windows_.end() && self->settings_.on_download) {
    const char* document = webkit_web_view_get_uri(view);
    target = self->settings_.on_download(
        DownloadRequest{window->first, webkit_uri_request_get_uri(webkit_download_get_request(download)),
                        document ? document : "", suggested_name ? suggested_name : ""});
  }
  if (!target) {
    webkit_download_cancel(download);
    return TRUE;
  }
  auto* admitted_download = new AdmittedDownload(std::move(*target));
  g_object_set_data_full(G_OBJECT(download), ADMITTED_DOWNLOAD, admitted_download,
                         [](gpointer data) { delete static_cast<AdmittedDownload*>(data); });
  glib::CharPtr uri{g_filename_to_uri(admitted_download->file().c_str(), nullptr, nullptr)};
  if (!uri) {
    webkit_download_cancel(download);
    settle(download, std::unexpected("the download's file has no URI"));
    return TRUE;
  }
  // The core created the file, so that no other download takes its name meanwhile.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  // "failed" comes before "finished"; whichever comes first reports, once. Its handler goes with
  // the backend's, so that a download the backend cuts off is not reported.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* download, GError* error, gpointer) {
                     settle(download, std::unexpected(error ? error->message : "the download failed"));
                   }),
                   self);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer self) {
                     settle(download, {});
                     std::erase_if(static_cast<GtkBackend*>(self)->downloads_,
                                   [download](const auto& running) { return running.get() == download; });
                   }),
                   self);
  self->downloads_.emplace_back(glib::ref(download));
  return TRUE;
}

void GtkBackend::cut_off_downloads() {
  for (auto& download : std::exchange(downloads_, {})) {
    g_signal_handlers_disconnect_by_data(download.get(), this);
    webkit_download_cancel(download.get());
    if (auto* admitted_download = admitted(download.get())) admitted_download->cut_off();
  }
}

}  // namespace vorla::host::gtk
