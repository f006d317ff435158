// The client as a person runs it, for end-to-end tests: the launcher under its own Xvfb display
// (Mesa's software GL), with a data folder the test prepared and the frame capture hook on, driven
// with xdotool. Every wait is bounded; the destructor ends what the constructor started.
#pragma once

#include "command.h"
#include "screenshot.h"
#include "wait.h"

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrin_test
{

class XClient
{
      public:
	// launcher: the executable; data_dir: its --data folder; capture_dir: where frames go;
	// environment: more variables for the client (e.g. TOVRIN_EXTRA_CA_FILE).
	XClient(const std::string &launcher, const std::string &data_dir, const std::string &capture_dir,
	        const std::map<std::string, std::string> &environment)
	    : data_(data_dir), capture_(capture_dir)
	{
		std::string exports =
		        "export SDL_AUDIODRIVER=dummy TOVRIN_FRAME_CAPTURE_DIR='" + capture_ + "'\n";
		for (const auto &[name, value] : environment)
			exports += "export " + name + "='" + value + "'\n";
		const std::string inner = file("inner.sh");
		write(inner, exports + "echo \"$DISPLAY\" > '" + file("display") + "'\n" +
		                     "sh -c 'echo $$ > \"" + file("pid") + "\"; exec \"" + launcher +
		                     "\" --data \"" + data_ + "\"' > '" + file("stdout.txt") + "' 2>&1\n");
		launch();
	}
	~XClient() { stop(); }
	XClient(const XClient &) = delete;
	XClient &operator=(const XClient &) = delete;

	// Whether the window came up (bounded). Other programs on this machine may start X servers at
	// the same time; a display number taken under xvfb-run's feet gets one more try.
	bool started()
	{
		for (int attempt = 0; attempt < 2; attempt++) {
			if (attempt > 0) {
				kill(-shell_, SIGKILL);
				waitpid(shell_, nullptr, 0);
				unlink(file("pid").c_str());
				launch();
			}
			if (!wait_until([&] { return !trim(read(file("pid"))).empty(); }, 20000)) continue;
			pid_ = std::stoi(trim(read(file("pid"))));
			if (wait_until(
			            [&] {
				            window_ = trim(xdotool("search --onlyvisible --name '^Tovrin$'"));
				            return !window_.empty() &&
				                   window_.find('\n') == std::string::npos;
			            },
			            30000))
				return true;
		}
		return false;
	}
	pid_t pid() const { return pid_; }
	std::string log() const
	{
		return "log.txt:\n" + read(data_ + "/log.txt") + "output:\n" + read(file("stdout.txt")) +
		       "xvfb-run:\n" + read(file("xvfb.txt"));
	}

	std::string xdotool(const std::string &args) const
	{
		return command_output("DISPLAY='" + trim(read(file("display"))) + "' XAUTHORITY='" +
		                      file("xauth") + "' xdotool " + args + " 2>/dev/null");
	}
	// A left click at a point of the window (UI coordinates of a capture: its ratio converts).
	void click(float x, float y, float ratio = 1.0f)
	{
		const long px = std::lround(x * ratio), py = std::lround(y * ratio);
		// Paced like a hand: the render thread samples the pointer once a turn, so a press, a release
		// and a move that all fell between two turns would reach the UI as no click.
		xdotool("mousemove --window " + window_ + " " + std::to_string(px) + " " +
		        std::to_string(py) + " sleep 0.15 mousedown 1 sleep 0.15 mouseup 1 sleep 0.15");
	}
	// The pointer to the window's top-left corner, where nothing reacts to it (tooltips and hover
	// faces would otherwise cover what a probe looks at).
	void park() { xdotool("mousemove --window " + window_ + " 3 3 sleep 0.15"); }
	void click(const Widget &w, float ratio) { click(w.cx(), w.cy(), ratio); }
	// Returns once the render thread has drawn a frame after what was sent so far (a click that
	// focuses a field must be seen before text is typed into it).
	void settle() { capture("settle"); }
	// Keys and text go to the focused window: focus is taken first (there is no window manager).
	void keys(const std::string &names)
	{
		xdotool("windowfocus --sync " + window_ + " key --delay 150 " + names);
	}
	void type(const std::string &text)
	{
		xdotool("windowfocus --sync " + window_ + " type --delay 60 '" + text + "'");
	}

	// Asks the render thread for its next frame under this name; waits (bounded) for the answer.
	bool capture(const std::string &name)
	{
		unlink((capture_ + "/" + name + ".png").c_str());
		unlink((capture_ + "/" + name + ".widgets").c_str());
		write(capture_ + "/request", name + "\n");
		return wait_until([&] { return access((capture_ + "/request").c_str(), F_OK) != 0; },
		                  20000) &&
		       access((capture_ + "/" + name + ".png").c_str(), F_OK) == 0;
	}
	// Captures under the name until the frame satisfies the condition (bounded): the UI may take a
	// few frames (and the service a few answers) to reach a state.
	template <typename Condition>
	bool capture_until(const std::string &name, Condition condition, int limit_ms = 20000)
	{
		return wait_until(
		        [&] {
			        if (!capture(name)) return false;
			        Screenshot shot(capture_, name);
			        return shot.ok() && condition(shot);
		        },
		        limit_ms);
	}
	Screenshot shot(const std::string &name) const { return Screenshot(capture_, name); }
	// The widget list of the last capture under the name (for failure messages), or a note that
	// the render thread left the request unanswered.
	std::string widgets(const std::string &name) const
	{
		if (access((capture_ + "/request").c_str(), F_OK) == 0)
			return "(the last request was not answered)\n";
		return read(capture_ + "/" + name + ".widgets");
	}

	// SIGTERM, then the display's end (bounded); exit code of the chain or -1.
	int stop(int limit_ms = 30000)
	{
		if (shell_ <= 0) return -1;
		if (pid_ > 0) kill(pid_, SIGTERM);
		int status = 0;
		const bool ended =
		        wait_until([&] { return waitpid(shell_, &status, WNOHANG) == shell_; }, limit_ms);
		if (!ended) {
			kill(-shell_, SIGKILL);
			waitpid(shell_, &status, 0);
		}
		shell_ = 0;
		if (!ended) return -1;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	static std::string read(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}
	static void write(const std::string &path, const std::string &text)
	{
		std::ofstream(path, std::ios::binary) << text;
	}
	static std::string trim(std::string text)
	{
		while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
			text.pop_back();
		return text;
	}

      private:
	std::string file(const std::string &name) const { return data_ + "/.x-" + name; }
	void launch()
	{
		display_number_ = free_display();
		shell_ = fork();
		if (shell_ == 0) {
			setpgid(0, 0);
			const std::string screen = "-screen 0 1920x1080x24";
			const std::string n = std::to_string(display_number_);
			const std::string auth = file("xauth");
			const std::string inner = file("inner.sh");
			FILE *out = freopen(file("xvfb.txt").c_str(), "w", stderr);
			(void)out;
			execlp("xvfb-run", "xvfb-run", "-n", n.c_str(), "-f", auth.c_str(), "-s",
			       screen.c_str(), "sh", inner.c_str(), static_cast<char *>(nullptr));
			_exit(127);
		}
	}
	// A display number nobody uses, away from the numbers other programs start from.
	static int free_display()
	{
		static int next = 700 + static_cast<int>(getpid() % 200);
		for (int tries = 0; tries < 1000; tries++, next++) {
			const std::string n = std::to_string(next);
			if (access(("/tmp/.X" + n + "-lock").c_str(), F_OK) != 0 &&
			    access(("/tmp/.X11-unix/X" + n).c_str(), F_OK) != 0)
				return next++;
		}
		return next++;
	}

	std::string data_, capture_;
	int display_number_ = 0;
	pid_t shell_ = 0;
	pid_t pid_ = 0;
	std::string window_;
};

} // namespace tovrin_test
