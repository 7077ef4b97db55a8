// Owning pointer for GObject references (g_object_unref on release).
#pragma once

#include <glib-object.h>

#include <memory>

namespace vorla::host::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace vorla::host::gtk
