// test-labels: unit threads
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vyr/crypto.h"

using vyr_test::LogCapture;

namespace
{

// Tests crypto_hash, VYR_CryptoHashFile and the VYR_AESGCM context. Hashes and HMACs are checked
// against published vectors and OpenSSL's EVP. Sentinel bytes placed just past each output buffer
// show that nothing is written beyond the given size and that refused calls leave the buffer
// untouched. The AES-GCM tests check published vectors both ways, reject single-bit damage,
// compare many packets with EVP, and share one context between an encrypting and a decrypting
// thread. LogCapture collects the log lines these calls produce; unhex and tohex convert between
// hex text and bytes.
std::vector<uint8_t> unhex(const std::string &hex)
{
	std::vector<uint8_t> out;
	// Reads two hex digits at a time, so "0aff" gives {0x0a, 0xff}. A trailing odd digit is
	// dropped, and std::stoul throws on a non-hex pair.
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	return out;
}

std::string tohex(const uint8_t *bytes, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		// Lowercase and high nibble first, so 0xA9 gives "a9", which matches the vector strings.
		out += digits[bytes[i] >> 4];
		out += digits[bytes[i] & 15];
	}
	return out;
}

struct HashCase {
	const char *name;
	int32_t algorithm;
	// An empty key means no key: the call then gets nullptr, and a plain digest is expected.
	std::string key;
	std::string data;
	const char *digest;
};

