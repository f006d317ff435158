// The built-in controller database. The community database is compressed into the build when the
// data folder carries it (data/gamecontrollerdb.txt.z); without it SDL's own mappings apply.
#include <cstddef>
#include <cstdint>

namespace tovrin::app
{

#ifdef TOVRIN_CONTROLLER_DB
#include TOVRIN_CONTROLLER_DB
#endif

const uint8_t *window_controller_db(size_t *size)
{
#ifdef TOVRIN_CONTROLLER_DB
	*size = sizeof controller_db;
	return controller_db;
#else
	*size = 0;
	return nullptr;
#endif
}

} // namespace tovrin::app
