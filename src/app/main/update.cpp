// Self-update and package fetch: the HTTPS fetcher both share, the checks an installed build must pass,
// the atomic installation, stale-build clean-up, the update thread and the package hook.
//
// No locks: the record's fields are written before the thread starts; the ready mark and the stop mark
// are atomics.
#include "update.h"

#include "config.h"

#include <tarsk/http.h>
#include <vyr/crypto.h>
#include <vyr/files.h>
#include <vyr/json.h>
#include <vyr/memory.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TOVRIN_UPDATE_PUBLIC_KEY
#define TOVRIN_UPDATE_PUBLIC_KEY ""
#endif

namespace tovrin::app
{
namespace
{

constexpr const char *kTag = "update";
constexpr const char *kUserAgent = "tarsk/0.0";
// A raw Ed25519 public key is 32 bytes and a signature 64, so their hex texts have exactly 64 and
// 128 digits, and Appdata::signature holds 128 digits plus a NUL.
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;
// Installed builds get mode 0755, while appdata.json and package files get 0644 (kDataMode) and
// the folders under deps get 0700 (kFolderMode).
constexpr mode_t kBuildMode = 0755;
constexpr mode_t kDataMode = 0644;
constexpr mode_t kFolderMode = 0700;

using Bytes = std::vector<uint8_t>;

// Each holder releases its handle when it goes out of scope, so every early return in the
// functions below frees the JSON, connection or TLS context.
struct JsonHolder {
	VYR_JSON *json;
	~JsonHolder() { VYR_JSONDestroy(&json); }
};

struct ConnHolder {
	tarsk_conn *conn;
	~ConnHolder() { tarsk_close(conn); }
};

struct TlsHolder {
	tarsk_tls_ctx *tls;
	~TlsHolder() { tarsk_free_tls_ctx(tls); }
};

// Adds a separator only when one is missing: "d" + "x" gives "d/x", "d/" + "x" gives "d/x", and an
// empty a gives just b.
std::string join(const std::string &a, const std::string &b)
{
	if (a.empty()) return b;
	return a.back() == '/' ? a + b : a + "/" + b;
}

bool is_lower_hex(const char *text, size_t length)
{
	// The length must match exactly, so "abc" checked against 4 fails; upper-case digits are
	// rejected too.
	if (std::strlen(text) != length) return false;
	for (size_t i = 0; i < length; i++)
		if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
	return true;
}

// The '+' is allowed only when allow_plus is set, which only package parts use; channels and build
// names keep the narrower set.
bool plain_char(char c, bool allow_plus)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
	       c == '_' || c == '-' || (allow_plus && c == '+');
}

// A single path part that cannot climb out of its folder.
bool plain_part(const char *text, size_t max, bool allow_plus)
{
	if (!text || !*text) return false;
	size_t n = std::strlen(text);
	// Only the exact texts "." and ".." are refused, because the character check alone would let
	// them through as plain characters.
	if (n > max || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) return false;
	for (size_t i = 0; i < n; i++)
		if (!plain_char(text[i], allow_plus)) return false;
	return true;
}

// zlib in gzip mode, growing the output step by step, never past the cap.
bool gunzip(const Bytes &in, Bytes &out)
{
	z_stream z{};
	// Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer, not a raw zlib stream.
	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
	out.clear();
	z.next_in = const_cast<Bytef *>(in.data());
	z.avail_in = static_cast<uInt>(in.size());
	int rc = Z_OK;
	size_t used = 0;
	while (rc != Z_STREAM_END) {
		// The buffer grows only once the last inflate filled it. A 600 KiB result grows to 256,
		// 512 and then 768 KiB, and is trimmed to 600 KiB at the end.
		if (used == out.size()) {
			// Once the buffer is at the cap and full but the stream has not ended, the loop stops
			// with rc not Z_STREAM_END, so the call reports failure.
			if (out.size() >= kUpdateMaxBody) break;
			out.resize(std::min(out.size() + kUpdateInflateStep, kUpdateMaxBody));
		}
		z.next_out = out.data() + used;
		z.avail_out = static_cast<uInt>(out.size() - used);
		rc = inflate(&z, Z_NO_FLUSH);
		used = out.size() - z.avail_out;
		if (rc != Z_OK && rc != Z_STREAM_END) break;
		// All input is used and there is room left, yet the stream has not ended, so the gzip data
		// stopped early.
		if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break; // truncated stream
	}
	inflateEnd(&z);
	// Trims to the bytes actually produced, also on failure.
	out.resize(used);
	return rc == Z_STREAM_END;
}

// One GET over HTTPS. The body must be complete (its length equal to Content-Length when the server
// names one) and, when gzip-encoded, is returned inflated. Returns 0 and the status, or a failure.
int32_t https_get(tarsk_tls_ctx *tls, const char *host, uint16_t port, const std::string &path,
                  int32_t timeout_ms, int32_t *status, Bytes &body)
{
	*status = 0;
	body.clear();
	ConnHolder c{tarsk_new_conn()};
	tarsk_status st = tarsk_connect(tls, c.conn, TARSK_HTTPS, host, port, true, nullptr, 0, timeout_ms);
	if (st != TARSK_OK) return st;
	tarsk_set_header_str(c.conn, "User-Agent", kUserAgent);
	// With "Connection: close" the server ends the connection after the response; no connection is
	// reused.
	tarsk_set_header_str(c.conn, "Connection", "close");
	if ((st = tarsk_write_header(c.conn, "GET", path.c_str(), 0)) != TARSK_OK) return st;
	if ((st = tarsk_read_header(c.conn, timeout_ms)) != TARSK_OK) return st;
	if ((st = tarsk_get_status_code(c.conn, status)) != TARSK_OK) return st;
	// A status other than 200 is not a transport failure: the call returns TARSK_OK with an empty
	// body, so callers must check the status as well.
	if (*status != 200) return TARSK_OK;
	uint8_t *raw = nullptr;
	size_t length = 0;
	st = tarsk_read_body(c.conn, &raw, &length, timeout_ms, kUpdateMaxBody);
	// A response without a body is treated as an empty one; its digest then fails the later
	// checks.
	if (st == TARSK_E_NO_BODY) st = TARSK_OK;
	if (st != TARSK_OK) return st;
	Bytes received(raw, raw + length);
	std::free(raw);
	int64_t declared = 0;
	// A Content-Length that differs from the bytes received, such as 1000 declared and 800 read,
	// is reported as TARSK_E_TOO_LARGE, which callers treat like any other failure.
	if (tarsk_get_header(c.conn, "Content-Length", &declared, nullptr) == TARSK_OK &&
	    (declared < 0 || static_cast<uint64_t>(declared) != length))
		return TARSK_E_TOO_LARGE;
	if (tarsk_check_header(c.conn, "Content-Encoding", "gzip")) {
		// The digest checks in the callers run over these inflated bytes, not over the gzip data
		// that was sent.
		if (!gunzip(received, body)) return TARSK_E_TOO_LARGE;
	} else {
		body = std::move(received);
	}
	return TARSK_OK;
}

std::string sha256_hex(const Bytes &data)
{
	// Sized for 64 hex digits plus the NUL.
	char hex[kUpdateHashSize] = {};
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, data.data(), data.size(), nullptr, 0, hex, sizeof hex);
	return hex;
}

