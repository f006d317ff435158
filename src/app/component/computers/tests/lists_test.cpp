// The Computers and Lumara pages drawn headless against the in-process service: refresh and its
// back-off, the card order, connecting and sharing from a card, the join box and the game cards.
// test-labels: integration threads
#include "lists.h"

#include "main/config.h"
#include "service.h"
#include "testing/ui_harness.h"
#include "wait.h"

#include <vyr/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace tovrin::app;
using namespace tovrin::app;

// One record per call of the connect hook; a null name or secret is kept as "(none)" so the tests
// can tell it apart from an empty string.
struct Connect {
	std::string peer_id, name, secret;
};
// The hooks are plain function pointers with no user argument, so what they record lives in
// globals; SetUp empties them before each test.
std::vector<Connect> connects;
std::vector<std::string> secrets_set;
// Each entry pairs the action number with the host secret carried by the Settings passed as the
// action's argument.
std::vector<std::pair<int32_t, std::string>> actions; // action, host secret of the applied settings
// The status record_set_config hands back; a test sets a failing status to see a share refused.
TovrinStatus set_config_result = TOVRIN_OK;
int32_t disconnects = 0;

// Stands in for ctx.connect: records the peer id (null as ""), the connection name and the host
// secret, and reports 0.
int32_t record_connect(ViewState *, Tovrin *, const Settings *, const char *peer_id, const char *name,
                       const char *secret, ActionFunc, const ViewHandle *)
{
	connects.push_back({peer_id ? peer_id : "", name ? name : "(none)", secret ? secret : "(none)"});
	return 0;
}
// Records the secret of each host config the lists apply; stopping a share shows up here as an
// empty secret.
TovrinStatus record_set_config(Tovrin *, const TovrinHostConfig *cfg, const char *)
{
	secrets_set.push_back(cfg->secret);
	return set_config_result;
}
// Reads the argument as a Settings, so every action raised in these tests must carry one.
void record_action(const ViewHandle *, int32_t action, const void *argument)
{
	actions.emplace_back(action, static_cast<const Settings *>(argument)->host.secret);
}
// Counts the calls made through ctx.disconnect, which the status row's Cancel uses.
void record_disconnect(Tovrin *)
{
	disconnects++;
}

// web_pool_destroy takes the address of the pointer, so a plain delete or default deleter would
// not fit.
struct PoolDeleter {
	void operator()(WebPool *pool) const { web_pool_destroy(&pool); }
};

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	std::string text;
	if (!f) return text;
	char buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
		text.append(buffer, n);
	fclose(f);
	return text;
}

class Lists : public ::testing::Test
{
      protected:
	// Each test gets a fresh list and settings; now_ms is a fixed nonzero test clock, because 0
	// would make the lists read the real clock.
	void SetUp() override
	{
		connects.clear();
		secrets_set.clear();
		actions.clear();
		disconnects = 0;
		set_config_result = TOVRIN_OK;
		list = std::make_unique<UiListState>();
		settings = std::make_unique<Settings>();
		// Lumara switched on, so the status row offers the Lumara link unless a test turns it off.
		settings->app_lumara = 1;
		ctx.connect = record_connect;
		ctx.host_set_config = record_set_config;
		ctx.disconnect = record_disconnect;
		ctx.action = record_action;
		ctx.settings = settings.get();
		ctx.online = true;
		ctx.web_session = &session;
		ctx.now_ms = 1000;
	}
	// Runs before the members are destroyed: the pool is declared after the list, so it is
	// destroyed first, and the list's requests must be dropped while it still exists; tests
	// without a service have no pool.
	void TearDown() override
	{
		if (pool) ui_lists_clear(list.get(), pool.get());
	}

