// test-labels: integration slow
// The Debian packages as an administrator gets them: lintian finds no error in either, the desktop
// entry is valid and hands tovrin:// links to the client, and both packages install into an empty
// root (dpkg --root, maintainer scripts run without a chroot) where the service's systemd unit
// command starts as the service's own user, serves secure WebSocket on 127.0.0.1, and a purge
// removes what the install made. The client's launcher, unpacked under a root of its own, reports
// the package's version and passes its start-up check without a display, loading the shared object
// installed beside it. An update published by the service lands in the user's home: the package's
// tree stays byte for byte as dpkg left it.
#include "builds.h"
#include "command.h"
#include "service.h"
#include "temp_dir.h"
#include "wait.h"

#include <gtest/gtest.h>

#include "tarsk/tarsk.h"
#include "tarsk/tls.h"
#include "update.h"
#include "vyr/bytes.h"
#include "vyr/crypto.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <link.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using tovrin_test::command_output;
using tovrin_test::TempDir;

namespace
{

struct Package {
	const char *name;
	const char *deb;
};
const Package kPackages[] = {{"tovrin", TOVRIN_DEB_CLIENT}, {"tovrin-service", TOVRIN_DEB_SERVICE}};

std::string shell_word(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

bool installed(const char *tool)
{
	return access((std::string("/usr/bin/") + tool).c_str(), X_OK) == 0;
}

// Output and standard error of a command, and its exit status (-1 when it did not exit).
std::string run(const std::string &command, int *exit_status)
{
	int status = 0;
	std::string out = command_output(command + " 2>&1", &status);
	*exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// key=value lines of an INI-like file (desktop entry, systemd unit); the first of each key wins.
std::map<std::string, std::string> keys_of(const std::string &text)
{
	std::map<std::string, std::string> keys;
	for (const std::string &line : lines_of(text)) {
		size_t eq = line.find('=');
		if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
		keys.emplace(line.substr(0, eq), line.substr(eq + 1));
	}
	return keys;
}

std::vector<std::string> words_of(const std::string &text)
{
	std::vector<std::string> words;
	std::istringstream in(text);
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}

// The numeric id in the third field of name's line in a passwd or group file; -1 when absent.
long account_id(const std::string &file, const std::string &name)
{
	for (const std::string &line : lines_of(read_file(file))) {
		if (line.rfind(name + ":", 0) != 0) continue;
		size_t second = line.find(':', name.size() + 1);
		if (second == std::string::npos) return -1;
		return std::strtol(line.c_str() + second + 1, nullptr, 10);
	}
	return -1;
}

// An empty root that dpkg can install into: its database and nothing else.
bool make_dpkg_root(const std::string &root)
{
	std::error_code error;
	for (const char *dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/log", "/etc"})
		if (!std::filesystem::create_directories(root + dir, error)) return false;
	return std::ofstream(root + "/var/lib/dpkg/status").good() &&
	       std::ofstream(root + "/var/lib/dpkg/available").good();
}

// NAME=value lines of an environment file as systemd reads them: a later line wins, one pair of
// double quotes around the value goes.
std::map<std::string, std::string> environment_of(const std::string &text)
{
	std::map<std::string, std::string> env;
	for (const std::string &line : lines_of(text)) {
		size_t eq = line.find('=');
		if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
		std::string value = line.substr(eq + 1);
		if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
			value = value.substr(1, value.size() - 2);
		env[line.substr(0, eq)] = value;
	}
	return env;
}

std::string dpkg_in(const std::string &root, const std::string &action)
{
	// The root holds no libc or shell: dependencies cannot be met there, and the maintainer scripts
	// run from this system with DPKG_ROOT naming the root.
	return "dpkg --root=" + shell_word(root) + " --force-script-chrootless --force-depends " + action;
}

// The path of a loaded shared library whose file name starts with prefix; empty when none is.
std::string loaded_library(const std::string &prefix)
{
	struct Search {
		const std::string *prefix;
		std::string found;
	} search = {&prefix, ""};
	dl_iterate_phdr(
	        [](dl_phdr_info *info, size_t, void *opaque) {
		        auto *s = static_cast<Search *>(opaque);
		        std::string name = info->dlpi_name ? info->dlpi_name : "";
		        if (std::filesystem::path(name).filename().string().rfind(*s->prefix, 0) != 0)
			        return 0;
		        s->found = name;
		        return 1;
	        },
	        &search);
	return search.found;
}

std::string sha256_of(const std::string &bytes)
{
	char hex[65] = {};
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, bytes.data(), bytes.size(), nullptr, 0, hex, sizeof hex);
	return hex;
}

// Every entry under a folder with its type, mode, owner and (files) content digest or (links)
// target: equal snapshots mean nothing was written, added or removed there.
std::map<std::string, std::string> tree_snapshot(const std::string &dir)
{
	std::map<std::string, std::string> entries;
	for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
		struct stat st {
		};
		if (lstat(e.path().c_str(), &st) != 0) continue;
		std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
		                   std::to_string(st.st_gid);
		if (S_ISREG(st.st_mode)) what += " " + sha256_of(read_file(e.path().string()));
		if (S_ISLNK(st.st_mode)) what += " -> " + std::filesystem::read_symlink(e.path()).string();
		entries[e.path().string().substr(dir.size())] = what;
	}
	return entries;
}

} // namespace

TEST(Packages, LintianFindsNoErrors)
{
	if (!installed("lintian")) GTEST_SKIP() << "lintian is not installed";
	for (const Package &package : kPackages) {
		SCOPED_TRACE(package.name);
		int status = 0;
		std::string out = run(
		        "lintian --fail-on error --no-tag-display-limit " + shell_word(package.deb), &status);
		EXPECT_EQ(status, 0) << out;
		for (const std::string &line : lines_of(out)) {
			EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
			// Warnings are allowed; they are listed so that each one stays a known, explained
			// one.
			if (line.rfind("W: ", 0) == 0) std::printf("%s\n", line.c_str());
		}
	}
}

TEST(Packages, DesktopEntryIsValidAndHandlesTovrinLinks)
{
	if (!installed("desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils is not installed";
	TempDir dir;
	int status = 0;
	std::string out =
	        run("dpkg-deb -x " + shell_word(TOVRIN_DEB_CLIENT) + " " + shell_word(dir.path), &status);
	ASSERT_EQ(status, 0) << out;
	const std::string entry = dir.path + "/usr/share/applications/tovrin.desktop";
	out = run("desktop-file-validate " + shell_word(entry), &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out.find("error:"), std::string::npos) << out;

	std::map<std::string, std::string> keys = keys_of(read_file(entry));
	EXPECT_NE(keys["MimeType"].find("x-scheme-handler/tovrin;"), std::string::npos) << keys["MimeType"];
	// The link reaches the client as its argument.
	std::vector<std::string> exec = words_of(keys["Exec"]);
	ASSERT_EQ(exec.size(), 2u) << keys["Exec"];
	EXPECT_EQ(exec[1], "%u");
#ifdef TOVRIN_PACKAGED_LAUNCHER
	EXPECT_EQ(access((dir.path + "/usr/bin/" + exec[0]).c_str(), X_OK), 0) << keys["Exec"];
#endif
	// Every icon the entry names is a square PNG of its folder's size.
	for (int size : {48, 128}) {
		SCOPED_TRACE(size);
		std::string png = read_file(dir.path + "/usr/share/icons/hicolor/" + std::to_string(size) +
		                            "x" + std::to_string(size) + "/apps/" + keys["Icon"] + ".png");
		ASSERT_GE(png.size(), 24u);
		EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
		EXPECT_EQ(vyr::get_be32(reinterpret_cast<const uint8_t *>(png.data()) + 16),
		          static_cast<uint32_t>(size));
		EXPECT_EQ(vyr::get_be32(reinterpret_cast<const uint8_t *>(png.data()) + 20),
		          static_cast<uint32_t>(size));
	}
	// The client writes nothing outside the user's home: the package brings no configuration and
	// no state, only read-only files under /usr.
	out = run("dpkg-deb -c " + shell_word(TOVRIN_DEB_CLIENT), &status);
	ASSERT_EQ(status, 0);
	for (const std::string &line : lines_of(out)) {
		std::vector<std::string> fields = words_of(line);
		ASSERT_GE(fields.size(), 6u) << line;
		const std::string &path = fields[5];
		EXPECT_TRUE(path == "./" || path.rfind("./usr/", 0) == 0) << path;
		EXPECT_EQ(fields[0].find('w', 3), std::string::npos) << "writable by others: " << line;
	}
}

#ifdef TOVRIN_PACKAGED_LAUNCHER
TEST(Packages, UnpackedLauncherReportsItsVersionAndChecksTheSharedObjectBesideIt)
{
	TempDir dir;
	const std::string root = dir.path + "/root";
	int status = 0;
	std::string out =
	        run("dpkg-deb -x " + shell_word(TOVRIN_DEB_CLIENT) + " " + shell_word(root), &status);
	ASSERT_EQ(status, 0) << out;
	const std::string launcher = root + "/usr/bin/tovrin";
	const std::string so = root + "/usr/lib/tovrin/libtovrin.so";
	ASSERT_EQ(access(so.c_str(), R_OK), 0);
	// No display: the check must not need one.
	const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY ";

	out = run(env + shell_word(launcher) + " --version", &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out, std::string("tovrin ") + TOVRIN_PACKAGE_VERSION + "\n");

	// A library that loads but is not a build of the client.
	const std::string foreign = loaded_library("libc.so");
	ASSERT_FALSE(foreign.empty());
	std::string so_bytes = read_file(so);
	ASSERT_FALSE(so_bytes.empty());

	struct Case {
		const char *name;
		std::function<void()> prepare;
		int exit_status;
		const char *says;
	} cases[] = {
	        {"as installed", [] {}, 0, ": loaded, wx_main resolved (sha256 "},
	        {"shared object missing", [&] { std::filesystem::remove(so); }, 1, "no build to load"},
	        {"not an ELF file", [&] { std::ofstream(so) << "not a shared object\n"; }, 1,
	         "libtovrin.so: "},
	        {"a library without the entry point",
	         [&] {
		         std::filesystem::copy_file(foreign, so,
		                                    std::filesystem::copy_options::overwrite_existing);
	         },
	         1, "has no wx_main"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::ofstream(so, std::ios::binary | std::ios::trunc) << so_bytes;
		c.prepare();
		const std::string data = dir.path + "/data";
		out = run(env + shell_word(launcher) + " --data " + shell_word(data) + " --check", &status);
		EXPECT_EQ(status, c.exit_status) << out;
		EXPECT_NE(out.find(c.says), std::string::npos) << out;
		// A check creates no data directory.
		EXPECT_NE(access(data.c_str(), F_OK), 0);
		if (c.exit_status != 0) continue;
		// It names the installed copy and the digest of what it loaded.
		size_t said = out.find(c.says);
		std::error_code error;
		EXPECT_TRUE(std::filesystem::equivalent(out.substr(0, said), so, error)) << out;
		std::string digest = run("sha256sum " + shell_word(so), &status).substr(0, 64);
		EXPECT_EQ(out.substr(said + std::strlen(c.says), 64), digest);
	}
}
#endif

#ifdef TOVRIN_PACKAGED_LAUNCHER
TEST(Packages, UpdatedBuildLandsInTheUsersHomeAndTheInstalledTreeStaysAsItWas)
{
	TempDir dir;
	const std::string root = dir.path + "/root";
	int status = 0;
	std::string out =
	        run("dpkg-deb -x " + shell_word(TOVRIN_DEB_CLIENT) + " " + shell_word(root), &status);
	ASSERT_EQ(status, 0) << out;
	const std::string launcher = root + "/usr/bin/tovrin";
	const std::string installed_so = root + "/usr/lib/tovrin/libtovrin.so";
	const std::string installed_bytes = read_file(installed_so);
	ASSERT_FALSE(installed_bytes.empty());
	// The package's files as dpkg would leave them: read-only for a user, yet the test runs as
	// root, so the tree is compared rather than relied on to refuse writes.
	const std::map<std::string, std::string> before = tree_snapshot(root);
	ASSERT_GT(before.size(), 5u);

	const std::string home = dir.path + "/home";
	ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
	const std::string data = home + "/.tovrin";
	// Started from the installed library's folder, as a user might, with HOME naming the home.
	const std::string env = "cd " + shell_word(root + "/usr/lib/tovrin") +
	                        " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shell_word(home) + " ";

	// Before any update the launcher loads the installed build and makes nothing.
	out = run(env + shell_word(launcher) + " --check", &status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_EQ(out.rfind(root + "/usr/bin/../lib/tovrin/libtovrin.so: loaded", 0), 0u) << out;
	EXPECT_NE(access(data.c_str(), F_OK), 0);

	// A newer build on the service: the installed one with a tail, so it still loads and has a
	// digest of its own.
	tovrin_test::InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	const std::string newer_path = dir.path + "/tovrin-2.so";
	const std::string newer_bytes = installed_bytes + std::string(4096, '\x5a');
	std::ofstream(newer_path, std::ios::binary) << newer_bytes;
	service::BuildsPublishResult published =
	        service::builds_publish(service.dir().path, "release", newer_path, false);
	ASSERT_EQ(published.hash, sha256_of(newer_bytes));

	// What a start does: the launcher makes the data directory, the application's start-up check
	// runs with the service's CDN settings and trusts the deployment's CA file.
	ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
	ASSERT_EQ(setenv(TARSK_EXTRA_CA_ENV, service.ca_path().c_str(), 1), 0);
	tovrin::app::Update *update =
	        tovrin::app::update_create(sha256_of(installed_bytes).c_str(), "release", data.c_str(), "",
	                                   tovrin::app::update_hosts_for("127.0.0.1", service.port()));
	update->hosts.public_key = "";
	const int32_t result = tovrin::app::update_startup(update);
	tovrin::app::update_destroy(&update);
	unsetenv(TARSK_EXTRA_CA_ENV);
	ASSERT_EQ(result, tovrin::app::kUpdateInstalled);

	// The build and its appdata.json are the user's, in a folder only the user may enter.
	struct stat st {
	};
	ASSERT_EQ(stat(data.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0700u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(read_file(data + "/tovrin-2.so"), newer_bytes);
	std::string appdata = read_file(data + "/appdata.json");
	EXPECT_NE(appdata.find("\"tovrin-2.so\""), std::string::npos) << appdata;
	EXPECT_NE(appdata.find(published.hash), std::string::npos) << appdata;
	for (const char *name : {"tovrin-2.so", "appdata.json"}) {
		SCOPED_TRACE(name);
		ASSERT_EQ(stat((data + "/" + name).c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, geteuid());
		EXPECT_EQ(st.st_mode & 022, 0u);
	}

	// The launcher's next start loads the new build from the home.
	out = run(env + shell_word(launcher) + " --check", &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out, data + "/tovrin-2.so: loaded, wx_main resolved (sha256 " + published.hash + ")\n");

	// Not one byte, mode or name under the package's root changed, and nothing was added there.
	EXPECT_EQ(tree_snapshot(root), before);
}
#endif

TEST(Packages, InstallIntoAnEmptyRootAndStartTheServiceUnitThere)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "installing with dpkg --root and running as the service's user needs root";
	TempDir dir;
	ASSERT_FALSE(dir.path.empty());
	// The service's user must reach its folders inside the root.
	ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
	const std::string root = dir.path + "/root";
	ASSERT_TRUE(make_dpkg_root(root));
	int status = 0;
	std::string out = run(dpkg_in(root, "--install " + shell_word(TOVRIN_DEB_SERVICE) + " " +
	                                            shell_word(TOVRIN_DEB_CLIENT)),
	                      &status);
	ASSERT_EQ(status, 0) << out;
	out = run("dpkg-query --admindir=" + shell_word(root + "/var/lib/dpkg") +
	                  " -W -f='${Package} ${db:Status-Status}\\n' tovrin tovrin-service",
	          &status);
	EXPECT_EQ(out, "tovrin installed\ntovrin-service installed\n");
#ifdef TOVRIN_PACKAGED_LAUNCHER
	// The installed client passes its start-up check there, without a display.
	out = run("env -u DISPLAY -u WAYLAND_DISPLAY " + shell_word(root + "/usr/bin/tovrin") + " --data " +
	                  shell_word(dir.path + "/client-data") + " --check",
	          &status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out.rfind(root + "/usr/bin/../lib/tovrin/libtovrin.so: loaded, wx_main resolved", 0), 0u)
	        << out;
#endif

	// What the maintainer scripts made: the system user, its folders, a first seed, the unit enabled.
	const long uid = account_id(root + "/etc/passwd", "tovrin-service");
	const long gid = account_id(root + "/etc/group", "tovrin-service");
	ASSERT_GT(uid, 0);
	ASSERT_GT(gid, 0);
	struct Expected {
		const char *path;
		mode_t mode;
		long owner, group;
	} expected[] = {
	        {"/var/lib/tovrin-service", S_IFDIR | 0700, uid, gid},
	        {"/etc/tovrin-service", S_IFDIR | 0750, 0, gid},
	        {"/etc/tovrin-service/seed.json", S_IFREG | 0640, 0, gid},
	        {"/etc/tovrin-service/options", S_IFREG | 0644, 0, 0},
	};
	for (const Expected &e : expected) {
		SCOPED_TRACE(e.path);
		struct stat st {
		};
		ASSERT_EQ(stat((root + e.path).c_str(), &st), 0);
		EXPECT_EQ(st.st_mode, e.mode);
		EXPECT_EQ(static_cast<long>(st.st_uid), e.owner);
		EXPECT_EQ(static_cast<long>(st.st_gid), e.group);
	}
	const std::string wants = root + "/etc/systemd/system/multi-user.target.wants/tovrin-service.service";
	char target[256] = {};
	EXPECT_GT(readlink(wants.c_str(), target, sizeof target - 1), 0) << "the unit is not enabled";

	// The unit's command as systemd would run it: its options file read, the paths inside the root,
	// the service's user. Ports 0: the system chooses, the service says which.
	std::map<std::string, std::string> unit =
	        keys_of(read_file(root + "/lib/systemd/system/tovrin-service.service"));
	ASSERT_EQ(unit["User"], "tovrin-service");
	std::string env_file = unit["EnvironmentFile"];
	if (!env_file.empty() && env_file[0] == '-') env_file.erase(0, 1);
	ASSERT_FALSE(env_file.empty());
	std::ofstream(root + env_file, std::ios::app)
	        << "TOVRIN_SERVICE_OPTIONS=\"--port 0 --stun-port 0\"\n";
	std::map<std::string, std::string> env = environment_of(read_file(root + env_file));
	std::vector<std::string> argv;
	for (const std::string &word : words_of(unit["ExecStart"])) {
		if (word[0] == '$') {
			for (const std::string &part : words_of(env[word.substr(1)]))
				argv.push_back(part);
		} else {
			argv.push_back(word[0] == '/' ? root + word : word);
		}
	}
	ASSERT_NE(std::find(argv.begin(), argv.end(), "--stun-port"), argv.end()) << unit["ExecStart"];
	std::vector<char *> args;
	for (std::string &word : argv)
		args.push_back(word.data());
	args.push_back(nullptr);

	int out_pipe[2];
	ASSERT_EQ(pipe(out_pipe), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		dup2(out_pipe[1], 1);
		dup2(out_pipe[1], 2);
		close(out_pipe[0]);
		umask(077); // the unit's UMask
		if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
		    setuid(static_cast<uid_t>(uid)) != 0)
			_exit(126);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out_pipe[1]);
	// "[service] signalling on 127.0.0.1:PORT (wss), 1 users"
	std::string text;
	tovrin_test::wait_until(
	        [&] {
		        pollfd p = {out_pipe[0], POLLIN, 0};
		        char chunk[512];
		        if (poll(&p, 1, 50) == 1) {
			        ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
			        if (n <= 0) return true;
			        text.append(chunk, static_cast<size_t>(n));
		        }
		        size_t line = text.find("signalling on");
		        return line != std::string::npos && text.find('\n', line) != std::string::npos;
	        },
	        std::chrono::seconds(30));
	size_t at = text.find("signalling on 127.0.0.1:");
	if (at == std::string::npos) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		FAIL() << text;
	}
	const uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + 24)));

	// The first user's session id, made on first start, and the CA the service made for itself.
	const std::string state = root + "/var/lib/tovrin-service";
	std::string sessions = read_file(state + "/sessions.json");
	size_t colon = sessions.find("\"admin-host\"");
	std::string session;
	if (colon != std::string::npos) {
		size_t open = sessions.find('"', sessions.find(':', colon) + 1);
		session = sessions.substr(open + 1, sessions.find('"', open + 1) - open - 1);
	}
	EXPECT_EQ(session.size(), 32u) << sessions;
	tarsk_tls_ctx *tls = nullptr;
	ASSERT_EQ(tarsk_new_tls_ctx(&tls), 0);
	EXPECT_EQ(tarsk_set_cacert_file(tls, (state + "/ca.pem").c_str()), 0);
	tarsk_conn *conn = tarsk_new_conn();
	int32_t http_status = 0;
	EXPECT_EQ(tarsk_connect(tls, conn, TARSK_WSS, "127.0.0.1", port, true, nullptr, 0, 5000), 0);
	const std::string path =
	        "/?session_id=" + session + "&role=host&version=1&build=150-47&sdk_version=327680";
	EXPECT_EQ(tarsk_ws_connect(conn, path.c_str(), nullptr, 5000, &http_status), 0);
	EXPECT_EQ(http_status, 101);
	tarsk_close(conn);
	tarsk_free_tls_ctx(tls);

	kill(pid, SIGTERM);
	int exit_status = 0;
	waitpid(pid, &exit_status, 0);
	close(out_pipe[0]);
	EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << text;
	// Everything the service made is its user's and private.
	for (const char *name : {"ca.pem", "cert.pem", "key.pem", "sessions.json"}) {
		SCOPED_TRACE(name);
		struct stat st {
		};
		ASSERT_EQ(stat((state + "/" + name).c_str(), &st), 0);
		EXPECT_EQ(static_cast<long>(st.st_uid), uid);
		EXPECT_EQ(st.st_mode & 077, 0u);
	}

	// A purge takes the state (keys, sessions) and the configuration with it.
	out = run(dpkg_in(root, "--purge tovrin-service tovrin"), &status);
	ASSERT_EQ(status, 0) << out;
	for (const char *path : {"/var/lib/tovrin-service", "/etc/tovrin-service", "/usr/bin/tovrin-service",
	                         "/usr/lib/tovrin/libtovrin.so"}) {
		SCOPED_TRACE(path);
		EXPECT_NE(access((root + path).c_str(), F_OK), 0);
	}
}
