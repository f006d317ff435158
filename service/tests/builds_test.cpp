// The builds and packages host on its own: what publishing stores and signs, and what each request
// path answers, including the paths and names it must refuse.
#include "builds.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <zlib.h>

#include <vyr/json.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{

using tovrin_test::TempDir;

// Opens the file in binary mode and truncates it; the temporary stream is flushed and closed at
// the end of the statement, so the bytes are on disk before the next line runs.
void write_all(const std::string &path, const std::string &bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string hex(const unsigned char *bytes, size_t n)
{
	// Lowercase digits, so the result matches the hex hashes the host reports.
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		// The high nibble comes first, then the low one: the byte 0xA7 becomes "a7".
		out += digits[bytes[i] >> 4];
		out += digits[bytes[i] & 15];
	}
	return out;
}

std::string sha256(const std::string &bytes)
{
	unsigned char d[SHA256_DIGEST_LENGTH];
	SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
	// A 32-byte digest becomes 64 hex characters.
	return hex(d, sizeof d);
}

std::string gunzip(const std::string &in)
{
	z_stream z{};
	// Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
	// stream.
	inflateInit2(&z, 16 + MAX_WBITS);
	std::string out;
	char chunk[65536];
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
	z.avail_in = static_cast<uInt>(in.size());
	int rc = Z_OK;
	// Inflation repeats while zlib returns Z_OK. The loop stops at Z_STREAM_END or at any error,
	// such as truncated input.
	while (rc == Z_OK) {
		z.next_out = reinterpret_cast<Bytef *>(chunk);
		z.avail_out = sizeof chunk;
		rc = inflate(&z, Z_NO_FLUSH);
		// Only the part of the chunk filled in this round is kept.
		out.append(chunk, sizeof chunk - z.avail_out);
	}
	inflateEnd(&z);
	// A failed or incomplete stream gives a marker string, so a hash comparison with it fails
	// instead of matching partial output.
	return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::string json_member(const std::string &json, const char *name)
{
	VYR_JSON *root = VYR_JSONParse(json.c_str());
	char value[512];
	// Values are read into a fixed 512-byte buffer, and an absent or non-string member reads as
	// "<missing>".
	bool found = VYR_JSONGetString(VYR_JSONObjGetItem(root, name), value, sizeof value);
	VYR_JSONDestroy(&root);
	return found ? value : "<missing>";
}

bool verify(const std::string &public_hex, const std::string &message, const std::string &signature_hex)
{
	// Reads two hex digits per byte; an odd trailing digit is dropped.
	auto bytes = [](const std::string &h) {
		std::string out;
		for (size_t i = 0; i + 1 < h.size(); i += 2)
			out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
		return out;
	};
	std::string key = bytes(public_hex), signature = bytes(signature_hex);
	// The key is loaded as a raw Ed25519 public key. A null result, for example from a
	// wrong-length key, makes the check below fail.
	EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(
	        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.data()), key.size());
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	// Ed25519 is verified in one shot, with no separate digest, so the digest argument is null and
	// the whole message is passed at once.
	bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
	          EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(signature.data()),
	                           signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
	                           message.size()) == 1;
	EVP_MD_CTX_free(md);
	EVP_PKEY_free(pkey);
	return ok;
}

std::string header(const service::BuildsResponse &r, const std::string &name)
{
	for (const auto &h : r.headers)
		if (h.first == name) return h.second;
	return "<none>";
}

