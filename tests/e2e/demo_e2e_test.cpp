// test-labels: e2e slow
// test-resource-lock: control-endpoint-5309
// The one-command demo script under xvfb-run: it starts the service, the host and the client signed
// in as bob; the host shows online in bob's computers list; a SIGTERM to the script stops every
// process it started, and a service that was already running is used and left running.
#include "command.h"
#include "program.h"
#include "temp_dir.h"
#include "wait.h"
#ifdef TOVRIN_DEMO_PROGRAMS
#include "web.h"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vyr/json.h>

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using tovrin_test::command_output;
using tovrin_test::TempDir;
using tovrin_test::wait_until;

// The programs the demo starts (in sanitizer builds) would report the window system's libraries'
// leftovers at exit (SDL, D-Bus, Mesa); the application's own allocations are checked by the
// in-process tests.
const bool children_without_leak_check = [] { return setenv("LSAN_OPTIONS", "detect_leaks=0", 1) == 0; }();

namespace
{

// A port that nothing used a moment ago (TCP or UDP).
uint16_t free_port(int type)
{
	int fd = socket(AF_INET, type, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	uint16_t port = 0;
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
		port = ntohs(address.sin_port);
	if (fd >= 0) close(fd);
	return port;
}

bool listening(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
	close(fd);
	return ok;
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string shell_quoted(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// The demo script in a process group of its own, under xvfb-run, its output in a file.
class Demo
{
      public:
	Demo(const TempDir &dir, uint16_t port, uint16_t stun_port) : dir_(dir)
	{
		const std::string inner = dir.file("inner.sh");
		std::ofstream(inner) << "echo $$ > " << shell_quoted(dir.file("script.pid"))
		                     << "\necho \"$DISPLAY $XAUTHORITY\" > "
		                     << shell_quoted(dir.file("display")) << "\nexec "
		                     << shell_quoted(std::string(TOVRIN_SOURCE_DIR) + "/scripts/run-demo")
		                     << " " << shell_quoted(TOVRIN_BINARY_DIR) << "\n";
		setenv("DEMO_STATE", dir.file("state").c_str(), 1);
		setenv("DEMO_DATA", dir.file("client").c_str(), 1);
		setenv("DEMO_LOGS", dir.path.c_str(), 1);
		setenv("DEMO_PORT", std::to_string(port).c_str(), 1);
		setenv("DEMO_STUN_PORT", std::to_string(stun_port).c_str(), 1);
		setenv("SDL_AUDIODRIVER", "dummy", 1);
		if (!getenv("LOGNAME")) setenv("LOGNAME", "tester", 1);
		tovrin_test::BuiltProgram program(
		        {"xvfb-run", "-a", "-s", "-screen 0 1280x720x24", "sh", inner.c_str()});
		const std::string out = dir.file("demo.out");
		pid_ = fork();
		if (pid_ == 0) {
			setpgid(0, 0);
			int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			int null = ::open("/dev/null", O_RDONLY);
			dup2(null, 0);
			program.exec();
		}
		setpgid(pid_, pid_);
	}
	~Demo()
	{
		if (pid_ > 0 && !ended_) {
			kill(-pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	Demo(const Demo &) = delete;
	Demo &operator=(const Demo &) = delete;

	std::string output() const { return read_text(dir_.file("demo.out")); }
	bool says(const std::string &text, int limit_ms)
	{
		return wait_until([&] { return output().find(text) != std::string::npos || exited(); },
		                  limit_ms) &&
		       output().find(text) != std::string::npos;
	}
	pid_t script_pid() const
	{
		const std::string text = read_text(dir_.file("script.pid"));
		return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
	}
	// xdotool on the demo's X display.
	std::string xdotool(const std::string &args) const
	{
		std::istringstream words(read_text(dir_.file("display")));
		std::string display, xauthority;
		words >> display >> xauthority;
		return command_output("DISPLAY=" + shell_quoted(display) + " XAUTHORITY=" +
		                      shell_quoted(xauthority) + " xdotool " + args + " 2>/dev/null");
	}
	// True once xvfb-run has ended (reaped here).
	bool exited()
	{
		if (ended_) return true;
		int status = 0;
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			ended_ = true;
			status_ = status;
		}
		return ended_;
	}
	// True while any process of the group is left.
	bool group_alive() const { return kill(-pid_, 0) == 0 || errno != ESRCH; }
	int status() const { return status_; }

      private:
	const TempDir &dir_;
	pid_t pid_ = -1;
	bool ended_ = false;
	int status_ = -1;
};

#ifdef TOVRIN_DEMO_PROGRAMS
// The computers list of the client's account: the session the client was handed, asked the API.
std::string computers_of_client(const TempDir &dir, uint16_t port)
{
	tovrin::app::WebSession session{};
	if (!tovrin::app::web_session_load(dir.file("client").c_str(), &session)) return "";
	return command_output("curl -sf --max-time 5 --cacert " + shell_quoted(dir.file("state/ca.pem")) +
	                      " -H 'Authorization: Bearer " + session.session_id + "' 'https://127.0.0.1:" +
	                      std::to_string(port) + "/v2/hosts?mode=desktop&public=false'");
}

bool host_online(const std::string &answer, const char *peer)
{
	VYR_JSON *root = VYR_JSONParse(answer.c_str());
	bool online = false;
	VYR_JSON *list = VYR_JSONObjGetItem(root, "data");
	VYR_JSON *host = nullptr;
	for (int32_t i = 0; list && (host = VYR_JSONArrayGetItem(list, i)) != nullptr; i++) {
		char id[64] = "";
		uint8_t flag = 0;
		if (VYR_JSONGetString(VYR_JSONObjGetItem(host, "peer_id"), id, sizeof id) &&
		    std::string(id) == peer && VYR_JSONGetBool(VYR_JSONObjGetItem(host, "online"), &flag))
			online = flag != 0;
	}
	VYR_JSONDestroy(&root);
	return online;
}
#endif

TEST(Demo, StartsServiceHostAndSignedInClientAndStopsThemAll)
{
#ifndef TOVRIN_DEMO_PROGRAMS
	GTEST_SKIP() << "built without the host and the client";
#else
	TempDir dir("tovrin-demo");
	const uint16_t port = free_port(SOCK_STREAM), stun_port = free_port(SOCK_DGRAM);
	ASSERT_NE(port, 0);
	ASSERT_FALSE(listening(port));
	Demo demo(dir, port, stun_port);
	ASSERT_TRUE(demo.says("demo: client started", 180000)) << demo.output();
	EXPECT_NE(demo.output().find("demo: service started on 127.0.0.1:" + std::to_string(port)),
	          std::string::npos);

	// bob's computers list holds alice's demo host, online.
	const std::string answer = computers_of_client(dir, port);
	EXPECT_TRUE(host_online(answer, "alice-host")) << answer;
	EXPECT_NE(answer.find("\"name\":\"Demo host\""), std::string::npos) << answer;
	// The client runs in its own data folder, private to the user; the demo's pointing at the
	// service stays out of its config.txt (launch arguments are never saved).
	EXPECT_TRUE(
	        wait_until([&] { return access(dir.file("client/config.txt").c_str(), F_OK) == 0; }, 60000))
	        << demo.output();
	struct stat folder {
	};
	ASSERT_EQ(stat(dir.file("client").c_str(), &folder), 0);
	EXPECT_EQ(folder.st_mode & 0777, 0700u);
	EXPECT_FALSE(demo.exited()) << demo.output();

	// Connect on the host's card (the window's size follows the 1280 x 720 screen, so the card's
	// button has a fixed place) streams: the host admits bob. Clicks repeat until the list is in.
	const bool joined = wait_until(
	        [&] {
		        const std::string window = demo.xdotool("search --name '^Tovrin$'");
		        if (!window.empty())
			        demo.xdotool("mousemove --window " + window.substr(0, window.find('\n')) +
			                     " 296 495 click 1");
		        return read_text(dir.file("demo-host.log")).find("(bob) joined") != std::string::npos;
	        },
	        std::chrono::seconds(90), std::chrono::seconds(2));
	EXPECT_TRUE(joined) << read_text(dir.file("demo-host.log"));

	// SIGTERM to the script ends the client, the host and the service, and then xvfb-run.
	const pid_t script = demo.script_pid();
	ASSERT_GT(script, 0);
	ASSERT_EQ(kill(script, SIGTERM), 0);
	ASSERT_TRUE(wait_until([&] { return demo.exited(); }, 60000)) << demo.output();
	const std::string out = demo.output();
	EXPECT_NE(out.find("demo: client stopped"), std::string::npos) << out;
	EXPECT_NE(out.find("demo: tovrin-host stopped"), std::string::npos) << out;
	EXPECT_NE(out.find("demo: tovrin-service stopped"), std::string::npos) << out;
	EXPECT_EQ(out.find("did not stop"), std::string::npos) << out;
	EXPECT_TRUE(wait_until([&] { return !demo.group_alive(); }, 10000));
	EXPECT_FALSE(listening(port));
#endif
}

// True once the process has its own SIGTERM handler (the caught-signal mask in /proc).
bool catches_sigterm(pid_t pid)
{
	std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("SigCgt:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1u;
	return false;
}

TEST(Demo, UsesARunningServiceAndLeavesItRunning)
{
#ifndef TOVRIN_DEMO_PROGRAMS
	GTEST_SKIP() << "built without the host and the client";
#else
	TempDir dir("tovrin-demo");
	const uint16_t port = free_port(SOCK_STREAM), stun_port = free_port(SOCK_DGRAM);
	ASSERT_NE(port, 0);
	mkdir(dir.file("state").c_str(), 0700);
	tovrin_test::BuiltProgram service(
	        {std::string(TOVRIN_BINARY_DIR) + "/service/tovrin-service", "--seed",
	         std::string(TOVRIN_SOURCE_DIR) + "/service/seed.example.json", "--state", dir.file("state"),
	         "--port", std::to_string(port), "--stun-port", std::to_string(stun_port), "--quiet"});
	const pid_t service_pid = fork();
	if (service_pid == 0) {
		int null = ::open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		service.exec();
	}
	// A failed assertion returns early: the service must not outlive the test (ctest would wait
	// for it).
	struct StopService {
		pid_t pid;
		~StopService()
		{
			if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
				kill(pid, SIGKILL);
				waitpid(pid, nullptr, 0);
			}
		}
	} stop_service{service_pid};
	ASSERT_TRUE(wait_until([&] { return listening(port); }, 30000));
	{
		Demo demo(dir, port, stun_port);
		ASSERT_TRUE(demo.says("demo: client started", 180000)) << demo.output();
		EXPECT_NE(demo.output().find("already listens on 127.0.0.1:" + std::to_string(port)),
		          std::string::npos);
		EXPECT_TRUE(host_online(computers_of_client(dir, port), "alice-host"));
		// The client ending by itself (SIGTERM ends it in order, as closing its window does) ends
		// the demo: the script stops the host it started, and the script's status is the client's.
		const std::string out = demo.output();
		const size_t at = out.find("client started (pid ");
		ASSERT_NE(at, std::string::npos);
		const pid_t client = static_cast<pid_t>(std::stol(out.substr(at + 20)));
		ASSERT_GT(client, 0);
		// SIGTERM ends the client in order once it has its handler; before that it would just kill it.
		ASSERT_TRUE(wait_until([&] { return catches_sigterm(client); }, 120000)) << demo.output();
		ASSERT_EQ(kill(client, SIGTERM), 0);
		ASSERT_TRUE(wait_until([&] { return demo.exited(); }, 60000)) << demo.output();
		EXPECT_NE(demo.output().find("demo: client ended (0)"), std::string::npos) << demo.output();
		EXPECT_NE(demo.output().find("demo: tovrin-host stopped"), std::string::npos)
		        << demo.output();
		EXPECT_TRUE(WIFEXITED(demo.status()) && WEXITSTATUS(demo.status()) == 0) << demo.status();
		EXPECT_EQ(demo.output().find("tovrin-service"), std::string::npos) << demo.output();
		EXPECT_TRUE(wait_until([&] { return !demo.group_alive(); }, 10000));
	}
	// The service the demo found is still there.
	EXPECT_EQ(waitpid(service_pid, nullptr, WNOHANG), 0);
	EXPECT_TRUE(listening(port));
	kill(service_pid, SIGTERM);
	int status = 0;
	waitpid(service_pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

} // namespace
