// Whole API requests from anyone: "METHOD PATH[?QUERY]", header lines "name: value", an empty
// line, then the body. Every answer has a valid status, and JSON answers parse.
#include "service_api_fuzz.h"

#include <cstdint>
#include <cstring>

namespace
{

std::string take_line(std::string &text)
{
	size_t end = text.find('\n');
	std::string line = text.substr(0, end);
	text.erase(0, end == std::string::npos ? text.size() : end + 1);
	return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536) return 0;
	std::string text(reinterpret_cast<const char *>(data), size);
	service::ApiRequest request;
	std::string first = take_line(text);
	size_t space = first.find(' ');
	if (space == std::string::npos) return 0;
	request.method = first.substr(0, space);
	std::string target = first.substr(space + 1);
	size_t mark = target.find('?');
	request.path = target.substr(0, mark);
	if (mark != std::string::npos) {
		std::string query = target.substr(mark + 1);
		while (!query.empty()) {
			size_t amp = query.find('&');
			std::string item = query.substr(0, amp);
			query.erase(0, amp == std::string::npos ? query.size() : amp + 1);
			size_t equals = item.find('=');
			request.query.emplace_back(item.substr(0, equals), equals == std::string::npos
			                                                           ? std::string()
			                                                           : item.substr(equals + 1));
		}
	}
	for (std::string line = take_line(text); !line.empty(); line = take_line(text)) {
		size_t colon = line.find(": ");
		if (colon == std::string::npos) break;
		request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
	}
	request.body = text;
	request.address = "127.0.0.1";
	// Sign-in with a known password costs a real Argon2id hash: keep the fuzzer fast elsewhere.
	if (request.path == "/v1/auth" && request.body.find("\"ann\"") != std::string::npos) return 0;
	service::ApiResponse response;
	service::api_handle(fuzz_api::api(), request, &response);
	fuzz_api::check(request, response);
	return 0;
}
