// Host configuration to and from JSON, and the host's output list. Keys follow the SDK's record names; a
// missing key leaves the field as it was, so a partial text from an older host changes only what it names.
#include "main/host_config.h"

#include "vyr/json.h"

#include <cstdio>

namespace tovrin::app
{

namespace
{

// These member-pointer tables drive both directions, so writing and reading walk the same keys and
// stay in step.
struct IntField {
	const char *key;
	int32_t TovrinHostConfig::*field;
};
constexpr IntField kIntFields[] = {
        {"gamepadType", &TovrinHostConfig::gamepadType},
        {"adminMute", &TovrinHostConfig::adminMute},
        {"exclusiveInput", &TovrinHostConfig::exclusiveInput},
        {"maxGuests", &TovrinHostConfig::maxGuests},
};

struct VideoIntField {
	const char *key;
	int32_t TovrinHostVideoConfig::*field;
};
constexpr VideoIntField kVideoFields[] = {
        {"resolutionX", &TovrinHostVideoConfig::resolutionX},
        {"resolutionY", &TovrinHostVideoConfig::resolutionY},
        {"encoderFPS", &TovrinHostVideoConfig::encoderFPS},
        {"encoderMaxBitrate", &TovrinHostVideoConfig::encoderMaxBitrate},
};

// Copies the string value under key into out, at most size bytes.
void text(VYR_JSON *object, const char *key, char *out, size_t size)
{
	VYR_JSONGetString(VYR_JSONObjGetItem(object, key), out, size);
}

} // namespace

// Serializes every entry of config->video, then the session fields; the tree is destroyed here,
// and the returned text belongs to the caller.
char *host_config_to_json(const TovrinHostConfig *config)
{
	VYR_JSON *object = VYR_JSONCreateObject();
	VYR_JSON *video = VYR_JSONCreateArray();
	for (const TovrinHostVideoConfig &entry : config->video) {
		VYR_JSON *item = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(item, "output", VYR_JSONCreateString(entry.output));
		for (const VideoIntField &f : kVideoFields)
			VYR_JSONObjSetItem(item, f.key, VYR_JSONCreateInt(entry.*f.field));
		VYR_JSONObjSetItem(item, "fullFPS", VYR_JSONCreateBool(entry.fullFPS));
		VYR_JSONArrayAppendItem(video, item);
	}
	VYR_JSONObjSetItem(object, "video", video);
	for (const IntField &f : kIntFields)
		VYR_JSONObjSetItem(object, f.key, VYR_JSONCreateInt(config->*f.field));
	VYR_JSONObjSetItem(object, "name", VYR_JSONCreateString(config->name));
	VYR_JSONObjSetItem(object, "desc", VYR_JSONCreateString(config->desc));
	VYR_JSONObjSetItem(object, "gameID", VYR_JSONCreateString(config->gameID));
	VYR_JSONObjSetItem(object, "publicGame", VYR_JSONCreateBool(config->publicGame));
	char *out = VYR_JSONSerialize(object);
	VYR_JSONDestroy(&object);
	return out;
}

// Returns false only when the text does not parse; otherwise it returns true, even when no key
// matched.
bool host_config_from_json(const char *json, TovrinHostConfig *config)
{
	VYR_JSON *object = VYR_JSONParse(json);
	if (!object) return false;
	VYR_JSON *video = VYR_JSONObjGetItem(object, "video");
	// Reads at most the array's items 0 and 1 into config->video[0] and [1], stopping at the first
	// missing item. For example, a one-item array changes only entry 0, and entry 1 keeps its old
	// values.
	for (int32_t i = 0; i < 2; i++) {
		VYR_JSON *item = VYR_JSONArrayGetItem(video, i);
		if (!item) break;
		TovrinHostVideoConfig &entry = config->video[i];
		text(item, "output", entry.output, sizeof entry.output);
		for (const VideoIntField &f : kVideoFields)
			VYR_JSONGetInt(VYR_JSONObjGetItem(item, f.key), &(entry.*f.field));
		VYR_JSONGetBool(VYR_JSONObjGetItem(item, "fullFPS"), &entry.fullFPS);
	}
	for (const IntField &f : kIntFields)
		VYR_JSONGetInt(VYR_JSONObjGetItem(object, f.key), &(config->*f.field));
	text(object, "name", config->name, sizeof config->name);
	text(object, "desc", config->desc, sizeof config->desc);
	text(object, "gameID", config->gameID, sizeof config->gameID);
	VYR_JSONGetBool(VYR_JSONObjGetItem(object, "publicGame"), &config->publicGame);
	VYR_JSONDestroy(&object);
	return true;
}

char *host_outputs_to_json(const TovrinOutput *outputs, uint32_t count)
{
	VYR_JSON *array = VYR_JSONCreateArray();
	// A longer list is cut to its first entries; for example, 14 outputs give the first 10.
	if (count > HOST_OUTPUTS_SENT) count = HOST_OUTPUTS_SENT;
	for (uint32_t i = 0; i < count; i++) {
		// The output's name is also what a host configuration names it by.
		char name[sizeof outputs[i].name + 1];
		std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof outputs[i].name),
		              outputs[i].name);
		VYR_JSON *item = VYR_JSONCreateObject();
		VYR_JSONObjSetItem(item, "name", VYR_JSONCreateString(name));
		// The adapter name is always empty, and the id repeats the name.
		VYR_JSONObjSetItem(item, "adapterName", VYR_JSONCreateString(""));
		VYR_JSONObjSetItem(item, "id", VYR_JSONCreateString(name));
		VYR_JSONArrayAppendItem(array, item);
	}
	// The caller owns the serialized text; the array tree is freed here.
	char *out = VYR_JSONSerialize(array);
	VYR_JSONDestroy(&array);
	return out;
}

} // namespace tovrin::app
