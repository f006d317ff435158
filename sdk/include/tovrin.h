/* Tovrin streaming SDK: the exported C interface.
 *
 * Index: status codes, instance records, client records, host records, instance functions,
 * client functions, host functions.
 *
 * Threads: every function may be called from any thread unless its comment says otherwise.
 * Ownership: buffers returned by the SDK (guest arrays, buffers taken with TovrinGetBuffer) belong
 * to the caller, who frees them with TovrinFree. Destroy functions take the handle's address,
 * accept null and null the handle. */
#ifndef TOVRIN_H
#define TOVRIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Under C++ the public functions are wrapped in an extern "C" block so C++ callers link against
   unmangled names; a C build gets empty begin and end markers. */
#define TOVRIN_EXTERN_C_BEGIN extern "C" {
#define TOVRIN_EXTERN_C_END }
/* The layout checks below use static_assert under C++ and _Static_assert (C11) under C, so a
   change in padding or field size fails the build in either language. */
#define TOVRIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TOVRIN_EXTERN_C_BEGIN
#define TOVRIN_EXTERN_C_END
#define TOVRIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(__GNUC__)
/* With GCC or Clang the exported functions get default visibility, so they stay visible from the
   shared library even when the rest is built with hidden visibility; other compilers get an empty
   marker. */
#define TOVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TOVRIN_EXPORT
#endif

/* Every declaration from here to the matching end marker has C linkage when compiled as C++. */
TOVRIN_EXTERN_C_BEGIN

#define TOVRIN_VERSION_MAJOR 5
#define TOVRIN_VERSION_MINOR 0
#define TOVRIN_VERSION_VALUE ((uint32_t)((TOVRIN_VERSION_MAJOR << 16) | TOVRIN_VERSION_MINOR))

/* ---------------------------------------------------------------------------------------------
 * Status codes. 0 success, negative errors, positive states and warnings. */

