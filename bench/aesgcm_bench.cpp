// AES-128-GCM on 1200-byte packets: our wrapper against OpenSSL's EVP called directly, in the
// same run. The wrapper should stay within 1.1x of EVP.
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vyr/crypto.h"

namespace
{

// Every encrypt and decrypt call, in both implementations, covers exactly this many bytes: the Evp
// methods pass kPacket themselves and the wrapper calls are given it explicitly.
constexpr size_t kPacket = 1200;
// Packets per timed pass. The per-packet figure is the elapsed time divided by this count.
constexpr int kPackets = 200000;
// Each of the four measurements runs this many times and keeps only its smallest figure, so rounds
// slowed by other load on the machine drop out.
constexpr int kRounds = 5;
// Applied to both the encrypt and the decrypt ratio (wrapper over EVP). For example, 110 ns
// against 100 ns gives 1.10, which still counts as met.
constexpr double kTarget = 1.10;

using Clock = std::chrono::steady_clock;

// Both implementations get the same key, so their ciphertext and tag must match byte for byte in
// the check before timing.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// Builds a 12-byte GCM nonce from the packet index. Each i in 0..kPackets-1 gives a different
// nonce within one pass.
void make_nonce(uint8_t nonce[12], int i)
{
	// Zeroing first keeps every byte outside the copied int at zero, so the nonce depends only on
	// i.
	memset(nonce, 0, 12);
	memcpy(nonce + 4, &i, sizeof i);
}

// Nanoseconds per packet of `body`, run over kPackets packets.
template <typename F> double time_per_packet(F body)
{
	auto start = Clock::now();
	for (int i = 0; i < kPackets; i++)
		body(i);
	// For example, 200000 packets in 0.5 s gives 2500 ns per packet. The time includes whatever
	// the body does besides the cipher call, such as make_nonce.
	return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPackets;
}

// Each context is keyed once in the constructor, and each call only sets a new nonce, so the timed
// calls pay no key setup.
struct Evp {
	EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
	EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
	Evp()
	{
		// The IV is left null here so that only the key is installed; encrypt and decrypt supply
		// the 12-byte nonce per packet.
		EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
		EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
	}
	~Evp()
	{
		EVP_CIPHER_CTX_free(enc);
		EVP_CIPHER_CTX_free(dec);
	}
	// Returns true only when all four steps return 1; && stops at the first failure. The tag is
	// read only after Final has completed the GCM computation.
	bool encrypt(const uint8_t *nonce, const uint8_t *plain, uint8_t *cipher, uint8_t *tag)
	{
		int len = 0, fin = 0;
		return EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) == 1 &&
		       EVP_EncryptUpdate(enc, cipher, &len, plain, int(kPacket)) == 1 &&
		       EVP_EncryptFinal_ex(enc, cipher + len, &fin) == 1 &&
		       EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
	}
	// The expected tag must be set before DecryptFinal_ex, because Final is where GCM checks it. A
	// mismatch makes Final fail, so decrypt returns false.
	bool decrypt(const uint8_t *nonce, const uint8_t *cipher, const uint8_t *tag, uint8_t *plain)
	{
		int len = 0, fin = 0;
		return EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) == 1 &&
		       EVP_DecryptUpdate(dec, plain, &len, cipher, int(kPacket)) == 1 &&
		       EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(tag)) == 1 &&
		       EVP_DecryptFinal_ex(dec, plain + len, &fin) == 1;
	}
};

} // namespace

