// libFuzzer target for the reader of page calls, whose input any frame writes: no crash, bounds
// hold, and what it accepts is what it promised.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/page_call.h"

static std::size_t depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto call = vorla::host::read_page_call(body);
  if (!call) return 0;
  if (size > vorla::host::MAX_PAGE_CALL_BYTES) std::abort();
  // The call object and "args" are two of the levels.
  if (depth(call->args) + 1 > vorla::host::MAX_PAGE_CALL_DEPTH) std::abort();
  (void)call->args.dump();  // events pass arguments on as text: what was read must serialize
  return 0;
}
