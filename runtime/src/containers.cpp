// Hash table, list, bounded queue, waitable and stable sort.
#include "vyr/containers.h"
#include "vyr/memory.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr uint32_t kDefaultBuckets = 100;
// "#" plus at most 16 hex digits plus the terminator is 18 bytes, so no 64-bit key is cut short.
constexpr size_t kIntKeyBytes = 32;

// A popped entry stays in its bucket as a null key, so bucket arrays never shrink and later
// inserts can reuse the slot.
struct HashEntry {
	char *key; // null: free slot
	void *value;
};

// count includes free slots; entries grows by exactly one element when an insert finds no free
// slot.
struct Bucket {
	uint32_t count;
	HashEntry *entries;
};

// Lower-case hex without leading zeros gives each integer exactly one text, so the Get, Set and
// Pop variants for integers reach the same entry.
void int_key(uint64_t key, char (&text)[kIntKeyBytes])
{
	snprintf(text, sizeof text, "#%" PRIx64, key);
}

} // namespace

// bucket_count is fixed at creation and no call rehashes, so buckets only lengthen as keys
// accumulate.
struct VYR_Hash {
	uint32_t bucket_count;
	Bucket *buckets;
};

namespace
{

// bucket_count is never 0, because VYR_HashCreate replaces 0 with the default.
Bucket &bucket_of(VYR_Hash *table, const char *key)
{
	return table->buckets[VYR_DJB2(key) % table->bucket_count];
}

// Linear, case-sensitive scan of one bucket that skips free slots.
HashEntry *find_entry(VYR_Hash *table, const char *key)
{
	Bucket &bucket = bucket_of(table, key);
	for (uint32_t i = 0; i < bucket.count; i++)
		if (bucket.entries[i].key && strcmp(bucket.entries[i].key, key) == 0)
			return &bucket.entries[i];
	return nullptr;
}

} // namespace

