// The launcher: finds its data directory, loads the build that appdata.json names (or the build
// tree's libtovrin.so when there is none), calls wx_main and starts the program again when it
// returns 1.
//
// The build is hashed and loaded from the same open file (through /proc/self/fd), so that the file
// that was checked is the file that runs, even if the name is replaced in between.
//
//   tovrin-launcher [--data DIR] [ARGS]
//   tovrin-launcher --version
//   tovrin-launcher [--data DIR] --check
//
// DIR defaults to $HOME/.tovrin (created 0700). ARGS is the launch argument text (key=value:... or a
// tovrin: link). --check loads the build a start would load, resolves its entry point and exits
// (0 when both succeed) without starting it, opening a window or creating DIR: the start-up check
// of an installation, usable without a display.
#include "entry.h"

#include <openssl/evp.h>

#include "vyr/json.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// A build name must be a plain file name in the data directory.
bool plain_so_name(const char *name)
{
	size_t length = std::strlen(name);
	if (length < 4 || length > 255 || std::strcmp(name + length - 3, ".so") != 0) return false;
	for (const char *c = name; *c; c++) {
		bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
		          *c == '.' || *c == '_' || *c == '-';
		if (!ok) return false;
	}
	return std::strcmp(name, ".so") != 0;
}

// SHA-256 of everything the descriptor holds, in lower-case hex; empty when it cannot be read or
// the file is empty.
std::string hash_fd(int fd)
{
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
		EVP_MD_CTX_free(md);
		return "";
	}
	unsigned char chunk[65536];
	size_t total = 0;
	off_t offset = 0;
	for (;;) {
		ssize_t n = pread(fd, chunk, sizeof chunk, offset);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) {
			EVP_MD_CTX_free(md);
			return "";
		}
		if (n == 0) break;
		EVP_DigestUpdate(md, chunk, static_cast<size_t>(n));
		offset += n;
		total += static_cast<size_t>(n);
	}
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	EVP_DigestFinal_ex(md, digest, &size);
	EVP_MD_CTX_free(md);
	if (total == 0) return "";
	std::string hex;
	char two[3];
	for (unsigned int i = 0; i < size; i++) {
		std::snprintf(two, sizeof two, "%02x", digest[i]);
		hex += two;
	}
	return hex;
}

struct Build {
	int fd = -1;
	std::string hash;
	std::string origin;
};

// The build that appdata.json names, when its digest matches.
bool build_from_appdata(const std::string &dir, Build *build)
{
	VYR_JSON *appdata = VYR_JSONReadFile((dir + "/appdata.json").c_str());
	if (!appdata) return false;
	char so_name[256] = "", hash[65] = "";
	bool named = VYR_JSONGetString(VYR_JSONObjGetItem(appdata, "so_name"), so_name, sizeof so_name) &&
	             VYR_JSONGetString(VYR_JSONObjGetItem(appdata, "hash"), hash, sizeof hash);
	VYR_JSONDestroy(&appdata);
	if (!named || !plain_so_name(so_name)) return false;
	std::string path = dir + "/" + so_name;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	std::string digest = hash_fd(fd);
	if (digest.empty() || digest != hash) {
		std::fprintf(stderr,
		             "tovrin-launcher: %s does not match appdata.json; using the built-in build\n",
		             so_name);
		close(fd);
		return false;
	}
	build->fd = fd;
	build->hash = digest;
	build->origin = path;
	return true;
}

bool build_from_path(const char *path, Build *build)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) return false;
	build->hash = hash_fd(fd);
	if (build->hash.empty()) {
		close(fd);
		return false;
	}
	build->fd = fd;
	build->origin = path;
	return true;
}

// The build that ships with the launcher. An installed launcher finds it beside itself (relative
// to its own resolved path), so that an installation unpacked under another root loads its own
// copy; the build tree's launcher names the build tree's.
std::string builtin_so_path()
{
#ifdef TOVRIN_BUILTIN_SO_RELATIVE
	char self[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n <= 0) return "";
	self[n] = '\0';
	std::string dir(self);
	dir.erase(dir.find_last_of('/') + 1);
	return dir + TOVRIN_BUILTIN_SO_RELATIVE;
#else
	return TOVRIN_BUILD_TREE_SO;
#endif
}

