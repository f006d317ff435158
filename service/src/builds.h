// The builds host and the package host: the appdata document of each channel, the gzip-compressed
// builds and the dependency packages, all served from a folder in the service's state, and the
// publishing of a new build (digest and, with a signing key, an Ed25519 signature).
//
// Layout under the root folder:
//   builds/<channel>/appdata.json          {"so_name":..., "hash":..., ["signature":...]}
//   builds/<channel>/<so_name>.gz          the build, gzip-compressed
//   builds/signing.key                     Ed25519 private key (PEM, 0600), made on first signed publish
//   packages/<platform>/<name>/<version>/<file>
//
// Requests (GET only):
//   /channel/<channel>/appdata/<platform>/latest       the channel's appdata.json
//   /channel/<channel>/binary/<platform>/gz/<so_name>  the build, with Content-Encoding: gzip
//   /<platform>/<name>/<version>/<file>                a package file
//   /<platform>/<name>/<version>/<file>.sha256         its SHA-256 (64 lower-case hex digits)
// Every path part must be a plain name ([A-Za-z0-9._+-], not "." or ".."); anything else is 404.
//
// Stateless apart from the files: any thread may call these at any time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace service
{

using BuildsHeaders = std::vector<std::pair<std::string, std::string>>;

struct BuildsResponse {
	int32_t status = 404;
	BuildsHeaders headers; // Content-Type, Content-Encoding; the router adds Content-Length
	std::string body;
};

// The one platform builds are published for.
constexpr const char *kBuildsPlatform = "rpi";

// True when the path belongs to this module (the router sends it here).
bool builds_handles(const std::string &path);

// Answers one request. headers are the request's (unused so far; kept for conditional requests).
BuildsResponse builds_handle(const std::string &root, const std::string &method, const std::string &path,
                             const BuildsHeaders &headers);

struct BuildsPublishResult {
	bool ok = false;
	std::string error;
	std::string so_name;
	std::string hash;       // SHA-256 of the build, 64 lower-case hex digits
	std::string signature;  // 128 hex digits, or empty when unsigned
	std::string public_key; // 64 hex digits of the signing key, or empty
};

// Publishes the build file at so_path on channel under its own base name (a plain name ending in
// ".so"): compresses it, then replaces the channel's appdata.json (the build first, each file by
// rename). With sign, the build's name and digest are signed with builds/signing.key, which is made
// (mode 0600) when missing; clients configured with public_key then accept only this service's builds.
BuildsPublishResult builds_publish(const std::string &root, const std::string &channel,
                                   const std::string &so_path, bool sign);

// Stores a package file (bytes) under packages/<platform>/<name>/<version>/<file>.
bool builds_add_package(const std::string &root, const std::string &name, const std::string &version,
                        const std::string &file, const std::string &bytes, std::string *error);

// The signing key's public half as 64 hex digits ("" when there is no key yet).
std::string builds_public_key(const std::string &root);

} // namespace service