// Publishes a 300000-byte build, first unsigned and then signed, into the same root. It checks the
// appdata JSON, the gzip body and, for the signed pass, the signature and key file.
TEST(BuildsHost, PublishedBuildIsServedAsAppdataAndGzipBody)
{
	TempDir root, work;
	std::string build(300000, '\0');
	for (size_t i = 0; i < build.size(); i++)
		build[i] = static_cast<char>((i * 7919) >> 5);
	write_all(work.file("client-2.so"), build);

	// Both passes share the root, so the signed pass republishes over the unsigned one.
	for (bool sign : {false, true}) {
		SCOPED_TRACE(sign ? "signed" : "unsigned");
		service::BuildsPublishResult p =
		        service::builds_publish(root.path, "beta", work.file("client-2.so"), sign);
		ASSERT_TRUE(p.ok) << p.error;
		EXPECT_EQ(p.so_name, "client-2.so");
		// The reported hash is the SHA-256 of the file's bytes.
		EXPECT_EQ(p.hash, sha256(build));

		service::BuildsResponse appdata =
		        service::builds_handle(root.path, "GET", "/channel/beta/appdata/rpi/latest", {});
		ASSERT_EQ(appdata.status, 200);
		EXPECT_EQ(header(appdata, "Content-Type"), "application/json");
		EXPECT_EQ(json_member(appdata.body, "so_name"), "client-2.so");
		EXPECT_EQ(json_member(appdata.body, "hash"), sha256(build));

		service::BuildsResponse body = service::builds_handle(
		        root.path, "GET", "/channel/beta/binary/rpi/gz/client-2.so", {});
		ASSERT_EQ(body.status, 200);
		EXPECT_EQ(header(body, "Content-Encoding"), "gzip");
		// The served body must be compressed, not merely wrapped.
		EXPECT_LT(body.body.size(), build.size());
		EXPECT_EQ(sha256(gunzip(body.body)), sha256(build));

		// An unsigned publish must leave no signature in appdata and no public key.
		if (!sign) {
			EXPECT_EQ(json_member(appdata.body, "signature"), "<missing>");
			EXPECT_EQ(service::builds_public_key(root.path), "");
			continue;
		}
		EXPECT_EQ(json_member(appdata.body, "signature"), p.signature);
		EXPECT_EQ(service::builds_public_key(root.path), p.public_key);
		// The signed message is the so_name, a newline, then the hash. Changing the name must
		// break verification.
		EXPECT_TRUE(verify(p.public_key, "client-2.so\n" + p.hash, p.signature));
		EXPECT_FALSE(verify(p.public_key, "client-3.so\n" + p.hash, p.signature));
		struct stat st {
		};
		ASSERT_EQ(stat((root.path + "/builds/signing.key").c_str(), &st), 0);
		// The private key file must be readable and writable by its owner only.
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		// The key is kept: a second publish signs with the same one.
		service::BuildsPublishResult again =
		        service::builds_publish(root.path, "beta", work.file("client-2.so"), true);
		ASSERT_TRUE(again.ok) << again.error;
		EXPECT_EQ(again.public_key, p.public_key);
	}
}

// Once the key file is made readable by others, a signing publish must fail and name the key file
// in its error.
TEST(BuildsHost, SigningKeyReadableByOthersIsRefused)
{
	TempDir root, work;
	write_all(work.file("a.so"), "build");
	ASSERT_TRUE(service::builds_publish(root.path, "release", work.file("a.so"), true).ok);
	ASSERT_EQ(chmod((root.path + "/builds").c_str(), 0755), 0);
	ASSERT_EQ(chmod((root.path + "/builds/signing.key").c_str(), 0644), 0);
	service::BuildsPublishResult p =
	        service::builds_publish(root.path, "release", work.file("a.so"), true);
	EXPECT_FALSE(p.ok);
	EXPECT_NE(p.error.find("signing.key"), std::string::npos) << p.error;
}

TEST(BuildsHost, PublishRefusesNamesThatAreNotPlain)
{
	TempDir root, work;
	write_all(work.file("ok.so"), "build");
	write_all(work.file("notes.txt"), "text");
	write_all(work.file("empty.so"), "");
	// Covers a traversing channel, a channel with a slash, an empty channel, a file that is not
	// .so, a missing file and an empty file.
	struct Case {
		const char *channel;
		std::string file;
	} cases[] = {
	        {"../x", work.file("ok.so")},      {"a/b", work.file("ok.so")},
	        {"", work.file("ok.so")},          {"beta", work.file("notes.txt")},
	        {"beta", work.file("missing.so")}, {"beta", work.file("empty.so")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.channel) + " " + c.file);
		service::BuildsPublishResult p = service::builds_publish(root.path, c.channel, c.file, false);
		EXPECT_FALSE(p.ok);
		EXPECT_FALSE(p.error.empty());
	}
	// The "../x" channel must not have created anything beside the root's own directories.
	EXPECT_NE(access((root.path + "/x").c_str(), F_OK), 0);
}

