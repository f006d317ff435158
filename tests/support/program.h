// A program the build made, to be started by a test in a child process. In a cross build the
// tests run under an emulator (TOVRIN_EMULATOR, e.g. "qemu-arm -L /"); the program then goes
// through it too, since the kernel may not know how to run the target's executables.
#pragma once

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovrin_test
{

class BuiltProgram
{
      public:
	// argv[0] is the program's path. Build this before fork: exec() only calls execvp.
	explicit BuiltProgram(const std::vector<std::string> &argv)
	{
#ifdef TOVRIN_EMULATOR
		std::istringstream emulator(TOVRIN_EMULATOR);
		for (std::string word; emulator >> word;)
			words_.push_back(word);
#endif
		words_.insert(words_.end(), argv.begin(), argv.end());
		for (std::string &word : words_)
			argv_.push_back(word.data());
		argv_.push_back(nullptr);
	}
	BuiltProgram(const BuiltProgram &) = delete; // argv_ points into words_
	BuiltProgram &operator=(const BuiltProgram &) = delete;
	// Replaces the calling (child) process; exits with 127 when the program cannot start.
	[[noreturn]] void exec() const
	{
		execvp(argv_[0], argv_.data());
		_exit(127);
	}

      private:
	std::vector<std::string> words_;
	std::vector<char *> argv_;
};

// The same for a shell command line: the words that start the program at path (the emulator's
// first, in a cross build). path must need no quoting.
inline std::string built_program_command(const std::string &path)
{
#ifdef TOVRIN_EMULATOR
	return std::string(TOVRIN_EMULATOR) + " " + path;
#else
	return path;
#endif
}

} // namespace tovrin_test
