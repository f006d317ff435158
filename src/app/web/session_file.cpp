// user.bin: the stored session. Its bytes are the JSON text and its NUL, XOR-ed with a key made of
// the user's login name; that only hides the id from a casual look, so the file is also kept to its
// owner (mode 0600, written through a temporary file and a rename) and wiped from memory after use.
#include "web.h"

#include <vyr/files.h>
#include <vyr/memory.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace tovrin::app
{

namespace
{

constexpr size_t kKeyMax = 511;

void xor_with(uint8_t *bytes, size_t count, const char *key)
{
	size_t key_length = std::strlen(key);
	if (key_length == 0) return;
	for (size_t i = 0; i < count; i++)
		bytes[i] = static_cast<uint8_t>(bytes[i] ^ static_cast<uint8_t>(key[i % key_length]));
}

bool write_private(const char *path, const uint8_t *bytes, size_t count)
{
	char temp[VYR_PATH_BUFFER + 8];
	std::snprintf(temp, sizeof temp, "%s.tmp", path);
	unlink(temp); // a stale one (or a link planted there) is never written through
	int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) return false;
	bool ok = fchmod(fd, 0600) == 0;
	size_t done = 0;
	while (ok && done < count) {
		ssize_t n = write(fd, bytes + done, count - done);
		if (n < 0 && errno == EINTR) continue;
		ok = n > 0;
		if (ok) done += static_cast<size_t>(n);
	}
	ok = ok && fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	ok = ok && rename(temp, path) == 0;
	if (!ok) unlink(temp);
	return ok;
}

bool decode_with(uint8_t *bytes, size_t count, const char *key, WebSession *out)
{
	// Every byte but the last (the NUL) is turned back; the buffer carries a NUL after it anyway.
	if (count == 0) return false;
	xor_with(bytes, count - 1, key);
	VYR_JSON *json = VYR_JSONParse(reinterpret_cast<const char *>(bytes));
	char id[66] = {};
	bool ok = VYR_JSONGetString(VYR_JSONObjGetItem(json, "session_id"), id, sizeof id) &&
	          std::strlen(id) <= 64 && web_session_id_ok(id);
	VYR_JSONDestroy(&json);
	if (ok) std::memcpy(out->session_id, id, sizeof out->session_id);
	explicit_bzero(id, sizeof id);
	if (!ok) xor_with(bytes, count - 1, key); // undo, for the next key
	return ok;
}

} // namespace

void web_session_key(char *out, size_t size)
{
	const char *name = std::getenv("LOGNAME");
	if (!name) name = "NONE";
	size_t n = std::strlen(name);
	if (n > kKeyMax) n = kKeyMax;
	if (n >= size) n = size - 1;
	std::memcpy(out, name, n);
	out[n] = 0;
}

size_t web_session_encode(const WebSession &session, const char *key, uint8_t *out, size_t size)
{
	VYR_JSON *json = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(json, "session_id", VYR_JSONCreateString(session.session_id));
	char *text = VYR_JSONSerialize(json);
	VYR_JSONDestroy(&json);
	size_t count = std::strlen(text) + 1;
	if (count > size) {
		count = 0;
	} else {
		std::memcpy(out, text, count);
		xor_with(out, count, key);
	}
	explicit_bzero(text, std::strlen(text));
	VYR_Free(text);
	return count;
}

bool web_session_save(const char *dir, const WebSession &session)
{
	if (!web_session_id_ok(session.session_id)) return false;
	char key[kKeyMax + 1];
	web_session_key(key, sizeof key);
	uint8_t bytes[160];
	size_t count = web_session_encode(session, key, bytes, sizeof bytes);
	char path[VYR_PATH_BUFFER];
	std::snprintf(path, sizeof path, "%s", VYR_JoinPath(dir, kWebUserFile));
	bool ok = count > 0 && write_private(path, bytes, count);
	explicit_bzero(bytes, sizeof bytes);
	return ok;
}

bool web_session_load(const char *dir, WebSession *out)
{
	*out = WebSession{};
	size_t size = 0;
	auto *bytes = static_cast<uint8_t *>(VYR_ReadFile(VYR_JoinPath(dir, kWebUserFile), &size));
	if (!bytes) return false;
	char key[kKeyMax + 1];
	web_session_key(key, sizeof key);
	bool ok = decode_with(bytes, size, key, out);
	if (!ok) {
		char host[kKeyMax + 1];
		std::snprintf(host, sizeof host, "%s", VYR_Hostname());
		ok = decode_with(bytes, size, host, out);
	}
	explicit_bzero(bytes, size);
	VYR_Free(bytes);
	return ok;
}

void web_session_forget(const char *dir, WebSession *session)
{
	if (dir) unlink(VYR_JoinPath(dir, kWebUserFile));
	if (session) explicit_bzero(session, sizeof *session);
}

} // namespace tovrin::app
