// test-labels: unit threads
// The OpenMAX stand-in as the hardware decoder sees it: it refuses malformed structures, hands
// out a bounded pool of input buffers, takes each back once, and ends a blocked wait for a buffer
// when the pool goes away.
#include "omx_standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace
{

using tovrin_platform::standin_log;
using tovrin_platform::standin_snapshot;

template <typename T> void fill(T *s, OMX_U32 port)
{
	memset(s, 0, sizeof(T));
	s->nSize = sizeof(T);
	s->nVersion.nVersion = OMX_VERSION;
	s->nPortIndex = port;
}

class Standin : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// Each test starts from a fresh OpenMAX core and client, with the decoder in list[0] and
		// the renderer in list[1]; list[2] stays null and ends the list handed to
		// ilclient_cleanup_components.
		ASSERT_EQ(OMX_Init(), OMX_ErrorNone);
		client = ilclient_init();
		char decode_name[] = "video_decode";
		char render_name[] = "video_render";
		ASSERT_EQ(
		        ilclient_create_component(client, &list[0], decode_name, ILCLIENT_DISABLE_ALL_PORTS),
		        0);
		ASSERT_EQ(
		        ilclient_create_component(client, &list[1], render_name, ILCLIENT_DISABLE_ALL_PORTS),
		        0);
		decode = ilclient_get_handle(list[0]);
	}
	void TearDown() override
	{
		// Components are cleaned up while the client still exists, and only then is the client
		// destroyed and the core shut down.
		ilclient_cleanup_components(list);
		ilclient_destroy(client);
		OMX_Deinit();
	}
	void start()
	{
		ASSERT_EQ(ilclient_change_component_state(list[0], OMX_StateIdle), 0);
		// Port 130's input pool exists only once its buffers are enabled here, between Idle and
		// Executing.
		ASSERT_EQ(ilclient_enable_port_buffers(list[0], 130, nullptr, nullptr, nullptr), 0);
		ASSERT_EQ(ilclient_change_component_state(list[0], OMX_StateExecuting), 0);
	}
	ILCLIENT_T *client = nullptr;
	COMPONENT_T *list[3] = {};
	OMX_HANDLETYPE decode = nullptr;
};

TEST_F(Standin, ChecksSizeVersionAndPortOfEveryStructure)
{
	struct Case {
		const char *what;
		OMX_U32 size_delta;
		OMX_U32 version;
		OMX_U32 port;
		OMX_ERRORTYPE expected;
	};
	// Each case spoils one field: "short" takes 4 bytes off nSize, and port 90 is the renderer's,
	// so the decoder refuses it.
	const Case cases[] = {
	        {"well formed", 0, OMX_VERSION, 130, OMX_ErrorNone},
	        {"short", 4, OMX_VERSION, 130, OMX_ErrorBadParameter},
	        {"old version", 0, 0x00000101, 130, OMX_ErrorVersionMismatch},
	        {"renderer's port", 0, OMX_VERSION, 90, OMX_ErrorBadPortIndex},
	};
	uint32_t bad = 0;
	for (const Case &c : cases) {
		OMX_PARAM_PORTDEFINITIONTYPE def;
		fill(&def, c.port);
		def.nSize -= c.size_delta;
		def.nVersion.nVersion = c.version;
		EXPECT_EQ(OMX_GetParameter(decode, OMX_IndexParamPortDefinition, &def), c.expected) << c.what;
		if (c.expected != OMX_ErrorNone) bad++;
	}
	EXPECT_EQ(standin_snapshot(*standin_log(client)).bad_structures, bad);
}

TEST_F(Standin, PoolIsBoundedAndEachBufferIsTakenBackOnce)
{
	start();
	auto log = standin_log(client);
	// While held, nothing is consumed, so the non-blocking gets (last argument 0) return null once
	// the pool is empty.
	tovrin_platform::standin_hold(*log, true);
	std::vector<OMX_BUFFERHEADERTYPE *> taken;
	while (OMX_BUFFERHEADERTYPE *b = ilclient_get_input_buffer(list[0], 130, 0))
		taken.push_back(b);
	ASSERT_EQ(taken.size(), standin_snapshot(*log).pool_buffers);
	ASSERT_GT(taken.size(), 0u);
	for (auto *b : taken)
		EXPECT_EQ(OMX_EmptyThisBuffer(decode, b), OMX_ErrorNone);
	EXPECT_EQ(OMX_EmptyThisBuffer(decode, taken[0]), OMX_ErrorBadParameter);
	auto snap = standin_snapshot(*log);
	EXPECT_EQ(snap.submitted, taken.size());
	EXPECT_EQ(snap.rejected_submits, 1u);
	tovrin_platform::standin_hold(*log, false);
	EXPECT_TRUE(tovrin_platform::standin_wait_idle(*log, 10000));
	// Once idle, buffers are free again, so a non-blocking get succeeds.
	EXPECT_NE(ilclient_get_input_buffer(list[0], 130, 0), nullptr);
}

TEST_F(Standin, DisablingThePoolEndsABlockedWait)
{
	start();
	auto log = standin_log(client);
	tovrin_platform::standin_hold(*log, true);
	while (OMX_BUFFERHEADERTYPE *b = ilclient_get_input_buffer(list[0], 130, 0))
		OMX_EmptyThisBuffer(decode, b);
	std::atomic<bool> returned{false};
	// Seeded non-null, so the check proves the waiter really stored null.
	OMX_BUFFERHEADERTYPE *got = reinterpret_cast<OMX_BUFFERHEADERTYPE *>(1);
	std::thread waiter([&] {
		got = ilclient_get_input_buffer(list[0], 130, 1);
		returned = true;
	});
	// The waiter blocks because the held pool is empty; freeing the pool must wake it with null,
	// or join never returns.
	ilclient_disable_port_buffers(list[0], 130, nullptr, nullptr, nullptr);
	waiter.join();
	EXPECT_TRUE(returned);
	EXPECT_EQ(got, nullptr);
	EXPECT_EQ(standin_snapshot(*log).buffers_lost, 0u);
}

} // namespace
