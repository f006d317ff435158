// Self-update and package fetch against a real HTTPS server on loopback (certificates made at test
// time) that answers through the service's builds module: what gets installed, and that every refused
// update leaves the data directory exactly as it was.
// test-labels: integration threads
#include "update.h"

#include "builds.h"
#include "certs.h"
#include "temp_dir.h"
#include "wait.h"

#include <tarsk/http.h>
#include <vyr/crypto.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;
using tovrin_test::wait_until;

std::string read_all(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_all(const std::string &path, const std::string &bytes)
{
	// The temporary stream is closed at the end of the statement, so the bytes are on disk before
	// the next line runs.
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha256(const std::string &bytes)
{
	// 64 hex characters plus the NUL.
	char hex[65] = {};
	crypto_hash(VYR_ALGORITHM_SHA256_HEX, bytes.data(), bytes.size(), nullptr, 0, hex, sizeof hex);
	return hex;
}

std::string gzip(const std::string &in, int level = Z_BEST_SPEED)
{
	z_stream z{};
	// 16 + MAX_WBITS selects the gzip wrapper rather than a zlib stream.
	deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	// deflateBound plus slack is room enough for a single Z_FINISH call to complete the stream, so
	// no loop is needed; the result is trimmed to total_out.
	std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
	z.avail_in = static_cast<uInt>(in.size());
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// Every entry of a folder tree with its mode and content digest: equal snapshots mean nothing changed.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
	std::map<std::string, std::string> files;
	for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
		struct stat st {
		};
		// lstat records a symlink as a link rather than its target, so a changed or replaced link
		// shows up.
		lstat(e.path().c_str(), &st);
		std::string what = std::to_string(st.st_mode);
		if (S_ISREG(st.st_mode)) what += " " + sha256(read_all(e.path()));
		// Keys are paths relative to dir, each beginning with "/", which is how the clean-up test
		// erases "/old.so".
		files[e.path().string().substr(dir.size())] = what;
	}
	return files;
}

mode_t mode_of(const std::string &path)
{
	struct stat st {
	};
	// Only the permission bits are compared; a missing path gives 0.
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A small HTTPS server on 127.0.0.1 that hands each request to a function; by default the builds module
// over a state folder. One connection at a time, as the fetcher makes them.
struct Reply {
	// Anything the handler does not set answers 404.
	int32_t status = 404;
	std::vector<std::pair<std::string, std::string>> headers;
	std::string body;
	// -1 sends the body's own size; a larger value promises bytes that never come, which makes a
	// short body.
	int64_t declared_length = -1; // Content-Length to claim instead of the body's
};

class HttpsServer
{
      public:
	using Handler = std::function<Reply(const std::string &path)>;

	explicit HttpsServer(const std::string &state) : state_(state)
	{
		const tovrin_test::Certs &c = tovrin_test::certs();
		// On any setup failure the constructor returns with port_ left 0 and no thread, which
		// tests check through port().
		if (!c.ok) return;
		tarsk_new_tls_ctx(&tls_);
		if (tarsk_set_cert_and_key_files(tls_, c.localhost_cert.c_str(), c.localhost_key.c_str()) !=
		    TARSK_OK)
			return;
		listener_ = tarsk_new_conn();
		if (tarsk_listen(listener_, "127.0.0.1", 0) != TARSK_OK) return;
		port_ = listener_->port;
		handler_ = [this](const std::string &path) { return builds(path); };
		// The thread starts last, after every member it reads is set.
		thread_ = std::thread([this] { run(); });
	}
	~HttpsServer()
	{
		// run checks stop_ between accept waits of 50 ms, so the join waits for at most about one
		// accept or one served request.
		stop_ = true;
		if (thread_.joinable()) thread_.join();
		tarsk_close(listener_);
		tarsk_free_tls_ctx(tls_);
	}
	uint16_t port() const { return port_; }
	void set_handler(Handler h)
	{
		// The handler may be replaced while the server thread runs; serve copies it under the same
		// lock.
		std::lock_guard<std::mutex> lock(mutex_);
		handler_ = std::move(h);
	}
	Reply builds(const std::string &path) const
	{
		// Each request goes to the builds module as a GET over the state folder; the module's
		// status, headers and body pass through unchanged, with the body's own length.
		service::BuildsResponse r = service::builds_handle(state_, "GET", path, {});
		return Reply{r.status, r.headers, r.body, -1};
	}
	std::vector<std::string> paths() const
	{
		// A copy is returned so callers can read it while the server keeps appending.
		std::lock_guard<std::mutex> lock(mutex_);
		return paths_;
	}

      private:
	void run()
	{
		while (!stop_) {
			tarsk_conn *conn = nullptr;
			// A short wait for the connection keeps the stop prompt; the handshake gets its own
			// time.
			if (tarsk_accept_plain(listener_, &conn, 50) != TARSK_OK) continue;
			// A connection whose TLS handshake fails is closed without a reply.
			if (tarsk_start_tls(tls_, conn, 5000) == TARSK_OK) serve(conn);
			tarsk_close(conn);
		}
	}
	void serve(tarsk_conn *conn)
	{
		// A request without a readable header or first line gets no reply and is not recorded.
		if (tarsk_read_header(conn, 5000) != TARSK_OK || !conn->in_header.first_line) return;
		std::string line = conn->in_header.first_line;
		size_t a = line.find(' '), b = line.rfind(' ');
		// The path is whatever lies between the first and last space of the request line: "GET
		// /channel/release/appdata/rpi/latest HTTP/1.1" gives
		// "/channel/release/appdata/rpi/latest", and a line with fewer than two spaces gives an
		// empty path.
		std::string path = a != std::string::npos && b > a ? line.substr(a + 1, b - a - 1) : "";
		Handler handler;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			// Every path is recorded before the handler runs, so tests can count and inspect the
			// requests a check made.
			paths_.push_back(path);
			handler = handler_;
		}
		// The handler runs outside the lock, so a slow handler does not block set_handler or
		// paths.
		Reply r = handler(path);
		// The request header is freed before the reply's headers are set on the same connection.
		tarsk_free_header(conn);
		for (const auto &h : r.headers)
			tarsk_set_header_str(conn, h.first.c_str(), h.second.c_str());
		int64_t length =
		        r.declared_length >= 0 ? r.declared_length : static_cast<int64_t>(r.body.size());
		tarsk_set_header_str(conn, "Content-Length", std::to_string(length).c_str());
		// Each connection carries one request and is closed after the reply.
		tarsk_set_header_str(conn, "Connection", "close");
		// The reason phrase is only ever OK or Not Found, whatever the status.
		tarsk_write_header(conn, std::to_string(r.status).c_str(),
		                   r.status == 200 ? "OK" : "Not Found", 1);
		tarsk_write_body(conn, r.body.data(), r.body.size());
	}

	std::string state_;
	tarsk_tls_ctx *tls_ = nullptr;
	tarsk_conn *listener_ = nullptr;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	mutable std::mutex mutex_;
	Handler handler_;
	std::vector<std::string> paths_;
	std::thread thread_;
};

// A client TLS context that trusts the test CA.
struct ClientTls {
	tarsk_tls_ctx *tls = nullptr;
	ClientTls()
	{
		tarsk_new_tls_ctx(&tls);
		// Server certificates issued by the test CA become verifiable through this context.
		tarsk_set_cacert_file(tls, tovrin_test::certs().ca.c_str());
	}
	~ClientTls() { tarsk_free_tls_ctx(tls); }
};

// The data directory of a running build, the service state that offers a newer one, and the server.
struct Fixture {
	// Members are built in declaration order, so the state folder exists before the server that
	// reads it.
	TempDir data{"tovrin-data"}, state{"tovrin-state"}, work{"tovrin-work"};
	HttpsServer server{state.path};
	ClientTls client;
	UpdateHosts hosts;
	std::string running = "running build";
	std::string newer = std::string(200000, 'n') + "newer build";

	Fixture()
	{
		std::snprintf(hosts.builds_host, sizeof hosts.builds_host, "localhost");
		std::snprintf(hosts.package_host, sizeof hosts.package_host, "localhost");
		hosts.builds_port = hosts.package_port = server.port();
		// An empty key means no signature is demanded, as the unsigned pass below relies on.
		hosts.public_key = "";
		write_all(data.file("client-1.so"), running);
		// The data directory starts as a running install: the loaded build, an appdata document
		// naming it with its digest, and an unrelated settings file.
		write_all(data.file("appdata.json"),
		          R"({"so_name":"client-1.so","hash":")" + sha256(running) + R"("})");
		write_all(data.file("config.txt"), "settings");
		write_all(work.file("client-2.so"), newer);
	}
	service::BuildsPublishResult publish(const char *channel, bool sign = false)
	{
		return service::builds_publish(state.path, channel, work.file("client-2.so"), sign);
	}
	int32_t check(const char *channel = "release")
	{
		// The running build's digest is what the offered build is compared against.
		return update_check(client.tls, hosts, channel, sha256(running).c_str(), data.path.c_str());
	}
	// Replaces the channel's appdata document as the host would serve it.
	void set_appdata(const char *channel, const std::string &json)
	{
		write_all(state.path + "/builds/" + channel + "/appdata.json", json);
	}
};

TEST(SelfUpdate, NewerBuildIsDownloadedVerifiedAndInstalled)
{
	Fixture f;
	ASSERT_NE(f.server.port(), 0);
	// Each pass installs into a fresh copy of the data directory, so the second pass is not
	// already up to date.
	for (bool sign : {false, true}) {
		SCOPED_TRACE(sign ? "signed, key configured" : "unsigned, no key");
		TempDir data("tovrin-data");
		std::filesystem::copy(f.data.path, data.path, std::filesystem::copy_options::recursive);
		service::BuildsPublishResult p = f.publish("release", sign);
		ASSERT_TRUE(p.ok) << p.error;
		UpdateHosts hosts = f.hosts;
		// The key is set only for the signed pass; p owns the string for the duration of the
		// check.
		if (sign) hosts.public_key = p.public_key.c_str();
		int32_t r = update_check(f.client.tls, hosts, "release", sha256(f.running).c_str(),
		                         data.path.c_str());
		ASSERT_EQ(r, kUpdateInstalled);
		EXPECT_EQ(sha256(read_all(data.file("client-2.so"))), sha256(f.newer));
		EXPECT_EQ(mode_of(data.file("client-2.so")), 0755u);
		EXPECT_EQ(mode_of(data.file("appdata.json")), 0644u);
		// appdata.json is the host's document as sent (unformatted), and the old build stays for now.
		EXPECT_EQ(read_all(data.file("appdata.json")),
		          read_all(f.state.path + "/builds/release/appdata.json"));
		EXPECT_EQ(read_all(data.file("client-1.so")), f.running);
		EXPECT_EQ(read_all(data.file("config.txt")), "settings");
		// Four entries means only the new build and the new appdata were added beside the old
		// build and the settings, with no temporary file beginning with a dot left behind.
		size_t entries = 0;
		for (const auto &e : std::filesystem::directory_iterator(data.path)) {
			EXPECT_NE(e.path().filename().string()[0], '.') << "left over: " << e.path();
			entries++;
		}
		EXPECT_EQ(entries, 4u);
		// The gzip body was inflated before its digest was taken.
		EXPECT_EQ(f.server.paths().back(), "/channel/release/binary/rpi/gz/client-2.so");
	}
}

// The service settings decide where builds and packages come from: the fixed hosts while the CDN
// host is the default one, the self-hosted service's own host and port once it is set.
TEST(SelfUpdate, ASelfHostedCdnSettingServesBuildsAndPackages)
{
	// The default CDN host keeps the fixed hosts on 443 whatever port is given, as does an empty
	// host; any other host is used with its port, except that 0 and 70000 fall back to 443.
	struct Case {
		const char *cdn_host;
		int32_t cdn_port;
		const char *host;
		uint16_t port;
	} cases[] = {{"cdn.tovrin.net", 443, nullptr, 443},
	             {"cdn.tovrin.net", 8443, nullptr, 443},
	             {"", 8443, nullptr, 443},
	             {"127.0.0.1", 8443, "127.0.0.1", 8443},
	             {"service.example", 0, "service.example", 443},
	             {"service.example", 70000, "service.example", 443}};
	const UpdateHosts fixed;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.cdn_host) + ":" + std::to_string(c.cdn_port));
		const UpdateHosts hosts = update_hosts_for(c.cdn_host, c.cdn_port);
		EXPECT_STREQ(c.host ? c.host : fixed.builds_host, hosts.builds_host);
		EXPECT_STREQ(c.host ? c.host : fixed.package_host, hosts.package_host);
		EXPECT_EQ(c.port, hosts.builds_port);
		EXPECT_EQ(c.port, hosts.package_port);
	}

	Fixture f;
	ASSERT_NE(f.server.port(), 0);
	service::BuildsPublishResult p = f.publish("release", false);
	ASSERT_TRUE(p.ok) << p.error;
	// The same mapping pointed at the test server carries a full install.
	UpdateHosts hosts = update_hosts_for("localhost", f.server.port());
	hosts.public_key = "";
	EXPECT_EQ(kUpdateInstalled, update_check(f.client.tls, hosts, "release", sha256(f.running).c_str(),
	                                         f.data.path.c_str()));
	EXPECT_EQ(sha256(read_all(f.data.file("client-2.so"))), sha256(f.newer));
}

