#pragma once
// Records where ImGui placed each labelled interactive item during a frame,
// through ImGui's item hooks. Attached to a context only by the headless UI
// tests (which click by label); the product never attaches one, and ImGui
// then skips the hooks.

#include <imgui.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct ImGuiContext;

namespace orbisk {

class ItemProbe {
 public:
  void attach(ImGuiContext* context);
  void detach(ImGuiContext* context);
  void begin_frame();  // forgets the previous frame's items

  struct Rect {
    ImVec2 min, max;
  };
  // The last item drawn this frame whose label equals `label`, either whole
  // ("##nom") or its visible part before any "##" ("INACTIF").
  std::optional<Rect> rect_of(const std::string& label) const;
  std::optional<ImVec2> centre_of(const std::string& label) const;
  // The visible label (or the whole one when nothing is visible) of the
  // item with this identifier, if one was drawn this frame.
  std::optional<std::string> label_of(unsigned id) const;

  void record_rect(unsigned id, ImVec2 min, ImVec2 max);
  void record_label(unsigned id, const char* label);

 private:
  struct Label {
    std::string whole, visible;
    unsigned id;
  };
  std::unordered_map<unsigned, Rect> rects_;
  std::vector<Label> labels_;
};

}  // namespace orbisk