	// Starts the service with a user owning two computers and a friend owning one.
	void start_service()
	{
		service = std::make_unique<tovrin_test::InProcessService>("");
		ASSERT_EQ(service->status(), 0);
		user = service->add_user("mira", "mira@example.test", "password-1");
		friend_id = service->add_user("otto", "otto@example.test", "password-2");
		ASSERT_TRUE(user && friend_id);
		ASSERT_TRUE(service->add_friendship(user, friend_id));
		// The friend's computer is added before the user's own, so an own-first order in the list
		// comes from the lists code, not from the order the service stores them in.
		friend_peer = service->add_host(friend_id, "Otto's Desk");
		own_peer = service->add_host(user, "Mira's Tower");
		ASSERT_FALSE(friend_peer.empty());
		ASSERT_FALSE(own_peer.empty());
		// The session id signs the fetches in as the user, whose list then holds both computers
		// through the friendship.
		snprintf(session.session_id, sizeof(session.session_id), "%s",
		         service->session(user).c_str());
		std::string ca = read_text(service->ca_path());
		// The pool gets the service's certificate authority read from disk, so its HTTPS requests
		// to the loopback service can be verified.
		pool.reset(web_pool_create(0, ca.data(), ca.size()));
		ASSERT_TRUE(pool);
		ctx.pool = pool.get();
		ctx.api = WebHost{"127.0.0.1", service->port()};
		ctx.user_id = user;
	}

	// Mirrors one page frame: the refresh runs first so a request started or answered shows in the
	// same frame's drawing. The card height is 330 for games and 280 for computers, in 4 columns
	// of 220.
	bool draw(uint32_t page)
	{
		ui_lists_refresh(list.get(), &ctx, page);
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
		ImGui::Begin("ROOT_WINDOW", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
		const int32_t kind = page == UI_PAGE_LUMARA ? UI_LIST_GAMES : UI_LIST_COMPUTERS;
		ui_list_status_row(list.get(), &ctx, kind);
		ui_host_list(list.get(), &ctx, 1000, 220, kind == UI_LIST_GAMES ? 330 : 280, kind, 4);
		ui_join_box(list.get(), &ctx);
		ImGui::End();
		return false;
	}

	// Draws frames until the page's request has finished.
	bool frames_until_idle(UiHarness &ui, uint32_t page)
	{
		// A pointer to the live handle, so each poll reads the request's current state and not a
		// copy.
		const WebHandle *request =
		        page == UI_PAGE_LUMARA ? &list->games_request : &list->computers_request;
		// Keeps drawing frames, each of which polls the request, until it is no longer running;
		// the result is wait_until's own.
		return tovrin_test::wait_until([&] {
			ui.frame([&] { return draw(page); });
			return request->state != WEB_RUNNING;
		});
	}

	std::unique_ptr<UiListState> list;
	std::unique_ptr<Settings> settings;
	WebSession session{};
	UiListContext ctx{};
	std::unique_ptr<tovrin_test::InProcessService> service;
	std::unique_ptr<WebPool, PoolDeleter> pool;
	uint32_t user = 0, friend_id = 0;
	std::string own_peer, friend_peer;
};

TEST(JoinBox, ReadsPeerIdsAndShareLinks)
{
	const std::string peer27 = "2abcdefghijklmnopqrstuvwxyz";
	ASSERT_EQ(peer27.size(), 27u);
	struct Case {
		std::string text;
		bool joins;
		std::string peer, secret;
	} cases[] = {
	        {"", false, "", ""},
	        {peer27.substr(0, 26), false, "", ""},
	        {peer27, true, peer27, ""},
	        {peer27 + "/1234abcd/", true, peer27, "1234abcd"},
	        {peer27 + "/1234abcd", true, peer27, "1234abcd"}, // the closing slash is not needed
	        {peer27 + "x1234abcd/", true, peer27, ""},        // no slash after the peer id
	        {"https://share.test/g/" + peer27 + "/0badcafe/", true, peer27, "0badcafe"},
	        {"https://share.test/g/" + peer27.substr(0, 20), false, "", ""},
	        {"https://elsewhere.test/g/" + peer27, true,
	         "https://elsewhere.test/g/" + peer27.substr(0, 2), ""},
	};
	for (const Case &c : cases) {
		// Room for 27 + NUL and 8 + NUL; both buffers are checked even when nothing joins, so the
		// parse must leave them empty then.
		char peer[32], secret[16];
		EXPECT_EQ(ui_join_parse(c.text.c_str(), "share.test", peer, sizeof(peer), secret,
		                        sizeof(secret)),
		          c.joins)
		        << c.text;
		EXPECT_EQ(std::string(peer), c.peer) << c.text;
		EXPECT_EQ(std::string(secret), c.secret) << c.text;
	}
}

// The expected height is rows of cards, 20 between rows, 80 more, and 50 per row on game cards.
// For example, 7 cards in 5 columns make 2 rows: 20 + 560 + 80 = 660; 6 games at 330 give 20 + 660
// + 80 + 100 = 860; 128 cards in 5 columns make 26 rows.
TEST(HostGrid, HeightFollowsRowsAndKind)
{
	UiHarness ui;
	struct Case {
		int32_t count, columns, kind;
		float card, rows;
	} cases[] = {
	        {7, 5, UI_LIST_COMPUTERS, 280, 2},   {5, 5, UI_LIST_COMPUTERS, 280, 1},
	        {6, 5, UI_LIST_GAMES, 330, 2},       {1, 1, UI_LIST_GAMES, 225, 1},
	        {128, 5, UI_LIST_COMPUTERS, 75, 26},
	};
	for (const Case &c : cases) {
		float height = 0;
		// The height is taken inside a frame, where the page itself asks for it.
		ui.frame([&] {
			height = ui_host_list_height(c.count, c.columns, c.card, c.kind);
			ImGui::Begin("ROOT_WINDOW");
			ImGui::Text("%.0f", height);
			ImGui::End();
			return false;
		});
		const float expected = (c.rows - 1) * 20 + c.rows * c.card + 80 +
		                       (c.kind == UI_LIST_GAMES ? c.rows * 50 : 0);
		EXPECT_FLOAT_EQ(height, expected) << c.count << " in " << c.columns;
	}
	// The empty case is special: the formula would give 60 for no rows, but the grid reports 0.
	EXPECT_FLOAT_EQ(ui_host_list_height(0, 5, 280, UI_LIST_COMPUTERS), 0);
}

// Two computers: only the own card has "Share" and only the friend's has "Connect". The connect
// hook gets the card's name and a null secret. With the client busy both buttons are disabled, and
// a click finds the button but connects nothing.
TEST_F(Lists, OwnComputerFirstAndConnectFromCard)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	UiHarness ui;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ui.frame(root);
	EXPECT_TRUE(ui.find("Loading...")) << "the empty text while the first fetch runs";
	ASSERT_TRUE(frames_until_idle(ui, UI_PAGE_COMPUTERS));
	ui.frame(root);
	ASSERT_EQ(list->computers.count, 2);
	EXPECT_EQ(std::string(list->computers.hosts[0].peer_id), own_peer);
	EXPECT_EQ(std::string(list->computers.hosts[1].peer_id), friend_peer);
	// The own computer's card (with "Share") comes first in the row.
	ASSERT_TRUE(ui.find("Share") && ui.find("Connect"));
	EXPECT_LT(ui.find("Share")->min.x, ui.find("Connect")->min.x);