bool hex_to_bytes(const char *text, uint8_t *out, size_t size)
{
	if (!is_lower_hex(text, size * 2)) return false;
	VYR_HexToBytes(text, out, size);
	return true;
}

// The key this build trusts: the hosts' override, or the one configured at build time.
const char *public_key_of(const UpdateHosts &hosts)
{
	return hosts.public_key ? hosts.public_key : TOVRIN_UPDATE_PUBLIC_KEY;
}

bool signature_valid(const char *key_hex, const Appdata &appdata)
{
	uint8_t key[kEd25519KeySize], signature[kEd25519SignatureSize];
	if (!hex_to_bytes(key_hex, key, sizeof key) ||
	    !hex_to_bytes(appdata.signature, signature, sizeof signature))
		return false;
	// The signed message is the build name, a newline and the 64-digit hash, binding the file name
	// to its content.
	std::string message = std::string(appdata.so_name) + "\n" + appdata.hash;
	EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, sizeof key);
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	// Ed25519 takes no separate digest, so verification is a one-shot DigestVerify with null
	// digest arguments; both free calls below accept null.
	bool ok = pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
	          EVP_DigestVerify(md, signature, sizeof signature,
	                           reinterpret_cast<const unsigned char *>(message.data()),
	                           message.size()) == 1;
	EVP_MD_CTX_free(md);
	EVP_PKEY_free(pkey);
	return ok;
}

