// Names and meanings of the status codes, for callers' logs.
#include "internal.h"

#include <ctime>
#include <new>

extern "C" const char *tarsk_status_name(tarsk_status status)
{
	switch (status) {
// Each table entry expands to a case returning its symbolic name, made by #name. Values not in the
// table fall through to the generic name below.
#define TARSK_STATUS_NAME(name, code, text)                                                                  \
	case code:                                                                                           \
		return #name;
		TARSK_STATUS_TABLE(TARSK_STATUS_NAME)
#undef TARSK_STATUS_NAME
	}
	return "TARSK_E_UNKNOWN";
}

extern "C" const char *tarsk_status_text(tarsk_status status)
{
	switch (status) {
#define TARSK_STATUS_TEXT(name, code, text)                                                                  \
	case code:                                                                                           \
		return text;
		// The same table expanded a second time, returning each entry's descriptive text.
		TARSK_STATUS_TABLE(TARSK_STATUS_TEXT)
#undef TARSK_STATUS_TEXT
	}
	return "unknown status";
}

namespace tarsk
{

const Tuning &default_tuning()
{
	// A function-local static built once, on first use, from the member initializers of
	// tarsk_tuning.
	static const Tuning defaults;
	return defaults;
}

void *xmalloc(size_t n)
{
	// A zero-size request is raised to 1 byte, so a returned pointer is never null. Failure
	// aborts.
	void *p = std::malloc(n ? n : 1);
	if (!p) std::abort();
	return p;
}

void *xcalloc(size_t count, size_t n)
{
	void *p = std::calloc(count ? count : 1, n ? n : 1);
	if (!p) std::abort();
	return p;
}

void *xrealloc(void *p, size_t n)
{
	void *q = std::realloc(p, n ? n : 1);
	if (!q) std::abort();
	return q;
}

char *xstrdup(const char *s)
{
	size_t n = std::strlen(s) + 1;
	char *p = static_cast<char *>(xmalloc(n));
	std::memcpy(p, s, n);
	return p;
}

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// The monotonic clock keeps deadlines steady when the wall clock is changed.
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int32_t remaining_ms(int64_t deadline)
{
	if (deadline < 0) return -1;
	int64_t left = deadline - now_ms();
	// A passed deadline gives 0, which poll treats as "do not wait".
	return left < 0 ? 0 : int32_t(left);
}

} // namespace tarsk
