// The client application as a whole process, on a private Xvfb (black root, so the first non-black
// pixel on the screen is the first frame presented):
//   - exec to first frame through the launcher, with the start-up update check answered by the
//     in-process service (the same build: nothing to install) and with the update host unreachable
//     (a closed port on 127.0.0.1);
//   - idle CPU time, wake-ups (voluntary and involuntary context switches of all threads), RSS and
//     heap allocations per loop turn of each thread over 30 s, against a bare SDL + GLES2 loop at
//     the client's idle pacing (main thread 100 ms, render thread 200 ms) run beside it.
// Allocations and loop turns come from app_alloc_shim (preloaded), which counts per thread.
// Prints figures and ratios; never fails on them.
#include "certs.h"
#include "temp_dir.h"
#include "tovrin_service.h"

#include <GLES2/gl2.h>
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// TOVRIN_BINARY_DIR comes from the build. The launcher is what every client run execs.
const std::string kLauncher = std::string(TOVRIN_BINARY_DIR) + "/launcher/tovrin-launcher";
// Hashed into appdata.json, so the service's release channel advertises exactly the library
// already built.
const std::string kBuild = std::string(TOVRIN_BINARY_DIR) + "/libtovrin.so";
// Preloaded through LD_PRELOAD into both the client and the reference loop in idle_figures.
const std::string kShim = TOVRIN_ALLOC_SHIM;

// The first /proc sample and the shim's first snapshot are taken at this many seconds after start.
constexpr int kWarmupSeconds = 12; // past the client's 10 s rule for idle pacing
// The second sample and snapshot come at warm-up plus this, 42 s. Every per-second figure divides
// by it.
constexpr int kIdleSeconds = 30;
// With three runs, the sorted median is element 1.
constexpr int kFirstFrameRuns = 3;

double ms_since(Clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// Returns 64 lowercase hex digits. Each snprintf of size 3 writes two digits and a terminator,
// which the next pair overwrites.
std::string sha256_file(const std::string &path)
{
	const std::string bytes = read_file(path);
	unsigned char digest[32];
	unsigned int length = 0;
	EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
	char hex[65] = {};
	for (unsigned i = 0; i < 32; i++)
		std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	return hex;
}

// A loopback port with nothing listening on it.
uint16_t closed_port()
{
	// Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname.
	// Once the socket is closed, nothing listens there, so connections to it are refused.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof a;
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
	close(fd);
	return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------
// The reference: a bare SDL window with a GLES2 context on a render thread, paced like the client
// (main thread 1 ms, render thread 15 ms, both slowing to 100 ms and 200 ms after 10 s idle).

std::atomic<bool> reference_stop{false};

// Runs in the child started with --reference-loop. SIGTERM sets reference_stop; both loops then
// end, and the render thread is joined before the window is destroyed.
int reference_loop()
{
	// A capture-less lambda converts to a plain handler pointer. It only sets the atomic flag.
	signal(SIGTERM, [](int) { reference_stop = true; });
	SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
	if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
	SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
	SDL_Window *window =
	        SDL_CreateWindow("Reference", 0, 0, 1287, 780, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
	if (!window) return 1;
	const Clock::time_point start = Clock::now();
	// Idle begins 10 s after start and never resets, because the loops ignore all events.
	auto idle = [&] { return ms_since(start) > 10000.0; };
	// The GL context is created on this thread, so it is current here. The thread clears and
	// presents one frame, then only sleeps at the render pacing.
	std::thread render([&] {
		SDL_GLContext gl = SDL_GL_CreateContext(window);
		SDL_GL_SetSwapInterval(0);
		glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
		glClear(GL_COLOR_BUFFER_BIT);
		SDL_GL_SwapWindow(window);
		while (!reference_stop)
			SDL_Delay(idle() ? 200 : 15);
		SDL_GL_DeleteContext(gl);
	});
	while (!reference_stop) {
		SDL_Event event;
		// Events are drained and discarded, so the window stays responsive without doing any work.
		while (SDL_PollEvent(&event)) {
		}
		SDL_Delay(idle() ? 100 : 1);
	}
	render.join();
	SDL_DestroyWindow(window);
	SDL_Quit();
	return 0;
}

// ---------------------------------------------------------------------------------------------
// Processes

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
	// The child gets its own process group so that stop can SIGKILL the launcher together with
	// anything it started.
	pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		// putenv keeps the pointer it is given, so each string is duplicated; the child then execs
		// or exits.
		for (const std::string &e : env)
			putenv(strdup(e.c_str()));
		// Child output goes to /dev/null so it does not mix with the printed figures.
		int null_fd = open("/dev/null", O_WRONLY);
		dup2(null_fd, 1);
		dup2(null_fd, 2);
		std::vector<char *> argv;
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		// argv[0] must be a path, because execv does not search PATH. On failure the child exits
		// with 127.
		execv(argv[0], argv.data());
		_exit(127);
	}
	return pid;
}

// SIGTERM, then SIGKILL after 10 s.
void stop(pid_t pid)
{
	// Polls 1000 times at 10 ms. If the child has not been reaped by then, the whole group is
	// killed and the child is reaped blocking.
	kill(pid, SIGTERM);
	int status = 0;
	for (int i = 0; i < 1000; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid) return;
		usleep(10000);
	}
	kill(-pid, SIGKILL);
	waitpid(pid, &status, 0);
}

