// The shared object's own translation unit. The layers are linked in whole and export through
// TOVRIN_EXPORT; nothing else is defined here.
#include "tovrin.h"