	ASSERT_TRUE(ui.click("Connect", root));
	ASSERT_EQ(connects.size(), 1u);
	EXPECT_EQ(connects[0].peer_id, friend_peer);
	EXPECT_EQ(connects[0].name, "Otto's Desk");
	EXPECT_EQ(connects[0].secret, "(none)");

	// A busy client disables the buttons.
	list->client_busy = true;
	ui.frame(root);
	ASSERT_TRUE(ui.find("Connect"));
	EXPECT_FALSE(ui.find("Connect")->enabled);
	EXPECT_FALSE(ui.find("Share")->enabled);
	EXPECT_TRUE(ui.click("Connect", root));
	EXPECT_EQ(connects.size(), 1u);
}

// On the program's own clock (no test time), frames slower than the service's answer: each frame
// comes only once the worker has the answer and 30 ms have passed. The first answer must be read,
// not dropped by a restart that a clock read in the wrong unit made due at every frame.
TEST_F(Lists, SlowFramesOnTheRealClockReadTheFirstAnswer)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	// 0 switches the lists to the program's own clock for this test.
	ctx.now_ms = 0;
	UiHarness ui;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ui.frame(root);
	ASSERT_NE(list->computers_request.task, 0u) << "entering the page starts the fetch";
	// The fetch's start time; if a premature restart happened, last_refresh would move and this
	// comparison would fail.
	const uint64_t started = list->last_refresh;
	constexpr int kFrames = 8;
	int frames = 1;
	for (; frames < kFrames && list->computers.count == 0; frames++) {
		const uint64_t frame_start = VYR_Timestamp();
		ASSERT_TRUE(tovrin_test::wait_until([&] {
			const uint32_t task = list->computers_request.task;
			// A task of 0 means the handle has already been collected; otherwise the pool's own
			// state says whether the worker is done.
			const bool answered = task == 0 || VYR_ThreadPoolState(pool->threads, task,
			                                                       nullptr) != VYR_POOL_RUNNING;
			return answered && VYR_Timestamp() - frame_start >= 30000;
		}));
		ui.frame(root);
	}
	EXPECT_EQ(list->computers.count, 2) << "after " << frames << " frames";
	EXPECT_EQ(list->last_refresh, started) << "the fetch was started again before its interval";
	EXPECT_EQ(frames, 2) << "the answer is read on the frame after it arrived";
	ui.frame(root);
	EXPECT_TRUE(ui.find("Reload")) << "nothing runs once the list is in";
}