TEST(SelfUpdate, RefusedUpdatesLeaveEveryFileUnchanged)
{
	Fixture f;
	ASSERT_TRUE(f.publish("release").ok);
	const std::string good = read_all(f.state.path + "/builds/release/appdata.json");
	const std::string newer_hash = sha256(f.newer);
	auto appdata = [&](const std::string &so_name, const std::string &hash) {
		return R"({"so_name":")" + so_name + R"(","hash":")" + hash + R"("})";
	};
	// One byte over the body cap, all zeros, compresses to a small body that would inflate past
	// the cap.
	std::string huge(kUpdateMaxBody + 1, '\0');
	const std::string bomb = gzip(huge);
	// The plain bytes are freed once the compressed copy exists.
	huge.clear();
	huge.shrink_to_fit();

	struct Case {
		const char *name;
		std::string appdata;                // served as the channel's document
		// Null: the build is served untouched; the cases that judge only the document are expected
		// never to request it.
		std::function<Reply(Reply)> tamper; // applied to the build download
		int32_t result;
	} cases[] = {
	        {"tampered build", good,
	         [](Reply r) {
		         r.body = gzip("tampered");
		         return r;
	         },
	         kUpdateDigestMismatch},
	        {"short body", good,
	         [](Reply r) {
		         r.declared_length = static_cast<int64_t>(r.body.size()) + 100;
		         return r;
	         },
	         kUpdateDownloadFailed},
	        {"inflates past the cap", good,
	         [&](Reply r) {
		         r.body = bomb;
		         return r;
	         },
	         kUpdateDownloadFailed},
	        {"not gzip although it says so", good,
	         [](Reply r) {
		         r.body = "plain bytes";
		         return r;
	         },
	         kUpdateDownloadFailed},
	        {"name climbs out", appdata("../client-2.so", newer_hash), nullptr, kUpdateMissingMember},
	        {"name with a folder", appdata("lib/client-2.so", newer_hash), nullptr, kUpdateMissingMember},
	        {"name not a build", appdata("appdata.json", newer_hash), nullptr, kUpdateMissingMember},
	        {"name with a space", appdata("client 2.so", newer_hash), nullptr, kUpdateMissingMember},
	        {"name of the loaded build", appdata("client-1.so", newer_hash), nullptr,
	         kUpdateMissingMember},
	        {"upper-case hash", appdata("client-2.so", "A" + newer_hash.substr(1)), nullptr,
	         kUpdateMissingMember},
	        {"no hash", R"({"so_name":"client-2.so"})", nullptr, kUpdateMissingMember},
	        {"not JSON", "so_name=client-2.so", nullptr, kUpdateNotJson},
	        {"the running build", appdata("client-2.so", sha256(f.running)), nullptr, kUpdateSameBuild},
	};
	// One snapshot serves every case, since no refused case may change anything.
	const auto before = snapshot(f.data.path);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		f.set_appdata("release", c.appdata);
		auto tamper = c.tamper;
		// The handler keeps its own copy of tamper and applies it only to build downloads,
		// recognized by "/binary/" in the path.
		f.server.set_handler([&f, tamper](const std::string &path) {
			Reply r = f.server.builds(path);
			return tamper && path.find("/binary/") != std::string::npos ? tamper(r) : r;
		});
		// Only requests made by this case's check are examined below.
		size_t asked = f.server.paths().size();
		EXPECT_EQ(f.check(), c.result);
		EXPECT_EQ(snapshot(f.data.path), before);
		std::vector<std::string> paths = f.server.paths();
		bool downloaded = false;
		for (size_t i = asked; i < paths.size(); i++)
			downloaded = downloaded || paths[i].find("/binary/") != std::string::npos;
		// Names and hashes are judged before anything is downloaded.
		EXPECT_EQ(downloaded, c.tamper != nullptr);
	}
}

