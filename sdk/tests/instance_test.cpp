// test-labels: unit
#include "instance.h"
#include "log.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <tovrin.h>
#include <vector>
#include <vyr/files.h>
#include <vyr/memory.h>

using namespace tovrin;

namespace
{

// Unit tests for the instance and its support code, with UPnP off and no service. They cover
// version packing and the major-version check in TovrinInit, and default ports derived from the
// host name. They also cover settings JSON parsing, the keyed buffer store, other platforms'
// graphics entry points, log line formats and status names. djb2 recomputes the host-name hash the
// ports follow. LogCapture holds a log callback for its lifetime and records each level letter and
// message.
const TovrinConfig kNoUpnp{0, 0, 0};

// Starts at 5381 and multiplies by 33 per byte, adding the byte, with uint32_t wraparound; "a"
// gives 5381 * 33 + 97 = 177670.
uint32_t djb2(const char *text)
{
	uint32_t hash = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
		hash = hash * 33 + *p;
	return hash;
}

struct LogCapture {
	std::vector<std::pair<char, std::string>> lines;
	// Records level letter and message text in arrival order.
	static void callback(char level, const char *message, void *opaque)
	{
		static_cast<LogCapture *>(opaque)->lines.emplace_back(level, message);
	}
	LogCapture() { TovrinSetLogCallback(callback, this); }
	~LogCapture() { TovrinSetLogCallback(nullptr, nullptr); }
};

} // namespace

TEST(Instance, VersionIsFiveZero)
{
	// The major number sits in the upper 16 bits: 5 << 16 = 327680, with minor 0.
	EXPECT_EQ(TovrinVersion(), 327680u);
}

TEST(Instance, InitChecksOnlyTheMajorVersion)
{
	struct Case {
		uint32_t version;
		TovrinStatus expected;
	} cases[] = {
	        {4u << 16, TOVRIN_VERSION},  {6u << 16, TOVRIN_VERSION},  {0, TOVRIN_VERSION},
	        {(5u << 16) | 0, TOVRIN_OK}, {(5u << 16) | 9, TOVRIN_OK}, {(5u << 16) | 0xFFFF, TOVRIN_OK},
	};
	// With major 5 any minor in the low 16 bits is accepted; majors 4, 6 and 0 are refused.
	for (const Case &c : cases) {
		// Starts non-null so the check below shows that a failed init writes nullptr.
		Tovrin *tovrin = reinterpret_cast<Tovrin *>(1);
		EXPECT_EQ(TovrinInit(c.version, &kNoUpnp, nullptr, &tovrin), c.expected)
		        << std::hex << c.version;
		EXPECT_EQ(tovrin != nullptr, c.expected == TOVRIN_OK);
		TovrinDestroy(&tovrin);
		EXPECT_EQ(tovrin, nullptr);
	}
}

TEST(Instance, DefaultPortsFollowTheHostNameHash)
{
	uint32_t h = djb2(VYR_Hostname());
	// Two rounds show that every init derives the same ports.
	for (int round = 0; round < 2; round++) {
		Tovrin *tovrin = nullptr;
		ASSERT_EQ(TovrinInit(TovrinVersion(), &kNoUpnp, nullptr, &tovrin), TOVRIN_OK);
		TovrinConfig cfg{-1, -1, -1};
		TovrinGetConfig(tovrin, &cfg);
		EXPECT_EQ(cfg.upnp, 0);
		// Both ports add h % 2000 to their base. A hash of 177670 leaves 1670, giving client port
		// 31670 and host port 22670, and the ranges below follow from this.
		EXPECT_EQ(cfg.clientPort, static_cast<int32_t>(30000 + h % 2000));
		EXPECT_EQ(cfg.hostPort, static_cast<int32_t>(21000 + h % 2000));
		EXPECT_GE(cfg.clientPort, 30000);
		EXPECT_LE(cfg.clientPort, 31999);
		EXPECT_GE(cfg.hostPort, 21000);
		EXPECT_LE(cfg.hostPort, 22999);
		TovrinDestroy(&tovrin);
	}
}

TEST(Instance, GivenPortsWinAndNegativeOnesMeanDefault)
{
	// Client port 40000 is kept; the negative host port falls back to the default host port.
	TovrinConfig given{0, 40000, -7};
	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TovrinInit(TovrinVersion(), &given, nullptr, &tovrin), TOVRIN_OK);
	TovrinConfig cfg{};
	TovrinGetConfig(tovrin, &cfg);
	EXPECT_EQ(cfg.clientPort, 40000);
	EXPECT_EQ(cfg.hostPort, static_cast<int32_t>(instance_default_host_port()));
	TovrinDestroy(&tovrin);
}