// "Share" makes an 8-character lowercase hex secret, sets it on the host and applies settings
// carrying it. ctx.settings still has no secret until the test copies it in, so the action's
// argument must be a Settings other than ctx.settings. Stopping applies an empty secret and
// reports success.
TEST_F(Lists, ShareThenStopSharing)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	UiHarness ui;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ASSERT_TRUE(frames_until_idle(ui, UI_PAGE_COMPUTERS));
	ui.frame(root);
	ASSERT_TRUE(ui.click("Share", root));
	ASSERT_EQ(secrets_set.size(), 1u);
	const std::string secret = secrets_set[0];
	ASSERT_EQ(secret.size(), 8u);
	EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
	ASSERT_EQ(actions.size(), 1u);
	EXPECT_EQ(actions[0].first, ACTION_APPLY);
	EXPECT_EQ(actions[0].second, secret);
	EXPECT_STREQ(ui.shared.title, "Share link generated and copied to clipboard.");
	EXPECT_STREQ(ui.shared.action_label, "Got It");
	EXPECT_EQ(ui.shared.duration_ms, 10000);
	char link[160];
	ui_share_link(link, sizeof(link), ui_share_host, own_peer.c_str(), secret.c_str());
	EXPECT_EQ(std::string(link),
	          "https://" + std::string(ui_share_host) + "/g/" + own_peer + "/" + secret + "/");

	// The main loop applies the record; the card then shows the link and the cross.
	snprintf(settings->host.secret, sizeof(settings->host.secret), "%s", secret.c_str());
	ui.frame(root);
	EXPECT_FALSE(ui.find("Share"));
	ASSERT_TRUE(ui.click(UI_ICON_CLOSE, root));
	ASSERT_EQ(secrets_set.size(), 2u);
	EXPECT_EQ(secrets_set[1], "");
	ASSERT_EQ(actions.size(), 2u);
	EXPECT_EQ(actions[1].second, "");
	EXPECT_STREQ(ui.shared.message, "Your share link has been invalidated.");
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_SUCCESS);
}

// A refused host config raises an error notice and applies no settings, so the secret is never
// saved.
TEST_F(Lists, RefusedShareReportsAndAppliesNothing)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	set_config_result = TOVRIN_NOT_RUNNING;
	UiHarness ui;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ASSERT_TRUE(frames_until_idle(ui, UI_PAGE_COMPUTERS));
	ui.frame(root);
	ASSERT_TRUE(ui.click("Share", root));
	EXPECT_EQ(secrets_set.size(), 1u);
	EXPECT_TRUE(actions.empty());
	EXPECT_EQ(ui.shared.kind, UI_NOTICE_ERROR);
}