extern "C" {

// Each byte is read unsigned and hash = hash * 33 + byte wraps modulo 2^32; for example, "a" gives
// 5381 * 33 + 97 = 177670.
uint32_t VYR_DJB2(const char *text)
{
	uint32_t hash = 5381;
	for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
		hash = hash * 33u + *c;
	return hash;
}

VYR_Hash *VYR_HashCreate(uint32_t buckets)
{
	auto *table = static_cast<VYR_Hash *>(VYR_Alloc(1, sizeof(VYR_Hash)));
	table->bucket_count = buckets ? buckets : kDefaultBuckets;
	// The zero-filled allocation leaves every bucket with count 0 and no entry array.
	table->buckets = static_cast<Bucket *>(VYR_Alloc(table->bucket_count, sizeof(Bucket)));
	return table;
}

void *VYR_HashGet(VYR_Hash *table, const char *key)
{
	HashEntry *entry = find_entry(table, key);
	return entry ? entry->value : nullptr;
}

void *VYR_HashGetInt(VYR_Hash *table, uint64_t key)
{
	char text[kIntKeyBytes];
	int_key(key, text);
	return VYR_HashGet(table, text);
}

void *VYR_HashSet(VYR_Hash *table, const char *key, void *value)
{
	// For an existing key only the value changes and the table keeps its first copy of the key.
	if (HashEntry *entry = find_entry(table, key)) {
		void *previous = entry->value;
		entry->value = value;
		return previous;
	}
	Bucket &bucket = bucket_of(table, key);
	HashEntry *slot = nullptr;
	for (uint32_t i = 0; i < bucket.count; i++)
		if (!bucket.entries[i].key) slot = &bucket.entries[i]; // the last free slot wins
	// realloc of a null block allocates, so a bucket's first entry needs no separate case.
	if (!slot) {
		bucket.entries = static_cast<HashEntry *>(
		        VYR_Realloc(bucket.entries, bucket.count + 1, sizeof(HashEntry)));
		slot = &bucket.entries[bucket.count++];
	}
	// The table stores its own copy, so the caller may free key after the call; Pop and Destroy
	// free the copy.
	slot->key = VYR_Strdup(key);
	slot->value = value;
	// A replaced null value also returns null, so the result cannot tell a new key from a replaced
	// null.
	return nullptr;
}

void *VYR_HashSetInt(VYR_Hash *table, uint64_t key, void *value)
{
	char text[kIntKeyBytes];
	int_key(key, text);
	return VYR_HashSet(table, text, value);
}

void *VYR_HashPop(VYR_Hash *table, const char *key)
{
	HashEntry *entry = find_entry(table, key);
	if (!entry) return nullptr;
	void *value = entry->value;
	// The slot is freed but not moved, so other entries in the bucket keep their indices.
	VYR_Free(entry->key);
	*entry = HashEntry{};
	return value;
}

void *VYR_HashPopInt(VYR_Hash *table, uint64_t key)
{
	char text[kIntKeyBytes];
	int_key(key, text);
	return VYR_HashPop(table, text);
}

// slot is advanced past the returned entry before returning, so the next call resumes after it; an
// exhausted cursor stays at bucket_count and keeps returning false. Popping the returned key
// mid-walk moves no slot.
bool VYR_HashNextKey(VYR_Hash *table, VYR_HashCursor *cursor, const char **key)
{
	*key = nullptr;
	for (; cursor->bucket < table->bucket_count; cursor->bucket++, cursor->slot = 0) {
		Bucket &bucket = table->buckets[cursor->bucket];
		while (cursor->slot < bucket.count) {
			const char *found = bucket.entries[cursor->slot++].key;
			if (found) {
				*key = found;
				return true;
			}
		}
	}
	return false;
}

void VYR_HashDestroy(VYR_Hash **table, VYR_FreeFunc free_value)
{
	if (!table || !*table) return;
	VYR_Hash *t = *table;
	for (uint32_t b = 0; b < t->bucket_count; b++) {
		Bucket &bucket = t->buckets[b];
		for (uint32_t i = 0; i < bucket.count; i++) {
			if (!bucket.entries[i].key) continue;
			VYR_Free(bucket.entries[i].key);
			// Keys are always freed; free_value sees only live, non-null values.
			if (free_value && bucket.entries[i].value) free_value(bucket.entries[i].value);
		}
		VYR_Free(bucket.entries);
	}
	VYR_Free(t->buckets);
	VYR_Free(t);
}

// ---- list ----------------------------------------------------------------------------------

VYR_List *VYR_ListCreate(void)
{
	return static_cast<VYR_List *>(VYR_Alloc(1, sizeof(VYR_List)));
}

VYR_ListNode *VYR_ListFirst(VYR_List *list)
{
	return list ? list->first : nullptr;
}

// list must not be null; only VYR_ListFirst checks for null.
VYR_ListNode *VYR_ListAppend(VYR_List *list, void *value)
{
	auto *node = static_cast<VYR_ListNode *>(VYR_Alloc(1, sizeof(VYR_ListNode)));
	node->value = value;
	node->prev = list->last;
	if (list->last)
		list->last->next = node;
	else
		list->first = node;
	list->last = node;
	return node;
}

// node must belong to list. At either end first or last is moved instead, so removing the only
// node leaves both null.
void *VYR_ListRemove(VYR_List *list, VYR_ListNode *node)
{
	if (node->prev)
		node->prev->next = node->next;
	else
		list->first = node->next;
	if (node->next)
		node->next->prev = node->prev;
	else
		list->last = node->prev;
	void *value = node->value;
	VYR_Free(node);
	return value;
}

void VYR_ListDestroy(VYR_List **list, VYR_FreeFunc free_value)
{
	if (!list || !*list) return;
	VYR_ListNode *node = (*list)->first;
	while (node) {
		// next is read before the node is freed.
		VYR_ListNode *next = node->next;
		// Unlike the hash table, free_value is also called for null values.
		if (free_value) free_value(node->value);
		VYR_Free(node);
		node = next;
	}
	VYR_Free(*list);
	*list = nullptr;
}

} // extern "C"