// The user's home as the session names it ($HOME, when absolute), else the account's; never a
// shared folder, so that settings, keys and updated builds stay the user's alone.
std::string default_data_dir()
{
	const char *env_home = std::getenv("HOME");
	if (env_home && env_home[0] == '/') return std::string(env_home) + "/.tovrin";
	const struct passwd *user = getpwuid(getuid());
	if (user && user->pw_dir && user->pw_dir[0] == '/') return std::string(user->pw_dir) + "/.tovrin";
	return "";
}

} // namespace

int main(int argc, char **argv)
{
	std::string dir = default_data_dir();
	std::string args_text;
	bool have_args = false;
	bool check = false;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
			dir = argv[++i];
		} else if (std::strcmp(argv[i], "--version") == 0) {
			std::printf("tovrin %s\n", TOVRIN_LAUNCHER_VERSION);
			return 0;
		} else if (std::strcmp(argv[i], "--check") == 0) {
			check = true;
		} else {
			args_text = argv[i];
			have_args = true;
		}
	}
	if (dir.empty()) {
		std::fprintf(stderr,
		             "tovrin-launcher: no home folder for the data directory; use --data DIR\n");
		return 1;
	}
	// A check reads the data directory when there is one but never makes it.
	if (!check && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
		std::fprintf(stderr, "tovrin-launcher: cannot create %s\n", dir.c_str());
		return 1;
	}

	Build build;
	const std::string builtin = builtin_so_path();
	if (!build_from_appdata(dir, &build) && !build_from_path(builtin.c_str(), &build)) {
		std::fprintf(stderr, "tovrin-launcher: no build to load (%s)\n", builtin.c_str());
		return 1;
	}
	// The checked descriptor is what the loader maps; the name may change meanwhile.
	std::string fd_path = "/proc/self/fd/" + std::to_string(build.fd);
	void *library = dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
	close(build.fd);
	if (!library) {
		std::fprintf(stderr, "tovrin-launcher: %s: %s\n", build.origin.c_str(), dlerror());
		return 1;
	}
	auto entry = reinterpret_cast<TovrinMainFunc>(dlsym(library, "wx_main"));
	if (!entry) {
		std::fprintf(stderr, "tovrin-launcher: %s has no wx_main\n", build.origin.c_str());
		return 1;
	}
	if (check) {
		std::printf("%s: loaded, wx_main resolved (sha256 %s)\n", build.origin.c_str(),
		            build.hash.c_str());
		dlclose(library);
		return 0;
	}

	std::vector<char> args_buffer(args_text.begin(), args_text.end());
	args_buffer.push_back('\0');
	LaunchRecord launch = {nullptr, have_args ? args_buffer.data() : nullptr};
	char *original_args = launch.args;
	int32_t status = 0;
	int32_t result = entry(&status, &launch, dir.c_str(), build.hash.c_str());
	if (result != 1) return 0;

	// Start again: the same launcher (or whatever the application named) with the same data
	// directory and the arguments the application left.
	std::string restart =
	        launch.restartPath && launch.restartPath[0] ? launch.restartPath : "/proc/self/exe";
	std::string next_args = launch.args ? launch.args : "";
	if (launch.args != original_args) std::free(launch.args);
	std::free(launch.restartPath);
	std::vector<std::string> words = {restart, "--data", dir};
	if (!next_args.empty()) words.push_back(next_args);
	std::vector<char *> next_argv;
	for (std::string &word : words)
		next_argv.push_back(word.data());
	next_argv.push_back(nullptr);
	execv(restart.c_str(), next_argv.data());
	std::fprintf(stderr, "tovrin-launcher: cannot start again: %s\n", std::strerror(errno));
	return 1;
}
