// The one bounded wait of the tests: poll a condition that nothing announces until it holds or a
// limit passes. Conditions that a callback announces should wait on that callback instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tovrin_test
{

// True as soon as done() holds; false when limit passes first (done() is asked once more then).
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(1))
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() >= deadline) return done();
		std::this_thread::sleep_for(step);
	}
	return true;
}

inline bool wait_until(const std::function<bool()> &done, int limit_ms)
{
	return wait_until(done, std::chrono::milliseconds(limit_ms));
}

} // namespace tovrin_test