// ---- waitable ------------------------------------------------------------------------------

struct VYR_Waitable {
	// One pending signal; several signals before a wait collapse into one.
	uint8_t flag;
	VYR_Mutex *mutex;
	VYR_Cond *cond;
};

extern "C" {

VYR_Waitable *VYR_WaitableCreate(void)
{
	auto *waitable = static_cast<VYR_Waitable *>(VYR_Alloc(1, sizeof(VYR_Waitable)));
	waitable->mutex = VYR_MutexCreate();
	waitable->cond = VYR_CondCreate();
	return waitable;
}

void VYR_WaitableSignal(VYR_Waitable *waitable)
{
	VYR_MutexLock(waitable->mutex);
	if (!waitable->flag) {
		waitable->flag = 1;
		VYR_CondWake(waitable->cond);
	}
	VYR_MutexUnlock(waitable->mutex);
}

// The condition is waited on once, not in a loop, so a wake-up without the flag returns false;
// callers loop, as wait_filled does.
bool VYR_WaitableWait(VYR_Waitable *waitable, int32_t ms)
{
	VYR_MutexLock(waitable->mutex);
	// A wait of 0 ms has expired already: asking the kernel would only cost a sleep and a wake-up
	// on every poll of an empty queue.
	if (!waitable->flag && ms != 0) VYR_CondWait(waitable->cond, waitable->mutex, ms);
	bool was_set = waitable->flag != 0;
	waitable->flag = 0;
	VYR_MutexUnlock(waitable->mutex);
	return was_set;
}

void VYR_WaitableDestroy(VYR_Waitable **waitable)
{
	if (!waitable || !*waitable) return;
	VYR_CondDestroy(&(*waitable)->cond);
	VYR_MutexDestroy(&(*waitable)->mutex);
	VYR_Free(*waitable);
	*waitable = nullptr;
}

} // extern "C"

// ---- queue ---------------------------------------------------------------------------------

namespace
{
// buffer belongs to the queue. holds_pointer lets Flush tell PushPtr items from Push items. state
// is touched only through seq_cst atomics, because the consumer never takes the mutex.
struct QueueSlot {
	uint8_t *buffer;
	uint32_t size;
	uint8_t holds_pointer;
	int32_t state; // 0 free, 1 filled; atomic
};

int32_t load_state(QueueSlot *slot)
{
	return __atomic_load_n(&slot->state, __ATOMIC_SEQ_CST);
}
void store_state(QueueSlot *slot, int32_t state)
{
	__atomic_store_n(&slot->state, state, __ATOMIC_SEQ_CST);
}
} // namespace

// Full and empty are read from slot states, not from index arithmetic: a filled write slot means
// full and a free read slot means empty, because producers fill slots in order and the consumer
// frees them in order.
struct VYR_Queue {
	uint32_t slot_bytes;
	uint32_t slot_count;
	VYR_Waitable *waitable;
	VYR_Mutex *mutex;
	QueueSlot *slots;
	uint32_t write; // producers', under the mutex
	uint32_t read;  // the consumer's alone
};

namespace
{
// With one slot this always returns 0.
uint32_t next_index(const VYR_Queue *queue, uint32_t index)
{
	return index + 1 == queue->slot_count ? 0 : index + 1;
}

void release_read_slot(VYR_Queue *queue)
{
	QueueSlot *slot = &queue->slots[queue->read];
	queue->read = next_index(queue, queue->read);
	// The state is stored last, because a producer may refill the slot as soon as it reads 0.
	store_state(slot, 0);
}

// Loops because a signal can be stale (left by an item already taken) or can cover several items.
// Each round may wait the full wait_ms again; with 0 it only looks.
bool wait_filled(VYR_Queue *queue, int32_t wait_ms)
{
	while (load_state(&queue->slots[queue->read]) != 1)
		if (!VYR_WaitableWait(queue->waitable, wait_ms)) return false;
	return true;
}
} // namespace

