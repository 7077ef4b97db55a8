// Test helper for the end-to-end tests: finds top-level X11 windows and acts on them as a user
// would through the window manager. A window is selected by its title, or by its role (the
// window's label) with "role:<label>"; "role:<prefix>*" selects by the start of the role.
//   vorla-x11-windows count <selector>      prints how many mapped windows match
//   vorla-x11-windows close <selector>      asks each of them to close
//   vorla-x11-windows list <selector>       prints "role x y width height maximized" per window:
//                                           frame position, inner size, 1 when maximised
//   vorla-x11-windows move <selector> x y   moves the frame's corner to x,y
//   vorla-x11-windows resize <selector> w h resizes the inner area
//   vorla-x11-windows maximize|unmaximize <selector>
//   vorla-x11-windows icon <selector>       prints the size of the first one's window icon ("32x32")
//   vorla-x11-windows focused <selector>    prints "yes" when the input focus is in such a window
//   vorla-x11-windows unfocus               gives the input focus back to the root window
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Windows come and go while the tree is walked: a request about one that has just gone fails
// (BadWindow) and the window is left out, where Xlib's default handler would end the tool.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name) title = name;
  if (name) XFree(name);
  return title;
}

std::string role_of(Display* display, Window window) {
  XTextProperty property{};
  std::string role;
  if (XGetTextProperty(display, window, &property, XInternAtom(display, "WM_WINDOW_ROLE", False)) && property.value) {
    role.assign(reinterpret_cast<char*>(property.value), property.nitems);
  }
  if (property.value) XFree(property.value);
  return role;
}

bool matches(Display* display, Window window, const std::string& selector) {
  if (selector.rfind("role:", 0) != 0) return title_of(display, window) == selector;
  std::string wanted = selector.substr(5);
  std::string role = role_of(display, window);
  if (!wanted.empty() && wanted.back() == '*') return role.rfind(wanted.substr(0, wanted.size() - 1), 0) == 0;
  return role == wanted;
}

void collect(Display* display, Window window, const std::string& selector, std::vector<Window>& found) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      matches(display, window, selector)) {
    found.push_back(window);
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) collect(display, children[i], selector, found);
  if (children) XFree(children);
}

std::vector<long> cardinals(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actual, &format,
                         &count, &remaining, &data) == Success &&
      data && format == 32) {
    auto* longs = reinterpret_cast<long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

bool maximized(Display* display, Window window) {
  auto state = cardinals(display, window, "_NET_WM_STATE", XA_ATOM);
  auto has = [&](const char* name) {
    Atom atom = XInternAtom(display, name, False);
    for (long value : state)
      if (static_cast<Atom>(value) == atom) return true;
    return false;
  };
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

void describe(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;  // gone since it was found
  int x = 0;
  int y = 0;
  Window child;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  auto extents = cardinals(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);  // left, right, top, bottom
  if (extents.size() == 4) {
    x -= static_cast<int>(extents[0]);
    y -= static_cast<int>(extents[2]);
  }
  std::printf("%s %d %d %d %d %d\n", role_of(display, window).c_str(), x, y, attributes.width, attributes.height,
              maximized(display, window) ? 1 : 0);
}

void send_to_root(Display* display, Window window, const char* message, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// _NET_MOVERESIZE_WINDOW from a pager (source 2), north-west gravity: x and y place the frame.
void move_resize(Display* display, Window window, long flags, long x, long y, long width, long height) {
  send_to_root(display, window, "_NET_MOVERESIZE_WINDOW",
               {NorthWestGravity | (flags << 8) | (2L << 12), x, y, width, height});
}

void set_maximized(Display* display, Window window, bool on) {
  send_to_root(display, window, "_NET_WM_STATE",
               {on ? 1L : 0L, static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2L, 0L});
}

}  // namespace

int main(int argc, char** argv) {
  const bool unfocus = argc == 2 && std::strcmp(argv[1], "unfocus") == 0;
  if (argc < 3 && !unfocus) {
    std::fprintf(stderr, "usage: %s count|close|list|move|resize|maximize|unmaximize|icon|focused <selector> [...] | unfocus\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  if (unfocus) {
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
  }
  const std::string command = argv[1];
  std::vector<Window> windows;
  collect(display, DefaultRootWindow(display), argv[2], windows);
  auto number = [&](int i) { return i < argc ? std::atol(argv[i]) : 0L; };
  if (command == "count") {
    std::printf("%zu\n", windows.size());
  } else if (command == "focused") {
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
  } else if (command == "list") {
    for (Window window : windows) describe(display, window);
  } else if (command == "move" || command == "resize" || command == "maximize" || command == "unmaximize") {
    for (Window window : windows) {
      if (command == "move") move_resize(display, window, 0x3, number(3), number(4), 0, 0);
      if (command == "resize") move_resize(display, window, 0xC, 0, 0, number(3), number(4));
      if (command == "maximize" || command == "unmaximize") set_maximized(display, window, command == "maximize");
    }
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
