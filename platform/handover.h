// The hand-over from a later launch to the running instance: its message tag and its payload,
// "|"-separated UTF-8 text ending in one NUL byte. Pure data, so it is built and tested everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::platform {

// Marks a hand-over message (WM_COPYDATA's dwData); any other value is not ours.
inline constexpr uint32_t HANDOVER_TAG = 1542;

struct Handover {
  std::vector<std::string> arguments;  // program path first; possibly none
  std::string working_directory;

  bool operator==(const Handover&) const = default;
};

// The working directory, "|", the arguments joined with "|", then a NUL. Nothing is escaped; a
// working directory that is not valid UTF-8 is sent empty.
std::string encode_handover(std::string_view working_directory, std::span<const std::string> arguments);

// Reads up to the first NUL (or the end), replaces invalid UTF-8 with U+FFFD and splits at every
// "|": the first piece is the working directory, the rest are the arguments.
Handover decode_handover(std::string_view payload);

}  // namespace vorla::platform
