// user.bin: its bytes (the JSON text and its NUL, XOR-ed with the login name), its mode, the key
// used when LOGNAME is missing or differs, the host-name fallback, and sign-out.
#include "temp_dir.h"
#include "web.h"

#include <vyr/files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace
{

using namespace tovrin::app;
using tovrin_test::TempDir;

// Sets or unsets LOGNAME for the scope of one case.
class LognameScope
{
      public:
	// Copies the current LOGNAME before changing it so that the destructor can put it back. A
	// nullopt value unsets the variable for the case.
	explicit LognameScope(const std::optional<std::string> &value)
	{
		// The pointer from getenv may no longer be valid after setenv, so its text is copied into
		// old_ first.
		const char *old = std::getenv("LOGNAME");
		if (old) old_ = old;
		if (value)
			setenv("LOGNAME", value->c_str(), 1);
		else
			unsetenv("LOGNAME");
	}
	// Restores the saved value, or unsets LOGNAME if it had none. Later cases and tests therefore
	// see the environment as it was.
	~LognameScope()
	{
		if (old_)
			setenv("LOGNAME", old_->c_str(), 1);
		else
			unsetenv("LOGNAME");
	}

      private:
	// Empty when LOGNAME was unset at construction.
	std::optional<std::string> old_;
};

std::string read_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// XOR is its own inverse, so this one function both encodes and decodes. Byte i uses key[i %
// key.size()], so with "pi" the even bytes take 'p' and the odd bytes take 'i'.
std::string xor_text(std::string bytes, const std::string &key)
{
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = static_cast<char>(bytes[i] ^ key[i % key.size()]);
	return bytes;
}

// snprintf cuts the id to fit session_id[65], which is 64 characters and a NUL. The other fields
// stay zero from the value-initialisation.
WebSession session_of(const char *id)
{
	WebSession s{};
	snprintf(s.session_id, sizeof s.session_id, "%s", id);
	return s;
}

TEST(WebSessionFile, BytesModeAndRoundTripPerLogname)
{
	// A 600-character LOGNAME: only its first 511 characters make up the key.
	const std::string long_name(600, 'n');
	struct Case {
		const char *name;
		std::optional<std::string> logname;
		std::string key;
	} cases[] = {
	        {"plain name", std::string("pi"), "pi"},
	        {"no LOGNAME", std::nullopt, "NONE"},
	        {"long name is cut to 511", long_name, long_name.substr(0, 511)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LognameScope scope(c.logname);
		TempDir dir("web-session");
		// 64 characters is the longest id that fits session_id, and 'Z' is a token character, so
		// this id is at the upper limit of what save accepts.
		const std::string id(64, 'Z');
		ASSERT_TRUE(web_session_save(dir.path.c_str(), session_of(id.c_str())));
		const std::string path = dir.file("user.bin");
		struct stat st {
		};
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		// The temporary file used for the write-and-rename must not be left behind.
		EXPECT_FALSE(VYR_FileExists((path + ".tmp").c_str()));
		// The plain text ends with its NUL, so the file is one byte longer than the JSON text.
		const std::string expected =
		        std::string("{\"session_id\":\"") + id + "\"}" + std::string(1, '\0');
		EXPECT_EQ(xor_text(read_bytes(path), c.key), expected);
		WebSession back{};
		ASSERT_TRUE(web_session_load(dir.path.c_str(), &back));
		EXPECT_EQ(std::string(back.session_id), id);
	}
}

TEST(WebSessionFile, AnotherLognameCannotReadItButTheHostNameFallbackCan)
{
	TempDir dir("web-session");
	{
		LognameScope scope(std::string("alice"));
		ASSERT_TRUE(web_session_save(dir.path.c_str(), session_of("secret1")));
	}
	{
		LognameScope scope(std::string("bob"));
		WebSession s = session_of("stale");
		// A load that fails must also clear the stale id that was passed in.
		EXPECT_FALSE(web_session_load(dir.path.c_str(), &s));
		EXPECT_EQ(s.session_id[0], 0);
	}
	// A file keyed by the machine's name (as older installations wrote it) is still read.
	const std::string host = VYR_Hostname();
	ASSERT_FALSE(host.empty());
	uint8_t bytes[256];
	// Builds a file keyed by the host name. 256 bytes is ample for this short JSON.
	size_t n = web_session_encode(session_of("byhost"), host.c_str(), bytes, sizeof bytes);
	ASSERT_GT(n, 0u);
	std::ofstream(dir.file("user.bin"), std::ios::binary).write(reinterpret_cast<char *>(bytes), n);
	// "carol" matches neither the file's key nor the current LOGNAME key, so only the host-name
	// fallback can decode this file.
	LognameScope scope(std::string("carol"));
	WebSession s{};
	ASSERT_TRUE(web_session_load(dir.path.c_str(), &s));
	EXPECT_STREQ(s.session_id, "byhost");
}

TEST(WebSessionFile, FilesThatAreIgnored)
{
	LognameScope scope(std::string("pi"));
	struct Case {
		const char *name;
		std::string plain; // before XOR with "pi"; empty: no file
	} cases[] = {
	        {"missing", ""},
	        {"not JSON", std::string("garbage") + '\0'},
	        {"no session id", std::string("{\"other\":\"x\"}") + '\0'},
	        {"id too long", "{\"session_id\":\"" + std::string(65, 'a') + "\"}" + '\0'},
	        {"id with a line break", std::string("{\"session_id\":\"a\\nb\"}") + '\0'},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir("web-session");
		// An empty plain text writes no file, which gives the "missing" case.
		if (!c.plain.empty())
			std::ofstream(dir.file("user.bin"), std::ios::binary) << xor_text(c.plain, "pi");
		WebSession s = session_of("stale");
		EXPECT_FALSE(web_session_load(dir.path.c_str(), &s));
		EXPECT_EQ(s.session_id[0], 0);
	}
}

TEST(WebSessionFile, SaveReplacesAnOpenFileAndRefusesBadIds)
{
	LognameScope scope(std::string("pi"));
	TempDir dir("web-session");
	const std::string path = dir.file("user.bin");
	// An existing file with wide permissions is replaced, not written through.
	std::ofstream(path) << "old";
	// The wide mode lets the later check on 0600 tell a replaced file from one that was written
	// through.
	chmod(path.c_str(), 0644);
	ASSERT_TRUE(web_session_save(dir.path.c_str(), session_of("new-id")));
	struct stat st {
	};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	WebSession s{};
	ASSERT_TRUE(web_session_load(dir.path.c_str(), &s));
	EXPECT_STREQ(s.session_id, "new-id");

	// Empty, space and quote are all refused. Each load afterwards shows that the earlier file is
	// still intact.
	for (const char *bad : {"", "a b", "a\"b"}) {
		EXPECT_FALSE(web_session_save(dir.path.c_str(), session_of(bad))) << bad;
		ASSERT_TRUE(web_session_load(dir.path.c_str(), &s));
		EXPECT_STREQ(s.session_id, "new-id");
	}
}

TEST(WebSessionFile, ForgetDeletesTheFileAndWipesTheSession)
{
	TempDir dir("web-session");
	WebSession s = session_of("to-forget");
	// Setting host_peer_id makes the memcmp check that the whole struct is wiped, not only
	// session_id.
	snprintf(s.host_peer_id, sizeof s.host_peer_id, "pc");
	ASSERT_TRUE(web_session_save(dir.path.c_str(), s));
	web_session_forget(dir.path.c_str(), &s);
	EXPECT_FALSE(VYR_FileExists(dir.file("user.bin").c_str()));
	const WebSession zero{};
	EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
	WebSession back = session_of("stale");
	EXPECT_FALSE(web_session_load(dir.path.c_str(), &back));
}

} // namespace
