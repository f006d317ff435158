/* The subset of OpenMAX IL that the hardware decoder uses: base types, states, events, the buffer
 * header and the component's entry points. Written for this project; a build on the Pi replaces
 * this folder with the vendor's headers, so names and meanings follow the standard interface. */
#ifndef TOVRIN_PLATFORM_OMX_CORE_H
#define TOVRIN_PLATFORM_OMX_CORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the OpenMAX base types, the version word, the error, state, event and direction enums,
   the buffer flags, the buffer header, the parameter indexes and the component's table of entry
   points. The OMX_GetParameter-style macros cast a handle to OMX_COMPONENTTYPE and call through
   its function pointers. A handle must therefore point at memory that begins with an
   OMX_COMPONENTTYPE whose pointers are all set. OMX_Init and OMX_Deinit are only declared here;
   the platform sources define them. */
typedef uint8_t OMX_U8;
typedef int8_t OMX_S8;
typedef uint16_t OMX_U16;
typedef int16_t OMX_S16;
typedef uint32_t OMX_U32;
typedef int32_t OMX_S32;
typedef int64_t OMX_TICKS;
typedef void *OMX_PTR;
typedef void *OMX_HANDLETYPE;
typedef char *OMX_STRING;

typedef enum OMX_BOOL { OMX_FALSE = 0, OMX_TRUE = 1 } OMX_BOOL;

/* Every structure starts with its size and this version: 1.1.2.0 is 0x00020101 read as one word. */
typedef union OMX_VERSIONTYPE {
	struct {
		OMX_U8 nVersionMajor;
		OMX_U8 nVersionMinor;
		OMX_U8 nRevision;
		OMX_U8 nStep;
	} s;
	/* The byte order of s matches this word only on a little-endian machine, where nVersionMajor
	   is the lowest byte. */
	OMX_U32 nVersion;
} OMX_VERSIONTYPE;

#define OMX_VERSION_MAJOR 1
#define OMX_VERSION_MINOR 1
#define OMX_VERSION_REVISION 2
#define OMX_VERSION_STEP 0
/* Must agree with the four parts above. Structure checks compare the whole word against this
   value. */
#define OMX_VERSION 0x00020101u

typedef enum OMX_ERRORTYPE {
	OMX_ErrorNone = 0,
	/* These values exceed INT32_MAX, so they are cast to OMX_S32 to stay in a signed enum, and
	   every error compares below OMX_ErrorNone. */
	OMX_ErrorInsufficientResources = (OMX_S32)0x80001000,
	OMX_ErrorUndefined = (OMX_S32)0x80001001,
	OMX_ErrorInvalidComponentName = (OMX_S32)0x80001002,
	OMX_ErrorComponentNotFound = (OMX_S32)0x80001003,
	OMX_ErrorBadParameter = (OMX_S32)0x80001005,
	OMX_ErrorNotImplemented = (OMX_S32)0x80001006,
	OMX_ErrorHardware = (OMX_S32)0x80001009,
	OMX_ErrorIncorrectStateOperation = (OMX_S32)0x80001018,
	OMX_ErrorUnsupportedIndex = (OMX_S32)0x8000101A,
	OMX_ErrorBadPortIndex = (OMX_S32)0x8000101B,
	OMX_ErrorVersionMismatch = (OMX_S32)0x80001026,
} OMX_ERRORTYPE;

typedef enum OMX_STATETYPE {
	OMX_StateInvalid = 0,
	OMX_StateLoaded = 1,
	OMX_StateIdle = 2,
	OMX_StateExecuting = 3,
	OMX_StatePause = 4,
	OMX_StateWaitForResources = 5,
} OMX_STATETYPE;

typedef enum OMX_EVENTTYPE {
	OMX_EventCmdComplete = 0,
	OMX_EventError = 1,
	OMX_EventMark = 2,
	OMX_EventPortSettingsChanged = 3,
	OMX_EventBufferFlag = 4,
} OMX_EVENTTYPE;

typedef enum OMX_DIRTYPE { OMX_DirInput = 0, OMX_DirOutput = 1 } OMX_DIRTYPE;

/* Bits OR-ed into nFlags of a buffer header. */
#define OMX_BUFFERFLAG_EOS 0x00000001u
#define OMX_BUFFERFLAG_ENDOFFRAME 0x00000010u
#define OMX_BUFFERFLAG_TIME_UNKNOWN 0x00000100u

/* The valid data is nFilledLen bytes starting at pBuffer + nOffset. nFilledLen may not exceed
   nAllocLen, and a submission that breaks this is rejected. */
typedef struct OMX_BUFFERHEADERTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_U8 *pBuffer;
	OMX_U32 nAllocLen;
	OMX_U32 nFilledLen;
	OMX_U32 nOffset;
	OMX_PTR pAppPrivate;
	OMX_PTR pPlatformPrivate;
	OMX_PTR pInputPortPrivate;
	OMX_PTR pOutputPortPrivate;
	OMX_HANDLETYPE hMarkTargetComponent;
	OMX_PTR pMarkData;
	OMX_U32 nTickCount;
	OMX_TICKS nTimeStamp;
	OMX_U32 nFlags;
	OMX_U32 nOutputPortIndex;
	OMX_U32 nInputPortIndex;
} OMX_BUFFERHEADERTYPE;

/* Parameters and configurations share this one enum. The same value goes to GetParameter or
   GetConfig. */
typedef enum OMX_INDEXTYPE {
	OMX_IndexParamPortDefinition = 0x02000001,
	OMX_IndexParamVideoPortFormat = 0x06000001,
	OMX_IndexParamBrcmDataUnit = 0x7F00000A,
	OMX_IndexConfigDisplayRegion = 0x7F000010,
	OMX_IndexConfigLatencyTarget = 0x7F0000A5,
} OMX_INDEXTYPE;

/* The component's entry points that callers reach through the handle. */
typedef struct OMX_COMPONENTTYPE {
	OMX_U32 nSize;
	OMX_VERSIONTYPE nVersion;
	OMX_PTR pComponentPrivate;
	OMX_PTR pApplicationPrivate;
	OMX_ERRORTYPE (*GetParameter)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex, OMX_PTR pParam);
	OMX_ERRORTYPE (*SetParameter)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex, OMX_PTR pParam);
	OMX_ERRORTYPE (*GetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pConfig);
	OMX_ERRORTYPE (*SetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pConfig);
	OMX_ERRORTYPE (*EmptyThisBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE *pBuffer);
} OMX_COMPONENTTYPE;

/* Each macro evaluates h twice, so h must be an expression without side effects. */
#define OMX_GetParameter(h, index, param) (((OMX_COMPONENTTYPE *)(h))->GetParameter((h), (index), (param)))
#define OMX_SetParameter(h, index, param) (((OMX_COMPONENTTYPE *)(h))->SetParameter((h), (index), (param)))
#define OMX_GetConfig(h, index, config) (((OMX_COMPONENTTYPE *)(h))->GetConfig((h), (index), (config)))
#define OMX_SetConfig(h, index, config) (((OMX_COMPONENTTYPE *)(h))->SetConfig((h), (index), (config)))
#define OMX_EmptyThisBuffer(h, buffer) (((OMX_COMPONENTTYPE *)(h))->EmptyThisBuffer((h), (buffer)))

OMX_ERRORTYPE OMX_Init(void);
OMX_ERRORTYPE OMX_Deinit(void);

#ifdef __cplusplus
}
#endif

#endif
