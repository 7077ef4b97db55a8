// The downloaded package in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorla::updates {

// One buffer, grown by realloc. glibc moves a large block by remapping its pages (mremap) rather
// than copying them, so that a download without a Content-Length does not hold the package twice
// while the buffer moves, as a growing std::vector would.
class PackageBuffer {
 public:
  // False when the memory cannot be had; the buffer is then unchanged.
  bool reserve(std::size_t capacity);
  bool append(std::span<const uint8_t> piece);

  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  std::size_t size() const { return size_; }
  operator std::span<const uint8_t>() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const;
  };
  std::unique_ptr<uint8_t, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vorla::updates
