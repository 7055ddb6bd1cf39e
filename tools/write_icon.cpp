// Build step: writes the application's icon at one size as a PNG for the icon theme, from the
// pixels compiled into the program, so that the installed icon and the window's fall-back
// are the same picture.
// Usage: write_icon SIZE OUT.png (SIZE a multiple of 32)
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

#include "manifest/manifest.h"
#include "platform/linux/glib_ptr.h"

namespace {

constexpr int SIDE = 32;
using PixbufPtr = linux_adapters::GObjectPtr<GdkPixbuf>;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_icon SIZE OUT.png\n");
    return 2;
  }
  int size = std::atoi(argv[1]);
  if (size < SIDE || size % SIDE != 0) {
    std::fprintf(stderr, "write_icon: the size must be a multiple of %d: %s\n", SIDE, argv[1]);
    return 2;
  }
  const auto& rgba = manifest::default_icon();
  PixbufPtr small(gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, SIDE, SIDE,
                                           SIDE * 4, nullptr, nullptr));
  // The icon is drawn on a 32-pixel grid with hard edges: whole-number steps of the nearest
  // pixel keep them sharp where smoothing would blur every edge.
  PixbufPtr scaled(gdk_pixbuf_scale_simple(small.get(), size, size, GDK_INTERP_NEAREST));
  linux_adapters::GErrorPtr error;
  if (!scaled ||
      !gdk_pixbuf_save(scaled.get(), argv[2], "png", linux_adapters::out(error), nullptr)) {
    std::fprintf(stderr, "write_icon: %s: %s\n", argv[2], error ? error->message : "no memory");
    return 1;
  }
  return 0;
}
