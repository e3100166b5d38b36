#include "shell/keyboard_navigation.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace orbisk {

void enable_keyboard_navigation(ImGuiIO& io) { io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard; }

void FocusRing::begin_frame() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  previous_.swap(entries_);
  entries_.clear();
  tab_step_ = 0;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), true) && !g.IO.KeyCtrl && !g.IO.KeyAlt) {
    tab_step_ = g.IO.KeyShift ? -1 : +1;
    // ImGui's own request would only visit text fields of one panel.
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing)) ImGui::NavMoveRequestCancel();
  }
  // ImGui reads Enter as "start typing", which only text fields answer; on
  // any other control it becomes a press, as Space is.
  if (g.NavActivateInputId != 0 && g.NavActivateInputId == g.NavId) {
    const auto focused = std::find_if(previous_.begin(), previous_.end(),
                                      [&](const Entry& entry) { return entry.id == g.NavId; });
    if (focused != previous_.end() && focused->kind == FocusKind::control) {
      g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
      g.NavActivateInputId = 0;
      g.NavActivateFlags = ImGuiActivateFlags_None;
    }
  }
}

void FocusRing::add_last_item(FocusKind kind) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = g.CurrentWindow;
  const ImGuiID id = g.LastItemData.ID;
  if (id == 0 || !window) return;
  const ImRect rect = ImGui::WindowRectAbsToRel(window, g.LastItemData.NavRect);
  entries_.push_back({id, window, window->DC.NavFocusScopeIdCurrent, rect.Min, rect.Max, kind});
}

int FocusRing::find(ImGuiID id) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& entry) { return entry.id == id; });
  return found == entries_.end() ? -1 : int(found - entries_.begin());
}

void FocusRing::end_frame() {
  if (tab_step_ == 0 || entries_.empty()) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Tab goes on from the control that shows the focus mark, or from the
  // field being typed in. With neither (at start, or after the mouse was
  // used), ImGui's focus is not something the user can see: start over.
  const bool focus_shown = !g.NavDisableHighlight || g.ActiveId != 0;
  int current = focus_shown ? find(g.ActiveId != 0 ? g.ActiveId : g.NavId) : -1;
  // Inside a scroll area the focus is the area itself, as seen from its panel.
  if (focus_shown && current < 0 && g.NavWindow && (g.NavWindow->Flags & ImGuiWindowFlags_ChildWindow)) {
    current = find(g.NavWindow->ChildId);
  }
  const int count = int(entries_.size());
  const int next = current < 0 ? (tab_step_ > 0 ? 0 : count - 1) : (current + tab_step_ + count) % count;
  const Entry& target = entries_[next];

  // A text field being edited keeps what was typed: leaving it is all Tab does.
  if (g.ActiveId != 0 && g.ActiveId != target.id) ImGui::ClearActiveID();
  ImGui::FocusWindow(target.window);
  ImGui::SetNavID(target.id, ImGuiNavLayer_Main, target.focus_scope, ImRect(target.rect_min, target.rect_max));
  // SetNavID does not scroll: a control below a scroll area's edge comes
  // into view as ImGui's own arrow keys would bring it.
  ImGui::ScrollToRect(target.window, ImGui::WindowRectRelToAbs(target.window, ImRect(target.rect_min, target.rect_max)));
  // Show the focus mark, and let the mouse hover again only once it moves.
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = g.NavMousePosDirty = true;
  if (target.kind == FocusKind::text_field) {
    // As in any dialog: tabbing into a field starts editing it.
    g.NavNextActivateId = target.id;
    g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
  }
}

}  // namespace orbisk
