// Files, directories, paths, lock files, process facts and byte order.
#include "vyr/files.h"
#include "vyr/containers.h"
#include "vyr/memory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using PathBuffer = char[VYR_PATH_BUFFER];

// Log messages name only the file, never the whole path.
const char *file_name_of(const char *path)
{
	// "/tmp/a.txt" gives "a.txt", a path with no slash comes back whole, and a trailing slash
	// gives an empty name.
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// Logs its own failures, so callers need not; only the last path component goes into the log.
FILE *open_file(const char *path, const char *mode)
{
	FILE *file = fopen(path, mode);
	if (!file)
		VYR_Log("vyr_fopen", "'fopen' failed to open '%s' with errno %d", file_name_of(path), errno);
	return file;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Consumes args once, so each call needs a va_list fresh from va_start. A close error after a
// successful print still counts as failure, because buffered text may be lost; it is logged only
// when the print worked, so one failure logs once.
bool write_text(const char *path, const char *mode, const char *format, va_list args)
{
	FILE *file = open_file(path, mode);
	if (!file) return false;
	bool ok = true;
	if (vfprintf(file, format, args) < 0) {
		VYR_Log("fs_vfprintf", "'vfprintf' failed with ferror %d", ferror(file));
		ok = false;
	}
	if (fclose(file) != 0 && ok) {
		VYR_Log("fs_vfprintf", "'vfprintf' failed with ferror %d", errno);
		ok = false;
	}
	return ok;
}
#pragma GCC diagnostic pop

// An existing entry counts as done, so running it again does nothing; other errors are only
// logged. New directories get mode 0700.
void make_dir(const char *path)
{
	if (mkdir(path, 0700) != 0 && errno != EEXIST)
		VYR_Log("VYR_Mkdir", "'mkdir' failed with errno %d", errno);
}

int compare_entries(const void *a, const void *b)
{
	auto *x = static_cast<const VYR_FileDesc *>(a);
	auto *y = static_cast<const VYR_FileDesc *>(b);
	// Directories sort before files, whatever their names.
	if (x->dir != y->dir) return x->dir ? -1 : 1;
	int order = strcasecmp(x->name, y->name);
	if (order != 0) return order;
	// Equal but for case: the greater byte-wise name first, so "a" precedes "A".
	return -strcmp(x->name, y->name);
}

// readlink does not add a NUL, so one byte is kept free for it; a longer path comes back cut to
// VYR_PATH_BUFFER-1 bytes. On failure the buffer is made empty and null is returned.
const char *read_self_exe(PathBuffer &buffer, const char *tag)
{
	ssize_t length = readlink("/proc/self/exe", buffer, VYR_PATH_BUFFER - 1);
	if (length < 0) {
		VYR_Log(tag, "'readlink' failed with errno %d", errno);
		buffer[0] = 0;
		return nullptr;
	}
	buffer[length] = 0;
	return buffer;
}

// Per-thread result buffers: a returned pointer stays valid until the same function runs again on
// the same thread, and each VYR_GetDir kind has its own buffer.
thread_local PathBuffer t_dir_cwd, t_dir_home, t_dir_exe, t_dir_programs, t_dir_other;
thread_local PathBuffer t_join, t_file_name, t_proc_name, t_hostname;

} // namespace

extern "C" {

// Returns the file's bytes in a block freed with VYR_Free, allocated one byte longer than the
// file. A missing file fails without a log and other stat errors are logged. An empty file also
// returns null with *size 0, so null alone does not mean an error.
void *VYR_ReadFile(const char *path, size_t *size)
{
	if (size) *size = 0;
	struct stat info {
	};
	if (stat(path, &info) != 0) {
		if (errno != ENOENT)
			VYR_Log("vyr_file_size", "'stat' failed to query '%s' with errno %d",
			        file_name_of(path), errno);
		return nullptr;
	}
	size_t bytes = static_cast<size_t>(info.st_size);
	if (bytes == 0) return nullptr;
	FILE *file = open_file(path, "rb");
	if (!file) return nullptr;
	auto *data = static_cast<char *>(VYR_Alloc(bytes + 1, 1));
	// A short read, such as a file that shrank after stat, frees the block and fails rather than
	// return part of the content.
	if (fread(data, 1, bytes, file) != bytes) {
		VYR_Log("VYR_ReadFile", "'fread' failed with ferror %d", ferror(file));
		fclose(file);
		VYR_Free(data);
		return nullptr;
	}
	fclose(file);
	if (size) *size = bytes;
	return data;
}

bool VYR_WriteFile(const char *path, const void *data, size_t size)
{
	// "wb" creates or truncates the file, so a failed write can leave it partial or empty.
	FILE *file = open_file(path, "wb");
	if (!file) return false;
	bool ok = fwrite(data, 1, size, file) == size;
	if (!ok) VYR_Log("VYR_WriteFile", "'fwrite' failed with ferror %d", ferror(file));
	// A failing close loses buffered bytes: that is a failed write too.
	if (fclose(file) != 0 && ok) {
		VYR_Log("VYR_WriteFile", "'fwrite' failed with ferror %d", errno);
		ok = false;
	}
	return ok;
}

// Formats printf-style; "w" replaces any existing content.
bool VYR_WriteTextFile(const char *path, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	bool ok = write_text(path, "w", format, args);
	va_end(args);
	return ok;
}

// "a" creates the file if needed and writes at its end.
bool VYR_AppendTextFile(const char *path, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	bool ok = write_text(path, "a", format, args);
	va_end(args);
	return ok;
}

bool VYR_DeleteFile(const char *path)
{
	if (remove(path) == 0) return true;
	VYR_Log("VYR_DeleteFile", "'remove' failed with errno %d", errno);
	return false;
}

bool VYR_MoveFile(const char *from, const char *to)
{
	if (rename(from, to) == 0) return true;
	VYR_Log("VYR_MoveFile", "'rename' failed with errno %d", errno);
	return false;
}

bool VYR_FileExists(const char *path)
{
	// True for directories and any other entry that exists; it checks no read or write permission.
	return access(path, F_OK) == 0;
}

// Creates each missing parent and then the path itself: "a/b/c/" loses its trailing slash and
// makes "a", "a/b" and "a/b/c". Always returns true, since failures are only logged.
bool VYR_Mkdir(const char *path)
{
	char *copy = VYR_Strdup(path);
	size_t length = strlen(copy);
	while (length > 0 && copy[length - 1] == '/')
		copy[--length] = 0;
	// Starting at 1 skips the leading slash of an absolute path, which would otherwise cut the
	// string to an empty name.
	for (size_t i = 1; i < length; i++) {
		if (copy[i] != '/') continue;
		copy[i] = 0;
		make_dir(copy);
		copy[i] = '/';
	}
	// A path made only of slashes is stripped to nothing and creates no directory.
	if (length > 0) make_dir(copy);
	VYR_Free(copy);
	return true;
}

// Always returns a list to free with VYR_FreeFileList, empty if the directory cannot be opened.
// The filter is a plain substring test applied to files only, so directories, including "." and
// "..", are always listed.
VYR_FileList *VYR_GetFileList(const char *directory, const char *filter)
{
	auto *list = static_cast<VYR_FileList *>(VYR_Alloc(1, sizeof(VYR_FileList)));
	DIR *dir = opendir(directory);
	if (!dir) return list;
	uint32_t capacity = 0;
	while (dirent *entry = readdir(dir)) {
		bool is_dir = entry->d_type == DT_DIR;
		// stat follows the link, so a symlink to a directory is listed as a directory.
		if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
			// Some file systems do not fill d_type; ask the file itself.
			char full[VYR_PATH_BUFFER];
			snprintf(full, sizeof full, "%s/%s", directory, entry->d_name);
			struct stat info {
			};
			is_dir = stat(full, &info) == 0 && S_ISDIR(info.st_mode);
		}
		if (!is_dir && filter && !strstr(entry->d_name, filter)) continue;
		// Capacity starts at 16 and doubles, so a 17th entry grows the array to 32.
		if (static_cast<uint32_t>(list->count) == capacity) {
			capacity = capacity ? capacity * 2 : 16;
			list->entries = static_cast<VYR_FileDesc *>(
			        VYR_Realloc(list->entries, capacity, sizeof(VYR_FileDesc)));
		}
		VYR_FileDesc &desc = list->entries[list->count++];
		// The two extra bytes hold the '/' and the NUL: "dir" and "x" need 3+1+2 = 6.
		size_t path_bytes = strlen(directory) + strlen(entry->d_name) + 2;
		desc.path = static_cast<char *>(VYR_Alloc(path_bytes, 1));
		snprintf(desc.path, path_bytes, "%s/%s", directory, entry->d_name);
		desc.name = VYR_Strdup(entry->d_name);
		desc.dir = is_dir ? 1 : 0;
	}
	closedir(dir);
	VYR_Sort(list->entries, static_cast<size_t>(list->count), sizeof(VYR_FileDesc), compare_entries);
	return list;
}

void VYR_FreeFileList(VYR_FileList **list)
{
	if (!list || !*list) return;
	for (int32_t i = 0; i < (*list)->count; i++) {
		VYR_Free((*list)->entries[i].path);
		VYR_Free((*list)->entries[i].name);
	}
	VYR_Free((*list)->entries);
	VYR_Free(*list);
	*list = nullptr;
}

// Every kind falls back to "." when its system call fails, so the result is never null. The home
// directory comes from the password entry of the real user id, not from the environment.
const char *VYR_GetDir(int32_t kind)
{
	switch (kind) {
	case VYR_DIR_CWD:
		if (!getcwd(t_dir_cwd, sizeof t_dir_cwd)) {
			VYR_Log("VYR_GetDir", "'getcwd' failed with errno %d", errno);
			snprintf(t_dir_cwd, sizeof t_dir_cwd, ".");
		}
		return t_dir_cwd;
	case VYR_DIR_HOME: {
		// getpwuid leaves errno alone when there is simply no entry, so clearing it first makes a
		// logged 0 mean a missing entry.
		errno = 0;
		passwd *entry = getpwuid(getuid());
		if (!entry || !entry->pw_dir) {
			VYR_Log("VYR_GetDir", "'getpwuid' failed with errno %d", errno);
			snprintf(t_dir_home, sizeof t_dir_home, ".");
		} else {
			snprintf(t_dir_home, sizeof t_dir_home, "%s", entry->pw_dir);
		}
		return t_dir_home;
	}
	case VYR_DIR_EXECUTABLE:
		// Cuts at the last slash so only the executable's directory remains: "/opt/app/bin/run"
		// gives "/opt/app/bin".
		if (!read_self_exe(t_dir_exe, "vyr_proc_name")) {
			snprintf(t_dir_exe, sizeof t_dir_exe, ".");
		} else if (char *slash = strrchr(t_dir_exe, '/')) {
			*slash = 0;
		}
		return t_dir_exe;
	case VYR_DIR_PROGRAMS:
		snprintf(t_dir_programs, sizeof t_dir_programs, "/usr/bin");
		return t_dir_programs;
	default:
		snprintf(t_dir_other, sizeof t_dir_other, ".");
		return t_dir_other;
	}
}

// Always puts one '/' between the parts, so "a/" and "b" give "a//b".
const char *VYR_JoinPath(const char *a, const char *b)
{
	// Either argument may be this buffer itself (or another per-thread result): copy first.
	PathBuffer first, second;
	snprintf(first, sizeof first, "%s", a);
	snprintf(second, sizeof second, "%s", b);
	// Cutting at the buffer's end is the documented behaviour.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
	snprintf(t_join, sizeof t_join, "%s/%s", first, second);
#pragma GCC diagnostic pop
	return t_join;
}

// Keeps only the last component and, without keep_extension, cuts from its last dot:
// "/x/archive.tar.gz" gives "archive.tar", and ".bashrc" gives an empty string.
const char *VYR_GetFileName(const char *path, bool keep_extension)
{
	PathBuffer copy;
	snprintf(copy, sizeof copy, "%s", file_name_of(path));
	if (!keep_extension)
		if (char *dot = strrchr(copy, '.')) *dot = 0;
	snprintf(t_file_name, sizeof t_file_name, "%s", copy);
	return t_file_name;
}

// Returns the executable's full path, not a bare name, and an empty string if it cannot be read.
const char *vyr_proc_name(void)
{
	read_self_exe(t_proc_name, "vyr_proc_name");
	return t_proc_name;
}

const char *VYR_Hostname(void)
{
	// gethostname may leave a truncated name without a terminator, so one byte is held back and
	// set to NUL below.
	if (gethostname(t_hostname, sizeof t_hostname - 1) != 0) {
		VYR_Log("VYR_Hostname", "'gethostname' failed with errno %d", errno);
		snprintf(t_hostname, sizeof t_hostname, "noname");
	}
	t_hostname[sizeof t_hostname - 1] = 0;
	return t_hostname;
}

// Exclusive mode creates the file if needed, while shared mode requires it to exist. The lock is
// tried without waiting, so a conflicting lock fails at once. Returns the descriptor, or 0 on any
// failure, which VYR_LockFileDestroy treats as no lock.
int32_t VYR_LockFileCreate(const char *path, int32_t mode)
{
	bool exclusive = mode == VYR_LOCK_EXCLUSIVE;
	// O_CLOEXEC keeps child processes from inheriting the descriptor and the lock with it.
	int fd = exclusive ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0700) : open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		VYR_Log("VYR_LockFileCreate", "'open' failed with errno %d", errno);
		return 0;
	}
	if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
		VYR_Log("VYR_LockFileCreate", "'flock' failed with errno %d", errno);
		if (close(fd) != 0) VYR_Log("VYR_LockFileCreate", "'close' failed with errno %d", errno);
		return 0;
	}
	return fd;
}

