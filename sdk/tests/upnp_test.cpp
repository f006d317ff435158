// test-labels: integration threads
// test-resource-lock: ssdp-port-1900
// The port registry and its UPnP threads against a small gateway on loopback: it answers SSDP
// searches sent to the multicast group over the loopback interface, and serves its description
// and SOAP control URL over HTTP.
#include "instance.h"
#include "ports.h"
#include "signal_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <tovrin.h>
#include <unistd.h>
#include <vector>

using namespace tovrin;
using tovrin_test::wait_until;
using namespace std::chrono_literals;

// Every connect of this process is noted ("unix:PATH", "inet:PORT") before it is made: discovery
// must never ask a local minissdpd (miniupnpc 2.2.4 overflows the heap reading its answer on
// 32-bit). Defined here, this connect stands in for the C library's for miniupnpc too.
namespace
{
// Guards g_connects, which connect appends to from whichever thread is calling, including library
// threads.
std::mutex g_connects_mutex;
std::vector<std::string> g_connects;
} // namespace

// Records the destination, then makes the connect itself. Destinations other than AF_UNIX and
// AF_INET (AF_INET6, for example) pass through unrecorded.
extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr *address,
                                                              socklen_t length)
{
	std::string noted;
	// A null address is passed straight through to the kernel without being recorded.
	if (address && address->sa_family == AF_UNIX) {
		const auto *un = reinterpret_cast<const sockaddr_un *>(address);
		// sun_path need not be NUL-terminated, so strnlen bounds the copy to the field's size.
		noted = "unix:" + std::string(un->sun_path, strnlen(un->sun_path, sizeof(un->sun_path)));
	} else if (address && address->sa_family == AF_INET) {
		noted = "inet:" +
		        std::to_string(ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port));
	}
	if (!noted.empty()) {
		std::lock_guard<std::mutex> lock(g_connects_mutex);
		g_connects.push_back(noted);
	}
	// Goes to the system call directly, because calling connect() here would resolve to this same
	// function and recurse.
	return static_cast<int>(syscall(SYS_connect, fd, address, length));
}

namespace
{

// Returns a copy made under the lock, so the caller can iterate while other threads keep
// connecting.
std::vector<std::string> connects()
{
	std::lock_guard<std::mutex> lock(g_connects_mutex);
	return g_connects;
}

// Device description served for any GET. It declares the WANIPConnection:1 service with control
// URL /ctl/IPConn, and reply_to picks out the actions posted to that service type.
const char *kDescription =
        R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>)"
        R"(<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1)"
        R"(</deviceType><friendlyName>Loopback gateway</friendlyName><deviceList><device><deviceType>)"
        R"(urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>)"
        R"(urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>)"
        R"(urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>)"
        R"(/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>)"
        R"(<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>)"
        R"(<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>)"
        R"(urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>)"
        R"(/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>)"
        R"(</device></deviceList></device></root>)";

// The text of one AddPortMapping request's arguments, kept unparsed so the tests compare strings.
struct Mapping {
	std::string external, internal, client, protocol, description, lease;
};

// Returns the text between the first opening tag and the first closing tag, or "" if either is
// missing. For "<A>5</A>" and name "A", start becomes 0 + 3 = 3 and end is 4, giving "5".
std::string element(const std::string &body, const std::string &name)
{
	size_t start = body.find("<" + name + ">");
	size_t end = body.find("</" + name + ">");
	if (start == std::string::npos || end == std::string::npos) return "";
	start += name.size() + 2;
	return body.substr(start, end - start);
}