/* X(name, code) for every named status; TovrinStatusName is generated from the same table. */
#define TOVRIN_STATUS_TABLE(X)                                                                               \
	X(TOVRIN_OK, 0)                                                                                      \
	X(TOVRIN_WRN_HOST_STOPPED, 4)                                                                        \
	X(TOVRIN_WRN_KICKED, 5)                                                                              \
	X(TOVRIN_WRN_NO_ANSWER, 6)                                                                           \
	X(TOVRIN_WRN_DECLINED, 8)                                                                            \
	X(TOVRIN_WRN_CANCELLED, 9)                                                                           \
	X(TOVRIN_WRN_HOST_FULL, 11)                                                                          \
	X(TOVRIN_CONNECTING, 20)                                                                             \
	X(TOVRIN_WRN_HOST_NOT_FOUND, 99)                                                                     \
	X(TOVRIN_WRN_USER_UNCONFIRMED, 100)                                                                  \
	X(TOVRIN_WRN_NO_PERMISSION, 112)                                                                     \
	X(TOVRIN_DECODE_WAITING, 1000)                                                                       \
	X(TOVRIN_DECODE_ACCEPTED, 1001)                                                                      \
	X(TOVRIN_DECODE_RESET, 1003)                                                                         \
	X(TOVRIN_NO_DATA, 2000)                                                                              \
	X(TOVRIN_NO_AUDIO, 6000)                                                                             \
	X(TOVRIN_NOT_RUNNING, -3)                                                                            \
	X(TOVRIN_BUSY, -4)                                                                                   \
	X(TOVRIN_UNSUPPORTED, -5)                                                                            \
	X(TOVRIN_RENDER_SKIPPED, -6)                                                                         \
	X(TOVRIN_DECODER_CREATE, -10)                                                                        \
	X(TOVRIN_DECODER_FAILED, -14)                                                                        \
	X(TOVRIN_DECODER_INPUT_SIZE, -19)                                                                    \
	X(TOVRIN_DECODER_RESOLUTION, -20)                                                                    \
	X(TOVRIN_DECODER_INDEX, -21)                                                                         \
	X(TOVRIN_SIGNAL_POLL, -3001)                                                                         \
	X(TOVRIN_SIGNAL_READ, -3002)                                                                         \
	X(TOVRIN_SIGNAL_WRITE, -3003)                                                                        \
	X(TOVRIN_SIGNAL_PING, -3005)                                                                         \
	X(TOVRIN_SIGNAL_TIMEOUT, -3006)                                                                      \
	X(TOVRIN_SIGNAL_PONG, -3007)                                                                         \
	X(TOVRIN_SIGNAL_AUTH, -3008)                                                                         \
	X(TOVRIN_SIGNAL_GOING_AWAY, -3009)                                                                   \
	X(TOVRIN_NAT_FAILED, -6023)                                                                          \
	X(TOVRIN_NAT_NO_STUN, -6024)                                                                         \
	X(TOVRIN_NAT_NO_CANDIDATES, -6033)                                                                   \
	X(TOVRIN_SIGNAL_CONNECT, -6101)                                                                      \
	X(TOVRIN_SIGNAL_CLOSED, -6105)                                                                       \
	X(TOVRIN_SIGNAL_INVALID_MSG, -6106)                                                                  \
	X(TOVRIN_NAT_NO_PORT, -6112)                                                                         \
	X(TOVRIN_BAD_MESSAGE, -8000)                                                                         \
	X(TOVRIN_AUDIO_DECODER_INIT, -10000)                                                                 \
	X(TOVRIN_AUDIO_DECODE, -10001)                                                                       \
	X(TOVRIN_AUDIO_ENCODE, -10002)                                                                       \
	X(TOVRIN_DRU_TIMEOUT, -12007)                                                                        \
	X(TOVRIN_DRU_BAD_CHANNEL, -12008)                                                                    \
	X(TOVRIN_DRU_TOO_BIG, -12011)                                                                        \
	X(TOVRIN_DRU_CLOSED, -12017)                                                                         \
	X(TOVRIN_DRU_STALLED, -12019)                                                                        \
	X(TOVRIN_HOST_GUEST_NOT_FOUND, -13011)                                                               \
	X(TOVRIN_HOST_GUEST_LEFT, -13014)                                                                    \
	X(TOVRIN_HOST_GUEST_SILENT, -13015)                                                                  \
	X(TOVRIN_NAL_NOT_FOUND, -23000)                                                                      \
	X(TOVRIN_CRYPTO_BAD_KEY, -28000)                                                                     \
	X(TOVRIN_CRYPTO_ENCRYPT, -28001)                                                                     \
	X(TOVRIN_CRYPTO_DECRYPT, -28002)                                                                     \
	X(TOVRIN_CRYPTO_INIT, -28003)                                                                        \
	X(TOVRIN_DRU_PACKET_SIZE, -28004)                                                                    \
	X(TOVRIN_DRU_SEQUENCE, -28005)                                                                       \
	X(TOVRIN_STUN_SHORT, -34000)                                                                         \
	X(TOVRIN_STUN_NOT_BINDING, -34001)                                                                   \
	X(TOVRIN_STUN_BAD_REFLEXIVE, -34002)                                                                 \
	X(TOVRIN_VERSION, -36000)                                                                            \
	X(TOVRIN_PEER_VERSION, -36001)                                                                       \
	X(TOVRIN_SOCKET, -800000)

typedef enum TovrinStatus {
/* Each X(name, code) row of the table becomes one enumerator "name = (code),"; for example
   X(TOVRIN_BUSY, -4) expands to TOVRIN_BUSY = (-4). A new status is added to the table, not here,
   so the enum and the names stay in step. */
#define TOVRIN_STATUS_ENUM_ENTRY(name, code) name = (code),
	TOVRIN_STATUS_TABLE(TOVRIN_STATUS_ENUM_ENTRY)
#undef TOVRIN_STATUS_ENUM_ENTRY
} TovrinStatus; /* a failed datagram socket call reports TOVRIN_SOCKET minus the system error */
/* The size of an enum is left to the compiler; this check refuses any build that does not store a
   status in 4 bytes. A signed type is needed because codes run from 6000 down to -800000, and a
   socket failure goes lower still: TOVRIN_SOCKET minus system error 10 is -800010, which is not a
   row of the table. */
TOVRIN_STATIC_ASSERT(sizeof(TovrinStatus) == 4, "TovrinStatus is a signed 32-bit value");

/* ---------------------------------------------------------------------------------------------
 * Instance */

typedef struct Tovrin Tovrin; /* opaque */

