// A private X display for the GL tests: Xvfb on the first free display number, SDL's X11 video
// driver on it, and GL ES 2.0 windows drawn by Mesa's software rasteriser. Skips (with the reason)
// where Xvfb is missing.
#pragma once

#include "wait.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <GLES2/gl2.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

extern char **environ;

// Mesa's driver is unloaded with blocks still allocated, and SDL keeps a per-thread error buffer
// for threads it did not start, so their leaks cannot be named for a suppression; the render
// thread's and renderer's own allocations are released through the same paths that the headless
// tests run with leak checks on.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options()
{
	return "detect_leaks=0";
}

// What the uninstrumented driver does between its own threads is not ours to judge.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
	return "race:swrast_dri.so\nmutex:swrast_dri.so\n";
}

namespace gl_test
{

// SDL's video with the attributes of the application's GL ES 2.0 windows (again after SDL_Quit).
inline bool init_video()
{
	if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
	SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
	SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
	SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
	SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
	SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
	SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
	return true;
}

class XDisplay
{
      public:
	// Starts Xvfb and SDL's video on it; false with the reason when it cannot.
	bool start(std::string *why)
	{
		if (access("/usr/bin/Xvfb", X_OK) != 0) return fail(why, "Xvfb is not installed");
		// Xvfb picks a free display number itself and writes it to the pipe once it listens.
		int fds[2];
		if (pipe(fds) != 0) return fail(why, "no pipe");
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addclose(&actions, fds[0]);
		posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
		const char *argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
		                      "1600x1000x24", "-nolisten",  "tcp", nullptr};
		pid_t pid = 0;
		const int spawned = posix_spawn(&pid, "/usr/bin/Xvfb", &actions, nullptr,
		                                const_cast<char **>(argv), environ);
		posix_spawn_file_actions_destroy(&actions);
		close(fds[1]);
		if (spawned != 0) {
			close(fds[0]);
			return fail(why, "Xvfb could not be started");
		}
		pid_ = pid;
		std::string number;
		char c;
		while (read(fds[0], &c, 1) == 1 && c != '\n')
			number += c;
		close(fds[0]);
		if (number.empty()) return fail(why, "Xvfb did not come up");
		name_ = ":" + number;
		setenv("DISPLAY", name_.c_str(), 1);
		setenv("SDL_VIDEODRIVER", "x11", 1);
		setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
		// llvmpipe rasterises on threads of its own, whose handover ThreadSanitizer cannot see
		// (the driver is not instrumented); one thread draws the same pixels.
		setenv("LP_NUM_THREADS", "0", 1);
		if (!tovrin_test::wait_until([&] { return init_video(); }, 10000))
			return fail(why, SDL_GetError());
		return true;
	}
	~XDisplay()
	{
		if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_Quit();
		if (pid_) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}

      private:
	bool fail(std::string *why, const char *text)
	{
		*why = text ? text : "";
		return false;
	}
	std::string name_;
	pid_t pid_ = 0;
};

// One display per test program, started by the first test that asks and stopped at exit.
inline XDisplay *display(std::string *why)
{
	static XDisplay shared;
	static bool started = false, tried = false;
	static std::string reason;
	if (!tried) {
		tried = true;
		started = shared.start(&reason);
	}
	*why = reason;
	return started ? &shared : nullptr;
}

// The colour buffer's pixels, top row first.
inline std::vector<uint8_t> read_pixels(int width, int height)
{
	std::vector<uint8_t> bottom_up(static_cast<size_t>(width) * height * 4);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
	std::vector<uint8_t> rows(bottom_up.size());
	const size_t row = static_cast<size_t>(width) * 4;
	for (int y = 0; y < height; y++)
		memcpy(&rows[y * row], &bottom_up[(height - 1 - y) * row], row);
	return rows;
}

// Saved under the build folder so that a person can look at what the test saw (opaque: the layer's
// own alpha stays 0 where the video would show through).
inline void save_png(const char *name, std::vector<uint8_t> rgba, int width, int height)
{
	for (size_t i = 3; i < rgba.size(); i += 4)
		rgba[i] = 255;
	const std::string dir = std::string(TOVRIN_BINARY_DIR) + "/screenshots";
	mkdir(dir.c_str(), 0755);
	stbi_write_png((dir + "/" + name).c_str(), width, height, 4, rgba.data(), width * 4);
}

} // namespace gl_test
