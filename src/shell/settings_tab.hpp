#pragma once

#include "shell/app.hpp"
#include "shell/frame.hpp"

namespace orbisk {

// The profile editor: selector "1" to "4", a separator, the two-column grid of
// eight rows bound to the selected profile of app.config, the web section
// (a separator, a heading, and for each profile its web address and gallery
// in app.settings), the alert section (a separator, a heading, and a grid
// bound to app.settings.alerts), and the save-and-apply button. Keeps no
// state of its own; every control joins the keyboard's Tab order.
void draw_settings_tab(App& app, const FrameTools& tools);

}  // namespace orbisk