// With the service gone each failed fetch empties the list and stretches the interval by half,
// capped at 60000: 20000, 30000, 45000, 60000, 60000. The clock is moved one past the interval so
// each fetch is due.
TEST_F(Lists, FailedFetchEmptiesAndBacksOff)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	UiHarness ui;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ASSERT_TRUE(frames_until_idle(ui, UI_PAGE_COMPUTERS));
	ASSERT_EQ(list->computers.count, 2);
	// The service goes away: each fetch fails, the list empties and the interval grows.
	service->stop();
	const double expected[] = {30000, 45000, 60000, 60000};
	for (double interval : expected) {
		ctx.now_ms += static_cast<uint64_t>(list->refresh_interval) + 1;
		ASSERT_TRUE(frames_until_idle(ui, UI_PAGE_COMPUTERS));
		EXPECT_EQ(list->computers.count, 0);
		EXPECT_EQ(list->refresh_interval, interval);
		EXPECT_EQ(ui.shared.kind, UI_NOTICE_ERROR);
		EXPECT_STREQ(ui.shared.title, "Error [-800]");
	}
	ui.frame(root);
	EXPECT_TRUE(ui.find("You have no computers available right now."));
	// Not yet due: nothing starts.
	ctx.now_ms += 1000;
	ui.frame(root);
	EXPECT_NE(list->computers_request.state, WEB_RUNNING);
	// Reload makes it due at once.
	ASSERT_TRUE(ui.click("Reload", root));
	ui.frame(root);
	EXPECT_EQ(list->last_refresh, ctx.now_ms);
}

// A fetch starts only for the page on show, and only when online with no problems active; the
// Settings page fetches neither list. last_refresh is nonzero exactly when one started. A started
// request is seen as either still running or holding a task.
TEST_F(Lists, OnlyTheShownPageFetchesAndOnlyWhenAllowed)
{
	ASSERT_NO_FATAL_FAILURE(start_service());
	UiHarness ui;
	struct Case {
		uint32_t page;
		bool online, problems;
		bool computers, games;
	} cases[] = {
	        {UI_PAGE_COMPUTERS, true, false, true, false},
	        {UI_PAGE_LUMARA, true, false, false, true},
	        {UI_PAGE_SETTINGS, true, false, false, false},
	        {UI_PAGE_COMPUTERS, false, false, false, false},
	        {UI_PAGE_LUMARA, true, true, false, false},
	};
	for (const Case &c : cases) {
		// Each case starts from an empty state, so a due time or request left by the case before
		// cannot count.
		ui_lists_clear(list.get(), pool.get());
		ctx.online = c.online;
		ctx.problems = c.problems;
		ui.frame([&] { return draw(c.page); });
		EXPECT_EQ(list->last_refresh != 0, c.computers || c.games) << c.page;
		EXPECT_EQ(list->computers_request.state == WEB_RUNNING || list->computers_request.task != 0,
		          c.computers)
		        << c.page;
		EXPECT_EQ(list->games_request.state == WEB_RUNNING || list->games_request.task != 0, c.games)
		        << c.page;
		// Both requests are drained before the next case clears the list; the results are not
		// checked because a case may have started neither.
		frames_until_idle(ui, UI_PAGE_COMPUTERS);
		frames_until_idle(ui, UI_PAGE_LUMARA);
	}
}

// A game answer parsed by the web layer, drawn as cards.
const char *kGames = R"({"data":[
 {"peer_id":"2aaaaaaaaaaaaaaaaaaaaaaaaaa","build":"1","game_id":"","players":3,"max_players":3,
  "name":"Full ##House","self":false,"user":{"id":9,"name":"kai","team_id":""}},
 {"peer_id":"2bbbbbbbbbbbbbbbbbbbbbbbbbb","build":"1","game_id":"","players":1,"max_players":4,
  "name":"Open Table","self":false,"user":{"id":10,"name":"lea","team_id":""}}]})";

