#include "host/win32/win32_backend.h"

namespace vorla::host {

// Linked in: unlike the GTK module, the Win32 backend brings in only system DLLs.
Result<std::unique_ptr<Backend>> load_backend() { return std::make_unique<win32::Win32Backend>(); }

}  // namespace vorla::host
