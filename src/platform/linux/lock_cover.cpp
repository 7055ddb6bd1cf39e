/*
 * Builds the widget that covers a locked window: a centred vertical box holding a drawn padlock, a
 * bold enlarged title, a hint line, an "Unlock" button and an initially empty note line. The
 * constructor sinks the box's floating reference into root_, so the cover keeps the box whether or
 * not a container holds it. A button press clears the note and then runs on_unlock_. set_note
 * shows a message under the button, and take_focus puts the keyboard on the button.
 */
#include "platform/linux/lock_cover.h"

#include <cmath>

#include "platform/linux/services.h"

namespace linux_adapters {
namespace {

// Only the requested size. The draw callback scales to the smaller allocated side, so a larger
// allocation still draws a square glyph.
constexpr int GLYPH_SIZE = 64;

// A centred label that wraps its text. A null css_class adds no style class.
GtkWidget* label(const std::string& text, const char* css_class) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  if (css_class) gtk_style_context_add_class(gtk_widget_get_style_context(l), css_class);
  return l;
}

}  // namespace

LockCover::LockCover(const std::string& app_name, std::function<void()> on_unlock)
    : on_unlock_(std::move(on_unlock)) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  // Sinking the floating reference gives root_ its own reference, so the box survives being
  // removed from a container.
  root_.reset(GTK_WIDGET(g_object_ref_sink(box)));
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);

  GtkWidget* glyph = gtk_drawing_area_new();
  gtk_widget_set_size_request(glyph, GLYPH_SIZE, GLYPH_SIZE);
  gtk_widget_set_halign(glyph, GTK_ALIGN_CENTER);
  signals_.connect(glyph, "draw", G_CALLBACK(&LockCover::glyph_draw_cb), this);

  GtkWidget* title = label(app_name + " is locked", "title");
  // Attributes created without a range cover the whole title. The list is unreffed after the label
  // takes it.
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attrs, pango_attr_scale_new(1.4));
  gtk_label_set_attributes(GTK_LABEL(title), attrs);
  pango_attr_list_unref(attrs);

  button_ = gtk_button_new_with_label("Unlock");
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  // Without can-default, the grab_default call in take_focus would have no effect.
  gtk_widget_set_can_default(button_, TRUE);
  signals_.connect(button_, "clicked", G_CALLBACK(&LockCover::button_clicked_cb), this);
  note_ = label("", "dim-label");

  gtk_box_pack_start(GTK_BOX(box), glyph, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label("Unlock with your login password.", nullptr),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button_, FALSE, FALSE, 6);
  gtk_box_pack_start(GTK_BOX(box), note_, FALSE, FALSE, 0);
  // Shows every child now, so the box appears complete when its container is shown.
  gtk_widget_show_all(box);
}

void LockCover::set_note(const std::string& note) {
  gtk_label_set_text(GTK_LABEL(note_), note.c_str());
}

void LockCover::take_focus() {
  gtk_widget_grab_focus(button_);
  gtk_widget_grab_default(button_);
}

void LockCover::button_clicked_cb(GtkButton*, gpointer self) {
  guarded([self] {
    auto* cover = static_cast<LockCover*>(self);
    // The note is cleared before the callback, so a message set during on_unlock_ stays visible.
    cover->set_note("");
    if (cover->on_unlock_) cover->on_unlock_();
  });
}

// A padlock in the label's colour: a shackle over a rounded body with a keyhole.
gboolean LockCover::glyph_draw_cb(GtkWidget* widget, cairo_t* cr, gpointer) {
  guarded([&] {
    GdkRGBA color;
    gtk_style_context_get_color(gtk_widget_get_style_context(widget),
                                gtk_widget_get_state_flags(widget), &color);
    double w = gtk_widget_get_allocated_width(widget);
    double h = gtk_widget_get_allocated_height(widget);
    // Centres a square of side s. For example, with w=100 and h=64, s=64 and x shifts by 18.
    double s = std::min(w, h);
    cairo_translate(cr, (w - s) / 2, (h - s) / 2);
    gdk_cairo_set_source_rgba(cr, &color);

    // At s=64 the stroke is about 5.8 pixels wide.
    cairo_set_line_width(cr, s * 0.09);
    // The upper half circle runs from (0.3s, 0.42s) over the top to (0.7s, 0.42s), then continues
    // down the right leg. The left leg is drawn separately. Both legs end at 0.5s, inside the
    // body, which starts at 0.48s.
    cairo_arc(cr, s * 0.5, s * 0.42, s * 0.2, M_PI, 2 * M_PI);
    cairo_line_to(cr, s * 0.7, s * 0.5);
    cairo_move_to(cr, s * 0.3, s * 0.42);
    cairo_line_to(cr, s * 0.3, s * 0.5);
    cairo_stroke(cr);

    double x = s * 0.18, y = s * 0.48, bw = s * 0.64, bh = s * 0.46, r = s * 0.08;
    cairo_new_sub_path(cr);
    // The four corner arcs run clockwise from the top right and join into a rounded rectangle
    // spanning 0.18s–0.82s across and 0.48s–0.94s down.
    cairo_arc(cr, x + bw - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + bw - r, y + bh - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + bh - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    // The keyhole is cut out of the body.
    cairo_new_sub_path(cr);
    cairo_arc(cr, s * 0.5, s * 0.66, s * 0.055, 0, 2 * M_PI);
    // With even-odd filling, the keyhole circle inside the body stays empty whatever its winding
    // direction.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
  });
  // Returning TRUE stops any other draw handlers from running on the glyph.
  return TRUE;
}

}  // namespace linux_adapters
