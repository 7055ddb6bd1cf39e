// The GTK side of the menus and the status item: accelerators in GTK's notation, and the
// glyph as the PNG file the status item hands over.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "glyph/glyph.h"
#include "platform/linux/shell_ui.h"

namespace {

// Each notation maps to its GTK accelerator string, or to an empty string where GTK has no form
// for it; Cmd+Shift+0 becomes the shifted key's name, parenright.
TEST(ShellUi, AcceleratorsInGtkNotation) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cmd+,", "<Primary>comma"},
      {"Cmd+N", "<Primary>n"},
      {"Cmd+\\", "<Primary>backslash"},
      {"Cmd+0", "<Primary>0"},
      {"Cmd+Shift+0", "<Primary><Shift>parenright"},
      {"Cmd+=", "<Primary>equal"},
      {"Cmd+-", "<Primary>minus"},
      {"Cmd+Option+K", "<Primary><Alt>k"},
      {"Cmd+Hyper+K", ""},
      {"Cmd+Tab", ""},
  };
  for (auto [notation, gtk] : cases) {
    EXPECT_EQ(linux_adapters::gtk_accelerator(notation), gtk) << notation;
    // Empty results are skipped; every other one must parse in GTK to a non-zero key.
    if (*gtk) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtk, &key, &mods);
      EXPECT_NE(key, 0u) << gtk;  // GTK reads it
    }
  }
  // The one false flag leaves its modifier out of the result.
  EXPECT_EQ(linux_adapters::hotkey_accelerator({true, true, false, true, "n"}),
            "<Control><Alt><Super>n");
}

// Writes the glyph as a PNG and reads it back with gdk-pixbuf.
TEST(ShellUi, TheGlyphIsA44PixelPngWithItsAlpha) {
  fakes::TempDir dir;
  auto path = (dir.path() / "glyph.png").string();
  platform::StatusIcon icon{glyph::SIDE, glyph::SIDE, glyph::image(true), true};
  ASSERT_TRUE(linux_adapters::write_png(icon, path));
  GError* error = nullptr;
  GdkPixbuf* read = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_TRUE(read) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(read), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(read), 44);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(read));
  const guchar* px = gdk_pixbuf_get_pixels(read);
  int stride = gdk_pixbuf_get_rowstride(read);
  long sum = 0;
  // Adds the alpha byte of each pixel, four bytes apart; rows start at the rowstride, which may
  // exceed 44 × 4.
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) sum += px[y * stride + x * 4 + 3];
  EXPECT_EQ(sum, 133073);
  g_object_unref(read);
  // An icon whose three bytes cannot fill 2×2 pixels is refused.
  EXPECT_FALSE(linux_adapters::write_png({2, 2, {0, 0, 0}, true}, path));
}

}  // namespace