// Plain digests and RFC 4231 / RFC 2202 HMAC vectors.
const HashCase kHashCases[] = {
        {"sha1 abc", VYR_ALGORITHM_SHA1, "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256 abc", VYR_ALGORITHM_SHA256, "", "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 empty", VYR_ALGORITHM_SHA256, "", "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"rfc4231 1", VYR_ALGORITHM_SHA256, std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 2", VYR_ALGORITHM_SHA256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 6", VYR_ALGORITHM_SHA256, std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc2202 1", VYR_ALGORITHM_SHA1, std::string(20, '\x0b'), "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"rfc2202 2", VYR_ALGORITHM_SHA1, "Jefe", "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"rfc2202 6", VYR_ALGORITHM_SHA1, std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
};

TEST(CryptoHash, RawAndHexVariantsMatchTheVectors)
{
	for (const auto &c : kHashCases) {
		const void *key = c.key.empty() ? nullptr : c.key.data();
		// SHA-1 digests are 20 bytes and SHA-256 digests 32; raw has one spare byte so that
		// raw[digest_size] can hold the 0xEE sentinel.
		size_t digest_size = c.algorithm == VYR_ALGORITHM_SHA1 ? 20 : 32;
		uint8_t raw[33];
		memset(raw, 0xEE, sizeof raw);
		crypto_hash(c.algorithm, c.data.data(), c.data.size(), key, c.key.size(), raw, digest_size);
		EXPECT_EQ(tohex(raw, digest_size), c.digest) << c.name;
		EXPECT_EQ(raw[digest_size], 0xEE) << c.name;

		char text[66];
		memset(text, '#', sizeof text);
		// algorithm + 1 relies on each _HEX constant following its raw constant. The size allows
		// two digits per byte plus the terminator, 65 for SHA-256, and text[65] is the sentinel
		// just past it.
		crypto_hash(c.algorithm + 1, c.data.data(), c.data.size(), key, c.key.size(), text,
		            digest_size * 2 + 1);
		EXPECT_STREQ(text, c.digest) << c.name;
		EXPECT_EQ(text[digest_size * 2 + 1], '#');
	}
}

TEST(CryptoHash, KeyOfSizeZeroMeansPlainDigest)
{
	uint8_t out[20];
	// A non-null key with size 0 must give the same digest as no key.
	crypto_hash(VYR_ALGORITHM_SHA1, "abc", 3, "ignored", 0, out, sizeof out);
	EXPECT_EQ(tohex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(CryptoHash, ShortOutputsAndUnknownAlgorithms)
{
	LogCapture log;
	struct Case {
		int32_t algorithm;
		size_t out_size;
		std::string expected; // hex variants: the text written; raw: empty means untouched
	} cases[] = {
	        {VYR_ALGORITHM_SHA1, 19, ""},
	        {VYR_ALGORITHM_SHA256, 31, ""},
	        {0, 64, ""},
	        {5, 64, ""},
	        {-1, 64, ""},
	        {VYR_ALGORITHM_SHA256_HEX, 65,
	         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	        {VYR_ALGORITHM_SHA1_HEX, 41, "a9993e364706816aba3e25717850c26c9cd0d89d"},
	        {VYR_ALGORITHM_SHA1_HEX, 21, "a9993e364706816aba3e"}, // cut by the hex encoder
	};
	// For size 21 the encoder fits 10 bytes as 20 digits plus the terminator.
	for (const auto &c : cases) {
		// One extra '#' past out_size catches any write beyond the given size.
		std::vector<char> out(c.out_size + 1, '#');
		crypto_hash(c.algorithm, "abc", 3, nullptr, 0, out.data(), c.out_size);
		// Raw outputs shorter than the digest, and algorithms the test treats as unknown, must
		// leave every byte untouched.
		if (c.expected.empty())
			EXPECT_EQ(std::string(out.begin(), out.end()), std::string(c.out_size + 1, '#'))
			        << "algorithm " << c.algorithm << " size " << c.out_size;
		else
			EXPECT_STREQ(out.data(), c.expected.c_str());
		EXPECT_EQ(out[c.out_size], '#');
	}
}

TEST(CryptoHash, LargeInputMatchesOpenSsl)
{
	// 1 MiB filled from i * 131 + (i >> 9), so the bytes keep changing across the many blocks
	// hashed.
	std::vector<uint8_t> data(1 << 20);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
	uint8_t ours[32], theirs[32];
	unsigned int len = 0;
	crypto_hash(VYR_ALGORITHM_SHA256, data.data(), data.size(), nullptr, 0, ours, sizeof ours);
	// EVP_Digest returns 1 on success; its one-shot SHA-256 serves as the reference.
	ASSERT_EQ(EVP_Digest(data.data(), data.size(), theirs, &len, EVP_sha256(), nullptr), 1);
	EXPECT_EQ(tohex(ours, 32), tohex(theirs, 32));
}

TEST(CryptoHash, FileVariant)
{
	char pattern[] = "/tmp/vyr-hash-XXXXXX";
	// mkdtemp replaces the XXXXXX in place with a unique directory name.
	ASSERT_NE(mkdtemp(pattern), nullptr);
	std::string dir = pattern;
	std::ofstream(dir + "/abc") << "abc";
	std::ofstream(dir + "/empty").close();
	char text[65] = "untouched";
	EXPECT_TRUE(VYR_CryptoHashFile(VYR_ALGORITHM_SHA256_HEX, (dir + "/abc").c_str(), nullptr, 0, text,
	                               sizeof text));
	EXPECT_STREQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	uint8_t mac[20];
	EXPECT_TRUE(
	        VYR_CryptoHashFile(VYR_ALGORITHM_SHA1, (dir + "/abc").c_str(), "Jefe", 4, mac, sizeof mac));
	uint8_t expected[20];
	// The HMAC of the file must equal crypto_hash over the same three bytes with the same key.
	crypto_hash(VYR_ALGORITHM_SHA1, "abc", 3, "Jefe", 4, expected, sizeof expected);
	EXPECT_EQ(memcmp(mac, expected, 20), 0);
	// The first success overwrote text, so it is reset to show that the two failures below write
	// nothing.
	strcpy(text, "untouched");
	// An empty file is expected to fail just like a missing one.
	EXPECT_FALSE(VYR_CryptoHashFile(VYR_ALGORITHM_SHA256_HEX, (dir + "/empty").c_str(), nullptr, 0, text,
	                                sizeof text));
	EXPECT_FALSE(VYR_CryptoHashFile(VYR_ALGORITHM_SHA256_HEX, (dir + "/missing").c_str(), nullptr, 0,
	                                text, sizeof text));
	EXPECT_STREQ(text, "untouched");
	// Cleanup runs only if every ASSERT above passed, since a failed ASSERT returns early.
	ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

struct GcmCase {
	const char *name;
	const char *key, *nonce, *plain, *cipher, *tag;
};

// McGrew & Viega, "The Galois/Counter Mode of Operation", test cases 1 to 3 (AES-128, no AAD).
const GcmCase kGcmCases[] = {
        {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"case 2", "00000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
         "ab6e47d42cec13bdf53a67b21257bddf"},
        {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16"
         "aedf5aa0de"
         "657ba637b391aafd255",
         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba"
         "30b396a0aac9"
         "73d58e091473f5985",
         "4d5c2af327cd64a62cf35abd2ba6fab4"},
};

TEST(AesGcm, MatchesPublishedVectorsBothWays)
{
	for (const auto &c : kGcmCases) {
		// Case 1 has an empty plaintext, so plain.data() may be null with size 0.
		auto key = unhex(c.key), nonce = unhex(c.nonce), plain = unhex(c.plain);
		VYR_AESGCM *ctx = VYR_AESGCMCreate(key.data());
		ASSERT_NE(ctx, nullptr) << c.name;
		// One sentinel byte past the ciphertext checks that encrypt writes exactly plain.size()
		// bytes.
		std::vector<uint8_t> cipher(plain.size() + 1, 0xEE);
		uint8_t tag[16];
		ASSERT_TRUE(
		        VYR_AESGCMEncrypt(ctx, nonce.data(), plain.data(), plain.size(), tag, cipher.data()))
		        << c.name;
		EXPECT_EQ(tohex(cipher.data(), plain.size()), c.cipher) << c.name;
		EXPECT_EQ(cipher[plain.size()], 0xEE) << c.name;
		EXPECT_EQ(tohex(tag, 16), c.tag) << c.name;

		std::vector<uint8_t> back(plain.size() + 1, 0xEE);
		// Decrypting with the tag just produced must restore the plaintext on the same context.
		EXPECT_TRUE(
		        VYR_AESGCMDecrypt(ctx, nonce.data(), cipher.data(), plain.size(), tag, back.data()))
		        << c.name;
		EXPECT_EQ(tohex(back.data(), plain.size()), c.plain) << c.name;
		VYR_AESGCMDestroy(&ctx);
		// Destroy nulls the caller's handle.
		EXPECT_EQ(ctx, nullptr);
	}
}

// Any damaged bit makes the decrypt fail; the context stays usable afterwards.
TEST(AesGcm, DamagedTagOrCipherIsRejected)
{
	LogCapture log;
	auto key = unhex(kGcmCases[2].key), nonce = unhex(kGcmCases[2].nonce);
	auto cipher = unhex(kGcmCases[2].cipher), tag = unhex(kGcmCases[2].tag);
	VYR_AESGCM *ctx = VYR_AESGCMCreate(key.data());
	std::vector<uint8_t> plain(cipher.size());
	struct Damage {
		const char *what;
		std::vector<uint8_t> *bytes;
		size_t index;
		uint8_t mask;
	} damages[] = {
	        {"tag bit 0", &tag, 0, 0x01},
	        {"tag last bit", &tag, 15, 0x80},
	        {"cipher byte", &cipher, 10, 0x04},
	        {"nonce", &nonce, 11, 0x01},
	};
	for (const auto &d : damages) {
		log.clear();
		(*d.bytes)[d.index] ^= d.mask;
		// The flip just made is undone after this call, so each case damages one thing and the
		// final decrypt sees intact data.
		EXPECT_FALSE(VYR_AESGCMDecrypt(ctx, nonce.data(), cipher.data(), cipher.size(), tag.data(),
		                               plain.data()))
		        << d.what;
		(*d.bytes)[d.index] ^= d.mask;
		auto lines = log.lines();
		// Each rejection logs exactly one line; rfind at position 0 tests only the prefix and
		// leaves the error code after it open.
		ASSERT_EQ(lines.size(), 1u) << d.what;
		EXPECT_EQ(lines[0].rfind("VYR_AESGCMDecrypt: 'EVP_DecryptFinal_ex' failed with error ", 0),
		          0u)
		        << lines[0];
	}
	EXPECT_TRUE(
	        VYR_AESGCMDecrypt(ctx, nonce.data(), cipher.data(), cipher.size(), tag.data(), plain.data()));
	EXPECT_EQ(tohex(plain.data(), plain.size()), kGcmCases[2].plain);
	VYR_AESGCMDestroy(&ctx);
}

// Reference: OpenSSL's EVP called directly, one packet.
bool evp_encrypt(const uint8_t *key, const uint8_t *nonce, const uint8_t *plain, int size, uint8_t *cipher,
                 uint8_t *tag)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	// The && chain stops at the first failing EVP call. The final call writes after the update's
	// len bytes, and the tag can be read only once the final call is done.
	int len = 0, ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce) &&
	                  EVP_EncryptUpdate(ctx, cipher, &len, plain, size) &&
	                  EVP_EncryptFinal_ex(ctx, cipher + len, &len) &&
	                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
	EVP_CIPHER_CTX_free(ctx);
	return ok;
}

// One context carries many packets with changing nonces, and agrees with OpenSSL on each.
TEST(AesGcm, ReusedContextAgreesWithOpenSsl)
{
	uint8_t key[16];
	VYR_RandomBytes(key, sizeof key);
	VYR_AESGCM *ctx = VYR_AESGCMCreate(key);
	for (uint32_t packet = 0; packet < 50; packet++) {
		// Sizes step by 97 modulo 1400: packet 0 is empty and packet 15 gives 55, so the run mixes
		// empty and odd lengths.
		size_t size = (packet * 97) % 1400;
		std::vector<uint8_t> plain(size), ours(size), theirs(size), back(size);
		VYR_RandomBytes(plain.data(), size);
		uint8_t nonce[12] = {};
		// The packet number fills nonce bytes 8 to 11 in host order, so the 50 nonces are all
		// different.
		memcpy(nonce + 8, &packet, 4);
		uint8_t tag[16], ref_tag[16];
		ASSERT_TRUE(VYR_AESGCMEncrypt(ctx, nonce, plain.data(), size, tag, ours.data()));
		ASSERT_TRUE(evp_encrypt(key, nonce, plain.data(), int(size), theirs.data(), ref_tag));
		EXPECT_EQ(ours, theirs) << packet;
		EXPECT_EQ(memcmp(tag, ref_tag, 16), 0) << packet;
		// Decrypting right after encrypting on the same context checks that one direction does not
		// spoil the other.
		ASSERT_TRUE(VYR_AESGCMDecrypt(ctx, nonce, ours.data(), size, tag, back.data())) << packet;
		EXPECT_EQ(back, plain) << packet;
	}
	VYR_AESGCMDestroy(&ctx);
	VYR_AESGCMDestroy(&ctx); // null handle
}

// One thread may encrypt while another decrypts with the same context.
TEST(AesGcm, EncryptAndDecryptOnTwoThreads)
{
	// The bytes after the first three are zero-initialised.
	uint8_t key[16] = {1, 2, 3};
	VYR_AESGCM *ctx = VYR_AESGCMCreate(key);
	// Packets to decrypt, made beforehand with a second context of the same key.
	VYR_AESGCM *maker = VYR_AESGCMCreate(key);
	constexpr int kPackets = 300;
	std::vector<std::vector<uint8_t>> ciphers(kPackets), tags(kPackets);
	std::vector<uint8_t> plain(1200, 0x5A);
	for (int i = 0; i < kPackets; i++) {
		// Bytes 0 and 1 carry the packet number, so the 300 packets get distinct nonces.
		uint8_t nonce[12] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
		ciphers[i].resize(plain.size());
		tags[i].resize(16);
		VYR_AESGCMEncrypt(maker, nonce, plain.data(), plain.size(), tags[i].data(),
		                  ciphers[i].data());
	}
	VYR_AESGCMDestroy(&maker);
	int encrypted = 0, decrypted = 0;
	std::thread encryptor([&] {
		std::vector<uint8_t> out(plain.size());
		uint8_t tag[16];
		for (int i = 0; i < kPackets; i++) {
			// A third byte of 1 keeps the encryptor's nonces apart from those of the packets being
			// decrypted.
			uint8_t nonce[12] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1};
			// Each bool result adds 0 or 1; only this thread writes encrypted, and it is read
			// after the join.
			encrypted +=
			        VYR_AESGCMEncrypt(ctx, nonce, plain.data(), plain.size(), tag, out.data());
		}
	});
	std::vector<uint8_t> back(plain.size());
	for (int i = 0; i < kPackets; i++) {
		uint8_t nonce[12] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
		// A packet counts only if authentication passes and the plaintext matches; the nonces
		// equal those the maker used.
		decrypted += VYR_AESGCMDecrypt(ctx, nonce, ciphers[i].data(), plain.size(), tags[i].data(),
		                               back.data()) &&
		             back == plain;
	}
	encryptor.join();
	// The join above orders the encryptor's writes before this read.
	EXPECT_EQ(encrypted, kPackets);
	EXPECT_EQ(decrypted, kPackets);
	VYR_AESGCMDestroy(&ctx);
}

} // namespace