bool sync_folder(const std::string &folder)
{
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) return false;
	// Syncing the directory makes a preceding rename durable, not only the file data.
	bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
}

// Writes into a temporary file in the same folder, flushes it to disk and renames it over the target,
// so a crash leaves either the old file or the new one, never a torn one.
bool write_atomic(const std::string &folder, const std::string &name, const void *data, size_t size,
                  mode_t mode)
{
	// The hidden temporary name sits in the target's own folder, so the rename stays within one
	// file system and replaces the target in one step.
	std::string temp = join(folder, "." + name + ".XXXXXX");
	int fd = mkstemp(temp.data());
	if (fd < 0) return false;
	// mkstemp creates the file private to its owner; the final mode is set before the rename, so
	// the target never appears with other permissions.
	bool ok = fchmod(fd, mode) == 0;
	auto *p = static_cast<const uint8_t *>(data);
	for (size_t done = 0; ok && done < size;) {
		ssize_t n = write(fd, p + done, size - done);
		// An interrupted write is retried, while a write of zero bytes counts as failure so the
		// loop cannot spin.
		if (n < 0 && errno == EINTR) continue;
		ok = n > 0;
		if (ok) done += static_cast<size_t>(n);
	}
	ok = ok && fsync(fd) == 0;
	// close runs even after an earlier failure, so the descriptor is always released.
	ok = close(fd) == 0 && ok;
	ok = ok && rename(temp.c_str(), join(folder, name).c_str()) == 0;
	if (!ok) {
		// On any failure only the temporary file is removed; the target keeps its old content.
		unlink(temp.c_str());
		return false;
	}
	return sync_folder(folder);
}

// The build the launcher loaded: the one the data directory's appdata.json names ("" when none).
std::string loaded_so_name(const char *data_dir)
{
	std::string path = join(data_dir, kAppdataFileName);
	JsonHolder json{VYR_JSONReadFile(path.c_str())};
	char so_name[kUpdateSoNameMax + 1] = {};
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "so_name"), so_name, sizeof so_name)) return "";
	// Invalid names come back as "", so callers handle them like a missing appdata.json.
	return update_valid_so_name(so_name) ? so_name : "";
}

bool retry_on_release(int32_t result)
{
	// Only request, JSON and member failures fall back to "release"; download, digest and write
	// failures and kUpdateSameBuild do not.
	return result == kUpdateAppdataFailed || result == kUpdateNotJson || result == kUpdateMissingMember;
}

