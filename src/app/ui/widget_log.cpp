// The test-only widget log.
#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <cstring>

namespace tovrin::app
{

namespace
{

// Logging is off until a test calls ui_widget_log_enable; records keeps growing over frames until
// ui_widget_log_clear, so readers can tell frames apart by each record's frame.
bool log_on = false;
std::vector<UiWidgetRecord> records;

} // namespace

void ui_widget_log_enable(bool on)
{
	log_on = on;
}

bool ui_widget_log_enabled(void)
{
	return log_on;
}

void ui_widget_log_clear(void)
{
	records.clear();
}

const std::vector<UiWidgetRecord> &ui_widget_log(void)
{
	return records;
}

void ui_widget_log_item(const char *label, bool enabled)
{
	if (!log_on || !label) return;
	ImGuiContext *context = ImGui::GetCurrentContext();
	if (!context) return;
	// Dear ImGui does not display text after "##". The shown label keeps only what comes before
	// the first "##", so "Save##dialog" gives "Save", while full keeps the whole string.
	const char *hidden = strstr(label, "##");
	UiWidgetRecord record;
	record.label.assign(label, hidden ? static_cast<size_t>(hidden - label) : strlen(label));
	record.full = label;
	// LastItemData describes the item submitted most recently, so this must run right after the
	// widget it records.
	record.min = context->LastItemData.Rect.Min;
	record.max = context->LastItemData.Rect.Max;
	record.enabled = enabled;
	record.navigable = !(context->LastItemData.InFlags & ImGuiItemFlags_NoNav);
	record.id = context->LastItemData.ID;
	record.frame = static_cast<uint32_t>(context->FrameCount);
	records.push_back(record);
}

} // namespace tovrin::app
