// The friends popup and its modals drawn headless against the in-process service: the search as
// it is typed, sending, answering and withdrawing friend requests, permissions and unfriending, with
// what the service then holds read back through the web layer.
// test-labels: integration threads
#include "friends.h"

#include "service.h"
#include "testing/ui_harness.h"
#include "wait.h"

#include <vyr/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{

using namespace tovrin::app;
using namespace tovrin::app;

// Lets a unique_ptr own the pool: web_pool_destroy takes the pointer's address, so the deleter
// passes its own copy when the fixture's pool member is destroyed.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};

// Reads the whole file in binary chunks of 4096 bytes; a file that cannot be opened yields an
// empty string rather than an error.
std::string read_text(const std::string &path)
{
	std::string text;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f) return text;
	char buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
		text.append(buffer, n);
	fclose(f);
	return text;
}

class Friends : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The service gets an empty configuration string; a status of 0 is the only state the
		// tests accept before adding users.
		service = std::make_unique<tovrin_test::InProcessService>("");
		ASSERT_EQ(service->status(), 0);
		me = service->add_user("mira", "mira@example.test", "password-1");
		otto = service->add_user("otto", "otto@example.test", "password-2");
		ottilie = service->add_user("ottilie", "ottilie@example.test", "password-3");
		ASSERT_TRUE(me && otto && ottilie);
		// The pool is created from the CA file's bytes; if the file cannot be read, the buffer is
		// empty and its size is 0.
		std::string ca = read_text(service->ca_path());
		pool.reset(web_pool_create(0, ca.data(), ca.size()));
		ASSERT_TRUE(pool);
		api = WebHost{"127.0.0.1", service->port()};
		my_session = session_of(me);
		// ui_friends_clear runs before the first frame so every list starts empty and the incoming
		// interval starts at 20000 ms.
		state = std::make_unique<UiFriendsState>();
		state->pool = pool.get();
		ui_friends_clear(state.get());
		// A non-zero now_ms puts the upkeep on the test's clock, so the tests decide when the
		// incoming requests fall due.
		state->now_ms = 1000;
	}
	void TearDown() override
	{
		// Clearing here drops any request still held in the state while the pool is still alive,
		// since the fixture's members are destroyed only after TearDown.
		if (state) ui_friends_clear(state.get());
	}

	WebSession session_of(uint32_t user)
	{
		// The service's session string is copied with snprintf, so a longer one is cut to fit
		// session_id and stays terminated.
		WebSession s{};
		snprintf(s.session_id, sizeof(s.session_id), "%s", service->session(user).c_str());
		return s;
	}

	// Runs one request to completion on the web layer (what another user's client does).
	template <typename Start, typename Poll> int32_t run(Start start, Poll poll)
	{
		// The handle starts zeroed, and it is released once polling stops, so each call leaves
		// nothing behind in the pool.
		WebHandle h{};
		start(&h);
		int32_t state_now = WEB_RUNNING;
		tovrin_test::wait_until([&] {
			state_now = poll(&h);
			return state_now != WEB_RUNNING;
		});
		web_release(pool.get(), &h);
		return state_now;
	}
	void send_request(uint32_t from, uint32_t to)
	{
		const WebSession s = session_of(from);
		ASSERT_EQ(run(
		                  [&](WebHandle *h) {
			                  // The sender's session and the "POST" method make this the other
			                  // user's friend request to `to`; it must report WEB_SUCCEEDED or the
			                  // calling test stops there.
			                  web_friend_request_change_start(pool.get(), h, api, s, "POST", to);
		                  },
		                  [&](WebHandle *h) {
			                  return web_poll(pool.get(), h, kWebFriendRequestSendStatus);
		                  }),
		          WEB_SUCCEEDED);
	}
	std::unique_ptr<WebFriendList> friends_of(uint32_t user)
	{
		auto list = std::make_unique<WebFriendList>();
		const WebSession s = session_of(user);
		// The poll's final state is not checked, so a failed fetch simply returns whatever the
		// list holds.
		run([&](WebHandle *h) { web_friends_start(pool.get(), h, api, s); },
		    [&](WebHandle *h) { return web_friends_poll(pool.get(), h, list.get()); });
		return list;
	}

	// The root window's part: upkeep, the popup when asked, THE_MODAL.
	bool draw()
	{
		// The upkeep runs before any drawing so each frame first starts and polls requests, then
		// draws what they returned; online is true and problems false throughout.
		ui_friends_upkeep(state.get(), true, pool.get(), api, &my_session, false);
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
		ImGui::Begin("ROOT_WINDOW", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
		ImGui::SetCursorPos(ImVec2(20, 400));
		if (open_popup) {
			// The fetch comes before OpenPopup, as the sidebar does, and open_popup is cleared so
			// the popup is opened on one frame only.
			ui_friends_fetch(state.get());
			ImGui::OpenPopup("FRIENDS_POPUP");
			open_popup = false;
		}
		ui_friends_popup(state.get(), pool.get(), api, &my_session);
		UiShared *shared = ui_shared;
		// modal_open is a one-shot request from the friends code: its size and position are
		// applied only on the frame the modal opens.
		if (shared->modal_open) {
			ImGui::OpenPopup("THE_MODAL");
			shared->modal_open = false;
			ImGui::SetNextWindowSize(ImVec2(shared->modal_width, shared->modal_height));
			ImGui::SetNextWindowPos(ImVec2(300, 100));
		}
		// modal_shown and shown_draw record what this frame drew, so tests can check which modal
		// draw function ran; the draw is called with a null session.
		modal_shown = false;
		if (ImGui::BeginPopup("THE_MODAL", ImGuiWindowFlags_NoTitleBar)) {
			modal_shown = true;
			shown_draw = shared->modal_draw;
			shared->modal_draw(nullptr, shared->modal_arg, shared);
			ImGui::EndPopup();
		}
		ImGui::End();
		return false;
	}
	bool frames_until(UiHarness &ui, const std::function<bool()> &done)
	{
		// One frame is drawn per wait_until check, so UI state and polled requests move forward
		// between checks.
		return tovrin_test::wait_until([&] {
			ui.frame([&] { return draw(); });
			return done();
		});
	}
	void open_and_choose(UiHarness &ui, const std::string &item)
	{
		open_popup = true;
		// It waits for the item to be drawn before clicking, then draws one more frame so a modal
		// opened by the click is shown; a failed ASSERT only returns from this helper.
		ASSERT_TRUE(frames_until(ui, [&] { return ui.find(item) != nullptr; })) << item;
		ASSERT_TRUE(ui.click(item, [&] { return draw(); })) << item;
		ui.frame([&] { return draw(); });
	}
	std::unique_ptr<tovrin_test::InProcessService> service;
	std::unique_ptr<WebPool, PoolDeleter> pool;
	WebHost api{};
	WebSession my_session{};
	uint32_t me = 0, otto = 0, ottilie = 0;
	std::unique_ptr<UiFriendsState> state;
	bool open_popup = false;
	bool modal_shown = false;
	UiModalDraw shown_draw = nullptr;
};