/* Instance settings read by TovrinInit and returned by TovrinGetConfig; three 4-byte fields with
   no padding, 12 bytes in all. */
typedef struct TovrinConfig {
	int32_t upnp;       /* non-zero: map the instance's ports on the gateway */
	int32_t clientPort; /* first UDP port for client connections; <= 0: default */
	int32_t hostPort;   /* first UDP port for hosting; <= 0: default */
} TovrinConfig;
TOVRIN_STATIC_ASSERT(sizeof(TovrinConfig) == 12, "TovrinConfig layout");

/* level: 'i' errors and notable events, 'd' debug details, 'e' text for the user. */
typedef void (*TovrinLogCallback)(char level, const char *message, void *opaque);

/* ---------------------------------------------------------------------------------------------
 * Guests (shared by client and host) */

enum {
	/* The guest states are separate bits, so a filter for TovrinHostGetGuests can combine them:
	   waiting plus connected is 1 | 4 = 5. */
	TOVRIN_GUEST_WAITING = 1,
	TOVRIN_GUEST_APPROVED = 2,
	TOVRIN_GUEST_CONNECTED = 4,
	TOVRIN_GUEST_DISCONNECTED = 8,
	TOVRIN_GUEST_PATH_ENDED = 16,
};

/* Each permission takes one byte, and the reserved byte brings the record to 4 bytes, which puts
   TovrinGuest.metrics at offset 4. */
typedef struct TovrinPermissions {
	uint8_t gamepad;
	uint8_t keyboard;
	uint8_t mouse;
	uint8_t reserved;
} TovrinPermissions;
TOVRIN_STATIC_ASSERT(sizeof(TovrinPermissions) == 4, "TovrinPermissions layout");

/* Four 32-bit counters followed by four 32-bit floats: 16 + 16 = 32 bytes with no padding. */
typedef struct TovrinMetrics {
	uint32_t packetsSent;
	uint32_t fastRTs;
	uint32_t slowRTs;
	uint32_t queuedFrames;
	float encodeLatency;  /* ms */
	float decodeLatency;  /* ms */
	float networkLatency; /* ms */
	float bitrate;        /* Mbit/s */
} TovrinMetrics;
TOVRIN_STATIC_ASSERT(sizeof(TovrinMetrics) == 32, "TovrinMetrics layout");

/* Offsets follow from the field sizes: perms 4 bytes, then metrics 2 x 32 = 64, so state is at 68,
   id at 72, userID at 76, name at 80, externalID at 112 and owner at 176; the 4-byte alignment
   rounds 177 up to 180 bytes. */
typedef struct TovrinGuest {
	TovrinPermissions perms;
	/* Index 0 holds the figures of the first video stream, index 1 those of the second. */
	TovrinMetrics metrics[2]; /* one per video stream */
	uint32_t state;           /* one of TOVRIN_GUEST_* */
	uint32_t id;
	uint32_t userID;
	char name[32];
	char externalID[64];
	uint8_t owner;
} TovrinGuest;
TOVRIN_STATIC_ASSERT(sizeof(TovrinGuest) == 180, "TovrinGuest layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinGuest, metrics) == 4, "TovrinGuest layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinGuest, state) == 68, "TovrinGuest layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinGuest, name) == 80, "TovrinGuest layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinGuest, owner) == 176, "TovrinGuest layout");

/* ---------------------------------------------------------------------------------------------
 * Client records */

typedef struct TovrinVideoConfig {
	/* TovrinClientConnect with a null config fills decoderIndex 1 for both streams, zeroes every
	   other field and picks TOVRIN_PROTO_DRU. */
	int32_t decoderIndex;
	int32_t resolutionX;
	int32_t resolutionY;
	uint8_t decoderCompatibility;
	uint8_t decoderH265;
	uint8_t decoder444;
	uint8_t reserved;
} TovrinVideoConfig;
/* Three 32-bit fields plus four bytes: 12 + 4 = 16 bytes. */
TOVRIN_STATIC_ASSERT(sizeof(TovrinVideoConfig) == 16, "TovrinVideoConfig layout");

enum {
	TOVRIN_PROTO_DRU = 1,
	TOVRIN_PROTO_SCTP = 2,
	TOVRIN_PROTO_UDP = 3,
};

