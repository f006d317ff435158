/* The subset of the Pi's ilclient helper library that the hardware decoder uses: component
 * creation, state changes, input buffers, events and tunnels. Written for this project from what
 * the decoder expects; on the Pi the vendor's ilclient is built and used instead. */
#ifndef TOVRIN_PLATFORM_ILCLIENT_H
#define TOVRIN_PLATFORM_ILCLIENT_H

#include "IL/OMX_Broadcom.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ILCLIENT_T ILCLIENT_T;
typedef struct COMPONENT_T COMPONENT_T;

typedef struct TUNNEL_T {
	COMPONENT_T *source;
	int source_port;
	COMPONENT_T *sink;
	int sink_port;
} TUNNEL_T;

typedef enum ILCLIENT_CREATE_FLAGS_T {
	ILCLIENT_FLAGS_NONE = 0,
	ILCLIENT_ENABLE_INPUT_BUFFERS = 1,
	ILCLIENT_ENABLE_OUTPUT_BUFFERS = 2,
	ILCLIENT_DISABLE_ALL_PORTS = 4,
} ILCLIENT_CREATE_FLAGS_T;

typedef void *(*ILCLIENT_MALLOC_T)(void *userdata, OMX_U32 size, OMX_U32 align, const char *description);
typedef void (*ILCLIENT_FREE_T)(void *userdata, void *pointer);
/* Called from the component's side when it hands an input buffer back. */
typedef void (*ILCLIENT_BUFFER_CALLBACK_T)(void *userdata, COMPONENT_T *comp);

ILCLIENT_T *ilclient_init(void);
void ilclient_destroy(ILCLIENT_T *handle);
void ilclient_set_empty_buffer_done_callback(ILCLIENT_T *handle, ILCLIENT_BUFFER_CALLBACK_T func,
                                             void *userdata);

int ilclient_create_component(ILCLIENT_T *handle, COMPONENT_T **comp, char *name, ILCLIENT_CREATE_FLAGS_T flags);
void ilclient_cleanup_components(COMPONENT_T *list[]);
OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T *comp);
int ilclient_change_component_state(COMPONENT_T *comp, OMX_STATETYPE state);
void ilclient_state_transition(COMPONENT_T *list[], OMX_STATETYPE state);

int ilclient_enable_port_buffers(COMPONENT_T *comp, int portIndex, ILCLIENT_MALLOC_T ilclient_malloc,
                                 ILCLIENT_FREE_T ilclient_free, void *userdata);
void ilclient_disable_port_buffers(COMPONENT_T *comp, int portIndex, OMX_BUFFERHEADERTYPE *bufferList,
                                   ILCLIENT_FREE_T ilclient_free, void *userdata);
OMX_BUFFERHEADERTYPE *ilclient_get_input_buffer(COMPONENT_T *comp, int portIndex, int block);

/* 0 when a matching event had been raised (it is consumed), -1 otherwise. */
int ilclient_remove_event(COMPONENT_T *comp, OMX_EVENTTYPE event, OMX_U32 nData1, int ignore1, OMX_U32 nData2,
                          int ignore2);

int ilclient_setup_tunnel(TUNNEL_T *tunnel, unsigned int portStream, int timeout);
void ilclient_flush_tunnels(TUNNEL_T *tunnel, int max);
void ilclient_disable_tunnel(TUNNEL_T *tunnel);
void ilclient_teardown_tunnels(TUNNEL_T *tunnels);

#ifdef __cplusplus
}
#endif

#endif
