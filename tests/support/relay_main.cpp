/* tovrin_relay: runs the lossy relay between two loopback peers until the given number of seconds
 * has passed, then prints its counters.
 *   tovrin_relay PORT_A PORT_B SECONDS [loss] [duplicate] [reorder] [delay_ms] [rate_mbit] [seed] */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "udp_relay.h"

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr,
		        "usage: %s PORT_A PORT_B SECONDS [loss] [duplicate] [reorder] [delay_ms] [rate_mbit] "
		        "[seed]\n",
		        argv[0]);
		return 2;
	}
	// Both peers are on [::1]; only their ports come from the command line.
	sockaddr_in6 a = {}, b = {};
	a.sin6_family = b.sin6_family = AF_INET6;
	a.sin6_addr = b.sin6_addr = in6addr_loopback;
	a.sin6_port = htons((uint16_t)atoi(argv[1]));
	b.sin6_port = htons((uint16_t)atoi(argv[2]));
	unsigned seconds = (unsigned)atoi(argv[3]);
	// atoi of "-1" cast to unsigned is 4294967295, which this cap turns into 3600.
	if (seconds > 3600) seconds = 3600;
	RelayConfig config;
	if (argc > 4) config.loss = atof(argv[4]);
	if (argc > 5) config.duplicate = atof(argv[5]);
	if (argc > 6) config.reorder = atof(argv[6]);
	// Milliseconds to microseconds: "2.5" gives 2500.
	if (argc > 7) config.delay_us = (uint32_t)(atof(argv[7]) * 1000);
	// Megabits to bits per second: "10" gives 1e7.
	if (argc > 8) config.rate_bps = atof(argv[8]) * 1e6;
	if (argc > 9) config.seed = strtoull(argv[9], nullptr, 10);
	UdpRelay *relay = relay_start(&a, &b, &config);
	sockaddr_in6 fa = relay_address_for_a(relay), fb = relay_address_for_b(relay);
	printf("A sends to [::1]:%u, B sends to [::1]:%u\n", ntohs(fa.sin6_port), ntohs(fb.sin6_port));
	// Flushed so a parent reading the pipe learns both ports before the long sleep.
	fflush(stdout);
	// The relay forwards on its own while this thread sleeps; its counters are read afterwards.
	sleep(seconds);
	RelayStats s = relay_stats(relay);
	relay_stop(&relay);
	printf("received %llu forwarded %llu dropped %llu duplicated %llu reordered %llu queue_drops %llu\n",
	       (unsigned long long)s.received, (unsigned long long)s.forwarded, (unsigned long long)s.dropped,
	       (unsigned long long)s.duplicated, (unsigned long long)s.reordered,
	       (unsigned long long)s.queue_drops);
	return 0;
}
