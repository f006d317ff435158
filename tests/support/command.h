// Output of a shell command run by a test (ffprobe, ffmpeg, a Python peer), read to the end.
#pragma once

#include <cstdio>
#include <string>

namespace tovrin_test
{

// Standard output of command; empty when it could not run. status (when given) receives pclose's.
inline std::string command_output(const std::string &command, int *status = nullptr)
{
	std::string out;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe) {
		if (status) *status = -1;
		return out;
	}
	char chunk[65536];
	size_t n;
	while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
		out.append(chunk, n);
	const int result = pclose(pipe);
	if (status) *status = result;
	return out;
}

} // namespace tovrin_test