// A client data directory on loopback; update checks go to update_port unless devkey is set.
void prepare_data_dir(const tovrin_test::TempDir &dir, uint16_t api_port, uint16_t update_port, bool devkey)
{
	chmod(dir.path.c_str(), 0700);
	// Every host is loopback. API and websocket traffic use api_port and CDN traffic uses
	// update_port. Both callers pass a closed port as api_port, so only the update check can reach
	// anything.
	write_file(dir.file("config.txt"),
	           "network_upnp = 0\napi_host = 127.0.0.1\ncdn_host = 127.0.0.1\nws_host = 127.0.0.1\n"
	           "api_port = " +
	                   std::to_string(api_port) + "\ncdn_port = " + std::to_string(update_port) +
	                   "\nws_port = " + std::to_string(api_port) + "\nclient_vsync = 0\n");
	if (devkey) write_file(dir.file("devkey"), "tovrin developer build\n");
}

// ---------------------------------------------------------------------------------------------
// First frame: the screen (black root) read through shared memory until a pixel is not black.

class ScreenWatch
{
      public:
	// Must succeed before drawn() is called, since drawn reads through image_.
	bool open()
	{
		display_ = XOpenDisplay(nullptr);
		if (!display_ || !XShmQueryExtension(display_)) return false;
		const int s = DefaultScreen(display_);
		image_ = XShmCreateImage(display_, DefaultVisual(display_, s), DefaultDepth(display_, s),
		                         ZPixmap, nullptr, &shm_, DisplayWidth(display_, s),
		                         DisplayHeight(display_, s));
		if (!image_) return false;
		// The segment holds the whole root image. IPC_RMID right after shmat marks it for removal
		// once every attachment is gone.
		shm_.shmid = shmget(IPC_PRIVATE, image_->bytes_per_line * image_->height, IPC_CREAT | 0600);
		shm_.shmaddr = image_->data = static_cast<char *>(shmat(shm_.shmid, nullptr, 0));
		shm_.readOnly = False;
		shmctl(shm_.shmid, IPC_RMID, nullptr);
		return XShmAttach(display_, &shm_) != 0;
	}
	~ScreenWatch()
	{
		if (image_) {
			XShmDetach(display_, &shm_);
			XDestroyImage(image_);
			shmdt(shm_.shmaddr);
		}
		if (display_) XCloseDisplay(display_);
	}
	bool drawn()
	{
		// Grabs the whole root window on each call. Pixels are read as 32-bit words, and any
		// non-zero low 24 bits counts as drawn; main's Xvfb screen is 24-bit with a black root.
		XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes);
		const auto *words = reinterpret_cast<const uint32_t *>(image_->data);
		// bytes_per_line / 4 also covers any padding words at the end of each row.
		const size_t n = static_cast<size_t>(image_->bytes_per_line / 4) * image_->height;
		for (size_t i = 0; i < n; i++)
			if (words[i] & 0x00FFFFFF) return true;
		return false;
	}

      private:
	Display *display_ = nullptr;
	XImage *image_ = nullptr;
	XShmSegmentInfo shm_{};
};

