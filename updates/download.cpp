/*
 * Fetches an update's package over HTTP into one memory buffer and gives it back only after its
 * signature check has passed. The response handler notes the status and announced length and the
 * body handler fills the buffer; both leave their findings in locals that are judged once the
 * transfer has returned.
 */
#include "updates/download.h"

#include <string>

#include "platform/http.h"
#include "updates/verify.h"

namespace vorla::updates {

namespace http = platform::http;

Result<PackageBuffer> download_package(const AvailableUpdate& update, const OnChunk& on_chunk,
                                       const OnFinished& on_finished) {
  int status = 0;
  std::optional<uint64_t> total;
  PackageBuffer buffer;
  bool out_of_memory = false;
  http::Handlers handlers{
      .on_response =
          [&](const http::Response& response) {
            status = response.status;
            if (status < 200 || status > 299) return false;
            // The announced length is only a hint: it feeds the progress callback and the
            // reservation, whose failure is ignored because append detects a lack of memory
            // itself.
            if (auto length = response.header("Content-Length")) total = http::content_length(*length);
            // One allocation of the announced size; a size past the bound fails in the client.
            if (total && *total <= update.limits.package_bytes) (void)buffer.reserve(static_cast<std::size_t>(*total));
            return true;
          },
      .on_body =
          [&](std::span<const uint8_t> piece) {
            if (out_of_memory) return;
            if (on_chunk) on_chunk(piece.size(), total);
            if (!buffer.append(piece)) {
              // Later pieces are dropped, and the error is returned after the transfer.
              out_of_memory = true;
              buffer = {};
            }
          },
  };
  http::Request request{update.download_url, request_headers(update.headers, "application/octet-stream"), update.stop};
  request.stall_timeout = update.limits.stall_timeout;
  request.timeout = update.limits.package_timeout();
  request.max_body = update.limits.package_bytes;
  auto sent = http::get(request, handlers);
  if (!sent) {
    if (sent.error().too_large)
      return fail("the package is larger than " + std::to_string(update.limits.package_bytes) + " bytes");
    return std::unexpected(sent.error().error);
  }
  if (status < 200 || status > 299) return download_status(status, http::reason_phrase(status));
  if (out_of_memory) return fail("the package does not fit in memory");
  // Marks the end of the transfer, not a valid package: verification can still fail after it.
  if (on_finished) on_finished();
  if (auto verified = verify_package(buffer, update.signature, update.pubkey, update.version); !verified)
    return std::unexpected(verified.error());
  return buffer;
}

}  // namespace vorla::updates
