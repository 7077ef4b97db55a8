/*
 * Keeps the package in one realloc-grown block: append secures room through reserve, then copies
 * the piece behind the bytes already held.
 */
#include "updates/package_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorla::updates {

void PackageBuffer::Free::operator()(uint8_t* bytes) const { std::free(bytes); }

bool PackageBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  auto* grown = static_cast<uint8_t*>(std::realloc(data_.get(), capacity));
  if (!grown) return false;
  (void)data_.release();
  // realloc has already disposed of the old block, so reset must find no pointer to free.
  data_.reset(grown);
  capacity_ = capacity;
  return true;
}

bool PackageBuffer::append(std::span<const uint8_t> piece) {
  if (piece.size() > SIZE_MAX - size_) return false;
  if (size_ + piece.size() > capacity_) {
    // One more byte on a full 64 KiB buffer makes it 128 KiB.
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
    if (!reserve(std::max({size_ + piece.size(), doubled, std::size_t{64 * 1024}}))) return false;
  }
  if (!piece.empty()) std::memcpy(data_.get() + size_, piece.data(), piece.size());
  size_ += piece.size();
  return true;
}

}  // namespace vorla::updates
