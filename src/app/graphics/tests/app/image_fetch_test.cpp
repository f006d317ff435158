// test-labels: unit
// The request function the application hands to the screens' image loaders: the host text of an
// avatar URL, fetched with the web pool's TLS context from the service's image host.
#include "main/config.h"
#include "main/image_fetch.h"
#include "ui/ui.h"
#include "web/web.h"

#include "service.h"
#include "vyr/crypto.h"
#include "vyr/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace tovrin::app;

namespace
{

// The cases expect app_image_host to write the host alone when the port is 443 or 0, and otherwise
// to append ":port", with an IPv6 literal put in brackets first: "::1" with 8443 gives
// "[::1]:8443".
TEST(ImageHost, PortIsWrittenUnlessItIsTheHttpsOne)
{
	struct Case {
		const char *host;
		int32_t port;
		const char *text;
	} cases[] = {{"cdn.example.test", 443, "cdn.example.test"},
	             {"cdn.example.test", 0, "cdn.example.test"},
	             {"127.0.0.1", 8443, "127.0.0.1:8443"},
	             {"::1", 8443, "[::1]:8443"}};
	for (const Case &c : cases) {
		Settings settings{};
		// snprintf bounds the copy by the field's size and always ends it with a terminator.
		snprintf(settings.cdn_host, sizeof settings.cdn_host, "%s", c.host);
		settings.cdn_port = c.port;
		char text[64];
		app_image_host(&settings, text, sizeof text);
		EXPECT_STREQ(text, c.text) << c.host;
	}
}

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

TEST(ImageFetch, GetsTheAvatarFromTheImageHostThroughTheAttachedPool)
{
	tovrin_test::InProcessService service("");
	ASSERT_EQ(service.status(), 0);
	const uint32_t user = service.add_user("ida", "ida@example.test", "password-123");
	ASSERT_NE(user, 0u);
	// 40 × 40 × 4 = 6400 bytes of 0x33. They are compressed to PNG and stored as the avatar under
	// the user id written as text.
	std::vector<uint8_t> rgba(40 * 40 * 4, 0x33);
	size_t png_size = 0;
	uint8_t *png = VYR_CompressImage(VYR_IMAGE_PNG, rgba.data(), 40, 40, &png_size);
	ASSERT_NE(png, nullptr);
	ASSERT_EQ(tovrin_service_put_image(service.get(), "avatar", std::to_string(user).c_str(), png,
	                                   png_size),
	          0);
	VYR_Free(png);

	const std::string port = std::to_string(service.port());
	char avatar[256], missing[256];
	web_avatar_path(avatar, sizeof avatar, 24, 24, user);
	// user + 1000 names a user with no stored picture, which the cases below expect to answer 404.
	web_avatar_path(missing, sizeof missing, 24, 24, user + 1000);

	// Not attached: no request is made.
	int32_t status = 0;
	uint8_t *body = nullptr;
	size_t size = 0;
	// Before app_images_attach, the fetch returns -1 and leaves body null, even though the host is
	// reachable.
	EXPECT_EQ(app_image_fetch(("127.0.0.1:" + port).c_str(), avatar, 5000, &status, &body, &size), -1);
	EXPECT_EQ(body, nullptr);

	const std::string ca = read_text(service.ca_path());
	WebPool *pool = web_pool_create(0, ca.data(), ca.size());
	ASSERT_NE(pool, nullptr);
	// Attaching sets the ui_image_pool and ui_fetch globals. Attaching nullptr at the end clears
	// both, and it must happen before the pool is destroyed.
	app_images_attach(pool);
	EXPECT_NE(ui_image_pool, nullptr);
	EXPECT_NE(ui_fetch, nullptr);

	struct Case {
		std::string host;
		const char *path;
		int32_t result;
		int32_t status;
		uint32_t side; // decoded size; 0: no picture
	} cases[] = {{"127.0.0.1:" + port, avatar, 0, 200, 24},
	             {"127.0.0.1:" + port, missing, 0, 404, 0},
	             {"127.0.0.1:99999", avatar, -1, kWebNoResponse, 0},
	             {"127.0.0.1:", avatar, -1, kWebNoResponse, 0},
	             {"", avatar, -1, kWebNoResponse, 0}};
	// Expected outcomes: the stored avatar returns 0 and 200 with a body that decodes to the
	// requested 24 × 24, not the stored 40. A user with no picture returns 0 and 404. An
	// out-of-range port, an empty port and an empty host each return -1 with kWebNoResponse.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.host + c.path);
		// These are reset so that a value left by the previous case cannot satisfy this case's
		// expectations.
		status = 0;
		body = nullptr;
		size = 0;
		EXPECT_EQ(ui_fetch(c.host.c_str(), c.path, 5000, &status, &body, &size), c.result);
		EXPECT_EQ(status, c.status);
		uint32_t w = 0, h = 0;
		// Only a 200 body is decoded. In every other case w and h stay 0, which matches side 0.
		uint8_t *pixels = body && c.status == 200 ? VYR_DecompressImage(body, size, &w, &h) : nullptr;
		EXPECT_EQ(w, c.side);
		EXPECT_EQ(h, c.side);
		VYR_Free(pixels);
		VYR_Free(body);
	}
	app_images_attach(nullptr);
	EXPECT_EQ(ui_image_pool, nullptr);
	EXPECT_EQ(ui_fetch, nullptr);
	web_pool_destroy(&pool);
}

} // namespace
