// Encodings, random numbers, CRC-32, hashes and AES-128-GCM.
#include "vyr/crypto.h"
#include "vyr/files.h"
#include "vyr/memory.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace
{

int hex_value(unsigned char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return 0;
}

} // namespace

struct VYR_AESGCM {
	EVP_CIPHER_CTX *encrypt;
	EVP_CIPHER_CTX *decrypt;
};

extern "C" {

// Writes two lowercase digits per byte plus a NUL, so text needs 2*count+1 bytes. On a short
// buffer it stops at a whole byte and still terminates the text. A count of 0 gives an empty
// string.
void VYR_BytesToHex(const void *bytes, size_t count, char *text, size_t text_size)
{
	static const char digits[] = "0123456789abcdef";
	if (text_size == 0) return;
	auto *in = static_cast<const uint8_t *>(bytes);
	size_t written = 0;
	for (size_t i = 0; i < count; i++) {
		// Both digits and the terminator must still fit: with text_size 6, two bytes become four
		// digits at indexes 0 to 3, and a third byte is refused because 4+3 > 6.
		if (written + 3 > text_size) {
			VYR_Log("VYR_BytesToHex", "'hex' not large enough, truncated");
			break;
		}
		text[written++] = digits[in[i] >> 4];
		text[written++] = digits[in[i] & 15];
	}
	text[written] = 0;
}

// Reads two characters per byte, high nibble first, so "1f" sets out[0] to 0x10 and then ORs in
// 0x0F to give 0x1F. The output byte is picked by the character's index, so skipped bytes of 0x80
// and above still use up a position, and non-hex ASCII characters count as digit 0. An odd length
// leaves the last byte with only its high nibble. No terminator or count is produced.
void VYR_HexToBytes(const char *text, void *bytes, size_t capacity)
{
	auto *out = static_cast<uint8_t *>(bytes);
	size_t length = strlen(text);
	for (size_t i = 0; i < length; i++) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c >= 0x80) continue;
		// Stops at the first character whose byte lies past capacity; bytes already written stay.
		if (i / 2 >= capacity) {
			VYR_Log("VYR_HexToBytes", "'bytes' not large enough, truncated");
			return;
		}
		int value = hex_value(c);
		if (i % 2 == 0)
			out[i / 2] = static_cast<uint8_t>(value * 16);
		else
			out[i / 2] |= static_cast<uint8_t>(value);
	}
}

// Standard Base64 with '=' padding: each 3-byte group becomes 4 characters, so text needs
// 4*ceil(count/3)+1 bytes. The buffer is zeroed first, so the result is always terminated.
void VYR_BytesToBase64(const void *bytes, size_t count, char *text, size_t text_size)
{
	static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	if (text_size == 0) return;
	memset(text, 0, text_size);
	auto *in = static_cast<const uint8_t *>(bytes);
	size_t written = 0;
	for (size_t i = 0; i < count; i += 3) {
		// Four characters and a NUL must fit before a group starts, so a group that does not fit
		// is dropped whole.
		if (written + 5 > text_size) {
			VYR_Log("VYR_BytesToBase64", "'b64' not large enough, truncated");
			break;
		}
		size_t left = count - i;
		// The single byte 0x4D gives group 0x4D0000, whose top two 6-bit fields are 19 and 16, so
		// the output is "TQ==".
		uint32_t group = static_cast<uint32_t>(in[i]) << 16;
		if (left > 1) group |= static_cast<uint32_t>(in[i + 1]) << 8;
		if (left > 2) group |= in[i + 2];
		text[written++] = alphabet[(group >> 18) & 63];
		text[written++] = alphabet[(group >> 12) & 63];
		text[written++] = left > 1 ? alphabet[(group >> 6) & 63] : '=';
		text[written++] = left > 2 ? alphabet[group & 63] : '=';
	}
	text[written] = 0;
}

// Reflected CRC-32 with polynomial 0xEDB88320 and an all-ones start value and final XOR, as zlib
// and PNG use. The 256-entry table is rebuilt on every call. Empty input returns 0, because the
// two all-ones XORs cancel.
uint32_t VYR_CRC32(const void *data, size_t size)
{
	uint32_t table[256];
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		table[n] = c;
	}
	auto *in = static_cast<const uint8_t *>(data);
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; i++)
		crc = table[(crc ^ in[i]) & 0xFF] ^ (crc >> 8);
	return crc ^ 0xFFFFFFFFu;
}

