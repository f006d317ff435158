// test-labels: unit threads
// A view's metrics cross from its render thread to the main thread whole: a reader never sees the
// fields of two different turns together, and the writer never waits for it.
#include "main/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tovrin::app;

namespace
{

// Every field follows from the turn number, so a mixed read shows as a mismatch.
ViewMetrics metrics_of_turn(uint32_t n)
{
	ViewMetrics m{};
	m.windowed = static_cast<uint8_t>(n & 1);
	m.hidden = static_cast<uint8_t>((n >> 1) & 1);
	m.focused = static_cast<uint8_t>((n >> 2) & 1);
	m.inactive = static_cast<uint8_t>((n >> 3) & 1);
	m.window_w = static_cast<int32_t>(n);
	m.window_h = static_cast<int32_t>(n + 1);
	m.drawable_w = static_cast<int32_t>(2 * n);
	m.drawable_h = static_cast<int32_t>(2 * n + 2);
	m.scale = static_cast<float>(n % 1000);
	m.display = static_cast<int32_t>(n % 7);
	m.display_x = -static_cast<int32_t>(n);
	m.display_y = static_cast<int32_t>(n ^ 0x5555);
	m.display_w = static_cast<int32_t>(n + 3);
	m.display_h = static_cast<int32_t>(n + 4);
	m.dpi = static_cast<float>(n % 500) + 0.5f;
	return m;
}

void expect_turn(const ViewMetrics &got, uint32_t n)
{
	const ViewMetrics want = metrics_of_turn(n);
	EXPECT_EQ(want.windowed, got.windowed);
	EXPECT_EQ(want.hidden, got.hidden);
	EXPECT_EQ(want.focused, got.focused);
	EXPECT_EQ(want.inactive, got.inactive);
	EXPECT_EQ(want.window_h, got.window_h);
	EXPECT_EQ(want.drawable_w, got.drawable_w);
	EXPECT_EQ(want.drawable_h, got.drawable_h);
	EXPECT_EQ(want.scale, got.scale);
	EXPECT_EQ(want.display, got.display);
	EXPECT_EQ(want.display_x, got.display_x);
	EXPECT_EQ(want.display_y, got.display_y);
	EXPECT_EQ(want.display_w, got.display_w);
	EXPECT_EQ(want.display_h, got.display_h);
	EXPECT_EQ(want.dpi, got.dpi);
}

TEST(PublishedMetrics, ReadersSeeOneWholeTurnWhileTheRenderThreadPublishes)
{
	AppView view;
	view.metrics.publish(metrics_of_turn(1));
	constexpr uint32_t kTurns = 200000;
	std::atomic<bool> done{false};
	std::thread render([&] {
		for (uint32_t n = 2; n <= kTurns; n++)
			view.metrics.publish(metrics_of_turn(n));
		done = true;
	});
	uint32_t last = 1, reads = 0, mixed = 0;
	bool backwards = false;
	for (bool finished = false; !finished;) {
		finished = done.load();
		const ViewMetrics got = view.metrics.read();
		const uint32_t n = static_cast<uint32_t>(got.window_w);
		if (got.window_h != got.window_w + 1 || got.display_w != got.window_w + 3) mixed++;
		if (n < last) backwards = true;
		if (reads % 997 == 0) expect_turn(got, n);
		last = n;
		reads++;
	}
	render.join();
	EXPECT_EQ(0u, mixed) << "of " << reads << " reads";
	EXPECT_FALSE(backwards);
	// After the writer's last turn, the last one is what every reader gets.
	const ViewMetrics final_read = view.metrics.read();
	EXPECT_EQ(static_cast<int32_t>(kTurns), final_read.window_w);
	expect_turn(final_read, kTurns);
}

TEST(PublishedMetrics, ANewViewReadsAsZero)
{
	AppView view;
	const ViewMetrics m = view.metrics.read();
	EXPECT_EQ(0, m.window_w);
	EXPECT_EQ(0.0f, m.scale);
	EXPECT_EQ(0, m.windowed);
}

} // namespace