int32_t check_channel(tarsk_tls_ctx *tls, const UpdateHosts &hosts, const char *channel,
                      const char *build_hash, const char *data_dir)
{
	// The channel becomes part of the request path, so it must be a plain part; 127 characters fit
	// Update::channel.
	if (!plain_part(channel, 127, false)) return kUpdateAppdataFailed;
	int32_t status = 0;
	Bytes body;
	std::string path = std::string("/channel/") + channel + "/appdata/" + kUpdatePlatform + "/latest";
	if (https_get(tls, hosts.builds_host, hosts.builds_port, path, hosts.builds_timeout_ms, &status,
	              body) != TARSK_OK ||
	    status != 200) {
		VYR_Log(kTag, "appdata request on '%s' failed (%d)", channel, status);
		return kUpdateAppdataFailed;
	}
	// The std::string copy guarantees the NUL that the parser and the later VYR_JSONParse need.
	const std::string document(body.begin(), body.end()); // NUL-terminated for the JSON parser
	Appdata appdata;
	int32_t r = update_parse_appdata(document.data(), document.size(), &appdata);
	if (r != 0) return r;
	// A null build_hash skips this comparison.
	if (build_hash && std::strcmp(appdata.hash, build_hash) == 0) return kUpdateSameBuild;
	// Never overwrite the file the launcher has loaded, whatever its hash.
	if (loaded_so_name(data_dir) == appdata.so_name) {
		VYR_Log(kTag, "refusing a build named like the running one");
		// Returning kUpdateMissingMember lets a non-release channel fall back to "release".
		return kUpdateMissingMember;
	}

	Bytes build;
	path = std::string("/channel/") + channel + "/binary/" + kUpdatePlatform + "/gz/" + appdata.so_name;
	if (https_get(tls, hosts.builds_host, hosts.builds_port, path, hosts.builds_timeout_ms, &status,
	              build) != TARSK_OK ||
	    status != 200) {
		VYR_Log(kTag, "build download failed (%d)", status);
		return kUpdateDownloadFailed;
	}
	// The hash from appdata must equal the SHA-256 of the inflated build.
	if (sha256_hex(build) != appdata.hash) {
		VYR_Log(kTag, "build digest does not match");
		return kUpdateDigestMismatch;
	}
	const char *key = public_key_of(hosts);
	if (*key && !signature_valid(key, appdata)) {
		VYR_Log(kTag, "build signature missing or invalid");
		return kUpdateDigestMismatch;
	}

	// The build goes first: appdata.json must never name a file that is not complete on disk.
	JsonHolder json{VYR_JSONParse(document.c_str())};
	// The stored appdata.json is the parsed document serialized again, not the received bytes.
	char *text = VYR_JSONSerialize(json.json);
	// The && chain writes the build first and writes appdata.json only after that succeeds; a null
	// text writes neither.
	bool ok = text && write_atomic(data_dir, appdata.so_name, build.data(), build.size(), kBuildMode) &&
	          write_atomic(data_dir, kAppdataFileName, text, std::strlen(text), kDataMode);
	VYR_Free(text);
	if (!ok) {
		VYR_Log(kTag, "storing the build failed");
		return kUpdateWriteFailed;
	}
	return kUpdateInstalled;
}

int32_t update_thread_main(void *opaque)
{
	auto *u = static_cast<Update *>(opaque);
	// Decided once per thread; the record's channel is not changed while the thread runs.
	bool release = std::strcmp(u->channel, kUpdateReleaseChannel) == 0;
	for (;;) {
		// On "release" each wait is drawn anew, by default between 30 s and 40 minutes, so checks
		// do not fall at fixed times; other channels wait a fixed 30 s.
		uint32_t wait = release ? VYR_RandomUInt(u->tuning.release_min_ms, u->tuning.release_max_ms)
		                        : u->tuning.other_ms;
		// The stop mark is read after the wait because update_thread_stop sets it before
		// signalling the waitable.
		if (VYR_WaitableWait(u->wake, static_cast<int32_t>(wait)) || u->stop.load()) break;
		// While busy, this round is skipped and the next wait begins.
		if (u->busy && u->busy(u->tovrin, u->busy_opaque)) continue;
		if (update_check(u->tls, u->hosts, u->channel, u->build_hash, u->data_dir) ==
		    kUpdateInstalled) {
			// Only an installed build ends the loop; every other result is retried after the next
			// wait.
			u->ready.store(1);
			break;
		}
	}
	return 0;
}

