// The hex decoder and the two encoders never write past the sizes they are given, and valid hex
// decodes to bytes that encode back to the same (lower-case) text.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "vyr/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1) return 0;
	size_t capacity = data[0];
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

	// Exact-size heap blocks, so any write past the end is caught.
	std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity ? capacity : 1]);
	memset(bytes.get(), 0xA5, capacity ? capacity : 1);
	VYR_HexToBytes(text.c_str(), bytes.get(), capacity);

	size_t length = strlen(text.c_str());
	bool all_hex = length % 2 == 0 && length / 2 <= capacity;
	for (size_t i = 0; i < length && all_hex; i++)
		all_hex = isxdigit(static_cast<unsigned char>(text[i])) != 0;
	if (all_hex) {
		std::unique_ptr<char[]> back(new char[length + 1]);
		VYR_BytesToHex(bytes.get(), length / 2, back.get(), length + 1);
		for (size_t i = 0; i < length; i++)
			if (back[i] != tolower(static_cast<unsigned char>(text[i]))) abort();
		if (back[length] != 0) abort();
	}

	std::unique_ptr<char[]> hex(new char[capacity ? capacity : 1]);
	VYR_BytesToHex(data + 1, size - 1, hex.get(), capacity);
	if (capacity && strnlen(hex.get(), capacity) == capacity) abort(); // always terminated
	std::unique_ptr<char[]> b64(new char[capacity ? capacity : 1]);
	VYR_BytesToBase64(data + 1, size - 1, b64.get(), capacity);
	if (capacity && strnlen(b64.get(), capacity) == capacity) abort();
	return 0;
}