// A failure is only logged, so the caller gets no status back.
void VYR_RandomBytes(void *buffer, size_t size)
{
	if (size == 0) return;
	if (RAND_bytes(static_cast<unsigned char *>(buffer), static_cast<int>(size)) != 1)
		VYR_Log("VYR_RandomBytes", "'RAND_bytes' failed with error %d",
		        static_cast<int>(ERR_get_error()));
}

// The result lies in [min, max), with max left out: min 10 and max 13 give 10 + r % 3, which is
// 10, 11 or 12. When min >= max it logs and returns min.
uint32_t VYR_RandomUInt(uint32_t min, uint32_t max)
{
	if (min >= max) {
		VYR_Log("VYR_RandomUInt", "'minVal' can not be >= maxVal");
		return min;
	}
	uint32_t r = 0;
	VYR_RandomBytes(&r, sizeof r);
	return min + r % (max - min);
}

// Picks SHA-1 or SHA-256 and either raw bytes or lowercase hex. Any other algorithm returns
// without writing to out. A non-null key with key_size > 0 makes the result an HMAC under that key
// instead of a plain digest.
void crypto_hash(int32_t algorithm, const void *data, size_t size, const void *key, size_t key_size,
                 void *out, size_t out_size)
{
	const EVP_MD *md = nullptr;
	size_t digest_size = 0;
	bool hex = false;
	switch (algorithm) {
	case VYR_ALGORITHM_SHA1:
	case VYR_ALGORITHM_SHA1_HEX:
		md = EVP_sha1();
		digest_size = VYR_SHA1_SIZE;
		hex = algorithm == VYR_ALGORITHM_SHA1_HEX;
		break;
	case VYR_ALGORITHM_SHA256:
	case VYR_ALGORITHM_SHA256_HEX:
		md = EVP_sha256();
		digest_size = VYR_SHA256_SIZE;
		hex = algorithm == VYR_ALGORITHM_SHA256_HEX;
		break;
	default:
		return;
	}
	// Raw output copies exactly digest_size bytes, so a smaller out is left untouched. Hex output
	// relies on VYR_BytesToHex truncating, and it needs 2*digest_size+1 bytes to hold every digit,
	// for example 41 for a 20-byte SHA-1 digest.
	if (!hex && out_size < digest_size) return;
	uint8_t digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	if (key && key_size > 0) {
		if (!HMAC(md, key, static_cast<int>(key_size), static_cast<const unsigned char *>(data), size,
		          digest, &length)) {
			VYR_Log("crypto_hash", "'HMAC' failed");
			return;
		}
	} else if (EVP_Digest(data, size, digest, &length, md, nullptr) != 1) {
		VYR_Log("crypto_hash", "'hash' failed");
		return;
	}
	if (hex)
		VYR_BytesToHex(digest, digest_size, static_cast<char *>(out), out_size);
	else
		memcpy(out, digest, digest_size);
}

// Returns false only when VYR_ReadFile yields nothing, and that includes an empty file. Once the
// file is read it returns true, even if crypto_hash wrote nothing because of an unknown algorithm
// or a small buffer.
bool VYR_CryptoHashFile(int32_t algorithm, const char *path, const void *key, size_t key_size, void *out,
                        size_t out_size)
{
	size_t size = 0;
	void *data = VYR_ReadFile(path, &size);
	if (!data) return false;
	crypto_hash(algorithm, data, size, key, key_size, out, out_size);
	VYR_Free(data);
	return true;
}

// Keys both contexts with AES-128-GCM up front and leaves the nonce unset, because each encrypt or
// decrypt call installs its own. On any failure the half-built object is destroyed and null is
// returned.
VYR_AESGCM *VYR_AESGCMCreate(const uint8_t key[VYR_AESGCM_KEY_SIZE])
{
	auto *ctx = static_cast<VYR_AESGCM *>(VYR_Alloc(1, sizeof(VYR_AESGCM)));
	ctx->encrypt = EVP_CIPHER_CTX_new();
	ctx->decrypt = EVP_CIPHER_CTX_new();
	if (!ctx->encrypt || !ctx->decrypt) {
		VYR_Log("VYR_AESGCMCreate", "'EVP_CIPHER_CTX_new' failed");
		VYR_AESGCMDestroy(&ctx);
		return nullptr;
	}
	int result = EVP_CipherInit_ex(ctx->encrypt, EVP_aes_128_gcm(), nullptr, key, nullptr, 1);
	if (result == 1)
		result = EVP_CipherInit_ex(ctx->decrypt, EVP_aes_128_gcm(), nullptr, key, nullptr, 0);
	if (result != 1) {
		VYR_Log("VYR_AESGCMCreate", "'EVP_CipherInit_ex' failed with error %d", result);
		VYR_AESGCMDestroy(&ctx);
		return nullptr;
	}
	return ctx;
}

