/* The VYR runtime: everything. */
#ifndef VYR_VYR_H
#define VYR_VYR_H

#include "vyr/containers.h"
#include "vyr/crypto.h"
#include "vyr/files.h"
#include "vyr/json.h"
#include "vyr/memory.h"
#include "vyr/thread.h"

#endif