bool make_tls(tarsk_tls_ctx **out)
{
	*out = nullptr;
	if (tarsk_new_tls_ctx(out) != TARSK_OK) return false;
	if (tarsk_set_builtin_cacert(*out) != TARSK_OK) {
		tarsk_free_tls_ctx(*out);
		*out = nullptr;
		return false;
	}
	return true;
}

bool make_folders(const std::string &base, std::initializer_list<const char *> parts)
{
	std::string path = base;
	for (const char *part : parts) {
		path = join(path, part);
		// Each level is created in turn, such as base/deps, base/deps/name, then
		// base/deps/name/version. An existing entry is accepted here, but the lstat below must
		// show a real folder, so a symbolic link in its place fails.
		if (mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
		struct stat st {
		};
		if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
	}
	return true;
}

} // namespace

bool update_valid_so_name(const char *so_name)
{
	if (!plain_part(so_name, kUpdateSoNameMax, false)) return false;
	size_t n = std::strlen(so_name);
	// "a.so" passes with four characters, while ".so" alone is rejected because n must exceed 3.
	return n > 3 && std::strcmp(so_name + n - 3, ".so") == 0;
}

int32_t update_parse_appdata(const char *body, size_t length, Appdata *out)
{
	if (!body || !out) return kUpdateNotJson;
	*out = Appdata{};
	// Bodies from the network are not NUL-terminated; the copy adds one for the parser.
	std::string text(body, length); // bodies carry no NUL of their own
	JsonHolder json{VYR_JSONParse(text.c_str())};
	if (!json.json) return kUpdateNotJson;
	char so_name[512] = {}, hash[128] = {};
	if (!VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "so_name"), so_name, sizeof so_name) ||
	    !VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "hash"), hash, sizeof hash))
		return kUpdateMissingMember;
	// The hash must be exactly 64 lower-case hex digits (kUpdateHashSize minus the NUL).
	if (!update_valid_so_name(so_name) || !is_lower_hex(hash, kUpdateHashSize - 1))
		return kUpdateMissingMember;
	std::snprintf(out->so_name, sizeof out->so_name, "%s", so_name);
	std::snprintf(out->hash, sizeof out->hash, "%s", hash);
	char signature[256] = {};
	// The signature is optional and kept only as exactly 128 lower-case digits; otherwise the
	// field stays empty and signature_valid fails when a key is in use.
	if (VYR_JSONGetString(VYR_JSONObjGetItem(json.json, "signature"), signature, sizeof signature) &&
	    is_lower_hex(signature, sizeof out->signature - 1))
		std::snprintf(out->signature, sizeof out->signature, "%s", signature);
	return 0;
}

int32_t update_check(tarsk_tls_ctx *tls, const UpdateHosts &hosts, const char *channel,
                     const char *build_hash, const char *data_dir)
{
	if (!channel || !*channel) channel = kUpdateReleaseChannel;
	int32_t r = check_channel(tls, hosts, channel, build_hash, data_dir);
	// The fallback runs at most once and only from a channel other than "release".
	if (retry_on_release(r) && std::strcmp(channel, kUpdateReleaseChannel) != 0)
		r = check_channel(tls, hosts, kUpdateReleaseChannel, build_hash, data_dir);
	return r;
}

