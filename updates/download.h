// The download of an offered release's package, verified before it is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "updates/client.h"
#include "updates/errors.h"
#include "updates/package_buffer.h"

namespace vorla::updates {

// Called per piece of the body with its length and the announced total length (if any).
using OnChunk = std::function<void(std::size_t length, std::optional<uint64_t> total)>;
using OnFinished = std::function<void()>;

// The whole package in one buffer, verified against the update's key before it is returned.
Result<PackageBuffer> download_package(const AvailableUpdate& update, const OnChunk& on_chunk,
                                       const OnFinished& on_finished);

}  // namespace vorla::updates
