// UI frame time of the Computers page holding 128 cards (five columns, wide display), headless
// with the real font atlas, against the same frame with no cards.
#include "lists.h"
#include "testing/ui_harness.h"

#include "vyr/thread.h"

#include <chrono>
#include <cstdio>
#include <memory>

using namespace tovrin::app;

namespace
{

double frame_us(UiHarness &ui, UiListState *list, UiListContext *ctx, int32_t frames)
{
	auto root = [&] {
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
		ImGui::Begin("ROOT_WINDOW", nullptr, ImGuiWindowFlags_NoTitleBar);
		ui_list_status_row(list, ctx, UI_LIST_COMPUTERS);
		ui_host_list(list, ctx, 1180, 220, 280, UI_LIST_COMPUTERS, 5);
		ui_join_box(list, ctx);
		ImGui::End();
		return false;
	};
	for (int32_t i = 0; i < 10; i++)
		ui.frame(root); // warm-up
	const auto start = std::chrono::steady_clock::now();
	for (int32_t i = 0; i < frames; i++)
		ui.frame(root);
	const auto end = std::chrono::steady_clock::now();
	return std::chrono::duration<double, std::micro>(end - start).count() / frames;
}

} // namespace

int main()
{
	auto list = std::make_unique<UiListState>();
	UiListContext ctx{};
	UiHarness ui(1.0f, 1600.0f, 900.0f);
	ui_widget_log_enable(false); // the benchmark measures the page, not the test log
	const int32_t frames = 300;
	const double empty = frame_us(ui, list.get(), &ctx, frames);
	for (int32_t i = 0; i < tovrin::app::kWebMaxHosts; i++) {
		tovrin::app::WebHostRecord &h = list->computers.hosts[i];
		snprintf(h.peer_id, sizeof(h.peer_id), "2%026d", i);
		snprintf(h.name, sizeof(h.name), "Computer number %d with a long name", i);
		snprintf(h.user_name, sizeof(h.user_name), "owner%d", i);
		h.user_id = 1000 + static_cast<uint32_t>(i);
		h.self = i == 0;
	}
	list->computers.count = tovrin::app::kWebMaxHosts;
	const double full = frame_us(ui, list.get(), &ctx, frames);
	printf("ui frame, computers page, no cards:  %8.1f us\n", empty);
	printf("ui frame, computers page, 128 cards: %8.1f us (%.1fx)\n", full,
	       empty > 0 ? full / empty : 0.0);
	return 0;
}