TEST(Instance, JsonKeysAndWrongTypes)
{
	struct Case {
		const char *json;
		const char *host;
		uint16_t port;
		uint8_t insecure;
		const char *proxy;
		uint8_t frame_flip;
		uint8_t mac;
	} cases[] = {
	        {nullptr, kDefaultServiceHost, 443, 0, "", 0, 0},
	        {"not json", kDefaultServiceHost, 443, 0, "", 0, 0},
	        {"[1,2]", kDefaultServiceHost, 443, 0, "", 0, 0},
	        {R"({"ssHost":"ws.example","ssPort":8443,"ssInsecure":true,"ssProxyURL":"http://p:3128",)"
	         R"("frameFlip":true,"hostMacOS":true})",
	         "ws.example", 8443, 1, "http://p:3128", 1, 1},
	        {R"({"ssPort":"8443"})", kDefaultServiceHost, 443, 0, "", 0, 0},
	        {R"({"ssPort":70000})", kDefaultServiceHost, 443, 0, "", 0, 0},
	        {R"({"ssHost":5,"ssInsecure":1,"frameFlip":"yes","ssProxyURL":false})", kDefaultServiceHost,
	         443, 0, "", 0, 0},
	        {R"({"ssHost":"192.168.1.5:8443"})", "192.168.1.5", 8443, 0, "", 0, 0},
	        {R"({"ssHost":"[::1]:9000"})", "::1", 9000, 0, "", 0, 0},
	        {R"({"ssHost":"::1"})", "::1", 443, 0, "", 0, 0},
	        {R"({"ssHost":"host:notaport"})", "host:notaport", 443, 0, "", 0, 0},
	};
	// Each case starts from defaults. Null, non-JSON and non-object input change nothing, and a
	// port given as text or above 65535 keeps 443. Values of the wrong type are ignored. A host
	// with a numeric :port suffix is split, bracketed IPv6 included, while a bare IPv6 address or
	// a non-numeric suffix is kept whole.
	for (const Case &c : cases) {
		InstanceSettings s;
		instance_default_settings(&s);
		instance_apply_json(&s, c.json);
		SCOPED_TRACE(c.json ? c.json : "(null)");
		EXPECT_STREQ(s.service.host, c.host);
		EXPECT_EQ(s.service.port, c.port);
		EXPECT_EQ(s.service.insecure, c.insecure);
		EXPECT_STREQ(s.service.proxy, c.proxy);
		EXPECT_EQ(s.frame_flip, c.frame_flip);
		EXPECT_EQ(s.host_mac_os, c.mac);
	}
}

TEST(Instance, JsonLongTextsAreCutAndStunServersRead)
{
	std::string host(300, 'h');
	std::string json =
	        R"({"ssHost":")" + host + R"(","stunHost4":"127.0.0.1","stunHost6":"::1","stunPort":13478})";
	InstanceSettings s;
	instance_default_settings(&s);
	EXPECT_STREQ(s.stun.host4, "");
	EXPECT_EQ(s.stun.port, 0);
	instance_apply_json(&s, json.c_str());
	// The 300-character host is cut to 255 characters, and the STUN keys are read alongside it.
	EXPECT_EQ(strlen(s.service.host), 255u);
	EXPECT_STREQ(s.stun.host4, "127.0.0.1");
	EXPECT_STREQ(s.stun.host6, "::1");
	EXPECT_EQ(s.stun.port, 13478);
}

TEST(Instance, InitKeepsTheJsonSettings)
{
	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TovrinInit(TovrinVersion(), &kNoUpnp, R"({"ssHost":"sig.lan","ssInsecure":true})", &tovrin),
	          TOVRIN_OK);
	EXPECT_STREQ(tovrin->settings.service.host, "sig.lan");
	EXPECT_EQ(tovrin->settings.service.insecure, 1);
	// A fresh instance reports its client as not running.
	EXPECT_EQ(tovrin->client_status, TOVRIN_NOT_RUNNING);
	TovrinDestroy(&tovrin);
}

