// Desktop sound from a PulseAudio source (by default the monitor of the default output), read as
// 48 kHz 16-bit stereo in the audio thread.
#pragma once

#include <cstdint>
#include <string>

namespace tovrin_host
{

class PulseCapture
{
      public:
	PulseCapture() = default;
	~PulseCapture() { close(); }
	PulseCapture(const PulseCapture &) = delete;
	PulseCapture &operator=(const PulseCapture &) = delete;

	// The server comes from PULSE_SERVER or the usual places. False with the reason in *error when
	// no server answers or the source does not exist (or this build has no PulseAudio).
	bool open(const std::string &source, std::string *error);
	// Blocks until the frames are there (the server's clock paces the caller). False with the
	// reason when the stream broke; the capture is then closed.
	bool read(int16_t *stereo, uint32_t frames, std::string *error);
	bool is_open() const { return stream_ != nullptr; }
	void close();
	// "@DEFAULT_MONITOR@": the sound that the default output plays.
	static const char *default_source();

      private:
	void *stream_ = nullptr; // pa_simple
};

} // namespace tovrin_host