extern "C" {

VYR_Queue *VYR_QueueCreate(uint32_t slots, uint32_t slot_bytes)
{
	auto *queue = static_cast<VYR_Queue *>(VYR_Alloc(1, sizeof(VYR_Queue)));
	// Every slot must hold a pointer for VYR_QueuePushPtr, whatever the word size.
	queue->slot_bytes = slot_bytes < sizeof(void *) ? static_cast<uint32_t>(sizeof(void *)) : slot_bytes;
	queue->slot_count = slots;
	queue->waitable = VYR_WaitableCreate();
	queue->mutex = VYR_MutexCreate();
	queue->slots = static_cast<QueueSlot *>(VYR_Alloc(slots, sizeof(QueueSlot)));
	for (uint32_t i = 0; i < slots; i++)
		queue->slots[i].buffer = static_cast<uint8_t *>(VYR_Alloc(1, queue->slot_bytes));
	return queue;
}

// On success the mutex stays held, so exactly one VYR_QueuePush must follow, size 0 included.
void *VYR_QueueAcquireBuffer(VYR_Queue *queue)
{
	VYR_MutexLock(queue->mutex);
	QueueSlot *slot = &queue->slots[queue->write];
	if (load_state(slot) != 0) {
		VYR_MutexUnlock(queue->mutex);
		return nullptr;
	}
	return slot->buffer;
}

void VYR_QueuePush(VYR_Queue *queue, uint32_t size)
{
	if (size != 0) {
		QueueSlot *slot = &queue->slots[queue->write];
		slot->size = size;
		slot->holds_pointer = 0;
		queue->write = next_index(queue, queue->write);
		// size and holds_pointer are written before the state, so a consumer that sees 1 reads
		// complete fields.
		store_state(slot, 1);
		VYR_WaitableSignal(queue->waitable);
	}
	VYR_MutexUnlock(queue->mutex);
}

bool VYR_QueuePushPtr(VYR_Queue *queue, void *pointer, uint32_t size)
{
	VYR_MutexLock(queue->mutex);
	QueueSlot *slot = &queue->slots[queue->write];
	// Size 0 is refused like a full queue.
	if (load_state(slot) != 0 || size == 0) {
		VYR_MutexUnlock(queue->mutex);
		return false;
	}
	// slot_bytes is at least a pointer's size, so the pointer's own bytes are copied in full.
	memcpy(slot->buffer, &pointer,
	       sizeof pointer < queue->slot_bytes ? sizeof pointer : queue->slot_bytes);
	slot->size = size;
	slot->holds_pointer = 1;
	queue->write = next_index(queue, queue->write);
	store_state(slot, 1);
	VYR_WaitableSignal(queue->waitable);
	VYR_MutexUnlock(queue->mutex);
	return true;
}

// The slot stays filled while it is read in place, so no producer can overwrite it; calling again
// before VYR_QueueReleaseBuffer returns the same slot.
bool VYR_QueuePop(VYR_Queue *queue, int32_t wait_ms, void **buffer, uint32_t *size)
{
	if (!wait_filled(queue, wait_ms)) return false;
	QueueSlot *slot = &queue->slots[queue->read];
	*buffer = slot->buffer;
	if (size) *size = slot->size;
	return true;
}

bool VYR_QueuePopLast(VYR_Queue *queue, int32_t wait_ms, void **buffer, uint32_t *size)
{
	if (!wait_filled(queue, wait_ms)) return false;
	// The second test stops a one-slot queue, whose next index is its own, from releasing its only
	// item. Example: four slots, read 1, slots 1 to 3 filled: slots 1 and 2 are released and slot
	// 3 is returned.
	while (load_state(&queue->slots[next_index(queue, queue->read)]) == 1 &&
	       next_index(queue, queue->read) != queue->read)
		release_read_slot(queue);
	QueueSlot *slot = &queue->slots[queue->read];
	*buffer = slot->buffer;
	if (size) *size = slot->size;
	return true;
}

void VYR_QueueReleaseBuffer(VYR_Queue *queue)
{
	release_read_slot(queue);
}

bool VYR_QueuePopPtr(VYR_Queue *queue, int32_t wait_ms, void **pointer, uint32_t *size)
{
	if (!wait_filled(queue, wait_ms)) return false;
	QueueSlot *slot = &queue->slots[queue->read];
	*pointer = nullptr;
	memcpy(pointer, slot->buffer,
	       sizeof *pointer < queue->slot_bytes ? sizeof *pointer : queue->slot_bytes);
	if (size) *size = slot->size;
	// The pointer is already copied out, so the slot is freed at once; the caller owns the
	// pointee.
	release_read_slot(queue);
	return true;
}

void VYR_QueueFlush(VYR_Queue *queue, VYR_FreeFunc free_pointer)
{
	// Moves read, so it must run on the consumer thread; Push items are released without the
	// callback.
	while (wait_filled(queue, 0)) {
		QueueSlot *slot = &queue->slots[queue->read];
		if (slot->holds_pointer && free_pointer) {
			void *pointer = nullptr;
			memcpy(&pointer, slot->buffer,
			       sizeof pointer < queue->slot_bytes ? sizeof pointer : queue->slot_bytes);
			free_pointer(pointer);
		}
		release_read_slot(queue);
	}
}

// No producer or consumer may still use the queue: its mutex and buffers are freed.
void VYR_QueueDestroy(VYR_Queue **queue)
{
	if (!queue || !*queue) return;
	VYR_Queue *q = *queue;
	for (uint32_t i = 0; i < q->slot_count; i++)
		VYR_Free(q->slots[i].buffer);
	VYR_Free(q->slots);
	VYR_MutexDestroy(&q->mutex);
	VYR_WaitableDestroy(&q->waitable);
	VYR_Free(q);
	*queue = nullptr;
}

} // extern "C"