bool VYR_AESGCMEncrypt(VYR_AESGCM *ctx, const uint8_t nonce[VYR_AESGCM_NONCE_SIZE], const void *plain,
                       size_t size, uint8_t tag[VYR_AESGCM_TAG_SIZE], void *cipher)
{
	// A null cipher and a null key keep what creation set, so this only installs the nonce and
	// restarts GCM for a new message.
	int result = EVP_CipherInit_ex(ctx->encrypt, nullptr, nullptr, nullptr, nonce, 1);
	if (result != 1) {
		VYR_Log("VYR_AESGCMEncrypt", "'EVP_CipherInit' failed with error %d", result);
		return false;
	}
	// GCM is a stream mode, so cipher needs room for size bytes; no associated data is fed in.
	int length = 0;
	result = EVP_EncryptUpdate(ctx->encrypt, static_cast<unsigned char *>(cipher), &length,
	                           static_cast<const unsigned char *>(plain), static_cast<int>(size));
	if (result != 1) {
		VYR_Log("VYR_AESGCMEncrypt", "'EVP_EncryptUpdate' failed with error %d", result);
		return false;
	}
	int tail = 0;
	result = EVP_EncryptFinal_ex(ctx->encrypt, static_cast<unsigned char *>(cipher) + length, &tail);
	if (result != 1) {
		VYR_Log("VYR_AESGCMEncrypt", "'EVP_EncryptFinal_ex' failed with error %d", result);
		return false;
	}
	// The tag can only be read after the final step, and it must travel with the ciphertext and
	// nonce.
	result = EVP_CIPHER_CTX_ctrl(ctx->encrypt, EVP_CTRL_GCM_GET_TAG, VYR_AESGCM_TAG_SIZE, tag);
	if (result != 1) {
		VYR_Log("VYR_AESGCMEncrypt", "'EVP_CIPHER_CTX_ctrl' failed with error %d", result);
		return false;
	}
	return true;
}

bool VYR_AESGCMDecrypt(VYR_AESGCM *ctx, const uint8_t nonce[VYR_AESGCM_NONCE_SIZE], const void *cipher,
                       size_t size, const uint8_t tag[VYR_AESGCM_TAG_SIZE], void *plain)
{
	int result = EVP_CipherInit_ex(ctx->decrypt, nullptr, nullptr, nullptr, nonce, 0);
	if (result != 1) {
		VYR_Log("VYR_AESGCMDecrypt", "'EVP_CipherInit' failed with error %d", result);
		return false;
	}
	int length = 0;
	result = EVP_DecryptUpdate(ctx->decrypt, static_cast<unsigned char *>(plain), &length,
	                           static_cast<const unsigned char *>(cipher), static_cast<int>(size));
	if (result != 1) {
		VYR_Log("VYR_AESGCMDecrypt", "'EVP_DecryptUpdate' failed with error %d", result);
		return false;
	}
	// The expected tag must be set before the final step, because that is where GCM checks it; a
	// mismatch makes EVP_DecryptFinal_ex fail.
	result = EVP_CIPHER_CTX_ctrl(ctx->decrypt, EVP_CTRL_GCM_SET_TAG, VYR_AESGCM_TAG_SIZE,
	                             const_cast<uint8_t *>(tag));
	if (result != 1) {
		VYR_Log("VYR_AESGCMDecrypt", "'EVP_CIPHER_CTX_ctrl' failed with error %d", result);
		return false;
	}
	int tail = 0;
	// On a failure here, plain already holds the decrypted but unverified bytes from the update
	// step, so callers must discard them whenever this returns false.
	result = EVP_DecryptFinal_ex(ctx->decrypt, static_cast<unsigned char *>(plain) + length, &tail);
	if (result != 1) {
		VYR_Log("VYR_AESGCMDecrypt", "'EVP_DecryptFinal_ex' failed with error %d", result);
		return false;
	}
	return true;
}

// Takes the handle's address so it can null the caller's pointer; a null or already-destroyed
// handle is ignored, so repeated calls do nothing.
void VYR_AESGCMDestroy(VYR_AESGCM **ctx)
{
	if (!ctx || !*ctx) return;
	EVP_CIPHER_CTX_free((*ctx)->encrypt);
	EVP_CIPHER_CTX_free((*ctx)->decrypt);
	VYR_Free(*ctx);
	*ctx = nullptr;
}

} // extern "C"