TEST(SelfUpdate, SignatureMustVerifyWhenTheBuildCarriesAKey)
{
	Fixture f;
	service::BuildsPublishResult p = f.publish("release", true);
	ASSERT_TRUE(p.ok) << p.error;
	const std::string signed_appdata = read_all(f.state.path + "/builds/release/appdata.json");
	// Another service's key signs the same build.
	TempDir other_state("tovrin-other");
	// Signed with a key of its own, so its signature belongs to the same build but not to this
	// service's key.
	service::BuildsPublishResult other =
	        service::builds_publish(other_state.path, "release", f.work.file("client-2.so"), true);
	ASSERT_TRUE(other.ok) << other.error;
	auto with_signature = [&](const std::string &signature) {
		return R"({"so_name":"client-2.so","hash":")" + p.hash + R"(","signature":")" + signature +
		       R"("})";
	};
	// The first character becomes a different hex digit, so the signature is altered yet still
	// well-formed hex.
	std::string flipped = p.signature;
	flipped[0] = flipped[0] == '0' ? '1' : '0';
	struct Case {
		const char *name;
		std::string appdata;
		int32_t result;
	} cases[] = {
	        {"signed by another key", with_signature(other.signature), kUpdateDigestMismatch},
	        {"signature altered", with_signature(flipped), kUpdateDigestMismatch},
	        {"signature missing", R"({"so_name":"client-2.so","hash":")" + p.hash + R"("})",
	         kUpdateDigestMismatch},
	        {"signature not hex", with_signature("zz"), kUpdateDigestMismatch},
	        {"signed by our key", signed_appdata, kUpdateInstalled},
	};
	// With a key configured, a missing or malformed signature is refused the same way as a wrong
	// one.
	f.hosts.public_key = p.public_key.c_str();
	const auto before = snapshot(f.data.path);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		f.set_appdata("release", c.appdata);
		EXPECT_EQ(f.check(), c.result);
		// A successful case changes the directory, so only refusals are compared with the
		// snapshot; the successful case comes last so it cannot disturb the others.
		if (c.result != kUpdateInstalled) {
			EXPECT_EQ(snapshot(f.data.path), before);
		}
	}
	EXPECT_EQ(read_all(f.data.file("client-2.so")), f.newer);
}

