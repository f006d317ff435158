// test-labels: e2e
// Two SDK signalling contexts in this process reach each other through the service executable,
// started with its documented command and its own generated certificate.
#include "program.h"
#include "signal_support.h"
#include "signalling.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vyr/memory.h>

using namespace tovrin;
using namespace signal_test;

namespace
{

const char *kSeed = R"({"users":[
 {"name":"alice","user_id":1,"session_id":"sess-alice","peer_id":"alice-host"},
 {"name":"bob","user_id":2,"session_id":"sess-bob","peer_id":"bob-laptop"}]})";

const PeerVersions kVersions{1, 1, 1, 1, 1, 1, 1};
const PeerCredentials kClientCreds{"cu", "cp", "cf"};
const PeerCredentials kHostCreds{"hu", "hp", "hf"};

std::string take(char *text)
{
	std::string out(text);
	VYR_Free(text);
	return out;
}

// The service executable in a child process, stopped with SIGTERM at scope end.
struct ServiceProcess {
	pid_t pid = -1;
	int out = -1;
	uint16_t port = 0;

	explicit ServiceProcess(const std::string &seed)
	{
		tovrin_test::BuiltProgram service({std::string(TOVRIN_BINARY_DIR) + "/service/tovrin-service",
		                                   "--seed", seed, "--port", "0", "--no-stun"});
		int pipe_fds[2];
		if (pipe(pipe_fds) != 0) return;
		pid = fork();
		if (pid == 0) {
			dup2(pipe_fds[1], 1);
			close(pipe_fds[0]);
			service.exec();
		}
		close(pipe_fds[1]);
		out = pipe_fds[0];
		// It announces "signalling on 127.0.0.1:PORT" once it listens.
		std::string text;
		char chunk[256];
		while (text.find("users") == std::string::npos) {
			ssize_t n = read(out, chunk, sizeof chunk);
			if (n <= 0) break;
			text.append(chunk, static_cast<size_t>(n));
		}
		size_t at = text.find("127.0.0.1:");
		if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(text.substr(at + 10)));
	}
	~ServiceProcess()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			int status = 0;
			waitpid(pid, &status, 0);
		}
		if (out >= 0) close(out);
	}
};

struct Peer {
	Recorder rec;
	SignalContext *ctx = nullptr;
	Peer(SignalRole role, uint16_t port, const SignalTuning &tuning)
	{
		// By address: the service's certificate names 127.0.0.1, and resolving names is not
		// what this test is about.
		ServiceSettings service{};
		snprintf(service.host, sizeof service.host, "127.0.0.1");
		service.port = port;
		ctx = signal_create(role, &service);
		signal_set_tuning(ctx, &tuning);
	}
	~Peer() { signal_destroy(&ctx); }
};

TEST(ServiceProcessSignal, OfferAndAnswerCrossTheServiceExecutable)
{
	TempDir dir;
	std::ofstream(dir.path + "/seed.json") << kSeed;
	ServiceProcess service(dir.path + "/seed.json");
	ASSERT_NE(service.port, 0) << "the service did not announce its port";
	// The service made its CA on first start; the SDK trusts it through the environment.
	setenv("TOVRIN_EXTRA_CA_FILE", (dir.path + "/ca.pem").c_str(), 1);

	SignalTuning tuning;
	tuning.connect_timeout_ms = 2000;
	tuning.backoff_initial_ms = 50; // an offer that raced the host's conn_update reconnects quickly
	{
		Peer alice(kRoleHost, service.port, tuning), bob(kRoleClient, service.port, tuning);
		SignalContext *host_ctx = alice.ctx;
		alice.rec.on_connected = [host_ctx] {
			SignalConnUpdate update{2, "pc", "", "", "", 20, 0, false, nullptr, 0};
			signal_send(host_ctx, take(signal_build_conn_update(&update)).c_str());
		};
		SignalCallbacks host_callbacks = alice.rec.callbacks();
		signal_start(alice.ctx, "sess-alice", &host_callbacks);
		ASSERT_TRUE(alice.rec.wait([&] { return alice.rec.connected >= 1; }));
		SignalCallbacks client_callbacks = bob.rec.callbacks();
		signal_start(bob.ctx, "sess-bob", &client_callbacks);
		ASSERT_TRUE(bob.rec.wait([&] { return bob.rec.connected >= 1; }));

		// The host registers its peer id with conn_update; offers sent before that find no host.
		bool delivered = wait_until(
		        [&] {
			        signal_send(bob.ctx, take(signal_build_offer("alice-host", "att-e2e", "",
			                                                     &kVersions, &kClientCreds, 1))
			                                     .c_str());
			        return alice.rec.wait([&] { return !alice.rec.offers.empty(); }, 300ms);
		        },
		        10000ms);
		ASSERT_TRUE(delivered);
		EXPECT_STREQ(alice.rec.offers[0].from, "bob-laptop");
		EXPECT_STREQ(alice.rec.offers[0].attempt_id, "att-e2e");

		signal_send(alice.ctx,
		            take(signal_build_answer("bob-laptop", "att-e2e", true, &kVersions, &kHostCreds))
		                    .c_str());
		ASSERT_TRUE(bob.rec.wait([&] { return bob.rec.answers.size() == 1; }));
		EXPECT_STREQ(bob.rec.answers[0].from, "alice-host");
		EXPECT_STREQ(bob.rec.answers[0].creds.ice_ufrag, "hu");
	}
	unsetenv("TOVRIN_EXTRA_CA_FILE");
}

} // namespace
