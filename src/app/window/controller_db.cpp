// The built-in controller database: the community database, zlib-compressed, once the data folder
// carries it (wired when the data folder lands it); until then SDL's own mappings and the mapping
// made for unknown joysticks apply.
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

const uint8_t *window_controller_db(size_t *size)
{
	*size = 0;
	return nullptr;
}

} // namespace tovrin::app