// Milliseconds from exec to the first drawn pixel, or a negative number when nothing was drawn in 60 s.
double first_frame(ScreenWatch &screen, const tovrin_test::TempDir &dir, const std::vector<std::string> &env)
{
	// t0 is taken before fork, so the figure includes fork and exec.
	const Clock::time_point t0 = Clock::now();
	pid_t pid = spawn({kLauncher, "--data", dir.path}, env);
	double ms = -1;
	// Polls every 2 ms for up to 60 s. On timeout, ms stays -1.
	while (ms_since(t0) < 60000) {
		if (screen.drawn()) {
			ms = ms_since(t0);
			break;
		}
		usleep(2000);
	}
	// The client is stopped whether or not it drew. The wait below for a black screen keeps the
	// next run from seeing this window.
	stop(pid);
	// The screen is black again once the window is gone.
	for (int i = 0; i < 500 && screen.drawn(); i++)
		usleep(10000);
	return ms;
}

// Each of the three runs does both cases in turn, each with a fresh data directory, so drift in
// machine load falls on both cases alike.
void first_frame_figures(ScreenWatch &screen)
{
	tovrin_test::Certs certs = tovrin_test::certs();
	tovrin_test::TempDir state("app-bench-service");
	// The release channel serves this very build, so the check finds nothing to install.
	std::filesystem::create_directories(state.file("builds/release"));
	write_file(state.file("builds/release/appdata.json"),
	           "{\"so_name\":\"libtovrin.so\",\"hash\":\"" + sha256_file(kBuild) + "\"}");
	TovrinServiceOptions options{};
	options.quiet = true;
	options.state_dir = state.path.c_str();
	options.cert_path = certs.localhost_cert.c_str();
	options.key_path = certs.localhost_key.c_str();
	TovrinService *service = nullptr;
	// Missing certificates and a failed service start both skip the first-frame figures;
	// idle_figures still runs.
	if (!certs.ok || tovrin_service_start(&options, &service) != 0) {
		std::printf("first frame: the in-process service did not start\n");
		return;
	}
	const uint16_t port = tovrin_service_port(service);
	const uint16_t closed = closed_port();
	// The test CA is passed to the client through the environment so it can connect to the
	// service's localhost certificate.
	const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "TOVRIN_EXTRA_CA_FILE=" + certs.ca};

	struct Case {
		const char *what;
		uint16_t update_port;
		std::vector<double> ms;
	} cases[] = {{"update check answered by the local service", port, {}},
	             {"update host unreachable (closed port)", closed, {}}};
	for (int run = 0; run < kFirstFrameRuns; run++) {
		for (Case &c : cases) {
			tovrin_test::TempDir dir("app-bench-client");
			// The API port is closed in both cases; only the update port differs.
			prepare_data_dir(dir, closed, c.update_port, false);
			c.ms.push_back(first_frame(screen, dir, env));
		}
	}
	tovrin_service_stop(&service);
	std::printf("exec to first frame (launcher, %d runs each; median, min, max ms)\n", kFirstFrameRuns);
	for (Case &c : cases) {
		// Timed-out runs (-1) sort to the front. The median is c.ms[size/2].
		std::sort(c.ms.begin(), c.ms.end());
		std::printf("  %-45s %8.1f %8.1f %8.1f\n", c.what, c.ms[c.ms.size() / 2], c.ms.front(),
		            c.ms.back());
	}
	// The ratio is printed only when the answered case's median is positive, which avoids dividing
	// by a timeout's -1.
	if (cases[0].ms[kFirstFrameRuns / 2] > 0)
		std::printf("  ratio unreachable / answered: %.2f\n",
		            cases[1].ms[kFirstFrameRuns / 2] / cases[0].ms[kFirstFrameRuns / 2]);
}

// ---------------------------------------------------------------------------------------------
// Idle figures from /proc

struct ProcSample {
	double cpu_s = 0;       // user + system, all threads
	uint64_t voluntary = 0; // context switches, all live threads
	uint64_t involuntary = 0;
	uint64_t rss_kib = 0;
	int threads = 0;
	// Keyed by thread id to match the shim's snapshot table.
	std::map<long, uint64_t> switches; // per thread, both kinds
};

