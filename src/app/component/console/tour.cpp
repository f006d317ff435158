// The welcome tour: a few slides in the modal, shown once per run level step.
#include "console.h"

#include "ui/assets.h"
#include "ui/widget_log.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

namespace tovrin::app
{

// Index of the slide ui_tour draws; -1 means no tour. Setting it to a slide index selects where
// the tour starts.
int32_t ui_tour_position = -1;

// Two tours in one table: slides 0 and 1 with two dots, and slides 2 to 4 with three. Each slide's
// next index chains them, and -1 ends the tour after that slide's button.
const UiTourSlide ui_tour_slides[UI_TOUR_SLIDES] = {
        {assets::tour_0, &assets::tour_0_size, "WELCOME TO TOVRIN!",
         "Play games from anywhere on any device.", "High performance game streaming tech, so you can",
         "play and share your games how you want.", "Next", 0, 2, 1},
        {assets::tour_1, &assets::tour_1_size, "THE GLOBAL LUMARA", "Share and play games with friends.",
         "Start playing games with anyone in the Lumara or stream",
         "your full desktop to friends via computer sharing.", "Get Started", 1, 2, -1},
        {assets::tour_2, &assets::tour_2_size, "WELCOME TO THE NEW TOVRIN!", "Rebuilt from the ground up.",
         "Better performance, lightweight, consistent", "cross platform design, and new features.", "Next", 0,
         3, 3},
        {assets::tour_3, &assets::tour_3_size, "LUMARA IS IN, PARTIES ARE OUT", "Share and join games now.",
         "Start playing games with anyone in the Lumara or stream",
         "your full desktop to friends via computer sharing.", "Next", 1, 3, 4},
        {assets::tour_4, &assets::tour_4_size, "THE FUTURE IS COMING", "Much more is coming.",
         "This is only the beginning. You will be", "seeing more features and quality of life additions.",
         "Let's Play", 2, 3, -1},
};

namespace
{

// Draws text centred in the window, clamped to the left edge when the text is wider than the
// window, and logs it for widget lookup.
void centred_text(UiFont font, const char *text)
{
	ImGui::PushFont(ui_font(font));
	const float width = ImGui::CalcTextSize(text).x;
	ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetWindowWidth() - width) / 2));
	ImGui::TextUnformatted(text);
	ui_widget_log_item(text, false);
	ImGui::PopFont();
}

} // namespace

void ui_tour(UiSession *, void *, UiShared *)
{
	// A position outside the slides (the end, or a damaged one) ends the tour.
	if (ui_tour_position < 0 || ui_tour_position >= UI_TOUR_SLIDES) {
		ui_tour_position = -1;
		ImGui::CloseCurrentPopup();
		return;
	}
	const UiTourSlide &slide = ui_tour_slides[ui_tour_position];
	const float window = ImGui::GetWindowWidth();
	ImGui::Dummy(ImVec2(0, ui_px(20)));
	centred_text(UI_FONT_BOLD_24, slide.title);
	ImGui::Dummy(ImVec2(0, ui_px(30)));
	const float picture = ui_px(275);
	ImGui::SetCursorPosX(std::max(0.0f, (window - picture) / 2));
	// A texture that cannot be made leaves a blank square of the same size, so the layout below
	// does not move.
	const ImTextureID texture = ui_stored_texture(slide.image, *slide.image_size, 0, 0);
	if (texture)
		ImGui::Image(texture, ImVec2(picture, picture));
	else
		ImGui::Dummy(ImVec2(picture, picture));
	ImGui::Dummy(ImVec2(0, ui_px(10)));

	// The dots: one per slide of this tour, the current one green.
	const float step = ui_px(35);
	// The row spans the gaps between the dots. For example, three dots 35 px apart span 70 px,
	// starting at (window - 70) / 2.
	const float row = static_cast<float>(slide.dot_count - 1) * step;
	const float x = (window - row) / 2;
	const float y = ImGui::GetCursorPosY();
	for (int32_t i = 0; i < slide.dot_count; i++) {
		ImGui::SetCursorPos(ImVec2(x + static_cast<float>(i) * step, y));
		ImGui::PushStyleColor(ImGuiCol_Text, i == slide.dot_index ? colour::green : colour::line);
		ImGui::Bullet();
		char label[16];
		// The longest label here, "dot 2 current", is 13 characters and fits the 16-byte buffer.
		snprintf(label, sizeof(label), "dot %d%s", i, i == slide.dot_index ? " current" : "");
		ui_widget_log_item(label, false);
		ImGui::PopStyleColor();
	}
	// Each dot was placed with SetCursorPos on one row; NewLine moves below them.
	ImGui::NewLine();
	ImGui::Dummy(ImVec2(0, ui_px(10)));
	centred_text(UI_FONT_BOLD_20, slide.headline);
	ImGui::Dummy(ImVec2(0, ui_px(10)));
	centred_text(UI_FONT_REGULAR_16, slide.line1);
	centred_text(UI_FONT_REGULAR_16, slide.line2);
	ImGui::Dummy(ImVec2(0, ui_px(20)));
	const float button = ui_px(100);
	ImGui::SetCursorPosX(std::max(0.0f, (window - button) / 2));
	// A last slide's next is -1, so on the next frame the range check at the top closes the popup.
	if (ui_primary_button(slide.button, false, button)) ui_tour_position = slide.next;
}

} // namespace tovrin::app
