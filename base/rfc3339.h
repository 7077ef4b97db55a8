// Internet date-time (RFC 3339 section 5.6): full-date "T" full-time, with "Z" or a numeric offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorla::rfc3339 {

struct Timestamp {
  // Local date and time as written; second is 60 for a leap second (only at 23:59:60 UTC).
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  uint32_t nanosecond = 0;            // the fraction's first nine digits; further digits are dropped
  int offset_minutes = 0;             // local time minus UTC; "Z" is 0
  bool unknown_local_offset = false;  // "-00:00": UTC known, local offset not

  // Seconds since 1970-01-01T00:00:00Z; a leap second counts as the second before it.
  int64_t unix_seconds() const;

  bool operator==(const Timestamp&) const = default;
};

Result<Timestamp> parse(std::string_view text);

// The canonical text: upper-case "T" and "Z", fraction without trailing zeros.
std::string format(const Timestamp& timestamp);

}  // namespace vorla::rfc3339
