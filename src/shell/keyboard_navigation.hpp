#pragma once
// Keyboard use of the whole window. ImGui 1.86 moves focus with the arrow
// keys inside one of its windows, but Tab stops only at text fields, never
// leaves the ImGui window it is in (the header bar and the central panel are
// two), and Enter presses nothing but text fields. The focus ring gives every
// control a place in one Tab order across both panels, in drawing order, and
// makes Enter press the focused control as Space does.

#include <imgui.h>

#include <vector>

struct ImGuiWindow;

namespace orbisk {

// Turns ImGui's keyboard navigation on: arrow keys move the focus, Space
// presses, Escape leaves, and the focused control is outlined.
void enable_keyboard_navigation(ImGuiIO& io);

enum class FocusKind { control, text_field };

class FocusRing {
 public:
  // At the start of a frame, before anything is drawn: takes Tab over from
  // ImGui, and turns Enter on a focused control into a press.
  void begin_frame();
  // Right after drawing a control that takes the keyboard: adds it to the
  // Tab order. Needs an item with an identifier (buttons, selectables,
  // checkboxes, text fields, scroll areas).
  void add_last_item(FocusKind kind = FocusKind::control);
  // After the frame is drawn: moves the focus for Tab or Shift+Tab, which
  // shows from the next frame.
  void end_frame();

 private:
  struct Entry {
    ImGuiID id;
    ImGuiWindow* window;
    ImGuiID focus_scope;
    ImVec2 rect_min, rect_max;  // relative to the window's content start
    FocusKind kind;
  };
  int find(ImGuiID id) const;

  std::vector<Entry> entries_;
  std::vector<Entry> previous_;  // the last frame's order, for Enter
  int tab_step_ = 0;             // +1 Tab, -1 Shift+Tab, 0 none
};

}  // namespace orbisk
