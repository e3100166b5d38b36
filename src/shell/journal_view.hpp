#pragma once

#include <imgui.h>

#include "coordination/journal.hpp"

namespace orbisk {

// One wrapped monospace label per journal line, coloured by line_colour.
// Drawn inside a scroll area that the caller keeps stuck to the bottom.
void draw_journal(const Journal& journal, ImFont* mono_font);

}  // namespace orbisk