/* One video config per stream (2 x 16 = 32 bytes), so mediaContainer is at 32, protocol at 36,
   secret at 40 and pngCursor at 72, 76 bytes in all. The connect call copies the whole record, so
   later changes to the caller's copy have no effect on the attempt. */
typedef struct TovrinClientConfig {
	TovrinVideoConfig video[2];
	int32_t mediaContainer;
	int32_t protocol;   /* TOVRIN_PROTO_* */
	/* All 32 bytes may be used. The offer is built from a copy with one extra zero byte, so a
	   secret that fills the array still reads as a terminated string. */
	char secret[32];    /* secret or access link */
	uint32_t pngCursor; /* pass compressed cursor images through */
} TovrinClientConfig;
TOVRIN_STATIC_ASSERT(sizeof(TovrinClientConfig) == 76, "TovrinClientConfig layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinClientConfig, mediaContainer) == 32, "TovrinClientConfig layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinClientConfig, secret) == 40, "TovrinClientConfig layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinClientConfig, pngCursor) == 72, "TovrinClientConfig layout");

/* 12 bytes of integers plus a 16-byte name is 28; the two flag bytes make 30, rounded up to 32 by
   the 4-byte alignment. */
typedef struct TovrinDecoderState {
	int32_t index;
	int32_t frameWidth;
	int32_t frameHeight;
	char name[16];
	uint8_t h265;
	uint8_t color444;
} TovrinDecoderState;
TOVRIN_STATIC_ASSERT(sizeof(TovrinDecoderState) == 32, "TovrinDecoderState layout");

/* Filled by TovrinClientGetStatus only while the connection is up. It is zeroed first, then self,
   both decoder records, the host mode and the slow-network flag are copied in. The offsets are
   self 0 to 180, decoder 180 to 244, hostMode 244 and networkSlow 248, padded to 252 bytes. */