// The constructor opens the sockets and starts one thread that serves SSDP and HTTP; the
// destructor stops and joins it. mappings_ is shared with the test thread under mutex_.
class Gateway
{
      public:
	Gateway()
	{
		// SSDP: the multicast group's port, joined on the loopback interface only
		ssdp_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		int one = 1;
		// SO_REUSEADDR is set before bind so that port 1900 can be bound alongside other sockets
		// that also set it.
		setsockopt(ssdp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in group{};
		group.sin_family = AF_INET;
		group.sin_port = htons(1900);
		group.sin_addr.s_addr = inet_addr("239.255.255.250");
		// Bound to the group address, so only datagrams sent to the group on port 1900 arrive.
		// Because of the &&, each later step only counts if every earlier one succeeded.
		ready_ = bind(ssdp_fd_, reinterpret_cast<sockaddr *>(&group), sizeof(group)) == 0;
		ip_mreq join{};
		join.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
		// Joins the group on loopback only, matching the fixture's multicast_if of 127.0.0.1.
		join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
		ready_ = ready_ &&
		         setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0;
		http_fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in in{};
		in.sin_family = AF_INET;
		// Port is left at 0, so the kernel picks a free one; getsockname then reads it back for
		// the LOCATION header.
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ready_ = ready_ && bind(http_fd_, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0 &&
		         listen(http_fd_, 16) == 0;
		socklen_t length = sizeof(in);
		getsockname(http_fd_, reinterpret_cast<sockaddr *>(&in), &length);
		http_port_ = ntohs(in.sin_port);
		// Started last, because run and answer_search read the sockets and http_port_ set above.
		thread_ = std::thread([this] { run(); });
	}
	~Gateway()
	{
		// run checks stop_ between 20 ms polls, so join returns soon after. The sockets are closed
		// only once the thread can no longer poll them.
		stop_ = true;
		thread_.join();
		close(ssdp_fd_);
		close(http_fd_);
	}
	// False when a socket could not be set up (e.g. no multicast on the loopback interface).
	bool ready() const { return ready_; }
	// Counts the M-SEARCH requests that were answered.
	int searches() const { return searches_; }
	uint16_t http_port() const { return http_port_; }
	std::vector<Mapping> mappings()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return mappings_;
	}
	// Renewals append new entries, so the count for a port keeps growing while a mapping is being
	// renewed.
	size_t count(const std::string &port)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		size_t n = 0;
		for (const Mapping &m : mappings_)
			n += m.external == port ? 1 : 0;
		return n;
	}

      private:
	// A single thread serves both sockets, so each HTTP connection is handled to completion before
	// the next search or accept.
	void run()
	{
		while (!stop_) {
			pollfd fds[2] = {{ssdp_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}};
			// A timeout or error just loops back to check stop_.
			if (poll(fds, 2, 20) <= 0) continue;
			if (fds[0].revents & POLLIN) answer_search();
			if (fds[1].revents & POLLIN) answer_http(accept(http_fd_, nullptr, nullptr));
		}
	}
	// Waits up to 1 s for data and returns "" on timeout, error or end of stream; callers treat ""
	// as the end of the request.
	static std::string read_some(int fd)
	{
		char buffer[4096];
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0) return "";
		ssize_t n = read(fd, buffer, sizeof(buffer));
		return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
	}
	// An M-SEARCH is answered to its sender with the search target it asked for.
	void answer_search()
	{
		char buffer[2048];
		sockaddr_in from{};
		socklen_t length = sizeof(from);
		ssize_t n = recvfrom(ssdp_fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from),
		                     &length);
		if (n <= 0) return;
		std::string search(buffer, static_cast<size_t>(n));
		// Only M-SEARCH requests are answered.
		if (search.rfind("M-SEARCH", 0) != 0) return;
		size_t at = search.find("\r\nST:");
		if (at == std::string::npos) return;
		// Skips spaces after "ST:"; the header must be spelled exactly "ST:" at the start of a
		// line.
		size_t start = search.find_first_not_of(' ', at + 5);
		std::string target = search.substr(start, search.find("\r\n", start) - start);
		// Counted before replying, so searches() already reflects a search whose answer is still
		// in flight.
		searches_++;
		// LOCATION points back at this gateway's HTTP port; its path is not checked, since every
		// GET gets the description.
		std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nST: " + target +
		                    "\r\nUSN: uuid:loopback-gateway::" + target +
		                    "\r\nLOCATION: http://127.0.0.1:" + std::to_string(http_port_) +
		                    "/rootDesc.xml\r\n\r\n";
		sendto(ssdp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
	}
	// Reads until the blank line ending the headers, then until the body reaches Content-Length.
	// Either phase gives up after 50 reads or an empty read, and whatever has arrived is answered.
	void answer_http(int fd)
	{
		if (fd < 0) return;
		std::string request;
		size_t header_end = std::string::npos;
		for (int i = 0; i < 50 && header_end == std::string::npos; i++) {
			std::string more = read_some(fd);
			if (more.empty()) break;
			request += more;
			header_end = request.find("\r\n\r\n");
		}
		if (header_end != std::string::npos) {
			size_t length_at = request.find("Content-Length:");
			// Both spellings are tried; any other casing counts as no body.
			if (length_at == std::string::npos) length_at = request.find("CONTENT-LENGTH:");
			// Both spellings are 15 characters long, and stoul skips the spaces after them. For
			// example, "Content-Length: 312" gives 312.
			size_t length = length_at == std::string::npos
			                        ? 0
			                        : std::stoul(request.substr(length_at + 15));
			// The request is complete once it holds the headers, the 4-byte blank line and length
			// body bytes.
			for (int i = 0; i < 50 && request.size() < header_end + 4 + length; i++) {
				std::string more = read_some(fd);
				if (more.empty()) break;
				request += more;
			}
		}
		// A request read only in part is still answered.
		std::string body = reply_to(request);
		std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; "
		                   "charset=\"utf-8\"\r\nConnection: close\r\n"
		                   "Content-Length: " +
		                   std::to_string(body.size()) + "\r\n\r\n";
		std::string all = head + body;
		(void)!write(fd, all.data(), all.size());
		close(fd);
	}
	// Any GET returns the description. For a POST, the action is the text after
	// "WANIPConnection:1#" (18 characters) up to a quote or CR, so
	// "...WANIPConnection:1#AddPortMapping\"" yields AddPortMapping.
	std::string reply_to(const std::string &request)
	{
		if (request.rfind("GET ", 0) == 0) return kDescription;
		std::string action;
		size_t hash = request.find("WANIPConnection:1#");
		if (hash != std::string::npos)
			action = request.substr(hash + 18, request.find_first_of("\"\r", hash) - hash - 18);
		std::string inner;
		// Actions that are not recognised still get a 200 with an empty response element.
		if (action == "GetStatusInfo") {
			inner = "<NewConnectionStatus>Connected</"
			        "NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
			        "</NewLastConnectionError><NewUptime>10</NewUptime>";
		} else if (action == "GetExternalIPAddress") {
			// any address outside the reserved ranges counts as a connected gateway
			inner = "<NewExternalIPAddress>93.184.216.34</NewExternalIPAddress>";
		} else if (action == "AddPortMapping") {
			// Every AddPortMapping is appended, repeats included, which is how the tests see
			// renewals.
			std::lock_guard<std::mutex> lock(mutex_);
			mappings_.push_back(
			        {element(request, "NewExternalPort"), element(request, "NewInternalPort"),
			         element(request, "NewInternalClient"), element(request, "NewProtocol"),
			         element(request, "NewPortMappingDescription"),
			         element(request, "NewLeaseDuration")});
		}
		// The response element is named after the action, for example u:GetStatusInfoResponse.
		return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
		       R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:)" +
		       action + R"(Response xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">)" +
		       inner + "</u:" + action + "Response></s:Body></s:Envelope>";
	}

	int ssdp_fd_ = -1;
	bool ready_ = false;
	// Atomic because the test thread reads it while run increments it.
	std::atomic<int> searches_{0};
	int http_fd_ = -1;
	uint16_t http_port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	// Guards mappings_ only.
	std::mutex mutex_;
	std::vector<Mapping> mappings_;
};

