// Builds and packages host: files under the state folder, served by path; publishing with an optional
// Ed25519 signature.
#include "builds.h"

#include "private_files.h"

#include <vyr/crypto.h>
#include <vyr/json.h>
#include <vyr/memory.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace service
{
namespace
{

constexpr size_t kSha256HexLength = 64;
constexpr const char *kSigningKeyName = "signing.key";
constexpr const char *kDigestSuffix = ".sha256";

struct KeyDeleter {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Accepts 1 to 255 characters from [A-Za-z0-9._+-], but not "." or "..". With '/' refused as well,
// a checked part can only name an entry directly inside the folder it is joined to. For example,
// "v1.2+3" passes and "a b" fails.
bool plain_name(const std::string &part)
{
	if (part.empty() || part.size() > 255 || part == "." || part == "..") return false;
	for (char c : part)
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
		      c == '.' || c == '_' || c == '-' || c == '+'))
			return false;
	return true;
}

// The size check comes first, so compare never starts before the beginning of text. An empty end
// always matches.
bool ends_with(const std::string &text, const std::string &end)
{
	return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Drops everything from the first '?' and splits on '/', skipping leading, trailing and repeated
// slashes. For example, "//rpi//a/b?x=1" gives {"rpi", "a", "b"}, and an empty path gives no
// parts.
std::vector<std::string> split_path(const std::string &path)
{
	std::vector<std::string> parts;
	std::string query_free = path.substr(0, path.find('?'));
	size_t i = 0;
	while (i < query_free.size()) {
		if (query_free[i] == '/') {
			i++;
			continue;
		}
		size_t end = query_free.find('/', i);
		if (end == std::string::npos) end = query_free.size();
		parts.push_back(query_free.substr(i, end - i));
		i = end;
	}
	return parts;
}

bool read_file(const std::string &path, std::string *out)
{
	struct stat st {
	};
	// lstat does not follow links, so a symbolic link, a folder or a device is refused before
	// anything is opened.
	if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
	std::ifstream in(path, std::ios::binary);
	if (!in) return false;
	std::ostringstream text;
	text << in.rdbuf();
	*out = text.str();
	return in.good() || in.eof();
}

// Temporary file, fsync, rename: a reader sees the old file or the new one, never a part.
bool write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	// The temporary name sits in the same folder as path, so the rename below replaces path within
	// one folder.
	std::string temp = path + ".XXXXXX";
	int fd = mkstemp(temp.data());
	if (fd < 0) return false;
	// mkstemp creates the file as 0600, so the wanted mode is set before any byte is written.
	bool ok = fchmod(fd, mode) == 0;
	for (size_t done = 0; ok && done < bytes.size();) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		// A write interrupted by a signal is retried. Any other negative result, or zero bytes,
		// ends the loop with a failure.
		if (n < 0 && errno == EINTR) continue;
		ok = n > 0;
		if (ok) done += static_cast<size_t>(n);
	}
	ok = ok && fsync(fd) == 0;
	// close runs even after an earlier failure, so the descriptor is always released, and a
	// failing close also fails the write.
	ok = close(fd) == 0 && ok;
	ok = ok && rename(temp.c_str(), path.c_str()) == 0;
	// On any failure the temporary file is removed and the file at path stays as it was.
	if (!ok) unlink(temp.c_str());
	return ok;
}

// Creates each prefix in turn. A relative path starts from "." so that, for example,
// "state/builds/x" makes "./state", then "./state/builds", then "./state/builds/x". Folders that
// already exist are accepted.
bool make_folder(const std::string &path)
{
	std::string sofar = !path.empty() && path[0] == '/' ? "" : ".";
	for (const std::string &part : split_path(path)) {
		sofar += "/" + part;
		if (mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
	}
	return true;
}

std::string sha256_hex(const std::string &bytes)
{
	// 32 digest bytes become 64 hex digits, plus a zeroed terminator, so the return converts the
	// array up to its NUL.
	char hex[kSha256HexLength + 1] = {};
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, bytes.data(), bytes.size(), nullptr, 0, hex, sizeof hex);
	return hex;
}

std::string to_hex(const uint8_t *bytes, size_t size)
{
	// One extra byte gives the converter room past the 2 * size digits. The resize drops it again.
	std::string hex(size * 2 + 1, '\0');
	VYR_BytesToHex(bytes, size, hex.data(), hex.size());
	hex.resize(size * 2);
	return hex;
}

