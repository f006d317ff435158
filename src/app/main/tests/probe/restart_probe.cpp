// A stand-in build for the launcher's tests: records each start (process id and argument text) in
// runs.txt of the data directory, asks to be started again the first time, and ends the second.
#include "entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" TOVRIN_EXPORT int32_t wx_main(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                                         const char *build_hash)
{
	*status = 0;
	// Counts calls within this program image: a start in a fresh image counts 1 again.
	static int calls = 0;
	calls++;
	std::string runs = std::string(fallback_dir) + "/runs.txt";
	int count = 0;
	if (FILE *in = std::fopen(runs.c_str(), "r")) {
		for (int c; (c = std::fgetc(in)) != EOF;)
			if (c == '\n') count++;
		std::fclose(in);
	}
	if (FILE *out = std::fopen(runs.c_str(), "a")) {
		std::fprintf(out, "%d %d %s %s\n", static_cast<int>(getpid()), calls, build_hash,
		             launch->args ? launch->args : "(none)");
		std::fclose(out);
	}
	if (count > 0) return 0;
	char path[1280];
	ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
	path[length > 0 ? length : 0] = '\0';
	launch->restartPath = strdup(path);
	std::string next = std::string(launch->args ? launch->args : "") + ":app_silent=1";
	launch->args = strdup(next.c_str());
	return 1;
}
