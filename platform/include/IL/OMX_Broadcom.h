/* Video port structures and the display-region, data-unit and latency-target parameters of the
 * Pi's components, as far as the hardware decoder sets them. Written for this project; on the Pi
 * the vendor's header of the same name is used instead. */
#ifndef TOVRIN_PLATFORM_OMX_BROADCOM_H
#define TOVRIN_PLATFORM_OMX_BROADCOM_H

#include "OMX_Core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the video port-definition and port-format structures, the display-region configuration,
   the data-unit parameter and the latency-target configuration. Each structure starts with nSize
   and nVersion, which the receiving component checks. A caller fills a structure and passes it,
   together with the matching OMX_INDEXTYPE value, through OMX_GetParameter, OMX_SetParameter,
   OMX_GetConfig or OMX_SetConfig. The enums list only the members named here, each with an
   explicit value. The port definition holds its video fields in a union, format, whose only member
   is video, and eDomain names which member applies. */
typedef enum OMX_VIDEO_CODINGTYPE {
	OMX_VIDEO_CodingUnused = 0,
	OMX_VIDEO_CodingAVC = 7,
} OMX_VIDEO_CODINGTYPE;

typedef enum OMX_COLOR_FORMATTYPE {
	OMX_COLOR_FormatUnused = 0,
	OMX_COLOR_FormatYUV420PackedPlanar = 20,
} OMX_COLOR_FORMATTYPE;

typedef enum OMX_PORTDOMAINTYPE { OMX_PortDomainVideo = 1 } OMX_PORTDOMAINTYPE;

typedef struct OMX_VIDEO_PORTDEFINITIONTYPE {
	OMX_STRING cMIMEType;
	OMX_PTR pNativeRender;
	OMX_U32 nFrameWidth;
	OMX_U32 nFrameHeight;
	/* Signed. The decoder in this program reports it equal to nFrameWidth, so rows carry no
	   padding. */
	OMX_S32 nStride;
	OMX_U32 nSliceHeight;
	OMX_U32 nBitrate;
	OMX_U32 xFramerate;
	OMX_BOOL bFlagErrorConcealment;
	OMX_VIDEO_CODINGTYPE eCompressionFormat;
	OMX_COLOR_FORMATTYPE eColorFormat;
	OMX_PTR pNativeWindow;
} OMX_VIDEO_PORTDEFINITIONTYPE;

/* A GetParameter call on this index fills the direction, buffer counts, nBufferSize, domain and
   video format. A SetParameter call on the decoder's input port uses only nBufferSize. */
typedef struct OMX_PARAM_PORTDEFINITIONTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U32 nPortIndex;
	OMX_DIRTYPE eDir;
	OMX_U32 nBufferCountActual;
	OMX_U32 nBufferCountMin;
	/* Bytes per buffer. Changing it through SetParameter is refused once the input pool exists. */
	OMX_U32 nBufferSize;
	OMX_BOOL bEnabled;
	OMX_BOOL bPopulated;
	OMX_PORTDOMAINTYPE eDomain;
	union {
		OMX_VIDEO_PORTDEFINITIONTYPE video;
	} format;
	OMX_BOOL bBuffersContiguous;
	OMX_U32 nBufferAlignment;
} OMX_PARAM_PORTDEFINITIONTYPE;

typedef struct OMX_VIDEO_PARAM_PORTFORMATTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U32 nPortIndex;
	OMX_U32 nIndex;
	OMX_VIDEO_CODINGTYPE eCompressionFormat;
	OMX_COLOR_FORMATTYPE eColorFormat;
	OMX_U32 xFramerate;
} OMX_VIDEO_PARAM_PORTFORMATTYPE;

/* Bit flags that are OR-ed into set to say which fields of the region apply. For example,
   FULLSCREEN | LAYER is 0x102. */
typedef enum OMX_DISPLAYSETTYPE {
	OMX_DISPLAY_SET_NONE = 0,
	OMX_DISPLAY_SET_NUM = 1,
	OMX_DISPLAY_SET_FULLSCREEN = 2,
	OMX_DISPLAY_SET_TRANSFORM = 4,
	OMX_DISPLAY_SET_DEST_RECT = 8,
	OMX_DISPLAY_SET_SRC_RECT = 0x10,
	OMX_DISPLAY_SET_MODE = 0x20,
	OMX_DISPLAY_SET_PIXEL = 0x40,
	OMX_DISPLAY_SET_NOASPECT = 0x80,
	OMX_DISPLAY_SET_LAYER = 0x100,
} OMX_DISPLAYSETTYPE;

typedef enum OMX_DISPLAYMODETYPE {
	OMX_DISPLAY_MODE_FILL = 0,
	OMX_DISPLAY_MODE_LETTERBOX = 1,
} OMX_DISPLAYMODETYPE;

typedef struct OMX_DISPLAYRECTTYPE {
	OMX_S16 x_offset;
	OMX_S16 y_offset;
	OMX_S16 width;
	OMX_S16 height;
} OMX_DISPLAYRECTTYPE;

typedef struct OMX_CONFIG_DISPLAYREGIONTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U32 nPortIndex;
	/* Typed as the enum, but it holds an OR of OMX_DISPLAY_SET_* bits rather than a single member. */
	OMX_DISPLAYSETTYPE set;
	OMX_U32 num;
	OMX_BOOL fullscreen;
	OMX_U32 transform;
	OMX_U32 dest_rect[4];
	OMX_U32 src_rect[4];
	OMX_BOOL noaspect;
	OMX_DISPLAYMODETYPE mode;
	OMX_U32 pixel_x;
	OMX_U32 pixel_y;
	OMX_S32 layer;
} OMX_CONFIG_DISPLAYREGIONTYPE;

typedef enum OMX_DATAUNITTYPE { OMX_DataUnitCodedPicture = 0 } OMX_DATAUNITTYPE;
typedef enum OMX_DATAUNITENCAPSULATIONTYPE {
	OMX_DataEncapsulationElementaryStream = 0
} OMX_DATAUNITENCAPSULATIONTYPE;

typedef struct OMX_PARAM_DATAUNITTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U32 nPortIndex;
	OMX_DATAUNITTYPE eUnitType;
	OMX_DATAUNITENCAPSULATIONTYPE eEncapsulationType;
} OMX_PARAM_DATAUNITTYPE;

/* Of these fields, the decoder in this program records only bEnabled and nSpeedFactor. */
typedef struct OMX_CONFIG_LATENCYTARGETTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U32 nPortIndex;
	OMX_BOOL bEnabled;
	OMX_U32 nFilter;
	OMX_U32 nTarget;
	OMX_U32 nShift;
	OMX_S32 nSpeedFactor;
	OMX_S32 nInterFactor;
	OMX_S32 nAdjCap;
} OMX_CONFIG_LATENCYTARGETTYPE;

#ifdef __cplusplus
}
#endif

#endif