TEST_F(Friends, SearchStartsAtThreeCharactersOnceAndSendsARequest)
{
	UiHarness ui;
	auto root = [&] { return draw(); };
	open_and_choose(ui, "\xee\xa8\xa2  Add Friend");
	ASSERT_TRUE(modal_shown);
	EXPECT_EQ(shown_draw, ui_add_friend_modal);
	struct Step {
		const char *typed;
		const char *last_searched; // after the step
	} steps[] = {{"ot", ""}, {"t", "ott"}, {"", "ott"}};
	for (const Step &s : steps) {
		ui.type(s.typed, root);
		EXPECT_STREQ(state->last_search, s.last_searched) << s.typed;
		if (!s.last_searched[0]) {
			EXPECT_EQ(state->search_request.task, 0u);
		}
	}
	// Both other users, otto and ottilie, contain "ott", so two results are expected.
	ASSERT_TRUE(frames_until(ui, [&] { return state->results.count == 2; }));
	// The same text again does not repeat the search.
	ui.frame(root);
	// After the results have arrived, one more frame with unchanged text must not start the search
	// again.
	EXPECT_NE(state->search_request.state, WEB_RUNNING);
	EXPECT_TRUE(ui.find("No results.") == nullptr);

	// Both results have an add link; the first drawn is the first result.
	const std::string first = state->results.results[0].name;
	const uint32_t target = state->results.results[0].id;
	// Clicking the first add glyph sends to the first result; for otto with id 2 the expected
	// title would read "Friend request sent to otto#2.".
	ASSERT_TRUE(ui.click("\xee\xa8\xa2", root));
	ASSERT_TRUE(frames_until(ui, [&] { return ui.shared.kind != UI_NOTICE_NONE; }));
	char title[128];
	snprintf(title, sizeof(title), "Friend request sent to %s#%u.", first.c_str(), target);
	EXPECT_STREQ(ui.shared.title, title);
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_INFO);
	EXPECT_STREQ(ui.shared.action_label, "Dismiss");
	ui.frame(root);
	EXPECT_FALSE(modal_shown) << "sending closes the modal";
	// The outgoing list is fetched again and holds the target.
	ASSERT_TRUE(frames_until(ui, [&] { return state->outgoing.count == 1; }));
	EXPECT_EQ(state->outgoing.requests[0].id, target);
}