// The games are parsed in directly, the refresh is marked just done and fetching is off. Card 0 is
// full (3 of 3) and shows a disabled "Full"; card 1 shows a disabled "Connecting..." while the
// client is busy, else an enabled "Join" that connects with its peer id and name.
TEST_F(Lists, GameCardsSeatsFullAndHoverPausesRefresh)
{
	UiHarness ui;
	ASSERT_EQ(web_parse_hosts(kGames, strlen(kGames), &list->games), 0);
	list->last_refresh = ctx.now_ms; // fetched just now
	ctx.online = false;              // nothing to fetch in this test
	auto root = [&] { return draw(UI_PAGE_LUMARA); };
	ui.frame(root);
	struct Case {
		int32_t index;
		bool busy;
		const char *button;
		bool enabled;
	} cases[] = {{0, false, "Full", false}, {1, true, "Connecting...", false}, {1, false, "Join", true}};
	for (const Case &c : cases) {
		list->client_busy = c.busy;
		// Hover the card's portrait (the child frame 2000 + index).
		ImVec2 centre;
		// The portrait's child window is found by id, and a point 110 to the right (half the 220
		// card width) and 150 down is taken inside it.
		ui.with_context([&] {
			ImGuiWindow *card = nullptr;
			for (ImGuiWindow *w : GImGui->Windows)
				if (w->ChildId == static_cast<ImGuiID>(2000 + c.index)) card = w;
			if (card) centre = ImVec2(card->Pos.x + 110, card->Pos.y + 150);
			return card != nullptr;
		});
		ui.move_to(centre.x, centre.y);
		// Two frames after the move, so the card has drawn with the pointer over it and set the
		// hover flag.
		ui.frame(root);
		ui.frame(root);
		EXPECT_TRUE(list->card_hovered) << c.index;
		ASSERT_TRUE(ui.find(c.button)) << c.index;
		EXPECT_EQ(ui.find(c.button)->enabled, c.enabled);
		// While hovered, a due refresh does not start.
		ctx.online = true;
		// A minute on makes the refresh due, and fetching is allowed for one frame; the hovered
		// card must still hold it back.
		ctx.now_ms += 60000;
		ui.frame(root);
		EXPECT_NE(list->games_request.state, WEB_RUNNING);
		ctx.online = false;
		if (c.enabled) {
			ASSERT_TRUE(ui.click(c.button, root));
			ASSERT_EQ(connects.size(), 1u);
			EXPECT_EQ(connects[0].peer_id, "2bbbbbbbbbbbbbbbbbbbbbbbbbb");
			EXPECT_EQ(connects[0].name, "Open Table");
		}
	}
}

// A 26-character id leaves "Join" disabled; a click then connects nothing and keeps the text. A
// valid id or link connects with no name, a null secret for a bare id, and empties the text.
TEST_F(Lists, JoinButtonConnectsAndEmptiesTheText)
{
	UiHarness ui;
	ctx.online = false;
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	struct Case {
		const char *text;
		bool joins;
		const char *secret;
	} cases[] = {
	        {"2abcdefghijklmnopqrstuvwxy", false, ""},
	        {"2abcdefghijklmnopqrstuvwxyz", true, "(none)"},
	        {"2abcdefghijklmnopqrstuvwxyz/1234abcd/", true, "1234abcd"},
	};
	for (const Case &c : cases) {
		connects.clear();
		snprintf(list->join_text, sizeof(list->join_text), "%s", c.text);
		ui.frame(root);
		ASSERT_TRUE(ui.find("Join"));
		EXPECT_EQ(ui.find("Join")->enabled, c.joins);
		ASSERT_TRUE(ui.click("Join", root));
		ASSERT_EQ(connects.size(), c.joins ? 1u : 0u) << c.text;
		if (c.joins) {
			EXPECT_EQ(connects[0].peer_id, "2abcdefghijklmnopqrstuvwxyz");
			EXPECT_EQ(connects[0].secret, c.secret);
			EXPECT_EQ(connects[0].name, "(none)");
			EXPECT_STREQ(list->join_text, "");
		} else {
			EXPECT_STREQ(list->join_text, c.text);
		}
	}
}

// While a connection waits, the status row offers "Cancel", which disconnects; once nothing waits,
// "Reload" is back in its place.
TEST_F(Lists, StatusRowWaitsAndCancels)
{
	UiHarness ui;
	ctx.online = false;
	ctx.waiting = true;
	ctx.waiting_name = "Otto's Desk";
	auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
	ui.frame(root);
	ASSERT_TRUE(ui.click("Cancel", root));
	EXPECT_EQ(disconnects, 1);
	ctx.waiting = false;
	ui.frame(root);
	EXPECT_FALSE(ui.find("Cancel"));
	EXPECT_TRUE(ui.find("Reload"));
}

} // namespace

