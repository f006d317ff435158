// The service's database at the size of a busy self-hosted deployment (10 000 users, 50 000 hosts,
// ten friends each): the queries every request or connection makes, timed through the storage
// interface, against a look-up of a user by id in the same file.
#include "auth.h"
#include "store.h"
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// Users take ids 1 to 10000, the same range pick draws from in main.
constexpr uint32_t kUsers = 10000;
// This gives 5 × 10000 = 50,000 hosts, and index 4 in each user's set is the game host.
constexpr int kHostsPerUser = 5; // four desktops and a game
constexpr int kFriendsPerUser = 10;
constexpr size_t kListLimit = 128; // as many as the API lists

struct Timing {
	double median_us = 0;
	double p99_us = 0;
};

// Runs query on each sampled user id and gives the median and p99 of one call.
Timing time_queries(const std::vector<uint32_t> &sample, const std::function<bool(uint32_t)> &query, bool *ok)
{
	std::vector<double> times;
	times.reserve(sample.size());
	for (uint32_t id : sample) {
		auto start = Clock::now();
		// A failed query clears *ok but is still timed, and the loop goes on.
		if (!query(id)) *ok = false;
		times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
	}
	std::sort(times.begin(), times.end());
	Timing t;
	// The median is at index size/2. The p99 is at size*99/100, capped at size-1; with 1000
	// samples that is index 990. The sample must not be empty.
	t.median_us = times[times.size() / 2];
	t.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
	return t;
}

// Both the e-mail and the session are rebuilt from the id alone, so the timed lookups need no
// stored table.
std::string email_of(uint32_t id)
{
	return "user" + std::to_string(id) + "@example.com";
}

std::string session_of(uint32_t id)
{
	return "bench-session-" + std::to_string(id);
}

bool fill(service::Store *store)
{
	for (uint32_t id = 1; id <= kUsers; id++) {
		service::UserRecord user;
		user.id = id;
		user.name = "user" + std::to_string(id);
		user.email = email_of(id);
		user.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$bench$bench"; // never checked here
		service::SessionRecord session;
		session.user_id = id;
		session.peer_id = "peer-" + std::to_string(id);
		if (!store->user_put(user) ||
		    !store->session_put(service::secret_digest(session_of(id)), session))
			return false;
		for (int h = 0; h < kHostsPerUser; h++) {
			service::HostRecord host;
			host.peer_id = "host-" + std::to_string(id) + "-" + std::to_string(h);
			host.owner = id;
			// The host name is (id*7919 + h) % 100000. For example, id 1 with h 0 gives "pc 7919",
			// and id 2 with h 1 gives "pc 15839".
			host.name = "pc " + std::to_string((id * 7919u + static_cast<uint32_t>(h)) % 100000u);
			host.mode = h == kHostsPerUser - 1 ? "game" : "desktop";
			// Every 100th user's hosts are public (100 users, 500 hosts), and every third user's
			// hosts are online.
			host.is_public = id % 100 == 0;
			host.online = id % 3 == 0;
			if (!store->host_put(host)) return false;
		}
	}
	// Friendships both ways, spread so that no block of ids is special.
	service::Grant grant;
	for (uint32_t id = 1; id <= kUsers; id++)
		for (int k = 1; k <= kFriendsPerUser / 2; k++) {
			// For id 1 and k = 1 to 5, other is 98, 195, 292, 389, 486. For id 9990 and k = 1,
			// (9989 + 97) % 10000 + 1 gives 87. With the reverse puts, each user ends up with its
			// 5 outgoing friends plus the 5 ids that point to it.
			uint32_t other = (id - 1 + static_cast<uint32_t>(k) * 97u) % kUsers + 1;
			if (!store->grant_put(id, other, grant) || !store->grant_put(other, id, grant))
				return false;
		}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	size_t samples = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 1000;
	tovrin_test::TempDir dir("tovrin-store-bench");
	std::string error;
	std::unique_ptr<service::Store> store = service::store_open(dir.file("service.db"), &error);
	if (!store) {
		fprintf(stderr, "the database did not open: %s\n", error.c_str());
		return 1;
	}
	// The fill time covers every user, session, host and grant put.
	auto start = Clock::now();
	if (!fill(store.get())) {
		fprintf(stderr, "the database could not be filled\n");
		return 1;
	}
	double fill_s = std::chrono::duration<double>(Clock::now() - start).count();

	// The fixed seed picks the same users in every run, and an id may be picked more than once.
	std::mt19937 random(12345);
	std::uniform_int_distribution<uint32_t> pick(1, kUsers);
	std::vector<uint32_t> sample(samples);
	for (uint32_t &id : sample)
		id = pick(random);

	bool ok = true;
	size_t listed = 0;
	// The other three rows are divided by this lookup by id.
	Timing by_id = time_queries(
	        sample,
	        [&](uint32_t id) {
		        service::UserRecord user;
		        return store->user_get(id, &user);
	        },
	        &ok);
	Timing by_email = time_queries(
	        sample,
	        [&](uint32_t id) {
		        service::UserRecord user;
		        // A hit only counts if the user found has the id that was asked for.
		        return store->user_by_login(email_of(id), &user) && user.id == id;
	        },
	        &ok);
	Timing session = time_queries(
	        sample,
	        [&](uint32_t id) {
		        service::SessionRecord record;
		        return store->session_get(service::secret_digest(session_of(id)), &record) &&
		               record.user_id == id;
	        },
	        &ok);
	Timing hosts = time_queries(
	        sample,
	        [&](uint32_t id) {
		        service::UserRecord user;
		        if (!store->user_get(id, &user)) return false;
		        // The list is capped at kListLimit. Its length feeds the average printed below,
		        // and an empty list counts as a failure.
		        size_t n = store->host_list_for(user, "desktop", false, kListLimit).size();
		        listed += n;
		        return n > 0;
	        },
	        &ok);
	if (!ok) {
		fprintf(stderr, "a query did not find what was put\n");
		return 1;
	}
	printf("database: %u users, %u hosts, %d friends each, filled in %.1f s; %zu random users per "
	       "query\n",
	       kUsers, kUsers * kHostsPerUser, kFriendsPerUser, fill_s, samples);
	// Each row is shown as a multiple of the lookup by id. For example, a median of 30 us against
	// 10 us prints x3.0.
	auto row = [&](const char *what, const Timing &t) {
		printf("%-34s median %8.1f us, p99 %8.1f us (x%.1f / x%.1f the look-up by id)\n", what,
		       t.median_us, t.p99_us, t.median_us / by_id.median_us, t.p99_us / by_id.p99_us);
	};
	row("user by id (reference)", by_id);
	row("sign-in look-up by e-mail", by_email);
	row("session check (digest + look-up)", session);
	row("desktop hosts list (user + list)", hosts);
	printf("hosts listed per user: %.1f on average\n", static_cast<double>(listed) / samples);
	// How the database runs each of them, for the note.
	for (const auto &plan : store->query_plans()) {
		printf("plan of %s:\n", plan.first.c_str());
		size_t at = 0;
		while (at < plan.second.size()) {
			size_t end = plan.second.find('\n', at);
			if (end == std::string::npos) end = plan.second.size();
			printf("  %s\n", plan.second.substr(at, end - at).c_str());
			at = end + 1;
		}
	}
	return 0;
}