int main()
{
	// The plaintext gets a fixed byte pattern. cipher, back and tag are shared by every timed loop
	// below.
	std::vector<uint8_t> plain(kPacket), cipher(kPacket), back(kPacket);
	for (size_t i = 0; i < kPacket; i++)
		plain[i] = static_cast<uint8_t>(i * 7);
	VYR_AESGCM *ours = VYR_AESGCMCreate(kKey);
	Evp evp;
	// ref_cipher and ref_tag are kept apart from the wrapper's buffers so the memcmp compares two
	// independent outputs.
	uint8_t nonce[12], tag[16], ref_cipher[kPacket], ref_tag[16];

	// Same bytes from both before timing anything.
	make_nonce(nonce, 1);
	// The wrapper takes the tag before the ciphertext, unlike Evp::encrypt. Any disagreement in
	// ciphertext or tag exits with 1 before any timing.
	if (!VYR_AESGCMEncrypt(ours, nonce, plain.data(), kPacket, tag, cipher.data()) ||
	    !evp.encrypt(nonce, plain.data(), ref_cipher, ref_tag) ||
	    memcmp(cipher.data(), ref_cipher, kPacket) != 0 || memcmp(tag, ref_tag, 16) != 0) {
		fprintf(stderr, "aesgcm_bench: wrapper and EVP disagree\n");
		return 1;
	}

	// A seed of 1e30 makes std::min take the first round's figure.
	double ours_enc = 1e30, evp_enc = 1e30, ours_dec = 1e30, evp_dec = 1e30;
	// Failed calls are summed across all rounds and checked only after timing, so no error
	// handling sits inside the timed loops.
	int failures = 0;
	for (int round = 0; round < kRounds; round++) {
		ours_enc = std::min(ours_enc, time_per_packet([&](int i) {
			                    make_nonce(nonce, i);
			                    failures += !VYR_AESGCMEncrypt(ours, nonce, plain.data(), kPacket,
			                                                   tag, cipher.data());
		                    }));
		// This pass writes into the same cipher and tag buffers. It leaves them holding packet
		// kPackets-1's ciphertext and tag, which both decrypt loops then verify.
		evp_enc = std::min(evp_enc, time_per_packet([&](int i) {
			                   make_nonce(nonce, i);
			                   failures += !evp.encrypt(nonce, plain.data(), cipher.data(), tag);
		                   }));
		// Decrypt the last packet over and over (its tag verifies for that nonce).
		make_nonce(nonce, kPackets - 1);
		// The index is ignored: every call decrypts the same ciphertext with the same nonce and
		// tag, which succeeds only because the encrypt passes left that packet's output.
		ours_dec = std::min(ours_dec, time_per_packet([&](int) {
			                    failures += !VYR_AESGCMDecrypt(ours, nonce, cipher.data(),
			                                                   kPacket, tag, back.data());
		                    }));
		evp_dec = std::min(evp_dec, time_per_packet([&](int) {
			                   failures += !evp.decrypt(nonce, cipher.data(), tag, back.data());
		                   }));
	}
	VYR_AESGCMDestroy(&ours);
	// Any failed operation exits with 1 and prints no figures.
	if (failures) {
		fprintf(stderr, "aesgcm_bench: %d operations failed\n", failures);
		return 1;
	}
	// Converts ns per packet to MB/s (1e6 bytes per second). For example, 1200 bytes in 1000 ns is
	// 1200 MB/s.
	auto mbps = [](double ns) { return kPacket / ns * 1e9 / 1e6; };
	printf("aesgcm_bench: %zu-byte packets, %d per round, best of %d rounds\n", kPacket, kPackets,
	       kRounds);
	printf("  encrypt  VYR %7.1f ns/packet (%7.1f MB/s)   EVP %7.1f ns/packet (%7.1f MB/s)   ratio "
	       "%.3f\n",
	       ours_enc, mbps(ours_enc), evp_enc, mbps(evp_enc), ours_enc / evp_enc);
	printf("  decrypt  VYR %7.1f ns/packet (%7.1f MB/s)   EVP %7.1f ns/packet (%7.1f MB/s)   ratio "
	       "%.3f\n",
	       ours_dec, mbps(ours_dec), evp_dec, mbps(evp_dec), ours_dec / evp_dec);
	// A ratio above 1 means the wrapper is slower.
	bool within = ours_enc / evp_enc <= kTarget && ours_dec / evp_dec <= kTarget;
	printf("  target ratio <= %.2f: %s\n", kTarget, within ? "met" : "NOT met");
	// Returns 0 even when the target is missed; only a disagreement or a failed call returns 1.
	return 0;
}
