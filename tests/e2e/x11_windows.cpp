// Test helper for the end-to-end tests: finds top-level X11 windows by title.
//   vorla-x11-windows count <title>   prints how many mapped windows have that title
//   vorla-x11-windows close <title>   asks each of them to close, as a window manager would
//   vorla-x11-windows focused <title>  prints "yes" when the input focus is in such a window
//   vorla-x11-windows unfocus          gives the input focus back to the root window
//   vorla-x11-windows icon <title>    prints the size of the first one's window icon ("32x32")
//   vorla-x11-windows focused <title>  prints "yes" when the input focus is in such a window
//   vorla-x11-windows unfocus          gives the input focus back to the root window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string title_of(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

void collect(Display* display, Window window, const std::string& title, std::vector<Window>& found) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      title_of(display, window) == title) {
    found.push_back(window);
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(display, children[i], title, found);
  if (children) XFree(children);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 2) {
    std::fprintf(stderr, "usage: %s count|close|icon|focused <title> | unfocus\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "unfocus") == 0) {
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  if (argc != 3) return 2;
  std::vector<Window> windows;
  collect(display, DefaultRootWindow(display), argv[2], windows);
  if (std::strcmp(argv[1], "focused") == 0) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    bool inside = false;
    // The focus may sit on a child of the top-level window.
    for (Window w = focus; w != None && w != PointerRoot && !inside;) {
      for (Window candidate : windows) inside = inside || candidate == w;
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, w, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent == root ? None : parent;
    }
    std::printf("%s\n", inside ? "yes" : "no");
    XCloseDisplay(display);
    return 0;
  }
  if (std::strcmp(argv[1], "count") == 0) {
    std::printf("%zu\n", windows.size());
  } else if (std::strcmp(argv[1], "icon") == 0) {
    Atom type;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (!windows.empty() &&
        XGetWindowProperty(display, windows[0], XInternAtom(display, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL,
                           &type, &format, &items, &remaining, &data) == Success &&
        data && items == 2) {
      const long* size = reinterpret_cast<const long*>(data);
      std::printf("%ldx%ld\n", size[0], size[1]);
    } else {
      std::printf("none\n");
    }
    if (data) XFree(data);
  } else {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (Window window : windows) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, window, False, NoEventMask, &event);
    }
    std::printf("%zu\n", windows.size());
  }
  XCloseDisplay(display);
  return 0;
}