namespace
{

TEST_F(Lists, LumaraLinkFollowsTheSwitch)
{
	ctx.online = false;
	struct Case {
		uint8_t lumara;
		bool shown;
	} cases[] = {{1, true}, {0, false}};
	// A fresh harness per case, so the navigation seen after the click belongs to that case alone.
	for (const Case &c : cases) {
		UiHarness ui;
		settings->app_lumara = c.lumara;
		auto root = [&] { return draw(UI_PAGE_COMPUTERS); };
		ui.frame(root);
		EXPECT_TRUE(ui.find("You have no computers available right now."));
		ASSERT_EQ(ui.find("Lumara") != nullptr, c.shown);
		if (c.shown) {
			// The link moves to the Lumara page in menu mode.
			ASSERT_TRUE(ui.click("Lumara", root));
			EXPECT_EQ(ui.nav.page, UI_PAGE_LUMARA);
			EXPECT_EQ(ui.nav.mode, UI_MODE_MENU);
		}
	}
}

} // namespace

// A full list draws only the cards in sight: the rest keep their place (the grid is as tall and
// scrolling brings them in) without costing a child window each.
TEST_F(Lists, CardsOutOfSightKeepTheirPlaceWithoutBeingDrawn)
{
	UiHarness ui;
	// Every slot is filled: "2" and 26 zero-padded digits make a 27-character peer id, and each
	// card gets its own name and owner.
	for (int32_t i = 0; i < kWebMaxHosts; i++) {
		WebHostRecord &h = list->computers.hosts[i];
		snprintf(h.peer_id, sizeof(h.peer_id), "2%026d", i);
		snprintf(h.name, sizeof(h.name), "Card %d", i);
		h.user_id = 100 + static_cast<uint32_t>(i);
	}
	list->computers.count = kWebMaxHosts;
	list->last_refresh = ctx.now_ms;
	ctx.online = false;
	float scroll_to = -1;
	auto root = [&] {
		ImGui::SetNextWindowPos(ImVec2(0, 0));
		ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
		ImGui::Begin("PAGE", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
		if (scroll_to >= 0) ImGui::SetScrollY(scroll_to);
		ui_host_list(list.get(), &ctx, 1000, 220, 280, UI_LIST_COMPUTERS, 4);
		ImGui::End();
		return false;
	};
	// Computer cards are child windows with ids 1000 + index; Active marks the ones begun in the
	// last frame.
	auto cards = [&] {
		return ui.with_context([&] {
			int32_t drawn = 0;
			for (ImGuiWindow *w : GImGui->Windows)
				if (w->ChildId >= 1000 && w->ChildId < 1000 + kWebMaxHosts && w->Active)
					drawn++;
			return drawn;
		});
	};
	auto drawn = [&](int32_t index) {
		return ui.with_context([&] {
			for (ImGuiWindow *w : GImGui->Windows)
				if (w->ChildId == static_cast<ImGuiID>(1000 + index)) return w->Active;
			return false;
		});
	};
	// Two frames, so the counts read a frame drawn after the window and grid have been laid out.
	ui.frame(root);
	ui.frame(root);
	const int32_t first = cards();
	EXPECT_GT(first, 0);
	EXPECT_LT(first, 16);
	EXPECT_TRUE(drawn(0));
	EXPECT_FALSE(drawn(127));
	// The grid is the child window with id 32; its height must equal the full 32 rows even though
	// most cards are not drawn.
	const float grid = ui.with_context([&] {
		for (ImGuiWindow *w : GImGui->Windows)
			if (w->ChildId == 32) return w->Size.y;
		return 0.0f;
	});
	EXPECT_EQ(grid, ui_host_list_height(kWebMaxHosts, 4, 280, UI_LIST_COMPUTERS));
	// Scrolling by the grid's height brings the end of the list into view, so the last card is
	// drawn and the first is not.
	scroll_to = grid;
	ui.frame(root);
	ui.frame(root);
	EXPECT_GT(cards(), 0);
	EXPECT_LT(cards(), 16);
	EXPECT_TRUE(drawn(127));
	EXPECT_FALSE(drawn(0));
}
