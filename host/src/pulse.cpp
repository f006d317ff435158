/*
 * Records 48 kHz signed 16-bit little-endian stereo from a PulseAudio source through the blocking
 * simple API, holding the stream as an opaque pointer; without TOVRIN_HOST_PULSE the same methods
 * compile to stubs whose open and read always fail.
 */
#include "pulse.h"

#ifdef TOVRIN_HOST_PULSE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

namespace tovrin_host
{

const char *PulseCapture::default_source()
{
	return "@DEFAULT_MONITOR@";
}

#ifdef TOVRIN_HOST_PULSE

bool PulseCapture::open(const std::string &source, std::string *error)
{
	// Opening again first frees any earlier stream, so the object holds at most one.
	close();
	const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
	// Small fragments: sound should leave within a chunk of being played, not a second later.
	pa_buffer_attr attr{};
	attr.maxlength = static_cast<uint32_t>(-1);
	// 480 frames of 4 bytes (two 16-bit channels) make 1920 bytes; a maxlength of -1 leaves the
	// total buffer size to the server.
	attr.fragsize = 48000 / 100 * 4; // 10 ms
	int code = 0;
	pa_simple *s = pa_simple_new(nullptr, "tovrin-host", PA_STREAM_RECORD,
	                             source.empty() ? default_source() : source.c_str(), "shared sound",
	                             &spec, nullptr, &attr, &code);
	if (!s) {
		*error = pa_strerror(code);
		return false;
	}
	stream_ = s;
	return true;
}

bool PulseCapture::read(int16_t *stereo, uint32_t frames, std::string *error)
{
	if (!stream_) {
		*error = "not open";
		return false;
	}
	int code = 0;
	if (pa_simple_read(static_cast<pa_simple *>(stream_), stereo, static_cast<size_t>(frames) * 4,
	                   &code) < 0) {
		*error = pa_strerror(code);
		// Closing on failure makes is_open false, so the caller can tell it must open again.
		close();
		return false;
	}
	return true;
}

void PulseCapture::close()
{
	if (stream_) pa_simple_free(static_cast<pa_simple *>(stream_));
	stream_ = nullptr;
}

#else

bool PulseCapture::open(const std::string &, std::string *error)
{
	*error = "this build has no PulseAudio support";
	return false;
}

bool PulseCapture::read(int16_t *, uint32_t, std::string *error)
{
	*error = "this build has no PulseAudio support";
	return false;
}

void PulseCapture::close()
{
	stream_ = nullptr;
}

#endif

} // namespace tovrin_host