TEST_F(Friends, AFriendShowsACheckThatSendsNothing)
{
	// The friendship is made directly on the service, so the search result arrives with is_friend
	// set.
	ASSERT_TRUE(service->add_friendship(me, otto));
	UiHarness ui;
	auto root = [&] { return draw(); };
	open_and_choose(ui, "\xee\xa8\xa2  Add Friend");
	ui.type("otto", root);
	ASSERT_TRUE(frames_until(ui, [&] { return state->results.count == 1; }));
	EXPECT_EQ(state->results.results[0].is_friend, 1);
	ASSERT_TRUE(ui.find(UI_ICON_CHECK));
	EXPECT_FALSE(ui.find("\xee\xa8\xa2"));
	// Clicking the check must start no send request and must leave the add-friend modal open.
	ASSERT_TRUE(ui.click(UI_ICON_CHECK, root));
	EXPECT_EQ(state->send_request.task, 0u);
	EXPECT_TRUE(modal_shown);
}

TEST_F(Friends, IncomingCountAndAnswers)
{
	// Two other users send requests first, so the popup's entry reads "(2)" once the upkeep has
	// fetched both.
	send_request(otto, me);
	send_request(ottilie, me);
	UiHarness ui;
	auto root = [&] { return draw(); };
	ASSERT_TRUE(frames_until(ui, [&] { return state->incoming.count == 2; }));
	open_and_choose(ui, "\xee\xa8\xa3  View Friend Requests (2)");
	ASSERT_TRUE(modal_shown);
	EXPECT_EQ(shown_draw, ui_friend_requests_modal);
	// Accept the first (its check), decline the other (the first cross left after it).
	const uint32_t first = state->incoming.requests[0].id;
	ASSERT_TRUE(ui.click(UI_ICON_CHECK, root));
	ASSERT_TRUE(frames_until(ui, [&] { return state->incoming.count == 1; }));
	// After the accept, only one request is left, so the first cross still drawn declines it.
	ASSERT_TRUE(ui.click(UI_ICON_CLOSE, root));
	ASSERT_TRUE(frames_until(ui, [&] { return state->incoming.count == 0; }));
	ui.frame(root);
	EXPECT_TRUE(ui.find("No pending friend requests."));
	// Only the accepted request becomes a friendship on the service; the declined one adds none.
	auto mine = friends_of(me);
	ASSERT_EQ(mine->count, 1);
	EXPECT_EQ(mine->friends[0].user_id, first);
}