TEST(BuildsHost, RequestPathsAnswerAsTheyShould)
{
	TempDir root, work;
	write_all(work.file("app.so"), "the build");
	ASSERT_TRUE(service::builds_publish(root.path, "release", work.file("app.so"), false).ok);
	std::string error;
	ASSERT_TRUE(service::builds_add_package(root.path, "ffmpeg", "4.3", "libavcodec.so.58",
	                                        "package bytes", &error))
	        << error;
	// This file sits outside every channel directory, and the traversal cases below aim at it.
	write_all(root.path + "/secret.so.gz", "outside");
	struct Case {
		const char *method;
		const char *path;
		int32_t status;
		std::string body; // checked when not empty
	} cases[] = {
	        {"GET", "/rpi/ffmpeg/4.3/libavcodec.so.58", 200, "package bytes"},
	        {"GET", "/rpi/ffmpeg/4.3/libavcodec.so.58.sha256", 200, sha256("package bytes")},
	        {"GET", "/rpi/ffmpeg/4.3/missing.so", 404, ""},
	        {"GET", "/rpi/ffmpeg/4.4/libavcodec.so.58", 404, ""},
	        {"GET", "/rpi/../builds/release/libavcodec.so.58", 404, ""},
	        {"GET", "/channel/release/appdata/rpi/latest?x=1", 200, ""},
	        {"GET", "/channel/beta/appdata/rpi/latest", 404, ""},
	        {"GET", "/channel/release/appdata/x86/latest", 404, ""},
	        {"GET", "/channel/release/binary/rpi/gz/app.so", 200, ""},
	        {"GET", "/channel/release/binary/rpi/gz/other.so", 404, ""},
	        {"GET", "/channel/release/binary/rpi/gz/appdata.json", 404, ""},
	        {"GET", "/channel/../binary/rpi/gz/secret.so", 404, ""},
	        {"GET", "/channel/%2e%2e/binary/rpi/gz/secret.so", 404, ""},
	        {"POST", "/channel/release/appdata/rpi/latest", 405, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.path);
		// Headers are passed empty in every case.
		service::BuildsResponse r = service::builds_handle(root.path, c.method, c.path, {});
		EXPECT_EQ(r.status, c.status);
		if (!c.body.empty()) {
			EXPECT_EQ(r.body, c.body);
		}
		// Every refused request must come back with an empty body.
		if (r.status != 200) {
			EXPECT_TRUE(r.body.empty());
		}
	}
	// Decides whether a path belongs to this host at all; paths from the rest of the service must
	// be passed over.
	EXPECT_TRUE(service::builds_handles("/channel/release/appdata/rpi/latest"));
	EXPECT_TRUE(service::builds_handles("/rpi/ffmpeg/4.3/libavcodec.so.58"));
	EXPECT_FALSE(service::builds_handles("/v1/login"));
}

TEST(BuildsHost, PackageNamesMustBePlain)
{
	TempDir root;
	std::string error;
	// Each row is a name, version and file. A ".sha256" file is refused because that suffix is how
	// a package's hash is requested.
	const char *names[][3] = {{"..", "1", "f"},
	                          {"a", "../1", "f"},
	                          {"a", "1", "f/g"},
	                          {"a", "1", "f.sha256"},
	                          {"", "1", "f"}};
	for (auto &n : names) {
		SCOPED_TRACE(std::string(n[0]) + "/" + n[1] + "/" + n[2]);
		// The same error string is reused across rows; only the refusal is checked.
		EXPECT_FALSE(service::builds_add_package(root.path, n[0], n[1], n[2], "x", &error));
	}
}

} // namespace