typedef struct TovrinClientStatus {
	TovrinGuest self;
	TovrinDecoderState decoder[2];
	int32_t hostMode;
	uint8_t networkSlow;
} TovrinClientStatus;
TOVRIN_STATIC_ASSERT(offsetof(TovrinClientStatus, decoder) == 180, "TovrinClientStatus layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinClientStatus, hostMode) == 244, "TovrinClientStatus layout");
TOVRIN_STATIC_ASSERT(sizeof(TovrinClientStatus) == 252, "TovrinClientStatus layout");

enum {
	TOVRIN_MSG_KEYBOARD = 1,
	TOVRIN_MSG_MOUSE_BUTTON = 2,
	TOVRIN_MSG_MOUSE_WHEEL = 3,
	TOVRIN_MSG_MOUSE_MOTION = 4,
	TOVRIN_MSG_GAMEPAD_BUTTON = 5,
	TOVRIN_MSG_GAMEPAD_AXIS = 6,
	TOVRIN_MSG_GAMEPAD_UNPLUG = 7,
	TOVRIN_MSG_GAMEPAD_STATE = 8,
	TOVRIN_MSG_RELEASE = 9,
};

/* type chooses which member of the union carries the input. The largest member, gamepadState, is 4
   + 8 + 2 + 2 = 16 bytes, so the union is 16 bytes and the whole message is 20. */
typedef struct TovrinMessage {
	int32_t type; /* TOVRIN_MSG_* */
	/* The union has no name, so members are reached directly, as msg.keyboard.code; C needs C11 or
	   later for this. */
	union {
		struct {
			int32_t code;
			int32_t mod;
			bool pressed;
		} keyboard;
		struct {
			int32_t button;
			bool pressed;
		} mouseButton;
		struct {
			int32_t x;
			int32_t y;
		} mouseWheel;
		struct {
			int32_t x;
			int32_t y;
			bool relative;
			uint8_t stream;
		} mouseMotion;
		struct {
			int32_t button;
			int32_t id;
			bool pressed;
		} gamepadButton;
		struct {
			int32_t axis;
			int32_t id;
			int16_t value;
		} gamepadAxis;
		struct {
			int32_t id;
		} gamepadUnplug;
		struct {
			int32_t id;
			int16_t thumbLX;
			int16_t thumbLY;
			int16_t thumbRX;
			int16_t thumbRY;
			uint16_t buttons;
			uint8_t leftTrigger;
			uint8_t rightTrigger;
		} gamepadState;
		/* A byte view of the same 16 bytes that the typed members use. */
		uint8_t raw[16];
	};
} TovrinMessage;
TOVRIN_STATIC_ASSERT(sizeof(TovrinMessage) == 20, "TovrinMessage layout");

enum {
	TOVRIN_EVENT_CURSOR = 1,
	TOVRIN_EVENT_RUMBLE = 2,
	TOVRIN_EVENT_USER_DATA = 3,
	TOVRIN_EVENT_HOST_STATE_ON = 4,
	TOVRIN_EVENT_HOST_STATE_OFF = 5,
	TOVRIN_EVENT_STREAM_NOTICE = 6,
};

/* A type tag followed by seven payload words, read according to type; 4 + 28 = 32 bytes. */
typedef struct TovrinClientEvent {
	int32_t type; /* TOVRIN_EVENT_* */
	uint32_t words[7];
} TovrinClientEvent;
TOVRIN_STATIC_ASSERT(sizeof(TovrinClientEvent) == 32, "TovrinClientEvent layout");

/* 4 + 8 + 16 bytes, then one flag byte, is 29; padding rounds it to 32. */
typedef struct TovrinDecoder {
	int32_t index;
	int32_t reserved[2];
	char name[16];
	uint8_t h265;
} TovrinDecoder;
TOVRIN_STATIC_ASSERT(sizeof(TovrinDecoder) == 32, "TovrinDecoder layout");

/* A display output as listed by TovrinGetOutputs: a 4-byte index and a 64-byte name, 68 bytes. */
typedef struct TovrinOutput {
	int32_t index;
	char name[64];
} TovrinOutput;

/* What a decoder writes at the start of a frame-queue slot; pixels (if any) follow. */
typedef struct TovrinFrame {
	int32_t format;
	int32_t width;
	int32_t height;
} TovrinFrame;

/* Returns false to skip drawing (TovrinClientGLRenderFrame then returns TOVRIN_RENDER_SKIPPED). */
typedef bool (*TovrinPreRenderCallback)(void *opaque);
typedef void (*TovrinFrameCallback)(const TovrinFrame *frame, const uint8_t *pixels, void *opaque);
typedef void (*TovrinAudioCallback)(const int16_t *pcm, uint32_t frames, void *opaque);

/* ---------------------------------------------------------------------------------------------
 * Host records */

typedef struct TovrinHostVideoConfig {
	int32_t resolutionX;
	int32_t resolutionY;
	int32_t encoderFPS;
	int32_t encoderMaxBitrate;
	char output[64];
	uint8_t fullFPS;
} TovrinHostVideoConfig;
/* Four 32-bit fields (16 bytes) plus a 64-byte output name is 80; the fullFPS byte makes 81,
   padded to 84. */
TOVRIN_STATIC_ASSERT(sizeof(TovrinHostVideoConfig) == 84, "TovrinHostVideoConfig layout");

/* video takes 2 x 84 = 168 bytes, which gives gamepadType 168, adminMute 172, exclusiveInput 176,
   maxGuests 180, name 184, desc 440, gameID 952, secret 1024 and publicGame 1056; alignment rounds
   1057 up to 1060. */
typedef struct TovrinHostConfig {
	TovrinHostVideoConfig video[2];
	int32_t gamepadType;
	int32_t adminMute;
	int32_t exclusiveInput;
	int32_t maxGuests;
	char name[256];
	char desc[512];
	char gameID[72];
	char secret[32];
	uint8_t publicGame;
} TovrinHostConfig;
TOVRIN_STATIC_ASSERT(offsetof(TovrinHostConfig, gamepadType) == 168, "TovrinHostConfig layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinHostConfig, name) == 184, "TovrinHostConfig layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinHostConfig, publicGame) == 1056, "TovrinHostConfig layout");
TOVRIN_STATIC_ASSERT(sizeof(TovrinHostConfig) == 1060, "TovrinHostConfig layout");

/* The 1060-byte config is followed by numGuests at 1060 and the two flag bytes at 1064 and 1065,
   padded to 1068. */
typedef struct TovrinHostStatus {
	TovrinHostConfig cfg;
	uint32_t numGuests;
	uint8_t running;
	uint8_t sessionRefused;
} TovrinHostStatus;
TOVRIN_STATIC_ASSERT(sizeof(TovrinHostStatus) == 1068, "TovrinHostStatus layout");