class Upnp : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		// The gateway is up before any instance exists, so the instances' first searches can reach
		// it.
		gateway = std::make_unique<Gateway>();
		ASSERT_TRUE(gateway->ready()) << "the gateway cannot listen on loopback";
		// Short discovery and renewal settings keep renewals frequent enough for the waits below
		// to see them.
		tuning.discover_ms = 200;
		tuning.renew_ms = 150;
		tuning.multicast_if = "127.0.0.1"; // searches stay on the loopback interface
	}
	void TearDown() override { gateway.reset(); }
	// An instance whose ports are mapped with this fixture's tuning.
	Tovrin *create(const TovrinConfig *cfg)
	{
		Tovrin *tovrin = nullptr;
		// EXPECT rather than ASSERT, so the pointer is returned even when init fails.
		EXPECT_EQ(instance_init(TovrinVersion(), cfg, nullptr, &tuning, &tovrin), TOVRIN_OK);
		return tovrin;
	}
	UpnpTuning tuning;
	std::unique_ptr<Gateway> gateway;
};

} // namespace

TEST_F(Upnp, MappingsCarryTheDocumentedValues)
{
	// The first field turns UPnP on; per the checks below, the client port gets one mapping and
	// the host port four (41001 to 41004).
	TovrinConfig cfg{1, 40001, 41001};
	Tovrin *tovrin = create(&cfg);
	// Waits for the last host port and the client port before destroying the instance.
	ASSERT_TRUE(wait_until([&] { return gateway->count("41004") >= 1 && gateway->count("40001") >= 1; }));
	TovrinDestroy(&tovrin);
	std::map<std::string, Mapping> seen;
	// Keyed by external port, so a renewal replaces an earlier entry that carries the same values.
	for (const Mapping &m : gateway->mappings())
		seen[m.external] = m;
	for (const char *port : {"40001", "41001", "41002", "41003", "41004"}) {
		ASSERT_TRUE(seen.count(port)) << port;
		EXPECT_EQ(seen[port].internal, port);
		EXPECT_EQ(seen[port].client, "127.0.0.1");
		EXPECT_EQ(seen[port].protocol, "UDP");
		EXPECT_EQ(seen[port].description, "Tovrin");
		EXPECT_EQ(seen[port].lease, "2700");
	}
	EXPECT_FALSE(seen.count("40002")); // client ports are one wide
	EXPECT_FALSE(seen.count("41005")); // host ports four
}

