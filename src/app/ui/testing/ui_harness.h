// Test support for the user interface: a headless Dear ImGui context with the real font atlas and
// no GL, driven frame by frame through the same frame function the render thread uses, with the
// widget log on, so that tests find widgets by label and click them.
//
//   UiHarness ui;                         // 1280 x 720 at scale 1
//   ui.frame([&] { clicked = ui_button("Go", 1, false, 100); return false; });
//   ui.click("Go", root);                 // press and release over the widget, two frames
#pragma once

#include "ui/ui.h"
#include "ui/widget_log.h"

#include "vyr/thread.h"

#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <string>

namespace tovrin::app
{

class UiHarness
{
      public:
	using Root = std::function<bool()>;

	explicit UiHarness(float scale = 1.0f, float width = 1280.0f, float height = 720.0f)
	{
		view.scale = scale;
		view.window_w = width;
		view.window_h = height;
		view.nav_enabled = true;
		view.repeat_dir = -1;
		view.mouse_x = -10000.0f;
		view.mouse_y = -10000.0f;
		{
			UiLockGuard lock;
			context = ui_context_create();
			ImGui::SetCurrentContext(context);
			fonts_ok = ui_fonts_build(ImGui::GetIO().Fonts, scale, &fonts);
			ImGui::SetCurrentContext(nullptr);
		}
		images = image_cache_create(ui_image_pool, ui_image_job_release);
		view.images = images;
		view.cdn_host = "cdn.test";
		nav = {UI_PAGE_COMPUTERS, UI_MODE_MENU};
		copy = ui_draw_copy_create();
		ui_widget_log_enable(true);
	}
	~UiHarness()
	{
		ui_widget_log_enable(false);
		ui_widget_log_clear();
		ui_draw_copy_destroy(&copy);
		UiLockGuard lock;
		ImGui::SetCurrentContext(context);
		image_cache_destroy(&images, nullptr);
		ui_context_destroy(&context);
		ImGui::SetCurrentContext(nullptr);
	}
	UiHarness(const UiHarness &) = delete;
	UiHarness &operator=(const UiHarness &) = delete;

	// One frame around root; the widget log then holds this frame's widgets only. changed is the
	// frame function's changed flag (null: none).
	bool frame(const Root &root, bool *changed = nullptr)
	{
		ui_widget_log_clear();
		auto call = [](void *argument) { return (*static_cast<const Root *>(argument))(); };
		last_result = ui_frame_run(&view, context, &fonts, &nav, &previous, &shared, copy, call,
		                           const_cast<Root *>(&root), changed);
		return last_result;
	}

	// The widget of the last frame whose shown label (the text before "##") is this, or null.
	const UiWidgetRecord *find(const std::string &label) const
	{
		for (const UiWidgetRecord &record : ui_widget_log())
			if (record.label == label) return &record;
		return nullptr;
	}

	// Moves the mouse over the widget and clicks it (a frame pressed, a frame released). False
	// when the widget was not drawn in the last frame.
	bool click(const std::string &label, const Root &root, int32_t button = 0)
	{
		const UiWidgetRecord *record = find(label);
		if (!record) return false;
		move_to((record->min.x + record->max.x) / 2, (record->min.y + record->max.y) / 2);
		frame(root); // hover first, as a real pointer would
		view.mouse_down[button] = true;
		frame(root);
		view.mouse_down[button] = false;
		frame(root);
		return true;
	}

	// Mouse position in display pixels.
	void move_to(float x, float y)
	{
		view.mouse_x = x / view.scale;
		view.mouse_y = y / view.scale;
	}

	// Types text into whatever has keyboard focus (one frame).
	void type(const char *text, const Root &root)
	{
		snprintf(view.chars, sizeof(view.chars), "%s", text);
		frame(root);
	}

	// The vertex colours drawn inside a rectangle in the last frame (all windows).
	std::vector<ImU32> colours_in(ImVec2 min, ImVec2 max) const
	{
		std::vector<ImU32> colours;
		ImGuiContext *previous_context = ImGui::GetCurrentContext();
		ImGui::SetCurrentContext(context);
		const ImDrawData *data = ImGui::GetDrawData();
		for (int32_t l = 0; data && l < data->CmdListsCount; l++)
			for (const ImDrawVert &v : data->CmdLists[l]->VtxBuffer)
				if (v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y &&
				    v.pos.y <= max.y)
					colours.push_back(v.col);
		ImGui::SetCurrentContext(previous_context);
		return colours;
	}

	// Runs f with this harness's context current, under the UI lock.
	template <typename F> auto with_context(F f)
	{
		UiLockGuard lock;
		ImGuiContext *previous_context = ImGui::GetCurrentContext();
		ImGui::SetCurrentContext(context);
		auto result = f();
		ImGui::SetCurrentContext(previous_context);
		return result;
	}

	UiView view{};
	UiFonts fonts{};
	UiNav nav{};
	UiNav previous{};
	UiShared shared{};
	ImGuiContext *context = nullptr;
	ImageCache *images = nullptr;
	UiDrawCopy *copy = nullptr;
	bool fonts_ok = false;
	bool last_result = false;
};

} // namespace tovrin::app
