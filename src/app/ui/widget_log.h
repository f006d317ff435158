// A record of the widgets a frame drew (visible label, rectangle, enabled state, id), kept only
// while a test turns it on, so that tests can find a widget by its label and click it.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::app
{

struct UiWidgetRecord {
	std::string label; // as shown: the text before any "##"
	std::string full;  // the label as passed to Dear ImGui
	ImVec2 min, max;   // screen rectangle
	bool enabled;
	bool navigable; // keyboard and gamepad navigation can reach it
	ImGuiID id;
	uint32_t frame; // ImGui frame count when drawn
};

// Off by default: widgets then pay one branch.
void ui_widget_log_enable(bool on);
bool ui_widget_log_enabled(void);
// Forgets every record.
void ui_widget_log_clear(void);
const std::vector<UiWidgetRecord> &ui_widget_log(void);
// Records the last submitted item under the label (called by the widgets).
void ui_widget_log_item(const char *label, bool enabled);

} // namespace tovrin::app
