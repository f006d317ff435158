// Password hashing, tokens, one-time codes and attempt budgets.
#include "auth.h"

#include <argon2.h>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <vector>

namespace service
{
namespace
{

// The commonly recommended Argon2id cost: 2 passes over 19 MiB, one lane.
constexpr uint32_t kPasses = 2;
// Each time step lasts 30 seconds, and totp_verify also accepts the step on either side, so a code
// stays valid for up to 90 seconds.
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kPasswordMax = 1024; // longer ones are refused before they cost anything

constexpr int64_t kStepSeconds = 30;
constexpr const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

} // namespace

// Returns an empty string when the password is too long, the random source fails or Argon2 fails,
// so callers must treat empty as failure. The result is Argon2's encoded string, which carries the
// cost, salt and hash, so password_verify needs nothing else.
std::string password_hash(const std::string &password)
{
	if (password.size() > kPasswordMax) return std::string();
	unsigned char salt[kSaltBytes];
	if (RAND_bytes(salt, sizeof(salt)) != 1) return std::string();
	std::vector<char> encoded(
	        argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id) + 1);
	if (argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt,
	                          sizeof(salt), kHashBytes, encoded.data(), encoded.size()) != ARGON2_OK)
		return std::string();
	return std::string(encoded.data());
}

bool password_verify(const std::string &encoded, const std::string &password)
{
	// An empty stored hash never verifies, so Argon2 is not called for it.
	if (encoded.empty() || password.size() > kPasswordMax) return false;
	return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

// Draws random bytes in batches of 64 and keeps only those below 248. It returns an empty string
// if the random source fails at any point.
std::string random_token(size_t length)
{
	static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	std::string out;
	out.reserve(length);
	while (out.size() < length) {
		unsigned char bytes[64];
		if (RAND_bytes(bytes, sizeof(bytes)) != 1) return std::string();
		for (unsigned char b : bytes) {
			// For example, byte 70 gives 70 % 62 = 8, the letter 'I', while byte 250 is skipped.
			if (b >= 248) continue; // 248 = 4 × 62: no bias towards the first letters
			out += kAlphabet[b % 62];
			if (out.size() == length) break;
		}
	}
	return out;
}

// Gives the SHA-256 of the secret as 64 lower-case hex characters.
std::string secret_digest(const std::string &secret)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr);
	static const char kHex[] = "0123456789abcdef";
	std::string out;
	for (unsigned int i = 0; i < length; i++) {
		out += kHex[digest[i] >> 4];
		out += kHex[digest[i] & 15];
	}
	return out;
}

bool equal_secret(const std::string &a, const std::string &b)
{
	// A length mismatch returns at once, while equal-length contents are compared in constant
	// time.
	return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Encodes without '=' padding. For example, the single byte 0x66 gives 01100 ('M'), then its last
// three bits padded with zeros, 11000 ('Y'), so the result is "MY".
std::string base32_encode(const std::string &bytes)
{
	std::string out;
	uint32_t buffer = 0;
	int bits = 0;
	for (unsigned char c : bytes) {
		buffer = (buffer << 8) | c;
		bits += 8;
		while (bits >= 5) {
			out += kBase32[(buffer >> (bits - 5)) & 31];
			bits -= 5;
		}
	}
	if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
	return out;
}

bool base32_decode(const std::string &text, std::string *bytes)
{
	bytes->clear();
	uint32_t buffer = 0;
	int bits = 0;
	for (char c : text) {
		// Spaces and padding are ignored, and lower-case letters are accepted.
		if (c == ' ' || c == '=') continue;
		char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
		const char *at = strchr(kBase32, upper);
		// strchr also finds the terminator of kBase32, so the second test is what rejects a NUL
		// character.
		if (!at || upper == '\0') return false;
		buffer = (buffer << 5) | static_cast<uint32_t>(at - kBase32);
		bits += 5;
		if (bits >= 8) {
			bytes->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xff));
			bits -= 8;
		}
	}
	// Trailing bits that do not fill a byte are dropped, so text of one letter decodes to nothing
	// and is refused.
	return !bytes->empty();
}

int32_t totp_code(const std::string &secret_base32, int64_t unix_time)
{
	std::string key;
	if (!base32_decode(secret_base32, &key) || unix_time < 0) return -1;
	// The counter is written big-endian over 8 bytes. For example, unix_time 59 gives step 1.
	uint64_t step = static_cast<uint64_t>(unix_time / kStepSeconds);
	unsigned char counter[8];
	for (int i = 7; i >= 0; i--) {
		counter[i] = static_cast<unsigned char>(step & 0xff);
		step >>= 8;
	}
	unsigned char mac[EVP_MAX_MD_SIZE];
	unsigned int mac_length = 0;
	if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof(counter), mac,
	          &mac_length) ||
	    mac_length < 20)
		return -1;
	// The low nibble of the last MAC byte picks an offset from 0 to 15, so reading offset+3 stays
	// inside the 20 bytes that were checked.
	int offset = mac[mac_length - 1] & 0x0f;
	uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
	                  (static_cast<uint32_t>(mac[offset + 1]) << 16) |
	                  (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
	return static_cast<int32_t>(binary % 1000000);
}

bool totp_verify(const std::string &secret_base32, const std::string &code, int64_t unix_time)
{
	if (code.size() != 6) return false;
	for (char c : code)
		if (c < '0' || c > '9') return false;
	// stoi cannot throw here, because the code has exactly six digits.
	int32_t given = std::stoi(code);
	bool match = false;
	// All three steps are checked with no early exit.
	for (int64_t drift = -1; drift <= 1; drift++) {
		int32_t expected = totp_code(secret_base32, unix_time + drift * kStepSeconds);
		match |= expected >= 0 && expected == given;
	}
	return match;
}

void AttemptBudget::prune(int64_t now_ms)
{
	// Old entries go now and then, so that a spray of keys cannot grow the table for ever.
	if (now_ms - last_prune_ms_ < window_ms_) return;
	last_prune_ms_ = now_ms;
	for (auto it = entries_.begin(); it != entries_.end();)
		it = now_ms - it->second.start_ms >= window_ms_ ? entries_.erase(it) : std::next(it);
}

// Only reports and never counts. Callers record each failure with fail(). A key whose window has
// passed is erased and reported as not exhausted.
bool AttemptBudget::exhausted(const std::string &key, int64_t now_ms)
{
	prune(now_ms);
	auto it = entries_.find(key);
	if (it == entries_.end()) return false;
	if (now_ms - it->second.start_ms >= window_ms_) {
		entries_.erase(it);
		return false;
	}
	return it->second.count >= limit_;
}

void AttemptBudget::fail(const std::string &key, int64_t now_ms)
{
	Entry &entry = entries_[key];
	// The window starts at the first failure and does not slide: later failures only add to the
	// count until the window's time is up.
	if (entry.count == 0 || now_ms - entry.start_ms >= window_ms_) entry = Entry{now_ms, 0};
	entry.count++;
}

} // namespace service