/* Values for the mode argument of TovrinHostStart. */
enum {
	TOVRIN_HOST_MODE_DESKTOP = 1,
	TOVRIN_HOST_MODE_GAME = 2,
	TOVRIN_HOST_MODE_KEYBOARD_GAMEPAD = 8675309,
};

enum {
	TOVRIN_HOST_EVENT_GUEST_STATE = 1,
	TOVRIN_HOST_EVENT_USER_DATA = 2,
	TOVRIN_HOST_EVENT_SESSION_REFUSED = 4,
};

/* A 4-byte type, then the 180-byte guest record at offset 4, so value is at 184 and key at 188,
   192 bytes in all. */
typedef struct TovrinHostEvent {
	int32_t type; /* TOVRIN_HOST_EVENT_* */
	TovrinGuest guest;
	int32_t value;
	uint32_t key;
} TovrinHostEvent;
TOVRIN_STATIC_ASSERT(sizeof(TovrinHostEvent) == 192, "TovrinHostEvent layout");
TOVRIN_STATIC_ASSERT(offsetof(TovrinHostEvent, value) == 184, "TovrinHostEvent layout");

/* Slot of the host input queue. */
typedef struct TovrinHostInput {
	/* The guest record (180 bytes) comes first, so the message starts at 180 and a slot is 200
	   bytes. */
	TovrinGuest guest;
	TovrinMessage msg;
} TovrinHostInput;
TOVRIN_STATIC_ASSERT(sizeof(TovrinHostInput) == 200, "TovrinHostInput layout");

/* A 4-byte size followed by seven 16-bit fields, 18 bytes, which the 4-byte alignment rounds to
   20. */
typedef struct TovrinCursor {
	uint32_t imageSize;
	uint16_t width;
	uint16_t height;
	uint16_t x;
	uint16_t y;
	uint16_t hotX;
	uint16_t hotY;
	uint16_t flags; /* bit 1: an image follows; bits 8-9: relative mode */
} TovrinCursor;

enum {
	TOVRIN_PIXEL_RGBA = 1, /* 4 bytes a pixel, R first */
	TOVRIN_PIXEL_BGRA = 2, /* 4 bytes a pixel, B first */
};

enum {
	TOVRIN_SAMPLE_S16 = 2, /* interleaved signed 16-bit stereo; anything else is 32-bit float */
	TOVRIN_SAMPLE_FLOAT = 3,
};

/* ---------------------------------------------------------------------------------------------
 * Instance functions */

TOVRIN_EXPORT const char *TovrinStatusName(TovrinStatus status); /* "TOVRIN_..." or "?" */

/* The version is packed as major << 16 | minor; for 5.0 that is 5 << 16 = 327680. TovrinInit
   checks only the major part, so a caller passes TOVRIN_VERSION_VALUE. */
TOVRIN_EXPORT uint32_t TovrinVersion(void);
/* TOVRIN_VERSION when the major version is not 5. json: optional object of instance keys. */
TOVRIN_EXPORT TovrinStatus TovrinInit(uint32_t version, const TovrinConfig *cfg, const char *json,
                                      Tovrin **out);
TOVRIN_EXPORT void TovrinDestroy(Tovrin **tovrin);
TOVRIN_EXPORT void TovrinGetConfig(Tovrin *tovrin, TovrinConfig *cfg);
/* Process-wide; set it while no SDK thread runs. Null removes the callback. */
TOVRIN_EXPORT void TovrinSetLogCallback(TovrinLogCallback callback, void *opaque);
/* Removes and returns the buffer stored under key, or null. The caller frees it with TovrinFree. */
TOVRIN_EXPORT void *TovrinGetBuffer(Tovrin *tovrin, uint32_t key);
/* Releases any buffer the SDK handed out, guest arrays included. A buffer stored under a key that
   is already taken replaces the earlier one, which is freed then, so TovrinGetBuffer only ever
   returns the latest result for a key. */
TOVRIN_EXPORT void TovrinFree(void *buffer);

/* ---------------------------------------------------------------------------------------------
 * Client functions */

TOVRIN_EXPORT uint32_t TovrinGetDecoders(TovrinDecoder *decoders, uint32_t capacity);
TOVRIN_EXPORT uint32_t TovrinGetOutputs(TovrinOutput *outputs, uint32_t capacity);

