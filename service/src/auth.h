// Secrets of the service: password hashes (Argon2id), random tokens, digests of stored secrets,
// one-time codes (RFC 6238: HMAC-SHA-1, 30 s steps, 6 digits) and the attempt budgets that keep
// guessing slow.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace service
{

// Argon2id in its encoded form (parameters and salt inside); empty on failure.
std::string password_hash(const std::string &password);
bool password_verify(const std::string &encoded, const std::string &password);

// Letters and digits from the system's random source.
std::string random_token(size_t length);
// SHA-256 as 64 lower-case hex digits: how session ids and codes are kept.
std::string secret_digest(const std::string &secret);
// Compares without stopping at the first difference.
bool equal_secret(const std::string &a, const std::string &b);

// RFC 4648 Base32 without padding; decode ignores spaces and case, false on other characters.
std::string base32_encode(const std::string &bytes);
bool base32_decode(const std::string &text, std::string *bytes);

// The code of the 30-second step that holds unix_time, from a Base32 secret; -1 when the secret
// is not Base32.
int32_t totp_code(const std::string &secret_base32, int64_t unix_time);
// Accepts the code of the current step and of the one before and after (clock drift).
bool totp_verify(const std::string &secret_base32, const std::string &code, int64_t unix_time);

// A budget of attempts per key: at most `limit` within a sliding window; failures only are
// counted, so a user who signs in right is never held back by the budget.
class AttemptBudget
{
      public:
	AttemptBudget(uint32_t limit, int64_t window_ms) : limit_(limit), window_ms_(window_ms) {}
	bool exhausted(const std::string &key, int64_t now_ms);
	void fail(const std::string &key, int64_t now_ms);
	void clear(const std::string &key) { entries_.erase(key); }

      private:
	struct Entry {
		int64_t start_ms = 0;
		uint32_t count = 0;
	};
	void prune(int64_t now_ms);
	uint32_t limit_;
	int64_t window_ms_;
	int64_t last_prune_ms_ = 0;
	std::unordered_map<std::string, Entry> entries_;
};

} // namespace service
