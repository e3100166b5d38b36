#pragma once

#include <imgui.h>

#include "coordination/journal.hpp"

namespace orbisk {

// One wrapped monospace label per journal line, in the colour the line was
// given when it arrived. Drawn inside a scroll area that the caller keeps stuck to the bottom.
void draw_journal(const Journal& journal, ImFont* mono_font);

}  // namespace orbisk
