// The Add/Edit client dialog (to be written).
#include "qvwin_internal.h"

void add_button_callback(Gtk::Widget *, long) {}