// ---- sort ----------------------------------------------------------------------------------

namespace
{
struct SortPair {
	VYR_CompareFunc compare;
	const uint8_t *element;
};

// Ties are ordered by address in the copy, which is the original order, so qsort (not stable by
// itself) gives a stable result; for example, equal elements 0 and 2 compare copy+0 < copy+2 and
// element 0 stays first.
int compare_pairs(const void *a, const void *b)
{
	auto *pa = static_cast<const SortPair *>(a);
	auto *pb = static_cast<const SortPair *>(b);
	int order = pa->compare(pa->element, pb->element);
	if (order != 0) return order;
	return pa->element < pb->element ? -1 : (pa->element > pb->element ? 1 : 0);
}
} // namespace

extern "C" void VYR_Sort(void *base, size_t count, size_t element_bytes, VYR_CompareFunc compare)
{
	if (count < 2 || element_bytes == 0) return;
	// The copy keeps every pair's element pointer valid while the results overwrite base.
	auto *copy = static_cast<uint8_t *>(VYR_Alloc(count, element_bytes));
	memcpy(copy, base, count * element_bytes);
	auto *pairs = static_cast<SortPair *>(VYR_Alloc(count, sizeof(SortPair)));
	for (size_t i = 0; i < count; i++)
		pairs[i] = SortPair{compare, copy + i * element_bytes};
	qsort(pairs, count, sizeof(SortPair), compare_pairs);
	auto *out = static_cast<uint8_t *>(base);
	for (size_t i = 0; i < count; i++)
		memcpy(out + i * element_bytes, pairs[i].element, element_bytes);
	VYR_Free(pairs);
	VYR_Free(copy);
}