TEST(Instance, BufferIsTakenOnce)
{
	Tovrin *tovrin = nullptr;
	ASSERT_EQ(TovrinInit(TovrinVersion(), &kNoUpnp, nullptr, &tovrin), TOVRIN_OK);
	EXPECT_EQ(TovrinGetBuffer(tovrin, 1), nullptr);
	char *text = VYR_Strdup("hello");
	// The store takes the text under key 7; key 8 is left for TovrinDestroy to free.
	buffers_store(tovrin, 7, text);
	buffers_store(tovrin, 8, VYR_Strdup("left for destroy"));
	EXPECT_EQ(TovrinGetBuffer(tovrin, 6), nullptr);
	// Taking returns the stored pointer and removes it, so a second take gives nullptr and the
	// caller frees what it took.
	void *taken = TovrinGetBuffer(tovrin, 7);
	EXPECT_EQ(taken, text);
	EXPECT_EQ(TovrinGetBuffer(tovrin, 7), nullptr);
	TovrinFree(taken);
	// A null instance gives nullptr.
	EXPECT_EQ(TovrinGetBuffer(nullptr, 8), nullptr);
	TovrinDestroy(&tovrin); // frees the buffer still stored under 8
	TovrinDestroy(nullptr);
}

TEST(Instance, OtherPlatformsGraphicsAreUnsupported)
{
	// Each of these entry points returns TOVRIN_UNSUPPORTED, even with null arguments.
	EXPECT_EQ(TovrinClientMetalRenderFrame(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
	          TOVRIN_UNSUPPORTED);
	EXPECT_EQ(TovrinClientD3D9RenderFrame(nullptr, 0, nullptr, nullptr, nullptr, 0), TOVRIN_UNSUPPORTED);
	EXPECT_EQ(TovrinClientD3D11RenderFrame(nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0),
	          TOVRIN_UNSUPPORTED);
	EXPECT_EQ(TovrinHostD3D9SubmitFrame(nullptr, 0, nullptr, nullptr), TOVRIN_UNSUPPORTED);
	EXPECT_EQ(TovrinHostD3D11SubmitFrame(nullptr, 0, nullptr, nullptr, nullptr), TOVRIN_UNSUPPORTED);
}

TEST(Log, LineFormatsAndLevels)
{
	LogCapture capture;
	// Status and call lines log at level 'i' with a leading "* ", value lines at 'd', and kLogUser
	// messages at 'e'.
	sdk_log_status("signal_thread", 213, -3008);
	sdk_log_call("audio_decode", "opus_decode", 118, -4);
	sdk_log_value("net", "DRU|::1|5000");
	sdk_log(kLogUser, "The remote resolution (%dx%d) exceeds the maximum supported by the Raspberry Pi.",
	        3840, 2160);
	ASSERT_EQ(capture.lines.size(), 4u);
	EXPECT_EQ(capture.lines[0], std::make_pair('i', std::string("* signal_thread[213] = -3008")));
	EXPECT_EQ(capture.lines[1], std::make_pair('i', std::string("* audio_decode/opus_decode[118] = -4")));
	EXPECT_EQ(capture.lines[2], std::make_pair('d', std::string("net = DRU|::1|5000")));
	EXPECT_EQ(capture.lines[3].first, 'e');
	EXPECT_EQ(capture.lines[3].second,
	          "The remote resolution (3840x2160) exceeds the maximum supported by the Raspberry Pi.");
}

TEST(Log, LongLinesAreCutAtTheBuffer)
{
	LogCapture capture;
	std::string big(20000, 'x');
	sdk_log(kLogDebug, "%s", big.c_str());
	ASSERT_EQ(capture.lines.size(), 1u);
	// Text is cut to kLogLineBytes - 1 characters, leaving room for the terminator.
	EXPECT_EQ(capture.lines[0].second.size(), kLogLineBytes - 1);
}

TEST(Log, NoCallbackMeansNoDelivery)
{
	{
		LogCapture capture;
	}
	// Destroying the capture clears the callback, so logging then reports itself disabled.
	EXPECT_FALSE(sdk_log_enabled());
	sdk_log_status("f", 1, 2); // must not crash without a callback
}

TEST(Status, NamesComeFromTheTable)
{
	EXPECT_STREQ(TovrinStatusName(TOVRIN_OK), "TOVRIN_OK");
	EXPECT_STREQ(TovrinStatusName(TOVRIN_SIGNAL_AUTH), "TOVRIN_SIGNAL_AUTH");
	EXPECT_STREQ(TovrinStatusName(TOVRIN_SOCKET), "TOVRIN_SOCKET");
	// An unknown status maps to "?".
	EXPECT_STREQ(TovrinStatusName(static_cast<TovrinStatus>(-800104)), "?");
	EXPECT_EQ(TOVRIN_WRN_HOST_NOT_FOUND, 99);
	EXPECT_EQ(TOVRIN_PEER_VERSION, -36001);
}
