// test-labels: unit
// The signalling actions: what the builders write and what the dispatcher accepts, without a
// connection (the context's thread is never started).
#include "log_capture.h"
#include "signal_support.h"
#include "signalling.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vyr/json.h>
#include <vyr/memory.h>

using namespace tovrin;
using signal_test::Recorder;

namespace
{

// The SDK log's lines (without their level) while the test runs.
struct SdkLog : tovrin_test::LogLines {
	// Installs a process-wide log callback that points at this object, and removes it in the
	// destructor. The object must not outlive the test, and only one may be active at a time. The
	// level character is dropped.
	SdkLog()
	{
		TovrinSetLogCallback([](char, const char *m, void *o) { static_cast<SdkLog *>(o)->add(m); },
		                     this);
	}
	~SdkLog() { TovrinSetLogCallback(nullptr, nullptr); }
	bool has(const std::string &line) const { return contains(line); }
};

class Dispatch : public ::testing::Test
{
      protected:
	// A host context with empty service settings. The callbacks are installed directly, so
	// dispatch runs on the test thread.
	void SetUp() override
	{
		ServiceSettings service{};
		ctx = signal_create(kRoleHost, &service);
		// Kept as a member so it lives as long as ctx.
		callbacks = recorder.callbacks();
		signal_install_callbacks_for_test(ctx, &callbacks);
	}
	void TearDown() override { signal_destroy(&ctx); }
	// Returns the dispatcher's status. Dropped texts still return 0 and report through the log.
	int32_t dispatch(const std::string &text) { return signal_event_dispatch(ctx, text.c_str()); }

	SignalContext *ctx = nullptr;
	Recorder recorder;
	SignalCallbacks callbacks{};
};

// The reference offer. Each test changes one piece of it with replace.
const char *kOffer = R"({"version":1,"action":"offer_relay","payload":{"from":"bob-laptop","attempt_id":"a-1",
"is_owner":true,"skip_approval":false,"permissions":{"gamepad":true,"keyboard":false,"mouse":true},
"user":{"name":"bob","external_id":"bob@x","id":42},
"data":{"ver_data":1,"versions":{"p2p":1,"dru":1,"init":1,"video":1,"audio":1,"control":1},
"creds":{"ice_ufrag":"uf","ice_pwd":"pw","fingerprint":"ab"},"mode":1}}})";

// Replaces the first occurrence only. Text that is not found counts as a test failure and is
// returned unchanged.
std::string replace(std::string text, const std::string &from, const std::string &to)
{
	size_t at = text.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos) text.replace(at, from.size(), to);
	return text;
}

} // namespace

// Known reasons map to their own statuses. Unknown and empty reasons give -6105.
TEST_F(Dispatch, CloseReasonsMapToStatuses)
{
	struct Case {
		const char *reason;
		int32_t status;
	} cases[] = {
	        {"HOST_NOT_FOUND", 99}, {"USER_UNCONFIRMED", 100}, {"NO_PERMISSION", 112},
	        {"INVALID_MSG", -6106}, {"SOMETHING_ELSE", -6105}, {"", -6105},
	};
	for (const Case &c : cases) {
		std::string text = std::string(R"({"version":1,"action":"close","payload":{"reason":")") +
		                   c.reason + "\"}}";
		EXPECT_EQ(dispatch(text), c.status) << c.reason;
	}
	// A reason that is not a string is not mapped, so it gives 0.
	EXPECT_EQ(dispatch(R"({"version":1,"action":"close","payload":{"reason":5}})"), 0);
}