// On the program's own clock (no test time), a frame 30 ms after the incoming requests came in
// is well inside their interval: nothing is fetched again.
TEST_F(Friends, IncomingRequestsOnTheRealClockWaitTheirInterval)
{
	send_request(otto, me);
	// Zero switches the upkeep to the program's own clock, as the header's field comment says.
	state->now_ms = 0;
	UiHarness ui;
	ASSERT_TRUE(frames_until(ui, [&] { return state->incoming.count == 1; }));
	const uint64_t fetched = state->incoming_last;
	// A non-zero incoming_last shows the fetch recorded when it ran.
	ASSERT_NE(fetched, 0u);
	const uint64_t seen = VYR_Timestamp();
	ASSERT_TRUE(tovrin_test::wait_until([&] { return VYR_Timestamp() - seen >= 30000; }));
	ui.frame([&] { return draw(); });
	EXPECT_EQ(state->incoming_last, fetched) << "fetched again before the interval";
	EXPECT_NE(state->incoming_request.state, WEB_RUNNING);
	EXPECT_EQ(state->incoming.count, 1);
}

TEST_F(Friends, PermissionsChangeOnceAndUnfriend)
{
	// The friendship comes straight from the service; the popup is opened by the flag, and no menu
	// item is clicked.
	ASSERT_TRUE(service->add_friendship(me, otto));
	UiHarness ui;
	auto root = [&] { return draw(); };
	open_popup = true;
	// A friend's item: the name, after room for the avatar when there is one.
	std::string item;
	// The widget log is scanned every frame because the friend's label is either the bare name or
	// the name padded with spaces.
	ASSERT_TRUE(frames_until(ui, [&] {
		for (const UiWidgetRecord &r : ui_widget_log())
			if (r.label == "otto" || r.label == "              otto") item = r.label;
		return !item.empty();
	}));
	ASSERT_TRUE(ui.click(item, root));
	ui.frame(root);
	ASSERT_TRUE(modal_shown);
	EXPECT_EQ(shown_draw, ui_friend_modal);
	ASSERT_TRUE(ui.find("Mouse Control"));
	EXPECT_TRUE(ui.find("Mouse Control")->enabled);
	// The service's record before the change is kept, so each permission can be compared
	// afterwards.
	const auto before = friends_of(me);
	ASSERT_EQ(before->count, 1);

	ASSERT_TRUE(ui.click("Mouse Control", root));
	// Each frame the boxes are disabled exactly while the change runs.
	ASSERT_TRUE(frames_until(ui, [&] {
		// On every frame, the box's enabled state must be the opposite of whether the permissions
		// request is running.
		const bool running = state->permissions_request.state == WEB_RUNNING;
		EXPECT_EQ(ui.find("Mouse Control")->enabled, !running);
		return !running;
	}));
	auto mine = friends_of(me);
	ASSERT_EQ(mine->count, 1);
	// Only the mouse permission changed, on the service and in the modal's record.
	EXPECT_EQ(mine->friends[0].mouse, !before->friends[0].mouse);
	EXPECT_EQ(mine->friends[0].gamepad, before->friends[0].gamepad);
	EXPECT_EQ(mine->friends[0].keyboard, before->friends[0].keyboard);
	EXPECT_EQ(mine->friends[0].skip_approval, before->friends[0].skip_approval);
	// The modal's own friend record must match the service after the change, not only the service
	// itself.
	EXPECT_EQ(state->friends.friends[0].mouse, mine->friends[0].mouse);

	// Clicking Unfriend closes the modal on the next frame; the notice appears only once the
	// request has finished.
	ASSERT_TRUE(ui.click("Unfriend", root));
	ui.frame(root);
	EXPECT_FALSE(modal_shown);
	ASSERT_TRUE(frames_until(ui, [&] { return ui.shared.kind != UI_NOTICE_NONE; }));
	char title[128];
	snprintf(title, sizeof(title), "You have unfriended otto#%u.", otto);
	EXPECT_STREQ(ui.shared.title, title);
	EXPECT_STREQ(ui.shared.message, "They will no longer see or have access to your computers.");
	EXPECT_EQ(friends_of(me)->count, 0);
}

