// Captured log lines, for the runtime's log (VYR_SetLogCallback) and the SDK's
// (TovrinSetLogCallback) alike: the layer's test installs it with its own callback setter.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tovrin_test
{

class LogLines
{
      public:
	LogLines() = default;
	LogLines(const LogLines &) = delete;
	LogLines &operator=(const LogLines &) = delete;

	void add(const char *line)
	{
		{
			std::lock_guard<std::mutex> guard(mutex_);
			lines_.emplace_back(line ? line : "");
		}
		changed_.notify_all();
	}
	std::vector<std::string> lines() const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return lines_;
	}
	bool contains(const std::string &line) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
	}
	// True when some line contains text (for lines that carry values a test cannot predict).
	bool mentions(const std::string &text) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::any_of(lines_.begin(), lines_.end(),
		                   [&](const std::string &l) { return l.find(text) != std::string::npos; });
	}
	bool has_prefix(const std::string &prefix) const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return std::any_of(lines_.begin(), lines_.end(),
		                   [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
	}
	size_t count() const
	{
		std::lock_guard<std::mutex> guard(mutex_);
		return lines_.size();
	}
	void clear()
	{
		std::lock_guard<std::mutex> guard(mutex_);
		lines_.clear();
	}
	// Waits (bounded) until some line contains text.
	bool wait_for_mention(const std::string &text,
	                      std::chrono::milliseconds limit = std::chrono::seconds(5))
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, limit, [&] {
			return std::any_of(lines_.begin(), lines_.end(), [&](const std::string &l) {
				return l.find(text) != std::string::npos;
			});
		});
	}

	// A callback for setters of the form (void (*)(const char *line, void *opaque), void *opaque).
	static void on_line(const char *line, void *opaque) { static_cast<LogLines *>(opaque)->add(line); }
	// A callback for levelled logs (char level, line, opaque): stores "<level> <line>".
	static void on_levelled_line(char level, const char *line, void *opaque)
	{
		static_cast<LogLines *>(opaque)->add(
		        (std::string(1, level) + " " + (line ? line : "")).c_str());
	}

      private:
	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<std::string> lines_;
};

} // namespace tovrin_test
