// Commands read from standard input, one a line.
#pragma once

#include "tovrin.h"

#include <cstdint>
#include <string>

namespace tovrin_host
{

enum class CommandKind { None, Allow, Deny, Kick, Perms, Guests, Quit, Help, Invalid };

struct Command {
	CommandKind kind = CommandKind::None; // None for an empty line
	uint32_t guest = 0;
	TovrinPermissions perms{};
	std::string error; // for Invalid
};

Command parse_command(const std::string &line);

} // namespace tovrin_host
