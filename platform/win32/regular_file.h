// What read_regular_file reads on Windows, by what an opened file's handle says of it.
#pragma once

#include <windows.h>

#include "platform/safe_file.h"

namespace vorla::platform::win32 {

// Whether a disk file's attributes are a regular file's: no folder, no device, and no reparse
// point (a link, a junction) where the caller refuses a link as the last component. Wine makes no
// reparse points, so this is tested as a rule.
bool regular_attributes(DWORD attributes, FinalLink final_link);

}  // namespace vorla::platform::win32
