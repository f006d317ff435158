// test-labels: unit
// The shared object exports the application's two entry points and the SDK's C interface, and
// nothing else: no runtime, tarsk or C++ symbol may leak out of it.
#include "tovrin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{

// Names of the defined, global symbols that nm prints for a file (dynamic table with -D).
std::set<std::string> defined_symbols(const std::string &options, const std::string &file)
{
	std::set<std::string> names;
	std::string command = "nm " + options + " --defined-only '" + file + "' 2>/dev/null";
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe) return names;
	char line[4096];
	while (fgets(line, sizeof line, pipe)) {
		std::istringstream fields(line);
		std::string address, type, name;
		if (!(fields >> address >> type >> name)) continue;
		// Upper-case types are global; 'T' code, 'D'/'B'/'R' data, 'W'/'V' weak, 'u' unique.
		if (type.size() == 1 && (std::isupper(static_cast<unsigned char>(type[0])) || type == "u"))
			names.insert(name);
	}
	pclose(pipe);
	return names;
}

// Every function the public header declares with the export macro.
std::set<std::string> declared_exports()
{
	std::ifstream in(TOVRIN_PUBLIC_HEADER);
	std::stringstream text;
	text << in.rdbuf();
	std::string all = text.str();
	std::set<std::string> names;
	std::regex declaration(R"(TOVRIN_EXPORT[^;(]*?\b(\w+)\s*\()");
	for (auto it = std::sregex_iterator(all.begin(), all.end(), declaration);
	     it != std::sregex_iterator(); ++it)
		names.insert((*it)[1]);
	return names;
}

// A build without the window (the armhf one) leaves the application, and so the entry points, out.
constexpr bool kHasApp = TOVRIN_SHARED_OBJECT_HAS_APP;

bool is_entry_point(const std::string &name)
{
	return name == "wx_main" || name == "console_main";
}

TEST(SharedObject, ExportsExactlyTheEntryPointsAndTheDeclaredSdkFunctions)
{
	const std::set<std::string> exported = defined_symbols("-D", TOVRIN_SHARED_OBJECT);
	ASSERT_FALSE(exported.empty()) << "nm -D read nothing from " << TOVRIN_SHARED_OBJECT;
	const std::set<std::string> declared = declared_exports();
	ASSERT_GT(declared.size(), 40u) << "the export macro was not found in the public header";

	for (const std::string &name : exported)
		EXPECT_TRUE(declared.count(name) || is_entry_point(name))
		        << "exported but not part of the interface: " << name;
	for (const char *entry : {"wx_main", "console_main"})
		EXPECT_EQ(kHasApp, exported.count(entry) == 1) << "the launcher's entry point: " << entry;

	// Functions of the interface that are built must be exported; those of later work are only
	// declared and therefore absent from the SDK's archive.
	const std::set<std::string> built = defined_symbols("", TOVRIN_SDK_ARCHIVE);
	size_t built_and_declared = 0;
	for (const std::string &name : declared) {
		if (!built.count(name)) continue;
		++built_and_declared;
		EXPECT_TRUE(exported.count(name)) << "built but not exported: " << name;
	}
	EXPECT_GT(built_and_declared, 5u);

	// A Tovrin-prefixed function the archive defines but the header does not declare would be a
	// hidden interface the application could not reach.
	for (const std::string &name : built) {
		if (name.rfind("Tovrin", 0) == 0) {
			EXPECT_TRUE(declared.count(name)) << "not declared: " << name;
		}
	}
}

TEST(SharedObject, LoadsWithoutUndefinedSymbolsAndAnswersThroughItsExports)
{
	// NODELETE: the libraries it pulls in keep start-up allocations that must stay reachable for the
	// leak checker after dlclose.
	void *library = dlopen(TOVRIN_SHARED_OBJECT, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
	ASSERT_NE(nullptr, library) << dlerror();
	auto version = reinterpret_cast<uint32_t (*)()>(dlsym(library, "TovrinVersion"));
	auto status_name =
	        reinterpret_cast<const char *(*)(TovrinStatus)>(dlsym(library, "TovrinStatusName"));
	ASSERT_NE(nullptr, version);
	ASSERT_NE(nullptr, status_name);
	EXPECT_EQ(TOVRIN_VERSION_VALUE, version());
	EXPECT_STREQ("TOVRIN_DRU_TIMEOUT", status_name(TOVRIN_DRU_TIMEOUT));
	EXPECT_EQ(kHasApp, dlsym(library, "wx_main") != nullptr);
	EXPECT_EQ(kHasApp, dlsym(library, "console_main") != nullptr);
	EXPECT_EQ(nullptr, dlsym(library, "VYR_MutexCreate"));
	EXPECT_EQ(nullptr, dlsym(library, "tarsk_status_name"));
	dlclose(library);
}

} // namespace