TEST_F(Dispatch, OfferIsDecodedWithAFreshGuestId)
{
	// An identical offer is delivered again.
	ASSERT_EQ(dispatch(kOffer), 0);
	ASSERT_EQ(dispatch(kOffer), 0);
	ASSERT_EQ(recorder.offers.size(), 2u);
	const SignalOffer &o = recorder.offers[0];
	EXPECT_STREQ(o.from, "bob-laptop");
	EXPECT_STREQ(o.attempt_id, "a-1");
	EXPECT_EQ(o.is_owner, 1);
	EXPECT_EQ(o.skip_approval, 0);
	EXPECT_EQ(o.gamepad, 1);
	EXPECT_EQ(o.keyboard, 0);
	EXPECT_EQ(o.mouse, 1);
	EXPECT_STREQ(o.user_name, "bob");
	EXPECT_STREQ(o.external_id, "bob@x");
	EXPECT_EQ(o.user_id, 42u);
	EXPECT_EQ(o.ver_data, 1);
	EXPECT_EQ(o.versions.control, 1);
	EXPECT_STREQ(o.creds.ice_pwd, "pw");
	EXPECT_EQ(o.mode, 1);
	EXPECT_GE(o.guest_id, 1u);
	// Each delivered offer gets the next guest id.
	EXPECT_EQ(recorder.offers[1].guest_id, o.guest_id + 1);
}

TEST_F(Dispatch, OfferTextsAreCutAndExternalIdIsOptional)
{
	// The 40-character name arrives cut to 31 characters.
	std::string text = replace(kOffer, R"("name":"bob")", "\"name\":\"" + std::string(40, 'n') + "\"");
	// Without external_id the offer is still accepted, with that field empty.
	text = replace(text, R"("external_id":"bob@x",)", "");
	ASSERT_EQ(dispatch(text), 0);
	ASSERT_EQ(recorder.offers.size(), 1u);
	EXPECT_EQ(std::string(recorder.offers[0].user_name), std::string(31, 'n'));
	EXPECT_STREQ(recorder.offers[0].external_id, "");
}

TEST_F(Dispatch, MissingOrMistypedFieldsAreLoggedAndDropped)
{
	SdkLog log;
	// Each pair removes a required field or gives it the wrong JSON type: 1 for a bool, a string
	// for a number, null for a string.
	const std::pair<const char *, const char *> breaks[] = {
	        {R"("from":"bob-laptop",)", ""},
	        {R"("is_owner":true,)", R"("is_owner":1,)"},
	        {R"("id":42)", R"("id":"42")"},
	        {R"("mode":1)", R"("mode":"1")"},
	        {R"("fingerprint":"ab")", R"("fingerprint":null)"},
	        {R"("control":1)", R"("control":true)"},
	        {R"("mouse":true)", R"("mouse":"yes")"},
	};
	// Each broken offer returns 0, delivers nothing, and logs one line.
	for (const auto &b : breaks)
		EXPECT_EQ(dispatch(replace(kOffer, b.first, b.second)), 0) << b.first;
	EXPECT_TRUE(recorder.offers.empty());
	EXPECT_EQ(log.count(), std::size(breaks));
	EXPECT_TRUE(log.has("* signal_event_dispatch[117] = -8000"));
}

TEST_F(Dispatch, EnvelopeFaultsAreDropped)
{
	SdkLog log;
	// In order: empty, truncated, an array, null, no version, no action, version as text, payload
	// not an object, an unknown action.
	const char *texts[] = {
	        "",
	        "{",
	        "[]",
	        "null",
	        R"({"action":"offer_relay"})",
	        R"({"version":1,"payload":{}})",
	        R"({"version":"1","action":"close","payload":{"reason":"INVALID_MSG"}})",
	        R"({"version":1,"action":"close","payload":"INVALID_MSG"})",
	        R"({"version":1,"action":"bogus","payload":{"a":1}})",
	};
	for (const char *text : texts)
		EXPECT_EQ(dispatch(text), 0) << text;
	EXPECT_EQ(log.count(), std::size(texts));
	for (const std::string &line : log.lines())
		EXPECT_EQ(line, "* signal_event_dispatch[117] = -8000");
}

