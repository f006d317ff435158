// Window tests need an X display with GL ES: without one, the test program starts itself again
// under xvfb-run (Mesa's software renderer) with the same arguments, once.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovrin_test
{

inline bool rerun_under_xvfb()
{
	if (std::getenv("TOVRIN_UNDER_XVFB")) return true;
	setenv("TOVRIN_UNDER_XVFB", "1", 1);
	std::ifstream in("/proc/self/cmdline", std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<std::string> words = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
	std::string exe(1280, '\0');
	ssize_t length = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
	exe.resize(length > 0 ? static_cast<size_t>(length) : 0);
	bool first = true;
	for (size_t at = 0; at < all.size();) {
		size_t end = all.find('\0', at);
		if (end == std::string::npos) end = all.size();
		words.push_back(first ? exe : all.substr(at, end - at));
		first = false;
		at = end + 1;
	}
	std::vector<char *> argv;
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	execvp("xvfb-run", argv.data());
	return false; // xvfb-run is missing: the tests then fail on the window
}

// Once per test program, before any test runs.
inline const bool under_xvfb = rerun_under_xvfb();

} // namespace tovrin_test
