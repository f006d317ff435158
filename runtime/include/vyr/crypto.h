/* Encodings, random numbers, checksums, hashes, AES-128-GCM, zlib and images. */
#ifndef VYR_CRYPTO_H
#define VYR_CRYPTO_H

#include "vyr/base.h"

VYR_EXTERN_C_BEGIN

/* Lower-case hex, always terminated; stops (logged) at the first byte that does not fit. */
void VYR_BytesToHex(const void *bytes, size_t count, char *text, size_t text_size);
/* Decodes pairs of hex digits; other characters count as 0, bytes >= 0x80 are skipped. */
void VYR_HexToBytes(const char *text, void *bytes, size_t capacity);
/* Standard Base64 with padding, always terminated; stops (logged) at a group that does not fit. */
void VYR_BytesToBase64(const void *bytes, size_t count, char *text, size_t text_size);
uint32_t VYR_CRC32(const void *data, size_t size);

void VYR_RandomBytes(void *buffer, size_t size);
/* Uniform-ish in [min, max); logs and returns min when min >= max. */
uint32_t VYR_RandomUInt(uint32_t min, uint32_t max);

enum {
	VYR_ALGORITHM_SHA1 = 1,
	VYR_ALGORITHM_SHA1_HEX = 2,
	VYR_ALGORITHM_SHA256 = 3,
	VYR_ALGORITHM_SHA256_HEX = 4,
};
#define VYR_SHA1_SIZE 20
#define VYR_SHA256_SIZE 32

/* Digest (or HMAC when key is given) of data into out; raw digests need out_size >= the digest
 * size, hex texts are written as far as they fit. */
void crypto_hash(int32_t algorithm, const void *data, size_t size, const void *key, size_t key_size,
                 void *out, size_t out_size);
bool VYR_CryptoHashFile(int32_t algorithm, const char *path, const void *key, size_t key_size, void *out,
                        size_t out_size);

#define VYR_AESGCM_KEY_SIZE 16
#define VYR_AESGCM_NONCE_SIZE 12
#define VYR_AESGCM_TAG_SIZE 16

/* One encryption and one decryption context with the same key: one thread may encrypt while
 * another decrypts. */
typedef struct VYR_AESGCM VYR_AESGCM;
VYR_AESGCM *VYR_AESGCMCreate(const uint8_t key[VYR_AESGCM_KEY_SIZE]);
bool VYR_AESGCMEncrypt(VYR_AESGCM *ctx, const uint8_t nonce[VYR_AESGCM_NONCE_SIZE], const void *plain,
                       size_t size, uint8_t tag[VYR_AESGCM_TAG_SIZE], void *cipher);
/* true only when the tag verifies; plain holds unverified bytes otherwise. */
bool VYR_AESGCMDecrypt(VYR_AESGCM *ctx, const uint8_t nonce[VYR_AESGCM_NONCE_SIZE], const void *cipher,
                       size_t size, const uint8_t tag[VYR_AESGCM_TAG_SIZE], void *plain);
void VYR_AESGCMDestroy(VYR_AESGCM **ctx);

enum {
	VYR_IMAGE_PNG = 1,
	VYR_IMAGE_JPG = 2,
	VYR_IMAGE_BMP = 3,
};

/* Inflates a zlib stream; caller frees. */
void *VYR_Decompress(const void *data, size_t size, size_t *out_size);
/* Decodes JPEG, PNG, BMP or GIF to RGBA; caller frees. */
uint8_t *VYR_DecompressImage(const void *data, size_t size, uint32_t *width, uint32_t *height);
uint8_t *VYR_CompressImage(int32_t method, const uint8_t *rgba, uint32_t width, uint32_t height,
                           size_t *out_size);
/* Cuts an RGBA image to the box's aspect ratio (never scales); null when nothing needs cutting. */
uint8_t *VYR_CropImage(const uint8_t *rgba, uint32_t box_width, uint32_t box_height, uint32_t *width,
                       uint32_t *height);

VYR_EXTERN_C_END

#endif