TEST_F(Dispatch, NewerEnvelopeOrDataVersionsAreDropped)
{
	SdkLog log;
	// Envelope version 2 and candidate ver_data 2 are both refused with -36001.
	EXPECT_EQ(dispatch(R"({"version":2,"action":"close","payload":{"reason":"INVALID_MSG"}})"), 0);
	const char *candex = R"({"version":1,"action":"candex_relay","payload":{"from":"h","attempt_id":"a",
"data":{"ver_data":2,"ip":"::1","port":9,"lan":true,"from_stun":false,"sync":false}}})";
	EXPECT_EQ(dispatch(candex), 0);
	EXPECT_TRUE(recorder.candidates.empty());
	EXPECT_EQ(log.lines(), (std::vector<std::string>{"* signal_event_dispatch[117] = -36001",
	                                                 "* signal_event_dispatch[117] = -36001"}));
}

TEST_F(Dispatch, OfferFromANewerPeerIsDeclined)
{
	SdkLog log;
	// A newer ver_data is not delivered. Instead a declining answer is queued.
	ASSERT_EQ(dispatch(replace(kOffer, R"("ver_data":1)", R"("ver_data":2)")), 0);
	EXPECT_TRUE(recorder.offers.empty());
	EXPECT_TRUE(log.has("* signal_event_dispatch[117] = -36001"));
	// The queued text is handed over to the caller and released with VYR_Free.
	char *queued = signal_take_queued_for_test(ctx);
	ASSERT_NE(queued, nullptr);
	VYR_JSON *answer = VYR_JSONParse(queued);
	VYR_Free(queued);
	char text[64] = {};
	uint8_t approved = 1;
	int32_t value = -1;
	VYR_JSONGetString(VYR_JSONObjGetItem(answer, "action"), text, sizeof(text));
	EXPECT_STREQ(text, "answer");
	const VYR_JSON *payload = VYR_JSONObjGetItem(answer, "payload");
	VYR_JSONGetString(VYR_JSONObjGetItem(payload, "to"), text, sizeof(text));
	EXPECT_STREQ(text, "bob-laptop");
	EXPECT_TRUE(VYR_JSONGetBool(VYR_JSONObjGetItem(payload, "approved"), &approved));
	EXPECT_EQ(approved, 0);
	const VYR_JSON *versions = VYR_JSONObjGetItem(VYR_JSONObjGetItem(payload, "data"), "versions");
	// A declining answer reports 0 for every version and carries no creds.
	for (const char *key : {"p2p", "dru", "init", "video", "audio", "control"}) {
		EXPECT_TRUE(VYR_JSONGetInt(VYR_JSONObjGetItem(versions, key), &value));
		EXPECT_EQ(value, 0) << key;
	}
	EXPECT_EQ(VYR_JSONObjGetItem(VYR_JSONObjGetItem(payload, "data"), "creds"), nullptr);
	VYR_JSONDestroy(&answer);
}

TEST_F(Dispatch, AnswerNeedsCredentialsOnlyWhenApproved)
{
	const char *declined = R"({"version":1,"action":"answer_relay","payload":{"from":"h","attempt_id":"a",
"approved":false,"data":{"ver_data":1,"versions":{"p2p":1,"dru":1,"init":1,"video":1,"audio":1,"control":1}}}})";
	EXPECT_EQ(dispatch(declined), 0);
	ASSERT_EQ(recorder.answers.size(), 1u);
	EXPECT_EQ(recorder.answers[0].approved, 0);
	// An approved answer without creds is dropped, so the count stays 1.
	std::string approved = replace(declined, "\"approved\":false", "\"approved\":true");
	EXPECT_EQ(dispatch(approved), 0);
	EXPECT_EQ(recorder.answers.size(), 1u);
	// Adding creds makes the approved answer acceptable.
	approved = replace(approved, "\"control\":1}",
	                   R"("control":1},"creds":{"ice_ufrag":"u","ice_pwd":"p","fingerprint":"f"})");
	EXPECT_EQ(dispatch(approved), 0);
	ASSERT_EQ(recorder.answers.size(), 2u);
	EXPECT_STREQ(recorder.answers[1].creds.fingerprint, "f");
}