TEST(SelfUpdate, OtherChannelFallsBackToReleaseOnce)
{
	Fixture f;
	ASSERT_TRUE(f.publish("release").ok);
	struct Case {
		const char *name;
		const char *beta_appdata; // null: the channel has none (404)
		int32_t result;
		// The appdata requests expected in order: a failing beta document leads to exactly one
		// release request, while a beta document offering the running build ends the check without
		// one.
		std::vector<std::string> appdata_paths;
	} cases[] = {
	        {"beta answers 404",
	         nullptr,
	         kUpdateInstalled,
	         {"/channel/beta/appdata/rpi/latest", "/channel/release/appdata/rpi/latest"}},
	        {"beta not JSON",
	         "<html>",
	         kUpdateInstalled,
	         {"/channel/beta/appdata/rpi/latest", "/channel/release/appdata/rpi/latest"}},
	        {"beta offers the running build",
	         "same",
	         kUpdateSameBuild,
	         {"/channel/beta/appdata/rpi/latest"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir data("tovrin-data");
		std::filesystem::copy(f.data.path, data.path, std::filesystem::copy_options::recursive);
		// The beta channel is rebuilt for each case: absent for the 404 case, written with the
		// case's document otherwise.
		std::filesystem::remove_all(f.state.path + "/builds/beta");
		if (c.beta_appdata) {
			std::filesystem::create_directories(f.state.path + "/builds/beta");
			std::string doc =
			        std::string(c.beta_appdata) == "same"
			                ? R"({"so_name":"client-9.so","hash":")" + sha256(f.running) + R"("})"
			                : c.beta_appdata;
			f.set_appdata("beta", doc);
		}
		size_t asked = f.server.paths().size();
		EXPECT_EQ(update_check(f.client.tls, f.hosts, "beta", sha256(f.running).c_str(),
		                       data.path.c_str()),
		          c.result);
		std::vector<std::string> appdata_paths;
		for (size_t i = asked; i < f.server.paths().size(); i++)
			if (f.server.paths()[i].find("/appdata/") != std::string::npos)
				appdata_paths.push_back(f.server.paths()[i]);
		EXPECT_EQ(appdata_paths, c.appdata_paths);
	}
	// On "release" itself a failure is final.
	std::filesystem::remove_all(f.state.path + "/builds/release");
	size_t asked = f.server.paths().size();
	EXPECT_EQ(f.check("release"), kUpdateAppdataFailed);
	EXPECT_EQ(f.server.paths().size(), asked + 1);
}

TEST(SelfUpdate, StaleBuildCleanUpKeepsTheRunningBuildAndOtherFiles)
{
	struct Case {
		const char *name;
		const char *appdata; // null: none
		std::vector<std::string> removed;
	} cases[] = {
	        {"appdata names new.so", R"({"so_name":"new.so","hash":"x"})", {"old.so", "older.so"}},
	        {"no appdata", nullptr, {}},
	        {"appdata without so_name", R"({"hash":"x"})", {}},
	        {"appdata naming a path", R"({"so_name":"../new.so","hash":"x"})", {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir data("tovrin-data");
		for (const char *name :
		     {"old.so", "older.so", "new.so", "libfoo.so.1", "notes.txt", "so.txt"})
			write_all(data.file(name), name);
		std::filesystem::create_directory(data.file("folder.so"));
		std::filesystem::create_symlink(data.file("new.so"), data.file("link.so"));
		if (c.appdata) write_all(data.file("appdata.json"), c.appdata);
		auto before = snapshot(data.path);
		// The return value is the number of files removed.
		EXPECT_EQ(update_remove_stale_builds(data.path.c_str()),
		          static_cast<int32_t>(c.removed.size()));
		for (const std::string &name : c.removed)
			before.erase("/" + name);
		EXPECT_EQ(snapshot(data.path), before);
	}
}

TEST(SelfUpdate, ThreadNeverDownloadsWhileBusyAndInstallsAfterwards)
{
	Fixture f;
	ASSERT_TRUE(f.publish("beta").ok);
	Update *u = update_create(sha256(f.running).c_str(), "beta", f.data.path.c_str(), "", f.hosts);
	u->tuning.other_ms = 1;
	std::atomic<bool> busy{true};
	std::atomic<int> asked{0};
	struct Busy {
		std::atomic<bool> *busy;
		std::atomic<int> *asked;
	} state{&busy, &asked};
	u->busy_opaque = &state;
	// Captureless, so it converts to the hook's function pointer; each call is counted and answers
	// with the current busy value.
	u->busy = [](Tovrin *, void *opaque) {
		auto *s = static_cast<Busy *>(opaque);
		s->asked->fetch_add(1);
		return s->busy->load();
	};
	// The test CA, as a deployment would add its own.
	tarsk_new_tls_ctx(&u->tls);
	tarsk_set_cacert_file(u->tls, tovrin_test::certs().ca.c_str());
	ASSERT_TRUE(update_thread_start(u, nullptr));
	// Twenty busy answers with no request recorded show that the thread asks before downloading
	// and does nothing while busy.
	ASSERT_TRUE(wait_until([&] { return asked.load() >= 20; }));
	EXPECT_TRUE(f.server.paths().empty());
	EXPECT_EQ(update_ready(u), 0);
	// Once the hook answers false, a later check downloads and installs, and update_ready turns 1.
	busy = false;
	ASSERT_TRUE(wait_until([&] { return update_ready(u) == 1; }));
	EXPECT_EQ(read_all(f.data.file("client-2.so")), f.newer);
	update_destroy(&u);
	EXPECT_EQ(u, nullptr);
}

TEST(SelfUpdate, AnIdleSdkLetsTheThreadCheck)
{
	// Neither a null SDK nor a freshly initialized one with nothing running may count as busy.
	EXPECT_FALSE(update_sdk_busy(nullptr, nullptr));
	const TovrinConfig config{0, 0, 0};
	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TovrinInit(TovrinVersion(), &config, "{}", &tovrin), TOVRIN_OK);
	EXPECT_FALSE(update_sdk_busy(tovrin, nullptr));
	TovrinDestroy(&tovrin);
}

TEST(SelfUpdate, ThreadEndsPromptlyWhenStoppedDuringALongWait)
{
	Update *u = update_create("", "release", "/nonexistent", "", UpdateHosts{});
	// An hour-long wait: the thread is still inside it when destroy runs, so the join only returns
	// promptly if destroy wakes it.
	u->tuning.release_min_ms = 3600000;
	u->tuning.release_max_ms = 3600001;
	ASSERT_TRUE(update_thread_start(u, nullptr));
	update_destroy(&u); // joins: woken, not waited out
	EXPECT_EQ(u, nullptr);
}

TEST(SelfUpdate, StartUpIsSkippedForADeveloper)
{
	Fixture f;
	ASSERT_TRUE(f.publish("release").ok);
	Update *u = update_create(sha256(f.running).c_str(), "release", f.data.path.c_str(), "", f.hosts);
	// In developer mode start-up reports the same build without any request and leaves stale
	// builds in place.
	u->developer = 1;
	write_all(f.data.file("stale.so"), "stale");
	EXPECT_EQ(update_startup(u), kUpdateSameBuild);
	EXPECT_TRUE(f.server.paths().empty());
	EXPECT_TRUE(std::filesystem::exists(f.data.file("stale.so")));
	update_destroy(&u);
}

TEST(PackageFetch, PackagesAreStoredOnlyWithAMatchingDigest)
{
	Fixture f;
	std::string error;
	ASSERT_TRUE(service::builds_add_package(f.state.path, "ffmpeg", "4.3", "libavcodec.so.58",
	                                        "codec bytes", &error));
	const std::string file = f.data.path + "/deps/ffmpeg/4.3/libavcodec.so.58";

	// A package whose bytes do not match the host's digest is not stored.
	f.server.set_handler([&f](const std::string &path) {
		Reply r = f.server.builds(path);
		// Digest files are served as published and everything else with other bytes, so the digest
		// check must fail.
		if (path.find(".sha256") == std::string::npos) r.body = "other bytes";
		return r;
	});
	EXPECT_FALSE(package_fetch(f.client.tls, f.hosts, f.data.path.c_str(), "ffmpeg", "4.3",
	                           "libavcodec.so.58"));
	EXPECT_FALSE(std::filesystem::exists(file));

	f.server.set_handler([&f](const std::string &path) { return f.server.builds(path); });
	EXPECT_TRUE(package_fetch(f.client.tls, f.hosts, f.data.path.c_str(), "ffmpeg", "4.3",
	                          "libavcodec.so.58"));
	EXPECT_EQ(read_all(file), "codec bytes");
	// The deps folder is created private to the user.
	EXPECT_EQ(mode_of(f.data.path + "/deps"), 0700u);

	// Present already: nothing is asked.
	size_t asked = f.server.paths().size();
	EXPECT_TRUE(package_fetch(f.client.tls, f.hosts, f.data.path.c_str(), "ffmpeg", "4.3",
	                          "libavcodec.so.58"));
	EXPECT_EQ(f.server.paths().size(), asked);

	// A version the host never published fails.
	EXPECT_FALSE(package_fetch(f.client.tls, f.hosts, f.data.path.c_str(), "ffmpeg", "9.9",
	                           "libavcodec.so.58"));
}

TEST(PackageFetch, UnsafeNamesAreRefusedBeforeAnyRequest)
{
	Fixture f;
	// Each triple has one name that is a parent reference, contains a slash, is empty or contains
	// a space.
	const char *names[][3] = {
	        {"..", "4.3", "lib.so"},
	        {"ffmpeg", "..", "lib.so"},
	        {"ffmpeg", "4.3", "../../appdata.json"},
	        {"ff/mpeg", "4.3", "lib.so"},
	        {"ffmpeg", "4.3", ""},
	        {"ffmpeg", "4.3", "a b"},
	};
	const auto before = snapshot(f.data.path);
	for (auto &n : names) {
		SCOPED_TRACE(std::string(n[0]) + "|" + n[1] + "|" + n[2]);
		EXPECT_FALSE(package_fetch(f.client.tls, f.hosts, f.data.path.c_str(), n[0], n[1], n[2]));
	}
	// Refusal happens before any connection: the server saw no request and nothing was written.
	EXPECT_TRUE(f.server.paths().empty());
	EXPECT_EQ(snapshot(f.data.path), before);
}

TEST(PackageFetch, NoticesFollowEachPackageAndTheFirstFailure)
{
	Fixture f;
	std::string error;
	ASSERT_TRUE(service::builds_add_package(f.state.path, "ffmpeg", "4.3", "a.so", "a", &error));
	// packages_fetch makes its own context from the built-in store; the test CA comes in as a
	// deployment's extra file.
	setenv(TARSK_EXTRA_CA_ENV, tovrin_test::certs().ca.c_str(), 1);
	struct Notice {
		int32_t view, level, timeout;
		std::string title, text;
		// Defaulted equality lets the whole notice sequence be compared at once.
		bool operator==(const Notice &) const = default;
	};
	std::vector<Notice> notices;
	auto notify = [](int32_t view, int32_t level, int32_t timeout, const char *title, const char *text,
	                 void *opaque) {
		static_cast<std::vector<Notice> *>(opaque)->push_back({view, level, timeout, title, text});
	};
	UpdatePackage ok[] = {{"ffmpeg", "4.3", "a.so"}};
	// The third argument shows up as each notice's view value: 1 here, 0 below.
	EXPECT_TRUE(packages_fetch(ok, 1, 1, f.hosts, f.data.path.c_str(), notify, &notices));
	// On success each package gets a wait notice and the run ends with a level-2 notice with no
	// time-out and empty text.
	EXPECT_EQ(notices, (std::vector<Notice>{
	                           {1, 2, 500000, "",
	                            "Please wait a moment while we fetch dependencies (ffmpeg/4.3/a.so)..."},
	                           {1, 2, 0, "", ""},
	                   }));
	notices.clear();
	UpdatePackage missing[] = {{"ffmpeg", "4.3", "a.so"}, {"x264", "1", "b.so"}, {"never", "1", "c.so"}};
	// The third package is never tried: the first failure ends the run with one level-4 notice
	// lasting 5000, and no closing notice follows.
	EXPECT_FALSE(packages_fetch(missing, 3, 0, f.hosts, f.data.path.c_str(), notify, &notices));
	EXPECT_EQ(notices,
	          (std::vector<Notice>{
	                  {0, 2, 500000, "",
	                   "Please wait a moment while we fetch dependencies (ffmpeg/4.3/a.so)..."},
	                  {0, 2, 500000, "",
	                   "Please wait a moment while we fetch dependencies (x264/1/b.so)..."},
	                  {0, 4, 5000, "", "Could not fetch the 'ffmpeg' package. Please try again."},
	          }));
	// The variable is removed so later tests build their contexts without the test CA.
	unsetenv(TARSK_EXTRA_CA_ENV);
}

} // namespace