/* Returns TOVRIN_BUSY unless the client is idle, reserving the attempt before it waits for an
   earlier attempt's threads to end. TOVRIN_OK only means the offer went out; the outcome shows
   later in TovrinClientGetStatus, which reports TOVRIN_CONNECTING until the path succeeds
   (TOVRIN_OK) or the attempt ends with a warning such as TOVRIN_WRN_DECLINED or an error. A
   disconnect during the wait makes this call return TOVRIN_BUSY. */
TOVRIN_EXPORT TovrinStatus TovrinClientConnect(Tovrin *tovrin, const TovrinClientConfig *cfg,
                                               const char *sessionID, const char *peerID);
/* Cancels a pending offer, stops signalling and NAT traversal and sets the status back to
   TOVRIN_NOT_RUNNING. The transport is freed only after the client lock is let go, and freeing
   waits until the peer has received what was sent. */
TOVRIN_EXPORT void TovrinClientDisconnect(Tovrin *tovrin);
/* While connecting or after an ending, this returns the stored status and leaves status untouched.
   With a live connection it fills status and returns the first stream's error, or else the
   connection's error, so TOVRIN_OK means neither is set. */
TOVRIN_EXPORT TovrinStatus TovrinClientGetStatus(Tovrin *tovrin, TovrinClientStatus *status);
TOVRIN_EXPORT bool TovrinClientPollEvents(Tovrin *tovrin, uint32_t timeout, TovrinClientEvent *event);
/* Replaces the settings of the live connection, not those of the connect attempt, and gives
   TOVRIN_NOT_RUNNING while there is no connection, connecting included. A null cfg gives the same
   defaults as a null config at connect time. */
TOVRIN_EXPORT TovrinStatus TovrinClientSetConfig(Tovrin *tovrin, const TovrinClientConfig *cfg);
/* Number of guests; with guests, a new array that the caller frees with TovrinFree. */
TOVRIN_EXPORT int32_t TovrinClientGetGuests(Tovrin *tovrin, TovrinGuest **guests);

TOVRIN_EXPORT TovrinStatus TovrinClientSendMessage(Tovrin *tovrin, const TovrinMessage *msg);
TOVRIN_EXPORT TovrinStatus TovrinClientSendUserData(Tovrin *tovrin, uint32_t id, const char *text);
TOVRIN_EXPORT TovrinStatus TovrinClientEnableStream(Tovrin *tovrin, uint8_t stream, bool enabled);
TOVRIN_EXPORT TovrinStatus TovrinClientPause(Tovrin *tovrin, int32_t first, int32_t second);
TOVRIN_EXPORT TovrinStatus TovrinClientSetDimensions(Tovrin *tovrin, uint8_t stream, uint32_t width,
                                                     uint32_t height, float scale);

TOVRIN_EXPORT TovrinStatus TovrinClientGLRenderFrame(Tovrin *tovrin, uint8_t stream,
                                                     TovrinPreRenderCallback preRender, void *opaque,
                                                     uint32_t waitMs);
TOVRIN_EXPORT void TovrinClientGLDestroy(Tovrin *tovrin, uint8_t stream);
TOVRIN_EXPORT TovrinStatus TovrinClientPollFrame(Tovrin *tovrin, uint8_t stream, TovrinFrameCallback callback,
                                                 void *opaque, uint32_t waitMs);
/* Not available on this platform: TOVRIN_UNSUPPORTED. */
TOVRIN_EXPORT TovrinStatus TovrinClientMetalRenderFrame(Tovrin *tovrin, uint8_t stream, void *commandQueue,
                                                        void **texture, TovrinPreRenderCallback preRender,
                                                        void *opaque, uint32_t waitMs);
TOVRIN_EXPORT TovrinStatus TovrinClientD3D9RenderFrame(Tovrin *tovrin, uint8_t stream, void *device,
                                                       TovrinPreRenderCallback preRender, void *opaque,
                                                       uint32_t waitMs);
TOVRIN_EXPORT TovrinStatus TovrinClientD3D11RenderFrame(Tovrin *tovrin, uint8_t stream, void *device,
                                                        void *context, TovrinPreRenderCallback preRender,
                                                        void *opaque, uint32_t waitMs);