TEST_F(Dispatch, CandidateAndCancel)
{
	// An 80-character ip arrives cut to 64 characters.
	std::string ip(80, '1');
	std::string candex = R"({"version":1,"action":"candex_relay","payload":{"from":"h","attempt_id":"a",
"data":{"ver_data":1,"ip":")" +
	                     ip + R"(","port":30000,"lan":true,"from_stun":false,"sync":true}}})";
	EXPECT_EQ(dispatch(candex), 0);
	// The cancel uses the same attempt id and is recorded separately from the candidate.
	EXPECT_EQ(
	        dispatch(
	                R"({"version":1,"action":"offer_cancel_relay","payload":{"from":"h","attempt_id":"a"}})"),
	        0);
	ASSERT_EQ(recorder.candidates.size(), 1u);
	EXPECT_EQ(std::string(recorder.candidates[0].ip), std::string(64, '1'));
	EXPECT_EQ(recorder.candidates[0].port, 30000);
	EXPECT_EQ(recorder.candidates[0].lan, 1);
	EXPECT_EQ(recorder.candidates[0].sync, 1);
	ASSERT_EQ(recorder.cancels.size(), 1u);
	EXPECT_STREQ(recorder.cancels[0].attempt_id, "a");
}

TEST_F(Dispatch, SdkActionHandsItsPayloadToTheHandlerAndMalformedOnesNoValue)
{
	SdkLog log;
	EXPECT_EQ(
	        dispatch(
	                R"({"version":1,"action":"sdk","payload":{"function":"TovrinHostKickGuest","guestID":3}})"),
	        0);
	// An sdk action logs status 1, not an error.
	EXPECT_TRUE(log.has("* signal_event_dispatch[117] = 1"));
	ASSERT_EQ(recorder.sdk_calls, 1);
	// The handler receives the payload re-serialized compactly.
	EXPECT_EQ(recorder.sdk_payloads[0], R"({"function":"TovrinHostKickGuest","guestID":3})");
	// Without a version, of another version, or with a payload that is no object: no value.
	for (const char *malformed :
	     {R"({"action":"sdk"})", R"({"version":2,"action":"sdk","payload":{"a":1}})",
	      R"({"version":1,"action":"sdk","payload":5})"})
		EXPECT_EQ(dispatch(malformed), 0) << malformed;
	// Malformed sdk actions still reach the handler, each with an empty payload.
	ASSERT_EQ(recorder.sdk_calls, 4);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(recorder.sdk_payloads[i], "") << i;
}

TEST_F(Dispatch, NullCallbacksParseAndDrop)
{
	// Installing empty callbacks makes a valid offer parse and then be dropped without a call.
	SignalCallbacks none{};
	signal_install_callbacks_for_test(ctx, &none);
	EXPECT_EQ(dispatch(kOffer), 0);
	EXPECT_TRUE(recorder.offers.empty());
}