TEST_F(Friends, FailedFetchEmptiesAndBacksOffIncoming)
{
	UiHarness ui;
	send_request(otto, me);
	ASSERT_TRUE(frames_until(ui, [&] { return state->incoming.count == 1; }));
	// With the service stopped, every incoming fetch fails from here on.
	service->stop();
	// The expected intervals follow 20000 times 1.5 with a cap at 60000: 30000, 45000, then 67500
	// held to 60000, then 60000 again.
	const double expected[] = {30000, 45000, 60000, 60000};
	for (double interval : expected) {
		// Moving the test clock one past the current interval makes the next incoming fetch due on
		// the following frame.
		state->now_ms += static_cast<uint64_t>(state->incoming_interval) + 1;
		ui.frame([&] { return draw(); });
		ASSERT_TRUE(frames_until(ui, [&] { return state->incoming_request.state != WEB_RUNNING; }));
		// A failed fetch leaves the incoming list empty, and each failure shows the same error
		// title.
		EXPECT_EQ(state->incoming.count, 0);
		EXPECT_EQ(state->incoming_interval, interval);
		EXPECT_STREQ(ui.shared.title, "Error [-800]");
	}
}

} // namespace

namespace
{

using namespace tovrin::app;

// Names from the service reach Dear ImGui escaped: "##" neither hides the rest nor becomes an id,
// and two friends whose names differ only after "##" stay two items.
TEST(FriendNames, HashesShowInFullAndKeepItemsApart)
{
	auto state = std::make_unique<UiFriendsState>();
	// The friend list is filled by hand after clearing, with ids 100, 101 and 102, so no request
	// is needed.
	ui_friends_clear(state.get());
	const char *names[] = {"ab##cd", "ab##ef", "###"};
	for (const char *name : names) {
		tovrin::app::WebFriend &fr = state->friends.friends[state->friends.count];
		fr.user_id = 100 + static_cast<uint32_t>(state->friends.count);
		snprintf(fr.user_name, sizeof(fr.user_name), "%s", name);
		state->friends.count++;
	}
	UiHarness ui;
	bool open = true;
	auto root = [&] {
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
		ImGui::Begin("ROOT_WINDOW", nullptr, ImGuiWindowFlags_NoTitleBar);
		ImGui::SetCursorPos(ImVec2(20, 400));
		if (open) ImGui::OpenPopup("FRIENDS_POPUP");
		open = false;
		// The popup is drawn with a null pool and a null session, so what it shows is only the
		// list filled above.
		ui_friends_popup(state.get(), nullptr, tovrin::app::WebHost{"127.0.0.1", 1}, nullptr);
		ImGui::End();
		return false;
	};
	ui.frame(root);
	ui.frame(root);
	std::vector<const UiWidgetRecord *> items;
	for (const UiWidgetRecord &r : ui_widget_log())
		for (const char *name : names) {
			char escaped[80];
			ui_escape_label(name, escaped, sizeof(escaped));
			// Leading spaces, which leave room for an avatar, are stripped before the label is
			// compared with each escaped name.
			const std::string label = r.label.substr(r.label.find_first_not_of(' '));
			if (label == escaped) items.push_back(&r);
		}
	ASSERT_EQ(items.size(), 3u);
	// Adjacent items must have different ids even though "ab##cd" and "ab##ef" share everything
	// before the hashes.
	EXPECT_NE(items[0]->id, items[1]->id);
	EXPECT_NE(items[1]->id, items[2]->id);
	// The text after "##" is shown.
	EXPECT_NE(items[0]->label.find("cd"), std::string::npos);
	EXPECT_NE(items[1]->label.find("ef"), std::string::npos);
}

} // namespace
