/*
 * Turns one line of standard input into a Command by splitting it on whitespace and matching the
 * first word. Verbs that take nothing or one guest id come from a table, and "perms" is handled
 * separately with an id and three 0/1 flags. A line with the wrong verb, argument count or
 * argument gives an Invalid command whose error is meant for the user. A blank line gives the
 * default None kind.
 */
#include "commands.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace tovrin_host
{

namespace
{

bool parse_id(const std::string &text, uint32_t *out)
{
	// A leading minus is refused because strtoul would accept it and negate the value in unsigned
	// arithmetic.
	if (text.empty() || text[0] == '-') return false;
	char *end = nullptr;
	errno = 0;
	unsigned long value = strtoul(text.c_str(), &end, 10);
	// A non-null *end rejects trailing characters such as "12x", errno catches overflow of
	// unsigned long, and the last test catches values that fit a long but not 32 bits.
	if (errno || *end || value > UINT32_MAX) return false;
	*out = static_cast<uint32_t>(value);
	return true;
}

bool parse_flag(const std::string &text, uint8_t *out)
{
	if (text != "0" && text != "1") return false;
	*out = text == "1" ? 1 : 0;
	return true;
}

Command invalid(const std::string &why)
{
	Command c;
	c.kind = CommandKind::Invalid;
	c.error = why;
	return c;
}

} // namespace

Command parse_command(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	Command c;
	// The Command keeps kind None, so callers can tell an empty line from an invalid one.
	if (words.empty()) return c;
	const std::string &verb = words[0];
	struct Simple {
		const char *name;
		CommandKind kind;
		bool takes_id;
	};
	static constexpr Simple kSimple[] = {
	        {"allow", CommandKind::Allow, true}, {"deny", CommandKind::Deny, true},
	        {"kick", CommandKind::Kick, true},   {"guests", CommandKind::Guests, false},
	        {"quit", CommandKind::Quit, false},  {"help", CommandKind::Help, false},
	};
	for (const Simple &s : kSimple) {
		if (verb != s.name) continue;
		// The word count must match exactly, so "kick 5 6" is refused with "kick takes one guest
		// id".
		if (words.size() != (s.takes_id ? 2u : 1u))
			return invalid(s.takes_id ? verb + " takes one guest id"
			                          : verb + " takes no arguments");
		if (s.takes_id && !parse_id(words[1], &c.guest))
			return invalid("not a guest id: " + words[1]);
		c.kind = s.kind;
		return c;
	}
	if (verb == "perms") {
		// The size test comes first, so that words[1] to words[4] are only read when they exist.
		if (words.size() != 5 || !parse_id(words[1], &c.guest) ||
		    !parse_flag(words[2], &c.perms.gamepad) || !parse_flag(words[3], &c.perms.keyboard) ||
		    !parse_flag(words[4], &c.perms.mouse))
			return invalid("usage: perms ID GAMEPAD KEYBOARD MOUSE (0 or 1 each)");
		c.kind = CommandKind::Perms;
		return c;
	}
	return invalid("unknown command: " + verb + " (try help)");
}

} // namespace tovrin_host
