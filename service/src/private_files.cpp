/*
 * Keeps secrets and their folder out of others' reach. private_folder makes or checks the state
 * folder, private_file judges an existing file by its own mode and its folder's, and write_private
 * writes through a 0600 temporary file that is then renamed into place. Each refusal names the
 * octal mode and the chmod that mends it.
 */
#include "private_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace service
{
namespace
{

std::string folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string octal(mode_t mode)
{
	char text[8];
	// Only the permission bits are kept, so a regular file of mode 0644 prints "0644".
	snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
	return text;
}

} // namespace

bool private_folder(const std::string &dir, bool fix, std::string *error)
{
	if (mkdir(dir.c_str(), 0700) == 0) return true;
	struct stat info {
	};
	// errno is read straight after mkdir, before stat can change it.
	if (errno != EEXIST || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
		*error = "cannot make the state folder " + dir;
		return false;
	}
	if ((info.st_mode & 077) == 0) return true;
	if (fix && chmod(dir.c_str(), 0700) == 0) return true;
	*error = "the state folder " + dir + " is open to others (mode " + octal(info.st_mode) +
	         "); run chmod 700 " + dir + " or start with --fix-permissions";
	return false;
}

bool private_file(const std::string &path, bool fix, std::string *error)
{
	struct stat info {
	}, folder{};
	if (stat(path.c_str(), &info) != 0) return true; // missing: whoever reads it reports that
	if ((info.st_mode & 077) == 0) return true;
	// A folder without search permission for group and others (011) keeps them away from the file,
	// whatever the file's own mode.
	if (stat(folder_of(path).c_str(), &folder) == 0 && (folder.st_mode & 011) == 0) return true;
	if (fix && chmod(path.c_str(), 0600) == 0) return true;
	*error = path + " holds secrets but is readable by others (mode " + octal(info.st_mode) +
	         "); run chmod 600 " + path + " or start with --fix-permissions";
	return false;
}

bool write_private(const std::string &path, const std::string &text)
{
	std::string temp = path + ".tmp";
	// O_EXCL below refuses an existing name, so a leftover temporary file is removed first.
	unlink(temp.c_str()); // left by a start that was interrupted
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) return false;
	bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	ok = close(fd) == 0 && ok;
	// The temporary file sits beside the target, so the rename stays within one folder and
	// replaces the old file in one step.
	return ok && rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace service