bool gzip(const std::string &in, std::string *out)
{
	z_stream z{};
	// 16 + MAX_WBITS asks zlib for a gzip header and trailer rather than a zlib one, at the
	// highest compression level.
	if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return false;
	// The buffer is sized from deflateBound with a margin, so the single Z_FINISH call below can
	// finish the whole stream.
	out->assign(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
	z.avail_in = static_cast<uInt>(in.size());
	z.next_out = reinterpret_cast<Bytef *>(out->data());
	z.avail_out = static_cast<uInt>(out->size());
	int rc = deflate(&z, Z_FINISH);
	// The output is cut to the bytes actually produced, and deflateEnd runs whatever deflate
	// returned.
	out->resize(z.total_out);
	deflateEnd(&z);
	// Only Z_STREAM_END means the stream is complete. Z_OK would mean output space ran out.
	return rc == Z_STREAM_END;
}

std::string signing_key_path(const std::string &root)
{
	return root + "/builds/" + kSigningKeyName;
}

// Loads the key, making it first when missing; refused when others could read it.
KeyPtr load_signing_key(const std::string &root, bool create, std::string *error)
{
	std::string path = signing_key_path(root);
	// When the key is missing and create is false, the result is nullptr with error left
	// untouched. builds_public_key relies on this to answer "".
	if (access(path.c_str(), F_OK) != 0) {
		if (!create) return nullptr;
		// A new Ed25519 key is written as unencrypted PEM into a memory BIO, and those bytes go to
		// disk through write_private.
		KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
		BIO *bio = BIO_new(BIO_s_mem());
		bool ok = key && bio &&
		          PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
		char *data = nullptr;
		long length = ok ? BIO_get_mem_data(bio, &data) : 0;
		ok = ok && length > 0 && write_private(path, std::string(data, static_cast<size_t>(length)));
		BIO_free(bio);
		if (!ok) {
			*error = "could not create the signing key " + path;
			return nullptr;
		}
	}
	// A key, including one just created, is used only after private_file accepts the file.
	if (!private_file(path, false, error)) return nullptr;
	FILE *file = std::fopen(path.c_str(), "rb");
	if (!file) {
		*error = "could not open the signing key " + path;
		return nullptr;
	}
	KeyPtr key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
	std::fclose(file);
	// Any other key type found at this path is refused, for example an RSA key in PEM form.
	if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
		*error = "the signing key " + path + " is not an Ed25519 key";
		return nullptr;
	}
	return key;
}

// An Ed25519 public key is 32 raw bytes, giving 64 hex digits. The result is "" when the key
// cannot give them.
std::string public_hex(EVP_PKEY *key)
{
	uint8_t raw[32];
	size_t length = sizeof raw;
	if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return "";
	return to_hex(raw, length);
}

// Ed25519 signs the whole message in one EVP_DigestSign call with no separate digest (the null
// digest argument). The 64-byte signature becomes 128 hex digits, or "" on any failure.
std::string sign(EVP_PKEY *key, const std::string &message)
{
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	uint8_t signature[64];
	size_t length = sizeof signature;
	bool ok =
	        md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
	        EVP_DigestSign(md, signature, &length,
	                       reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
	EVP_MD_CTX_free(md);
	return ok ? to_hex(signature, length) : "";
}

BuildsResponse file_response(const std::string &path, const char *type, bool gzip_encoded)
{
	BuildsResponse r;
	// read_file may have filled part of the body before failing, so it is cleared. The response
	// stays 404 with no body.
	if (!read_file(path, &r.body)) {
		r.body.clear();
		return r;
	}
	r.status = 200;
	r.headers.emplace_back("Content-Type", type);
	if (gzip_encoded) r.headers.emplace_back("Content-Encoding", "gzip");
	return r;
}

// parts holds platform, name, version and file; the caller has already matched the platform. A
// file such as "lib.tar.sha256" is answered with the digest of "lib.tar". A file named just
// ".sha256" has nothing before the suffix, so it is served as an ordinary file.
BuildsResponse package_response(const std::string &root, const std::vector<std::string> &parts)
{
	std::string file = parts[3];
	bool digest = ends_with(file, kDigestSuffix) && file.size() > std::strlen(kDigestSuffix);
	if (digest) file.resize(file.size() - std::strlen(kDigestSuffix));
	std::string path = root + "/packages/" + parts[0] + "/" + parts[1] + "/" + parts[2] + "/" + file;
	if (!digest) return file_response(path, "application/octet-stream", false);
	BuildsResponse r;
	std::string bytes;
	if (!read_file(path, &bytes)) return r;
	r.status = 200;
	r.headers.emplace_back("Content-Type", "text/plain");
	r.body = sha256_hex(bytes);
	return r;
}

} // namespace

// Only decides routing and checks no names. For example, "/channel/x" is claimed here and then
// answered 404 by builds_handle.
bool builds_handles(const std::string &path)
{
	std::vector<std::string> parts = split_path(path);
	if (parts.size() >= 2 && parts[0] == "channel") return true;
	return parts.size() == 4 && parts[0] == kBuildsPlatform;
}

