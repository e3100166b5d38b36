#pragma once
// Small drawing helpers shared by the panels.

namespace orbisk {

// A busy spinner of `size` points, animated from ImGui's clock.
void draw_spinner(float size);

}  // namespace orbisk