TEST(SignalBuild, OfferPutsAccessLinksApart)
{
	PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
	PeerCredentials creds{"uf", "pw", "fp"};
	// Only a 27-character secret of letters and digits is sent as access_link_id. One with a dash,
	// or one character shorter, stays in secret.
	struct Case {
		std::string secret;
		bool link;
	} cases[] = {
	        {"abcdefghijklmnopqrstuvwxyz0", true},
	        {"abcdefghijklmnopqrstuvwxy-0", false},
	        {"abcdefghijklmnopqrstuvwxyz", false},
	        {"", false},
	};
	for (const Case &c : cases) {
		char *text = signal_build_offer("alice-host", "att", c.secret.c_str(), &versions, &creds, 1);
		VYR_JSON *root = VYR_JSONParse(text);
		const VYR_JSON *payload = VYR_JSONObjGetItem(root, "payload");
		char secret[64] = {}, link[64] = {};
		VYR_JSONGetString(VYR_JSONObjGetItem(payload, "secret"), secret, sizeof(secret));
		VYR_JSONGetString(VYR_JSONObjGetItem(payload, "access_link_id"), link, sizeof(link));
		EXPECT_EQ(std::string(c.link ? link : secret), c.secret);
		EXPECT_STREQ(c.link ? secret : link, "");
		// rfind at position 0 tests whether the text begins with this fixed prefix.
		EXPECT_TRUE(std::string(text).rfind(
		                    R"({"version":1,"action":"offer","payload":{"to":"alice-host",)", 0) == 0)
		        << text;
		VYR_JSONDestroy(&root);
		VYR_Free(text);
	}
}

// A declining answer omits creds. The key order of every text is fixed.
TEST(SignalBuild, ExactTexts)
{
	PeerVersions versions{1, 1, 1, 1, 1, 1, 1};
	PeerCredentials creds{"uf", "pw", "fp"};
	struct Case {
		char *text;
		const char *expected;
	} cases[] = {
	        {signal_build_answer("c", "a", false, &versions, &creds),
	         R"({"version":1,"action":"answer","payload":{"to":"c","attempt_id":"a","approved":false,)"
	         R"("data":{"ver_data":1,"versions":{"p2p":1,"dru":1,"init":1,"video":1,"audio":1,"control":1}}}})"},
	        {signal_build_answer("c", "a", true, &versions, &creds),
	         R"({"version":1,"action":"answer","payload":{"to":"c","attempt_id":"a","approved":true,)"
	         R"("data":{"ver_data":1,"versions":{"p2p":1,"dru":1,"init":1,"video":1,"audio":1,"control":1},)"
	         R"("creds":{"ice_ufrag":"uf","ice_pwd":"pw","fingerprint":"fp"}}}})"},
	        {signal_build_candex("h", "a", 1, "::ffff:1.2.3.4", 30001, false, true, false),
	         R"({"version":1,"action":"candex","payload":{"to":"h","attempt_id":"a","data":{"ver_data":1,)"
	         R"("ip":"::ffff:1.2.3.4","port":30001,"lan":false,"from_stun":true,"sync":false}}})"},
	        {signal_build_offer_cancel("h", "a"),
	         R"({"version":1,"action":"offer_cancel","payload":{"to":"h","attempt_id":"a"}})"},
	};
	for (const Case &c : cases) {
		EXPECT_STREQ(c.text, c.expected);
		VYR_Free(c.text);
	}
}

TEST(SignalBuild, ConnUpdate)
{
	// The fields are guest id, user id, then gamepad, keyboard and mouse as 1 or 0, written as
	// true or false.
	SignalConnGuest guests[] = {{7, 42, 1, 0, 1}};
	// Mode 2 is written as "game". Mode 1 is written as "desktop", as shown below.
	SignalConnUpdate update{2, "pc", "desc", "g1", "", 20, 1, true, guests, 1};
	char *text = signal_build_conn_update(&update);
	EXPECT_STREQ(
	        text,
	        R"({"version":1,"action":"conn_update","payload":{"mode":"game","name":"pc","desc":"desc",)"
	        R"("game_id":"g1","secret":"","max_players":20,"players":1,"public":true,)"
	        R"("guests":[{"guest_id":7,"user_id":42,"gamepad":true,"keyboard":false,"mouse":true}]}})");
	VYR_Free(text);
	update.mode = 1;
	// With no guests, an empty guests array is still written.
	update.guest_count = 0;
	text = signal_build_conn_update(&update);
	EXPECT_NE(std::string(text).find(R"("mode":"desktop")"), std::string::npos);
	EXPECT_NE(std::string(text).find(R"("guests":[])"), std::string::npos);
	VYR_Free(text);
}
