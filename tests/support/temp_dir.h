// A private temporary folder that is removed with everything in it when the holder goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tovrin_test
{

struct TempDir {
	std::string path;
	explicit TempDir(const char *prefix = "tovrin-test")
	{
		std::string pattern =
		        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
		if (char *made = mkdtemp(pattern.data())) path = made;
	}
	~TempDir()
	{
		std::error_code ignored;
		if (!path.empty()) std::filesystem::remove_all(path, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string file(const std::string &name) const { return path + "/" + name; }
};

} // namespace tovrin_test