BuildsResponse builds_handle(const std::string &root, const std::string &method, const std::string &path,
                             const BuildsHeaders &)
{
	BuildsResponse r;
	// Any method other than GET gets 405, with an Allow header naming GET.
	if (method != "GET") {
		r.status = 405;
		r.headers.emplace_back("Allow", "GET");
		return r;
	}
	std::vector<std::string> parts = split_path(path);
	// Every part is checked before any file path is built. A single part that is not plain gives
	// 404.
	for (const std::string &part : parts)
		if (!plain_name(part)) return r;
	const std::string builds = root + "/builds/";
	// /channel/<channel>/appdata/<platform>/latest
	if (parts.size() == 5 && parts[0] == "channel" && parts[2] == "appdata" &&
	    parts[3] == kBuildsPlatform && parts[4] == "latest")
		return file_response(builds + parts[1] + "/appdata.json", "application/json", false);
	// /channel/<channel>/binary/<platform>/gz/<so_name>
	if (parts.size() == 6 && parts[0] == "channel" && parts[2] == "binary" &&
	    parts[3] == kBuildsPlatform && parts[4] == "gz" && ends_with(parts[5], ".so"))
		return file_response(builds + parts[1] + "/" + parts[5] + ".gz", "application/octet-stream",
		                     true);
	// Four parts starting with the platform are a package file or its digest.
	if (parts.size() == 4 && parts[0] == kBuildsPlatform) return package_response(root, parts);
	return r;
}

BuildsPublishResult builds_publish(const std::string &root, const std::string &channel,
                                   const std::string &so_path, bool sign_build)
{
	BuildsPublishResult result;
	// Takes the base name after the last '/'. For example, "/tmp/out/libapp.so" gives "libapp.so".
	std::string so_name = so_path.substr(
	        so_path.find_last_of('/') == std::string::npos ? 0 : so_path.find_last_of('/') + 1);
	// ".so" alone is refused because nothing precedes the suffix.
	if (!plain_name(channel) || !plain_name(so_name) || !ends_with(so_name, ".so") || so_name == ".so") {
		result.error =
		        "the channel and the build's file name must be plain names, the file ending in .so";
		return result;
	}
	std::string bytes, compressed;
	// An empty build is refused just like an unreadable one.
	if (!read_file(so_path, &bytes) || bytes.empty()) {
		result.error = "cannot read the build " + so_path;
		return result;
	}
	if (!gzip(bytes, &compressed)) {
		result.error = "compressing the build failed";
		return result;
	}
	std::string folder = root + "/builds/" + channel;
	// The channel folder is created only after reading and compressing have succeeded.
	if (!make_folder(folder)) {
		result.error = "cannot create " + folder;
		return result;
	}
	result.so_name = so_name;
	result.hash = sha256_hex(bytes);
	// The signed message is the name, a newline and the 64 hex digits of the hash, for example
	// "libapp.so\n" followed by the digest. A client must rebuild exactly these bytes to verify.
	if (sign_build) {
		KeyPtr key = load_signing_key(root, true, &result.error);
		// load_signing_key has already written the reason into result.error.
		if (!key) return result;
		result.signature = sign(key.get(), so_name + "\n" + result.hash);
		result.public_key = public_hex(key.get());
		if (result.signature.empty() || result.public_key.empty()) {
			result.error = "signing the build failed";
			return result;
		}
	}
	// The document holds so_name, hash and, when signed, signature. The public key is returned in
	// the result only.
	VYR_JSON *json = VYR_JSONCreateObject();
	VYR_JSONObjSetItem(json, "so_name", VYR_JSONCreateString(so_name.c_str()));
	VYR_JSONObjSetItem(json, "hash", VYR_JSONCreateString(result.hash.c_str()));
	if (!result.signature.empty())
		VYR_JSONObjSetItem(json, "signature", VYR_JSONCreateString(result.signature.c_str()));
	// The serialized text is freed with VYR_Free after copying. A null result leaves appdata
	// empty.
	char *text = VYR_JSONSerialize(json);
	VYR_JSONDestroy(&json);
	std::string appdata = text ? text : "";
	VYR_Free(text);
	// The build before the document that names it.
	if (!write_file(folder + "/" + so_name + ".gz", compressed, 0644) ||
	    !write_file(folder + "/appdata.json", appdata, 0644)) {
		result.error = "cannot write into " + folder;
		return result;
	}
	// ok is set only after both renames have succeeded.
	result.ok = true;
	return result;
}

bool builds_add_package(const std::string &root, const std::string &name, const std::string &version,
                        const std::string &file, const std::string &bytes, std::string *error)
{
	// Names ending in ".sha256" are refused because requests for them are answered with a digest,
	// so such a stored file could never be fetched.
	if (!plain_name(name) || !plain_name(version) || !plain_name(file) ||
	    ends_with(file, kDigestSuffix)) {
		if (error) *error = "package name, version and file must be plain names";
		return false;
	}
	std::string folder = root + "/packages/" + kBuildsPlatform + "/" + name + "/" + version;
	// A file already at that name is replaced through write_file's rename.
	if (!make_folder(folder) || !write_file(folder + "/" + file, bytes, 0644)) {
		if (error) *error = "cannot write into " + folder;
		return false;
	}
	return true;
}

// Never creates a key. A missing or refused key gives "", and the error text is discarded.
std::string builds_public_key(const std::string &root)
{
	std::string error;
	KeyPtr key = load_signing_key(root, false, &error);
	return key ? public_hex(key.get()) : "";
}

} // namespace service