void VYR_LockFileDestroy(int32_t *descriptor)
{
	// 0 marks no lock, and the descriptor is zeroed after closing so a second call does nothing.
	if (!descriptor || *descriptor == 0) return;
	if (flock(*descriptor, LOCK_UN) != 0)
		VYR_Log("VYR_LockFileDestroy", "'flock' failed with errno %d", errno);
	if (close(*descriptor) != 0) VYR_Log("VYR_LockFileDestroy", "'close' failed with errno %d", errno);
	*descriptor = 0;
}

// Always reverses the byte order: 0x1234 becomes 0x3412.
uint16_t VYR_Swap16(uint16_t value)
{
	return __builtin_bswap16(value);
}
uint32_t VYR_Swap32(uint32_t value)
{
	return __builtin_bswap32(value);
}
uint64_t VYR_Swap64(uint64_t value)
{
	return __builtin_bswap64(value);
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// On a little-endian host big-endian order is the reverse, so both directions are the same swap;
// on other hosts the #else versions return the value unchanged.
uint16_t VYR_HostToBE16(uint16_t value)
{
	return __builtin_bswap16(value);
}
uint32_t VYR_HostToBE32(uint32_t value)
{
	return __builtin_bswap32(value);
}
uint64_t VYR_HostToBE64(uint64_t value)
{
	return __builtin_bswap64(value);
}
uint16_t VYR_BEToHost16(uint16_t value)
{
	return __builtin_bswap16(value);
}
uint32_t VYR_BEToHost32(uint32_t value)
{
	return __builtin_bswap32(value);
}
uint64_t VYR_BEToHost64(uint64_t value)
{
	return __builtin_bswap64(value);
}
#else
uint16_t VYR_HostToBE16(uint16_t value)
{
	return value;
}
uint32_t VYR_HostToBE32(uint32_t value)
{
	return value;
}
uint64_t VYR_HostToBE64(uint64_t value)
{
	return value;
}
uint16_t VYR_BEToHost16(uint16_t value)
{
	return value;
}
uint32_t VYR_BEToHost32(uint32_t value)
{
	return value;
}
uint64_t VYR_BEToHost64(uint64_t value)
{
	return value;
}
#endif

} // extern "C"
