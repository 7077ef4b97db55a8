// Owning pointers for GLib and GObject values: one deleter per kind of release.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vorla::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// A GObject reference: ObjectPtr<WebKitWebView>.
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
// A g_free'd string.
using CharPtr = std::unique_ptr<gchar, Free>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using UriPtr = std::unique_ptr<GUri, UriUnref>;
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

// Takes a new reference to an object that someone else owns.
template <class T>
ObjectPtr<T> ref(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

}  // namespace vorla::glib
