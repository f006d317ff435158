// OpenMAX IL and ilclient on a machine without VideoCore: nothing can be created, so the hardware
// decoder's create fails and the pipeline falls back to software.
#include "ilclient.h"

extern "C" {

// Every entry point reports failure or does nothing. OMX_Init returns a hardware error,
// ilclient_init and ilclient_get_handle return null, component creation clears *comp and returns
// -1, and buffer, event, tunnel and state calls return -1 or null. Teardown calls are empty, so
// cleanup code runs unchanged after a failed start. OMX_Deinit returns OMX_ErrorNone even when no
// OMX_Init has succeeded.
OMX_ERRORTYPE OMX_Init(void)
{
	return OMX_ErrorHardware;
}
OMX_ERRORTYPE OMX_Deinit(void)
{
	return OMX_ErrorNone;
}

ILCLIENT_T *ilclient_init(void)
{
	return nullptr;
}
void ilclient_destroy(ILCLIENT_T *) {}
void ilclient_set_empty_buffer_done_callback(ILCLIENT_T *, ILCLIENT_BUFFER_CALLBACK_T, void *) {}
int ilclient_create_component(ILCLIENT_T *, COMPONENT_T **comp, char *, ILCLIENT_CREATE_FLAGS_T)
{
	// A null comp is accepted and left alone.
	if (comp) *comp = nullptr;
	return -1;
}
void ilclient_cleanup_components(COMPONENT_T **) {}
OMX_HANDLETYPE ilclient_get_handle(COMPONENT_T *)
{
	return nullptr;
}
int ilclient_change_component_state(COMPONENT_T *, OMX_STATETYPE)
{
	return -1;
}
void ilclient_state_transition(COMPONENT_T **, OMX_STATETYPE) {}
int ilclient_enable_port_buffers(COMPONENT_T *, int, ILCLIENT_MALLOC_T, ILCLIENT_FREE_T, void *)
{
	return -1;
}
void ilclient_disable_port_buffers(COMPONENT_T *, int, OMX_BUFFERHEADERTYPE *, ILCLIENT_FREE_T, void *) {}
OMX_BUFFERHEADERTYPE *ilclient_get_input_buffer(COMPONENT_T *, int, int)
{
	return nullptr;
}
int ilclient_remove_event(COMPONENT_T *, OMX_EVENTTYPE, OMX_U32, int, OMX_U32, int)
{
	return -1;
}
int ilclient_setup_tunnel(TUNNEL_T *, unsigned int, int)
{
	return -1;
}
void ilclient_flush_tunnels(TUNNEL_T *, int) {}
void ilclient_disable_tunnel(TUNNEL_T *) {}
void ilclient_teardown_tunnels(TUNNEL_T *) {}
}
