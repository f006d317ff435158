/* Hash table, linked list, bounded queue, auto-reset waitable and stable sort.
 *
 * Hash tables and lists have no lock of their own. A queue takes any number of producers
 * (serialised by its mutex from acquire to push) and exactly one consumer thread; a full queue
 * drops the new item and never waits. */
#ifndef VYR_CONTAINERS_H
#define VYR_CONTAINERS_H

#include "vyr/base.h"
#include "vyr/thread.h"

VYR_EXTERN_C_BEGIN

typedef void (*VYR_FreeFunc)(void *value);
typedef int (*VYR_CompareFunc)(const void *a, const void *b);

/* djb2 string hash in unsigned 32-bit arithmetic; "" hashes to 5381. */
uint32_t VYR_DJB2(const char *text);

/* Hash table keyed by strings. Integer keys are stored as "#%llx" (255 -> "#ff"), so integer and
 * string keys share one key space. Values belong to the caller; a stored null looks missing. */
typedef struct VYR_Hash VYR_Hash;
typedef struct VYR_HashCursor {
	uint32_t bucket;
	uint32_t slot;
} VYR_HashCursor;

VYR_Hash *VYR_HashCreate(uint32_t buckets); /* 0 buckets means 100 */
void *VYR_HashGet(VYR_Hash *table, const char *key);
void *VYR_HashGetInt(VYR_Hash *table, uint64_t key);
/* Returns the value replaced, or null when the key is new. */
void *VYR_HashSet(VYR_Hash *table, const char *key, void *value);
void *VYR_HashSetInt(VYR_Hash *table, uint64_t key, void *value);
/* Removes the key; returns its value, which the caller now owns. */
void *VYR_HashPop(VYR_Hash *table, const char *key);
void *VYR_HashPopInt(VYR_Hash *table, uint64_t key);
/* Walks the keys; set the cursor to {0, 0} first. The key is the table's own copy. */
bool VYR_HashNextKey(VYR_Hash *table, VYR_HashCursor *cursor, const char **key);
/* Frees the table and, with free_value, every stored non-null value. Does not null the handle. */
void VYR_HashDestroy(VYR_Hash **table, VYR_FreeFunc free_value);

typedef struct VYR_ListNode {
	void *value;
	struct VYR_ListNode *prev;
	struct VYR_ListNode *next;
} VYR_ListNode;
typedef struct VYR_List {
	VYR_ListNode *first;
	VYR_ListNode *last;
} VYR_List;

VYR_List *VYR_ListCreate(void);
VYR_ListNode *VYR_ListFirst(VYR_List *list);
VYR_ListNode *VYR_ListAppend(VYR_List *list, void *value);
/* Unlinks and frees the node; returns its value. */
void *VYR_ListRemove(VYR_List *list, VYR_ListNode *node);
void VYR_ListDestroy(VYR_List **list, VYR_FreeFunc free_value);

/* Auto-reset event: a signal sets the flag, a wait consumes it. */
typedef struct VYR_Waitable VYR_Waitable;
VYR_Waitable *VYR_WaitableCreate(void);
void VYR_WaitableSignal(VYR_Waitable *waitable);
/* true when the flag was set (and is now clear). ms < 0 waits without limit, 0 only looks. */
bool VYR_WaitableWait(VYR_Waitable *waitable, int32_t ms);
void VYR_WaitableDestroy(VYR_Waitable **waitable);

typedef struct VYR_Queue VYR_Queue;
/* `slots` buffers of `slot_bytes` (at least a pointer's size) bytes, all allocated here. */
VYR_Queue *VYR_QueueCreate(uint32_t slots, uint32_t slot_bytes);
/* The next free slot's buffer with the queue mutex held (finish with VYR_QueuePush), or null
 * (mutex already released) when the queue is full. */
void *VYR_QueueAcquireBuffer(VYR_Queue *queue);
/* Queues the acquired buffer with `size` bytes; size 0 abandons it. Releases the mutex. */
void VYR_QueuePush(VYR_Queue *queue, uint32_t size);
/* Queues a pointer (size must be non-zero); false when full, the caller keeps the pointer. */
bool VYR_QueuePushPtr(VYR_Queue *queue, void *pointer, uint32_t size);
/* Consumer: the oldest filled slot, read in place; call VYR_QueueReleaseBuffer once after. */
bool VYR_QueuePop(VYR_Queue *queue, int32_t wait_ms, void **buffer, uint32_t *size);
/* As VYR_QueuePop, but releases every older filled slot and returns the newest one. */
bool VYR_QueuePopLast(VYR_Queue *queue, int32_t wait_ms, void **buffer, uint32_t *size);
void VYR_QueueReleaseBuffer(VYR_Queue *queue);
/* Consumer: a pointer queued with VYR_QueuePushPtr; the slot is released before returning. */
bool VYR_QueuePopPtr(VYR_Queue *queue, int32_t wait_ms, void **pointer, uint32_t *size);
/* Consumer: releases every filled slot, calling free_pointer on pointers queued with PushPtr. */
void VYR_QueueFlush(VYR_Queue *queue, VYR_FreeFunc free_pointer);
/* Frees the queue; pointers still queued are not freed (flush first). */
void VYR_QueueDestroy(VYR_Queue **queue);

/* Stable in-place sort. */
void VYR_Sort(void *base, size_t count, size_t element_bytes, VYR_CompareFunc compare);

VYR_EXTERN_C_END

#endif