int32_t update_remove_stale_builds(const char *data_dir)
{
	if (!data_dir) return 0;
	std::string keep = loaded_so_name(data_dir);
	// Without a valid build named in appdata.json nothing is removed, so no build is deleted while
	// it is unclear which one is loaded.
	if (keep.empty()) return 0;
	int32_t removed = 0;
	VYR_FileList *list = VYR_GetFileList(data_dir, ".so");
	for (int32_t i = 0; i < list->count; i++) {
		const VYR_FileDesc &e = list->entries[i];
		if (e.dir || !e.name || !e.path) continue;
		size_t n = std::strlen(e.name);
		// The suffix and the kept name are checked here on each entry, beyond the list call's own
		// ".so" argument.
		if (n < 3 || std::strcmp(e.name + n - 3, ".so") != 0 || keep == e.name) continue;
		struct stat st {
		};
		// lstat skips symbolic links and anything else that is not a regular file.
		if (lstat(e.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
		if (VYR_DeleteFile(e.path)) removed++;
	}
	VYR_FreeFileList(&list);
	return removed;
}

UpdateHosts update_hosts_for(const char *cdn_host, int32_t cdn_port)
{
	UpdateHosts hosts;
	// No CDN host, or the default one, keeps the fixed builds and package hosts.
	if (!cdn_host || !*cdn_host || std::strcmp(cdn_host, kDefaultCdnHost) == 0) return hosts;
	// A port outside 1 to 65535, such as 0 or 70000, becomes 443.
	const uint16_t port = cdn_port > 0 && cdn_port <= 65535 ? static_cast<uint16_t>(cdn_port) : 443;
	std::snprintf(hosts.builds_host, sizeof hosts.builds_host, "%s", cdn_host);
	std::snprintf(hosts.package_host, sizeof hosts.package_host, "%s", cdn_host);
	hosts.builds_port = hosts.package_port = port;
	return hosts;
}

Update *update_create(const char *build_hash, const char *channel, const char *data_dir, const char *proxy,
                      const UpdateHosts &hosts)
{
	auto *u = new Update;
	// snprintf cuts longer texts to the field size and always ends them with a NUL.
	std::snprintf(u->build_hash, sizeof u->build_hash, "%s", build_hash ? build_hash : "");
	std::snprintf(u->channel, sizeof u->channel, "%s",
	              channel && *channel ? channel : kUpdateReleaseChannel);
	std::snprintf(u->data_dir, sizeof u->data_dir, "%s", data_dir ? data_dir : "");
	std::snprintf(u->proxy, sizeof u->proxy, "%s", proxy ? proxy : "");
	u->hosts = hosts;
	return u;
}

void update_destroy(Update **update)
{
	if (!update || !*update) return;
	// The thread is joined before the TLS context is freed, because the thread uses it.
	update_thread_stop(*update);
	tarsk_free_tls_ctx((*update)->tls);
	delete *update;
	*update = nullptr;
}

int32_t update_startup(Update *update)
{
	// Neither a null record nor a developer build makes any request.
	if (!update || update->developer) return kUpdateSameBuild;
	update_remove_stale_builds(update->data_dir);
	// The context is kept in the record and reused by the update thread.
	if (!update->tls && !make_tls(&update->tls)) return kUpdateAppdataFailed;
	return update_check(update->tls, update->hosts, update->channel, update->build_hash,
	                    update->data_dir);
}

bool update_thread_start(Update *update, Tovrin *tovrin)
{
	if (!update) return false;
	update->tovrin = tovrin;
	if (!update->wake) update->wake = VYR_WaitableCreate();
	// A developer or an already running thread returns true without starting anything, but wake is
	// created first so later stop calls find it.
	if (update->developer || update->thread) return true;
	if (!update->tls && !make_tls(&update->tls)) return false;
	// Clears a stop mark left by an earlier stop, so the thread can be started again.
	update->stop.store(0);
	update->thread = VYR_ThreadCreate(update_thread_main, update);
	return update->thread != nullptr;
}

void update_thread_stop(Update *update)
{
	if (!update) return;
	// The mark is set before the signal so the woken thread sees it and leaves.
	update->stop.store(1);
	if (update->wake) VYR_WaitableSignal(update->wake);
	if (update->thread) VYR_ThreadDestroy(&update->thread);
	VYR_WaitableDestroy(&update->wake);
}

int32_t update_ready(const Update *update)
{
	return update ? update->ready.load() : 0;
}

bool update_sdk_busy(Tovrin *tovrin, void *)
{
	if (!tovrin) return false;
	// Any guest waiting, approved or connected makes the host side busy.
	if (TovrinHostGetGuests(tovrin, TOVRIN_GUEST_WAITING | TOVRIN_GUEST_APPROVED | TOVRIN_GUEST_CONNECTED,
	                        nullptr) > 0)
		return true;
	TovrinClientStatus status{};
	// Any client status other than TOVRIN_NOT_RUNNING also counts as busy.
	return TovrinClientGetStatus(tovrin, &status) != TOVRIN_NOT_RUNNING;
}

bool package_fetch(tarsk_tls_ctx *tls, const UpdateHosts &hosts, const char *data_dir, const char *name,
                   const char *version, const char *file_name)
{
	// The 63-character limit leaves room for the NUL in UpdatePackage's 64-byte fields.
	if (!data_dir || !plain_part(name, 63, true) || !plain_part(version, 63, true) ||
	    !plain_part(file_name, 63, true)) {
		VYR_Log(kTag, "refusing a package with an unsafe name");
		return false;
	}
	std::string folder = join(join(join(data_dir, kDepsFolder), name), version);
	std::string file = join(folder, file_name);
	// An existing file counts as success; its content is not checked again.
	if (VYR_FileExists(file.c_str())) return true;

	// A context made here is freed when the call returns.
	TlsHolder own{nullptr};
	if (!tls) {
		if (!make_tls(&own.tls)) return false;
		tls = own.tls;
	}
	std::string path = std::string("/") + kUpdatePlatform + "/" + name + "/" + version + "/" + file_name;
	int32_t status = 0;
	Bytes digest, body;
	if (https_get(tls, hosts.package_host, hosts.package_port, path + ".sha256", hosts.package_timeout_ms,
	              &status, digest) != TARSK_OK ||
	    status != 200 || digest.size() < kUpdateHashSize - 1) {
		VYR_Log(kTag, "package digest request failed (%d)", status);
		return false;
	}
	std::string expected(reinterpret_cast<const char *>(digest.data()), kUpdateHashSize - 1);
	if (!is_lower_hex(expected.c_str(), kUpdateHashSize - 1)) return false;
	if (https_get(tls, hosts.package_host, hosts.package_port, path, hosts.package_timeout_ms, &status,
	              body) != TARSK_OK ||
	    status != 200) {
		VYR_Log(kTag, "package request failed (%d)", status);
		return false;
	}
	if (sha256_hex(body) != expected) {
		VYR_Log(kTag, "package digest does not match");
		return false;
	}
	// Folders are created only after the body has passed the digest check.
	if (!make_folders(data_dir, {kDepsFolder, name, version})) return false;
	return write_atomic(folder, file_name, body.data(), body.size(), kDataMode);
}

bool packages_fetch(const UpdatePackage *packages, int32_t count, int32_t view, const UpdateHosts &hosts,
                    const char *data_dir, UpdateNotifyFunc notify, void *opaque)
{
	char text[512];
	for (int32_t i = 0; i < count; i++) {
		const UpdatePackage &p = packages[i];
		std::snprintf(text, sizeof text,
		              "Please wait a moment while we fetch dependencies (%s/%s/%s)...", p.name,
		              p.version, p.file_name);
		// A waiting notice with a long time-out is posted before each package.
		if (notify) notify(view, 2, 500000, "", text, opaque);
		if (!package_fetch(nullptr, hosts, data_dir, p.name, p.version, p.file_name)) {
			std::snprintf(text, sizeof text,
			              "Could not fetch the '%s' package. Please try again.", "ffmpeg");
			if (notify) notify(view, 4, 5000, "", text, opaque);
			return false;
		}
	}
	// An empty notice with a time-out of zero replaces the waiting notice once every package is
	// present.
	if (notify) notify(view, 2, 0, "", "", opaque);
	return true;
}

} // namespace tovrin::app
