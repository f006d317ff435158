// The shared object's entry: everything that happens around the application proper. It picks the
// data directory, prepares the process (SIGPIPE, log pool, report hook, firmware, terminal), makes
// sure one instance runs per data directory, runs the application or hands the arguments to the
// running one, and on the way out puts the terminal back as it found it.
#include "main/app.h"
#include "main/startup.h"
#include "window/window.h"

#include "bcm_host.h"
#include "vyr/crypto.h"
#include "vyr/files.h"
#include "vyr/json.h"
#include "vyr/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tovrin::app
{

// ------------------------------------------------------------------------------------------------
// Data directory

bool data_dir_valid(const char *dir)
{
	if (!dir || !dir[0]) return false;
	VYR_JSON *appdata = VYR_JSONReadFile(VYR_JoinPath(dir, "appdata.json"));
	if (!appdata) return false;
	char so_name[256] = "";
	char hash[65] = "";
	bool named = VYR_JSONGetString(VYR_JSONObjGetItem(appdata, "so_name"), so_name, sizeof so_name) &&
	             VYR_JSONGetString(VYR_JSONObjGetItem(appdata, "hash"), hash, sizeof hash);
	VYR_JSONDestroy(&appdata);
	if (!named || !so_name[0]) return false;

	size_t size = 0;
	void *build = VYR_ReadFile(VYR_JoinPath(dir, so_name), &size);
	if (!build) return false;
	char digest[VYR_SHA256_SIZE * 2 + 1] = "";
	if (size > 0) crypto_hash(VYR_ALGORITHM_SHA256_HEX, build, size, nullptr, 0, digest, sizeof digest);
	VYR_Free(build);
	return size > 0 && std::strcmp(digest, hash) == 0;
}

bool data_dir_trusted(const char *dir)
{
	struct stat st;
	if (!dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
	return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Settings, keys and logs live in the data directory: keep it ours alone.
void data_dir_tighten(const char *dir)
{
	struct stat st;
	if (stat(dir, &st) != 0 || st.st_uid != geteuid()) return;
	if ((st.st_mode & 0077) != 0 && chmod(dir, st.st_mode & 0700) != 0)
		VYR_Log("data_dir_tighten", "'chmod' failed with errno %d", errno);
}

const char *data_dir_choose(const char *fallback)
{
	char candidate[VYR_PATH_BUFFER];
	std::snprintf(candidate, sizeof candidate, "%s", VYR_GetDir(VYR_DIR_CWD));
	if (data_dir_trusted(candidate) && data_dir_valid(candidate)) return VYR_Strdup(candidate);
	// The same home the launcher takes: the session's HOME when absolute, else the account's.
	const char *home = std::getenv("HOME");
	if (!home || home[0] != '/') home = VYR_GetDir(VYR_DIR_HOME);
	std::snprintf(candidate, sizeof candidate, "%s", VYR_JoinPath(home, ".tovrin"));
	if (data_dir_valid(candidate)) return VYR_Strdup(candidate);
	return fallback;
}

// ------------------------------------------------------------------------------------------------
// Terminal

// The attributes standard input had before raw mode, restored as they were. Written once on the
// launcher's thread before any handler can run; read by the crash handler.
static struct termios terminal_saved;
static volatile sig_atomic_t terminal_changed = 0;

void terminal_raw(void)
{
	struct termios attrs;
	if (tcgetattr(STDIN_FILENO, &attrs) != 0) return; // no terminal (a service, CI): nothing to do
	terminal_saved = attrs;
	attrs.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
	attrs.c_iflag |= IGNBRK;
	attrs.c_lflag &= ~static_cast<tcflag_t>(ISIG | ECHO | ECHOE | ECHOK | ECHONL);
	if (tcsetattr(STDIN_FILENO, TCSANOW, &attrs) == 0) terminal_changed = 1;
}

// Async-signal-safe: tcflush and tcsetattr only.
void terminal_restore(void)
{
	if (!terminal_changed) return;
	tcflush(STDIN_FILENO, TCIOFLUSH);
	tcsetattr(STDIN_FILENO, TCSANOW, &terminal_saved);
	terminal_changed = 0;
}

// ------------------------------------------------------------------------------------------------
// Signals

static volatile sig_atomic_t *signal_stop = nullptr;

static void on_signal(int number)
{
	if (number == SIGINT || number == SIGTERM) {
		volatile sig_atomic_t *stop = signal_stop;
		if (stop) {
			*stop = number;
			return;
		}
	}
	// A crash, or a stop request with nobody to act on it: leave the console usable and die by the
	// signal as the default would.
	terminal_restore();
	signal(number, SIG_DFL);
	raise(number);
}

void signals_install(volatile sig_atomic_t *stop)
{
	signal_stop = stop;
	struct sigaction action = {};
	action.sa_handler = on_signal;
	sigemptyset(&action.sa_mask);
	for (int number : {SIGINT, SIGTERM, SIGSEGV, SIGABRT})
		sigaction(number, &action, nullptr);
}

void signals_remove(void)
{
	signal_stop = nullptr;
}

// ------------------------------------------------------------------------------------------------
// Single-instance lock

LockResult instance_lock(const char *dir, int32_t *fd)
{
	*fd = 0;
	int descriptor = open(VYR_JoinPath(dir, "lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0700);
	if (descriptor < 0) {
		VYR_Log("instance_lock", "'open' failed with errno %d", errno);
		return LOCK_ERROR;
	}
	if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
		int error = errno;
		close(descriptor);
		if (error == EWOULDBLOCK) return LOCK_HELD_ELSEWHERE;
		VYR_Log("instance_lock", "'flock' failed with errno %d", error);
		return LOCK_ERROR;
	}
	// Descriptor 0 means "no lock" to the release below; standard input is never closed here.
	*fd = descriptor;
	return LOCK_TAKEN;
}

void instance_unlock(int32_t *fd)
{
	if (!fd || *fd <= 0) return;
	flock(*fd, LOCK_UN);
	close(*fd);
	*fd = 0;
}

// ------------------------------------------------------------------------------------------------
// Launch record

void entry_set_restart_path(LaunchRecord *launch)
{
	if (!launch) return;
	char path[1280];
	ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
	if (length < 0) length = 0;
	path[length] = '\0';
	launch->restartPath = VYR_Strdup(path);
}

// The log-file pool lives as long as wx_main runs; the log sinks read it through the LogSink.
static VYR_ThreadPool *log_pool = nullptr;

VYR_ThreadPool *entry_log_pool(void)
{
	return log_pool;
}

// ------------------------------------------------------------------------------------------------

static void firmware_setup(void)
{
	char reply[512];
	vc_gencmd(reply, sizeof reply, "hdmi_adjust_clock 1.00");
	vc_gencmd(
	        reply, sizeof reply,
	        "scaling_kernel 0 0 0 0 0 0 0 0 1 1 1 1 255 255 255 255 255 255 255 255 1 1 1 1 0 0 0 0 0 0 "
	        "0 0 1");
}

} // namespace tovrin::app

using namespace tovrin::app;

extern "C" TOVRIN_EXPORT int32_t wx_main(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                                         const char *build_hash)
{
	if (status) *status = 0;
	const char *data_dir = data_dir_choose(fallback_dir);
	signal(SIGPIPE, SIG_IGN);
	if (!log_pool) log_pool = log_pool_create();
	report_hook.func = log_report;

	// Platform start-up.
	bcm_host_init();
	window_x11_load();
	firmware_setup();
	terminal_raw();
	if (data_dir) data_dir_tighten(data_dir);

	int32_t result = 0;
	int32_t lock = 0;
	switch (data_dir ? instance_lock(data_dir, &lock) : LOCK_ERROR) {
	case LOCK_TAKEN:
		// Only the instance that owns the directory may start a fresh log.
		log_delete_file(data_dir);
		result = main_run(launch, data_dir, build_hash ? build_hash : "");
		instance_unlock(&lock);
		break;
	case LOCK_HELD_ELSEWHERE:
		// Silent either way: nothing listening is the same as an instance that does not answer.
		tovrin::app::daemon_handoff(launch ? launch->args : nullptr);
		break;
	case LOCK_ERROR:
		main_message_box("Start-up Failure", "Tovrin could not open its lock file in %s.",
		                 data_dir ? data_dir : "(no data directory)");
		break;
	}

	terminal_restore();
	bcm_host_deinit();
	window_x11_unload();
	report_hook.func = nullptr;
	log_pool_destroy(&log_pool);
	if (data_dir != fallback_dir) VYR_Free(const_cast<char *>(data_dir));
	return result;
}

extern "C" TOVRIN_EXPORT int32_t console_main(int32_t *status, LaunchRecord *launch, const char *fallback_dir,
                                              const char *build_hash)
{
	return wx_main(status, launch, fallback_dir, build_hash);
}
