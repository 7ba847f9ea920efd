// The notifications room: desktop notifications and the window's call for
// attention (notifications.cpp), and the window as a view of an engine: the
// bar that says the engine has gone and the question of " Exit "
// (attach.cpp); the bar that says what is not saved (unsaved.cpp).
#ifndef QV_WINDOW_NOTIFY_H
#define QV_WINDOW_NOTIFY_H

#include "window/floor.h"

// Presents the main window with the client of this serial selected.
void qvwin_show_client(unsigned serial);
// Trouble with the client of this serial: the window asks for attention
// (urgency hint) until the user looks at it.
void qvwin_attention(unsigned serial);
// Shows a desktop notification; clicking it shows the client of this serial.
void qvwin_notify(const char *id, const char *title, const char *body, unsigned serial);
// The "Desktop notifications" switch, set from the kept setting.
Gtk::Widget *qvwin_build_notify_switch();
// The application's action behind a notification's click, and the focus
// handling that ends the window's call for attention.
void qvwin_notify_setup(const Glib::RefPtr<Gtk::Application> &app);
// Sets the "Desktop notifications" switch to the kept setting.
void qvwin_notify_switch_sync();

// ---- attach.cpp: the window as a view of an engine.

// The bar that says the engine has gone and offers to start one (hidden
// while the engine is there); registers what the view tells the window.
Gtk::Widget *qvwin_attach_bar_build();
// The bar's text while it is shown, else empty.
Glib::ustring qvwin_attach_bar_text();
// " Exit " in a view: asks whether to stop every client and end the engine,
// or only to close this window.
void qvwin_view_exit_question();

// ---- unsaved.cpp: what is not saved.

// The bar that says what is not saved ("changes not saved: disk full"),
// hidden while everything is.
Gtk::Widget *qvwin_unsaved_bar_build();
// The bar's text while it is shown, else empty.
Glib::ustring qvwin_unsaved_bar_text();

#endif // QV_WINDOW_NOTIFY_H