// Parses the number after the first "name:" in the text; strtoull skips the whitespace before it.
// Returns 0 when the field is absent.
uint64_t status_field(const std::string &text, const std::string &name)
{
	size_t at = text.find(name + ":");
	if (at == std::string::npos) return 0;
	return std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

ProcSample sample(pid_t pid)
{
	ProcSample s;
	const std::string base = "/proc/" + std::to_string(pid);
	const std::string stat = read_file(base + "/stat");
	// The command name in /proc stat may contain spaces or parentheses, so fields are counted from
	// the last ')'. The +2 skips ") ".
	size_t close_paren = stat.rfind(')');
	if (close_paren != std::string::npos) {
		std::istringstream fields(stat.substr(close_paren + 2));
		std::vector<std::string> f;
		for (std::string word; fields >> word;)
			f.push_back(word);
		// Fields 14 and 15 of the line; f[0] is field 3.
		if (f.size() > 13) s.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / sysconf(_SC_CLK_TCK);
	}
	// VmRSS is reported in kB.
	s.rss_kib = status_field(read_file(base + "/status"), "VmRSS");
	// Sums only the threads alive at the moment of the sample. A thread that has ended drops out
	// of the totals.
	if (DIR *tasks = opendir((base + "/task").c_str())) {
		while (dirent *e = readdir(tasks)) {
			if (e->d_name[0] == '.') continue;
			const std::string text = read_file(base + "/task/" + e->d_name + "/status");
			const uint64_t voluntary = status_field(text, "voluntary_ctxt_switches");
			const uint64_t involuntary = status_field(text, "nonvoluntary_ctxt_switches");
			s.voluntary += voluntary;
			s.involuntary += involuntary;
			s.switches[std::atol(e->d_name)] = voluntary + involuntary;
			s.threads++;
		}
		closedir(tasks);
	}
	return s;
}

struct ThreadCount {
	unsigned long allocations = 0, sleeps = 0;
	std::string comm;
};

// Reads the shim's "tid allocations sleeps comm" lines; comm is the rest of the line without its
// leading space. A missing file gives an empty table.
std::map<long, ThreadCount> read_snapshot(const std::string &path)
{
	std::map<long, ThreadCount> table;
	std::istringstream in(read_file(path));
	long tid;
	ThreadCount c;
	while (in >> tid >> c.allocations >> c.sleeps) {
		std::getline(in, c.comm);
		if (!c.comm.empty() && c.comm[0] == ' ') c.comm.erase(0, 1);
		table[tid] = c;
	}
	return table;
}

void print_allocations(const char *who, pid_t pid, const std::string &prefix, const ProcSample &first,
                       const ProcSample &last)
{
	// Snapshots .0 and .1 are written at the end of warm-up and at the end of the idle window.
	auto before = read_snapshot(prefix + ".0"), after = read_snapshot(prefix + ".1");
	if (after.empty()) {
		std::printf("  %s: no allocation counts (the counter was not preloaded)\n", who);
		return;
	}
	std::printf("  %s: by thread (turn = one sleep; wake-ups = context switches)\n", who);
	unsigned long total = 0;
	for (const auto &[tid, end] : after) {
		// A thread first seen after the first snapshot counts from zero.
		const ThreadCount start = before.count(tid) ? before[tid] : ThreadCount{};
		const unsigned long allocations = end.allocations - start.allocations;
		const unsigned long turns = end.sleeps - start.sleeps;
		total += allocations;
		// The skipped threads add nothing to total, since their allocations are zero.
		if (allocations == 0 && turns == 0) continue;
		// Wake-ups are the per-thread switch difference, counted only when the thread is in both
		// /proc samples; otherwise they count as 0.
		const uint64_t wakeups = last.switches.count(tid) && first.switches.count(tid)
		                                 ? last.switches.at(tid) - first.switches.at(tid)
		                                 : 0;
		// For example, 300 turns and 600 allocations print 2.00 per turn. A thread with no turns
		// prints 0.
		std::printf("    %-18s%s %6lu turns %8lu wake-ups %8lu allocations %8.2f per turn\n",
		            end.comm.c_str(), tid == pid ? " (main)" : "       ", turns,
		            static_cast<unsigned long>(wakeups), allocations,
		            turns ? static_cast<double>(allocations) / static_cast<double>(turns) : 0.0);
	}
	std::printf("    all threads: %lu allocations in %d s\n", total, kIdleSeconds);
}

void idle_figures()
{
	tovrin_test::TempDir dir("app-bench-idle");
	const uint16_t closed = closed_port();
	// Every port is closed and the devkey file is written, so the client idles with no service
	// reachable.
	prepare_data_dir(dir, closed, closed, true);
	// For example "12:42": the shim writes snapshot 0 at 12 s and snapshot 1 at 42 s, counted from
	// its own load time in each process.
	const std::string snapshots =
	        std::to_string(kWarmupSeconds) + ":" + std::to_string(kWarmupSeconds + kIdleSeconds);
	const std::string client_prefix = dir.file("client-allocs"),
	                  reference_prefix = dir.file("reference-allocs");
	char self[4096] = {};
	// The path of this program, used to start the reference. One byte is kept back for the
	// terminator, which readlink does not write.
	if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;

	const Clock::time_point t0 = Clock::now();
	pid_t client = spawn({kLauncher, "--data", dir.path},
	                     {"SDL_AUDIODRIVER=dummy", "LD_PRELOAD=" + kShim,
	                      "TOVRIN_ALLOC_SNAPSHOTS=" + client_prefix + ":" + snapshots});
	pid_t reference = spawn(
	        {self, "--reference-loop"},
	        {"LD_PRELOAD=" + kShim, "TOVRIN_ALLOC_SNAPSHOTS=" + reference_prefix + ":" + snapshots});
	// Sleeps until an absolute time after t0, so sampling cost does not shift the later sample.
	auto wait_for = [&](int seconds) {
		const auto when = t0 + std::chrono::seconds(seconds);
		std::this_thread::sleep_until(when);
	};
	wait_for(kWarmupSeconds);
	const ProcSample c0 = sample(client), r0 = sample(reference);
	wait_for(kWarmupSeconds + kIdleSeconds);
	const ProcSample c1 = sample(client), r1 = sample(reference);
	// Let the snapshots land before the processes end.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	stop(client);
	stop(reference);

	// The CPU percentage is CPU seconds over the 30 s window; for example, 0.3 s gives 1.00 %.
	auto line = [](const char *what, const ProcSample &a, const ProcSample &b) {
		const double cpu = b.cpu_s - a.cpu_s;
		const double wakeups =
		        static_cast<double>(b.voluntary - a.voluntary + b.involuntary - a.involuntary);
		std::printf(
		        "  %-28s %7.3f s CPU (%5.2f %%) %8.0f wake-ups (%6.1f/s) %6lu KiB RSS %3d threads\n",
		        what, cpu, 100.0 * cpu / kIdleSeconds, wakeups, wakeups / kIdleSeconds,
		        static_cast<unsigned long>(b.rss_kib), b.threads);
		return std::make_pair(cpu, wakeups);
	};
	std::printf(
	        "idle, %d s after %d s without input (client on its sign-in screen, no service reachable)\n",
	        kIdleSeconds, kWarmupSeconds);
	auto [client_cpu, client_wakeups] = line("client", c0, c1);
	auto [reference_cpu, reference_wakeups] = line("bare SDL + GLES2 loop", r0, r1);
	// Each ratio prints 0 when the reference figure is zero.
	std::printf("  ratios client / reference: CPU %.2f, wake-ups %.2f, RSS %.2f\n",
	            reference_cpu > 0 ? client_cpu / reference_cpu : 0.0,
	            reference_wakeups > 0 ? client_wakeups / reference_wakeups : 0.0,
	            r1.rss_kib ? static_cast<double>(c1.rss_kib) / static_cast<double>(r1.rss_kib) : 0.0);
	print_allocations("client", client, client_prefix, c0, c1);
	print_allocations("bare loop", reference, reference_prefix, r0, r1);
}

} // namespace

int main(int argc, char **argv)
{
	// Checked first, so the reference child does not start its own X server.
	if (argc > 1 && std::strcmp(argv[1], "--reference-loop") == 0) return reference_loop();
	// A private X server with a black root, started by re-running this program under xvfb-run.
	if (!std::getenv("APP_BENCH_UNDER_XVFB")) {
		// Marks the re-run, so the program exec'd under xvfb-run goes on to measure instead of
		// exec'ing again. The -br option gives the black root that ScreenWatch relies on.
		setenv("APP_BENCH_UNDER_XVFB", "1", 1);
		execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -br -nolisten tcp",
		       argv[0], static_cast<char *>(nullptr));
		std::perror("xvfb-run");
		return 1;
	}
	std::printf("app_bench (shared machine: figures vary with its load)\n");
	ScreenWatch screen;
	if (!screen.open()) {
		std::printf("no X display with shared memory\n");
		return 1;
	}
	// First-frame runs come before the idle runs, so no client from the idle measurement is on
	// screen while first frames are watched.
	first_frame_figures(screen);
	idle_figures();
	return 0;
}
