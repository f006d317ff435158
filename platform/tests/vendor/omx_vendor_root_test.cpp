// test-labels: integration slow
// The vendor userland swap, done mechanically: a root laid out as the Pi's userland (headers under
// include/ and include/IL/, ilclient beside its sources, libraries in lib/) but holding our own
// headers, given to a fresh configure of this tree as TOVRIN_OMX_ROOT. The hardware decoder and the
// application's firmware calls then compile from the root's headers and from nothing of platform/,
// the product links the vendor's libraries from the root, and a root that lacks ilclient's header
// cannot build the decoder (so the root is really where the headers come from).
#include "command.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using tovrin_test::TempDir;

namespace
{

const std::string kSource = TOVRIN_SOURCE_DIR;
const std::string kDecoderObject = "sdk/CMakeFiles/tovrin_sdk.dir/src/decode/omx.cpp.o";
// The application's sources that call the firmware interface (bcm_host.h).
const std::vector<std::string> kFirmwareObjects = {"src/app/CMakeFiles/tovrin_app.dir/main/entry.cpp.o",
                                                   "src/app/CMakeFiles/tovrin_app.dir/main/session.cpp.o"};

std::string shell_word(const std::string &text)
{
	std::string out = "'";
	for (char c : text)
		out += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return out + "'";
}

// Output and standard error of a command; *exit_status is its exit code (-1 when it did not exit).
std::string run(const std::string &command, int *exit_status)
{
	int status = 0;
	std::string out = tovrin_test::command_output(command + " 2>&1", &status);
	*exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The headers a built object was compiled from, as ninja recorded them (absolute, normalised).
std::vector<std::string> headers_of(const std::string &build, const std::string &object)
{
	int status = 0;
	std::string out = run("cd " + shell_word(build) + " && " + shell_word(TOVRIN_NINJA) + " -t deps " +
	                              shell_word(object),
	                      &status);
	std::vector<std::string> headers;
	for (std::string line : lines_of(out)) {
		size_t start = line.find_first_not_of(' ');
		if (start == std::string::npos || start == 0) continue; // the object's own line
		line = line.substr(start);
		fs::path path(line);
		if (path.is_relative()) path = fs::path(build) / path;
		headers.push_back(path.lexically_normal().string());
	}
	return headers;
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
	for (const std::string &entry : list)
		if (entry == item) return true;
	return false;
}

// A userland-shaped root of our own headers, and this tree configured against it.
struct VendorTree {
	TempDir dir{"tovrin-omx-root"};
	std::string root, build, configure_output;
	int configure_status = -1;

	VendorTree()
	{
		root = dir.path + "/vc";
		build = dir.path + "/build";
		const std::string ours = kSource + "/platform/include";
		const std::string ilclient_dir = root + "/src/hello_pi/libs/ilclient";
		for (const std::string &folder :
		     {root + "/include/IL", root + "/include/interface/vcos/pthreads",
		      root + "/include/interface/vmcs_host/linux", root + "/lib", ilclient_dir})
			fs::create_directories(folder);
		for (const char *header : {"OMX_Core.h", "OMX_Broadcom.h"})
			fs::copy_file(ours + "/IL/" + header, root + "/include/IL/" + header);
		fs::copy_file(ours + "/bcm_host.h", root + "/include/bcm_host.h");
		fs::copy_file(ours + "/ilclient.h", ilclient_dir + "/ilclient.h");

		std::string command = shell_word(TOVRIN_CMAKE) + " -S " + shell_word(kSource) + " -B " +
		                      shell_word(build) +
		                      " -G Ninja -DCMAKE_MAKE_PROGRAM=" + shell_word(TOVRIN_NINJA) +
		                      " -DCMAKE_C_COMPILER=" + shell_word(TOVRIN_C_COMPILER) +
		                      " -DCMAKE_CXX_COMPILER=" + shell_word(TOVRIN_CXX_COMPILER) +
		                      " -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_TESTS=OFF -DTOVRIN_BENCH=OFF"
		                      " -DTOVRIN_WINDOW=" TOVRIN_WINDOW_SETTING " -DTOVRIN_OMX_ROOT=" +
		                      shell_word(root);
		configure_output = run(command, &configure_status);
	}

	// Builds the named objects (or files); returns ninja's output.
	std::string build_targets(const std::vector<std::string> &targets, int *status) const
	{
		std::string command = "cd " + shell_word(build) + " && " + shell_word(TOVRIN_NINJA) + " -j1";
		for (const std::string &target : targets)
			command += " " + shell_word(target);
		return run(command, status);
	}
};

std::vector<std::string> objects_to_build()
{
	std::vector<std::string> objects = {kDecoderObject};
	if (std::string(TOVRIN_WINDOW_SETTING) == "ON")
		objects.insert(objects.end(), kFirmwareObjects.begin(), kFirmwareObjects.end());
	return objects;
}

} // namespace

TEST(OmxVendorRoot, DecoderAndFirmwareCallersCompileFromTheRootsHeadersAlone)
{
	VendorTree tree;
	ASSERT_EQ(tree.configure_status, 0) << tree.configure_output;
	int status = 0;
	std::string out = tree.build_targets(objects_to_build(), &status);
	ASSERT_EQ(status, 0) << out;

	const std::string ours = fs::path(kSource + "/platform").lexically_normal().string();
	for (const std::string &object : objects_to_build()) {
		SCOPED_TRACE(object);
		std::vector<std::string> headers = headers_of(tree.build, object);
		ASSERT_FALSE(headers.empty());
		if (object == kDecoderObject) {
			EXPECT_TRUE(contains(headers, tree.root + "/src/hello_pi/libs/ilclient/ilclient.h"));
			EXPECT_TRUE(contains(headers, tree.root + "/include/IL/OMX_Core.h"));
			EXPECT_TRUE(contains(headers, tree.root + "/include/IL/OMX_Broadcom.h"));
		} else {
			EXPECT_TRUE(contains(headers, tree.root + "/include/bcm_host.h"));
		}
		for (const std::string &header : headers)
			EXPECT_NE(header.rfind(ours + "/", 0), 0u)
			        << "compiled from our own platform folder: " << header;
	}
}

TEST(OmxVendorRoot, ProductLinksTheVendorLibrariesFromTheRoot)
{
	VendorTree tree;
	ASSERT_EQ(tree.configure_status, 0) << tree.configure_output;
	int status = 0;
	std::string commands = run("cd " + shell_word(tree.build) + " && " + shell_word(TOVRIN_NINJA) +
	                                   " -t commands libtovrin.so",
	                           &status);
	ASSERT_EQ(status, 0) << commands;
	std::vector<std::string> lines = lines_of(commands);
	ASSERT_FALSE(lines.empty());
	// The last command is the shared object's link.
	std::istringstream link(lines.back());
	std::vector<std::string> words;
	for (std::string word; link >> word;)
		words.push_back(word);
	ASSERT_TRUE(contains(words, "-shared")) << lines.back();
	EXPECT_TRUE(contains(words, "-L" + tree.root + "/lib")) << lines.back();
	EXPECT_TRUE(contains(words, "-L" + tree.root + "/src/hello_pi/libs/ilclient")) << lines.back();
	for (const char *library : {"-lilclient", "-lopenmaxil", "-lbcm_host", "-lvcos", "-lvchiq_arm"})
		EXPECT_TRUE(contains(words, library)) << library << " in " << lines.back();
	// and not our implementation without VideoCore
	for (const std::string &word : words)
		EXPECT_EQ(word.find("tovrin_platform"), std::string::npos) << word;
}

TEST(OmxVendorRoot, RootWithoutIlclientsHeaderCannotBuildTheDecoder)
{
	VendorTree tree;
	ASSERT_EQ(tree.configure_status, 0) << tree.configure_output;
	ASSERT_TRUE(fs::remove(tree.root + "/src/hello_pi/libs/ilclient/ilclient.h"));
	int status = 0;
	std::string out = tree.build_targets({kDecoderObject}, &status);
	EXPECT_NE(status, 0) << out;
	EXPECT_NE(out.find("ilclient.h"), std::string::npos) << out;
}