TEST_F(Upnp, RegistryCountsReferencesPerPort)
{
	// a and b share host port 41011 but use different client ports; off has UPnP turned off.
	TovrinConfig a{1, 40011, 41011};
	TovrinConfig b{1, 40012, 41011};
	TovrinConfig off{0, 40013, 41013};
	Tovrin *first = create(&a);
	Tovrin *second = create(&a);
	Tovrin *third = create(&b);
	Tovrin *without = create(&off);
	// Only the three instances with UPnP on count as live.
	EXPECT_EQ(ports_live_instances(), 3);
	EXPECT_EQ(ports_references(kPortClient, 40011), 2);
	EXPECT_EQ(ports_references(kPortClient, 40012), 1);
	// All three UPnP instances share one host entry.
	EXPECT_EQ(ports_references(kPortHost, 41011), 3);
	EXPECT_EQ(ports_references(kPortClient, 40013), 0);
	TovrinConfig got{};
	TovrinGetConfig(without, &got);
	EXPECT_EQ(got.upnp, 0);
	TovrinGetConfig(first, &got);
	EXPECT_EQ(got.upnp, 1);

	// Makes sure 40011 was mapped before the first reference to it is dropped.
	ASSERT_TRUE(wait_until([&] { return gateway->count("40011") >= 1; }));
	TovrinDestroy(&first);
	EXPECT_EQ(ports_references(kPortClient, 40011), 1);
	// the shared entry keeps renewing its mapping for the instance that is left
	size_t before = gateway->count("40011");
	// The count grows only if renewals keep arriving after first's reference is gone.
	EXPECT_TRUE(wait_until([&] { return gateway->count("40011") > before; }));

	TovrinDestroy(&second);
	// 40011 lost its last reference; host 41011 stays referenced by third.
	EXPECT_EQ(ports_references(kPortClient, 40011), 0);
	EXPECT_EQ(ports_references(kPortHost, 41011), 1);
	TovrinDestroy(&third);
	TovrinDestroy(&without);
	EXPECT_EQ(ports_live_instances(), 0);
	EXPECT_EQ(ports_references(kPortHost, 41011), 0);
	// every thread was joined: nothing renews any more
	size_t settled = gateway->mappings().size();
	// If any renewing thread were still running, more entries would appear during this pause.
	std::this_thread::sleep_for(400ms);
	EXPECT_EQ(gateway->mappings().size(), settled);
}

TEST_F(Upnp, NoConfigurationMeansUpnpWithDefaultPorts)
{
	// A null config must fall back to UPnP on and default ports, which are read back below.
	Tovrin *tovrin = create(nullptr);
	TovrinConfig got{};
	TovrinGetConfig(tovrin, &got);
	EXPECT_EQ(got.upnp, 1);
	EXPECT_EQ(ports_references(kPortClient, static_cast<uint32_t>(got.clientPort)), 1);
	EXPECT_EQ(ports_references(kPortHost, static_cast<uint32_t>(got.hostPort)), 1);
	TovrinDestroy(&tovrin);
	// The live count must return to zero, since all Upnp tests share this registry.
	EXPECT_EQ(ports_live_instances(), 0);
}

TEST_F(Upnp, DiscoverySearchesOverSsdpAndNeverAsksMinissdpd)
{
	TovrinConfig cfg{1, 40021, 41021};
	Tovrin *tovrin = create(&cfg);
	ASSERT_TRUE(wait_until([&] { return gateway->count("40021") >= 1; }));
	TovrinDestroy(&tovrin);
	// At least one SSDP search reached the loopback gateway.
	EXPECT_GE(gateway->searches(), 1);
	std::vector<std::string> seen = connects();
	// miniupnpc's own connects come through here: its requests to the gateway were noted
	EXPECT_NE(std::find(seen.begin(), seen.end(), "inet:" + std::to_string(gateway->http_port())),
	          seen.end());
	// Every recorded Unix-socket connect fails the test, not only one to a particular path.
	for (const std::string &connect : seen)
		EXPECT_NE(connect.rfind("unix:", 0), 0u) << connect;
}