/* TOVRIN_OK after one callback, TOVRIN_NO_AUDIO after the wait, TOVRIN_NOT_RUNNING. */
TOVRIN_EXPORT TovrinStatus TovrinClientPollAudio(Tovrin *tovrin, TovrinAudioCallback callback,
                                                 uint32_t waitMs, void *opaque);

/* ---------------------------------------------------------------------------------------------
 * Host functions */

TOVRIN_EXPORT TovrinStatus TovrinHostStart(Tovrin *tovrin, int32_t mode, const TovrinHostConfig *cfg,
                                           const char *sessionID);
TOVRIN_EXPORT void TovrinHostStop(Tovrin *tovrin);
TOVRIN_EXPORT void TovrinHostGetStatus(Tovrin *tovrin, TovrinHostStatus *status);
TOVRIN_EXPORT TovrinStatus TovrinHostSetConfig(Tovrin *tovrin, const TovrinHostConfig *cfg,
                                               const char *sessionID);
TOVRIN_EXPORT bool TovrinHostPollEvents(Tovrin *tovrin, uint32_t waitMs, TovrinHostEvent *event);
TOVRIN_EXPORT bool TovrinHostPollInput(Tovrin *tovrin, uint32_t waitMs, TovrinGuest *guest,
                                       TovrinMessage *msg);
TOVRIN_EXPORT TovrinStatus TovrinHostAllowGuest(Tovrin *tovrin, uint32_t guestID, bool allow);
TOVRIN_EXPORT TovrinStatus TovrinHostKickGuest(Tovrin *tovrin, uint32_t guestID);
TOVRIN_EXPORT TovrinStatus TovrinHostSetPermissions(Tovrin *tovrin, uint32_t guestID,
                                                    const TovrinPermissions *perms);
/* filter: TOVRIN_GUEST_* bits. With guests, a new array that the caller frees with TovrinFree. */
TOVRIN_EXPORT uint32_t TovrinHostGetGuests(Tovrin *tovrin, uint32_t filter, TovrinGuest **guests);
TOVRIN_EXPORT TovrinStatus TovrinHostSendUserData(Tovrin *tovrin, uint32_t guestID, uint32_t id,
                                                  const char *text);

/* No GL encoder on this platform: TOVRIN_UNSUPPORTED. */
TOVRIN_EXPORT TovrinStatus TovrinHostGLSubmitFrame(Tovrin *tovrin, uint8_t stream, uint32_t texture);
/* Encodes one picture of the caller's memory as H.264 for the guests viewing the stream (0 or 1);
 * the caller keeps the pixels. TOVRIN_OK (also when nobody views the stream), TOVRIN_NOT_RUNNING
 * without hosting, TOVRIN_UNSUPPORTED for another format, a size above 1920 x 1080 or no encoder. */
TOVRIN_EXPORT TovrinStatus TovrinHostSubmitFrame(Tovrin *tovrin, uint8_t stream, int32_t format, uint32_t width,
                                                 uint32_t height, uint32_t stride, const void *pixels);
TOVRIN_EXPORT TovrinStatus TovrinHostD3D9SubmitFrame(Tovrin *tovrin, uint8_t stream, void *device,
                                                     void *surface);
TOVRIN_EXPORT TovrinStatus TovrinHostD3D11SubmitFrame(Tovrin *tovrin, uint8_t stream, void *device,
                                                      void *context, void *texture);
/* With format TOVRIN_SAMPLE_S16, samples are read as interleaved signed 16-bit stereo; any other
   format value is read as 32-bit float. */
TOVRIN_EXPORT TovrinStatus TovrinHostSubmitAudio(Tovrin *tovrin, int32_t format, uint32_t rate,
                                                 const void *samples, uint32_t frames);
TOVRIN_EXPORT TovrinStatus TovrinHostSubmitCursor(Tovrin *tovrin, uint8_t stream, const TovrinCursor *cursor,
                                                  const void *image);
TOVRIN_EXPORT TovrinStatus TovrinHostSubmitRumble(Tovrin *tovrin, uint32_t guestID, uint32_t gamepadID,
                                                  uint32_t motorLow, uint32_t motorHigh);

/* Closes the C linkage block opened before the version macros. */
TOVRIN_EXTERN_C_END

#endif
