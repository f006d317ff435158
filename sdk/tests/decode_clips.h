// Clips for the decoder tests, made with the ffmpeg command at test time: test patterns encoded
// with one IDR and low latency settings, split into messages (one access unit each) at the access
// unit delimiters, and the reference MD5 of every picture as `ffmpeg -f framemd5` gives it.
#pragma once

#include "temp_dir.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace decode_test
{

struct Clip {
	std::vector<std::vector<uint8_t>> messages;
	std::vector<std::string> md5; // per picture, yuv420p
	bool ok = false;
};

inline bool run(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits an Annex B stream before every access unit delimiter (H.264 type 9, H.265 type 35).
inline std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &s, bool h265)
{
	std::vector<size_t> starts;
	for (size_t i = 0; i + 4 < s.size(); i++) {
		if (s[i] != 0 || s[i + 1] != 0) continue;
		size_t h = 0, at = i;
		if (s[i + 2] == 1)
			h = i + 3;
		else if (s[i + 2] == 0 && s[i + 3] == 1)
			h = i + 4;
		else
			continue;
		int type = h265 ? (s[h] >> 1) & 0x3F : s[h] & 0x1F;
		if (type == (h265 ? 35 : 9)) starts.push_back(at);
		i = h;
	}
	std::vector<std::vector<uint8_t>> units;
	for (size_t k = 0; k < starts.size(); k++) {
		size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
		units.emplace_back(s.begin() + static_cast<long>(starts[k]),
		                   s.begin() + static_cast<long>(end));
	}
	return units;
}

inline std::vector<std::string> read_framemd5(const std::string &path)
{
	std::vector<std::string> md5;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#') continue;
		auto comma = line.rfind(',');
		if (comma == std::string::npos) continue;
		size_t b = line.find_first_not_of(' ', comma + 1);
		md5.push_back(line.substr(b));
	}
	return md5;
}

// frames pictures of the test pattern at width x height; h265 picks libx265.
inline Clip make_clip(const tovrin_test::TempDir &dir, const std::string &name, int width, int height,
                      int frames, bool h265 = false)
{
	Clip clip;
	std::string stream = dir.file(name + (h265 ? ".hevc" : ".h264"));
	std::string md5 = dir.file(name + ".md5");
	std::ostringstream cmd;
	cmd << "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=" << width << "x" << height
	    << ":rate=30 -frames:v " << frames << " -pix_fmt yuv420p ";
	if (h265)
		cmd << "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
		       "aud=1:keyint=1000:log-level=none ";
	else
		cmd << "-c:v libx264 -preset ultrafast -tune zerolatency -g 1000 -x264-params aud=1 ";
	cmd << "-f " << (h265 ? "hevc " : "h264 ") << stream;
	if (!run(cmd.str())) return clip;
	if (!run("ffmpeg -nostdin -y -loglevel error -i " + stream + " -pix_fmt yuv420p -f framemd5 " + md5))
		return clip;
	clip.messages = split_access_units(read_file(stream), h265);
	clip.md5 = read_framemd5(md5);
	clip.ok = !clip.messages.empty() && clip.md5.size() == static_cast<size_t>(frames);
	return clip;
}

inline Clip join(const Clip &a, const Clip &b)
{
	Clip c = a;
	c.messages.insert(c.messages.end(), b.messages.begin(), b.messages.end());
	c.md5.insert(c.md5.end(), b.md5.begin(), b.md5.end());
	c.ok = a.ok && b.ok;
	return c;
}

} // namespace decode_test
