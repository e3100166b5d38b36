/*
 * Keeps what ImGui reports about items in two stores joined by identifier: rectangles from one
 * hook, labels from the other. Attaching lets the hooks find the probe through the context.
 * begin_frame must run before each frame, or lookups could return items no longer drawn. Lookups
 * walk the labels backwards, so the latest one recorded wins.
 */
#include "shell/item_probe.hpp"

#include <imgui_internal.h>

#include <cstdarg>

namespace orbisk {

void ItemProbe::attach(ImGuiContext* context) {
  // The context holds a bare pointer: detach before the probe is destroyed if the context goes on
  // drawing.
  context->TestEngine = this;
  context->TestEngineHookItems = true;
}

void ItemProbe::detach(ImGuiContext* context) {
  context->TestEngine = nullptr;
  context->TestEngineHookItems = false;
}

void ItemProbe::begin_frame() {
  rects_.clear();
  labels_.clear();
}

void ItemProbe::record_rect(unsigned id, ImVec2 min, ImVec2 max) { rects_[id] = {min, max}; }

void ItemProbe::record_label(unsigned id, const char* label) {
  if (!label) return;
  std::string visible(label);
  // "ACTIF##actif" becomes "ACTIF"; "##nom" leaves an empty visible part and is found by its whole
  // label.
  if (auto hidden = visible.find("##"); hidden != std::string::npos) visible.resize(hidden);
  labels_.push_back({label, std::move(visible), id});
}

std::optional<ItemProbe::Rect> ItemProbe::rect_of(const std::string& label) const {
  for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
    if (it->visible != label && it->whole != label) continue;
    // A label whose item reported no rectangle is passed over for an earlier match.
    if (auto rect = rects_.find(it->id); rect != rects_.end()) return rect->second;
  }
  return std::nullopt;
}

std::optional<ImVec2> ItemProbe::centre_of(const std::string& label) const {
  const auto rect = rect_of(label);
  if (!rect) return std::nullopt;
  return ImVec2((rect->min.x + rect->max.x) * 0.5f, (rect->min.y + rect->max.y) * 0.5f);
}

std::optional<std::string> ItemProbe::label_of(unsigned id) const {
  for (auto it = labels_.rbegin(); it != labels_.rend(); ++it) {
    if (it->id == id) return it->visible.empty() ? it->whole : it->visible;
  }
  return std::nullopt;
}

}  // namespace orbisk

// ImGui's item hooks (compiled in with IMGUI_ENABLE_TEST_ENGINE). They run
// only while a probe has set the context's TestEngineHookItems flag.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, const ImRect& bb, ImGuiID id) {
  if (auto* probe = static_cast<orbisk::ItemProbe*>(context->TestEngine)) probe->record_rect(id, bb.Min, bb.Max);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
  if (auto* probe = static_cast<orbisk::ItemProbe*>(context->TestEngine)) probe->record_label(id, label);
}

// ImGui's code expects these last two to be defined; the probe uses neither.
void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }
