// Preloaded into the client and the reference loop by app_bench: counts, per thread, the heap
// allocations and the sleeps (nanosleep, clock_nanosleep, usleep: one per loop turn of a paced
// thread), and writes the table at the times that TOVRIN_ALLOC_SNAPSHOTS names:
//   TOVRIN_ALLOC_SNAPSHOTS=<file prefix>:<seconds>:<seconds>...   (after the library loads)
// Each snapshot <prefix>.<n> has one line per thread: "tid allocations sleeps comm".
// With TOVRIN_ALLOC_TRACE=<file>, the first 400 allocations after the first snapshot are written
// there with their call stacks (raw addresses; resolve them with addr2line), to find where an idle
// loop allocates.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace
{

struct Slot {
	std::atomic<long> tid;
	std::atomic<unsigned long> allocations;
	std::atomic<unsigned long> sleeps;
};
constexpr int kSlots = 512;
Slot slots[kSlots];
std::atomic<int> used{0};
__thread Slot *mine __attribute__((tls_model("initial-exec")));

Slot *slot()
{
	if (mine) return mine;
	int i = used.fetch_add(1);
	if (i >= kSlots) return nullptr;
	slots[i].tid = syscall(SYS_gettid);
	mine = &slots[i];
	return mine;
}

std::atomic<bool> tracing{false};
std::atomic<int> traced{0};
int trace_fd = -1;
__thread bool in_trace __attribute__((tls_model("initial-exec")));
constexpr int kTraces = 400;

void trace()
{
	if (in_trace || traced.fetch_add(1) >= kTraces) return;
	in_trace = true;
	void *frames[64];
	const int n = backtrace(frames, 64);
	char line[64];
	const int length =
	        std::snprintf(line, sizeof line, "allocation in thread %ld\n", syscall(SYS_gettid));
	if (write(trace_fd, line, static_cast<size_t>(length)) < 0) {
	}
	backtrace_symbols_fd(frames, n, trace_fd);
	in_trace = false;
}

void count_allocation()
{
	if (Slot *s = slot()) s->allocations.fetch_add(1, std::memory_order_relaxed);
	if (tracing.load(std::memory_order_relaxed)) trace();
}

void count_sleep()
{
	if (Slot *s = slot()) s->sleeps.fetch_add(1, std::memory_order_relaxed);
}

using NanosleepFn = int (*)(const timespec *, timespec *);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec *, timespec *);
using UsleepFn = int (*)(useconds_t);

long snapshot_thread_tid = 0;

void write_snapshot(const char *prefix, int n)
{
	char path[512];
	std::snprintf(path, sizeof path, "%s.%d", prefix, n);
	FILE *out = std::fopen(path, "w");
	if (!out) return;
	const int count = used.load() < kSlots ? used.load() : kSlots;
	for (int i = 0; i < count; i++) {
		const long tid = slots[i].tid.load();
		if (tid == snapshot_thread_tid) continue;
		char comm_path[64], comm[64] = "?";
		std::snprintf(comm_path, sizeof comm_path, "/proc/self/task/%ld/comm", tid);
		if (FILE *c = std::fopen(comm_path, "r")) {
			if (std::fgets(comm, sizeof comm, c)) comm[std::strcspn(comm, "\n")] = 0;
			std::fclose(c);
		} else {
			std::snprintf(comm, sizeof comm, "%s", "(ended)");
		}
		std::fprintf(out, "%ld %lu %lu %s\n", tid, slots[i].allocations.load(),
		             slots[i].sleeps.load(), comm);
	}
	std::fclose(out);
}

char snapshot_spec[512];

void *snapshots(void *)
{
	snapshot_thread_tid = syscall(SYS_gettid);
	char *save = nullptr;
	char *prefix = strtok_r(snapshot_spec, ":", &save);
	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	int n = 0;
	for (char *at = strtok_r(nullptr, ":", &save); at; at = strtok_r(nullptr, ":", &save)) {
		timespec when = start;
		when.tv_sec += std::atol(at);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
		}
		write_snapshot(prefix, n++);
		tracing = n == 1 && trace_fd >= 0;
	}
	return nullptr;
}

__attribute__((constructor)) void start_snapshots()
{
	const char *spec = std::getenv("TOVRIN_ALLOC_SNAPSHOTS");
	if (!spec || !*spec) return;
	std::snprintf(snapshot_spec, sizeof snapshot_spec, "%s", spec);
	if (const char *trace_path = std::getenv("TOVRIN_ALLOC_TRACE")) {
		trace_fd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		// The unwinder loads on first use; load it now, outside any counted allocation.
		void *frame[1];
		backtrace(frame, 1);
		unsetenv("TOVRIN_ALLOC_TRACE");
	}
	// Only the first program image counts: a program it starts must not inherit the timers.
	unsetenv("TOVRIN_ALLOC_SNAPSHOTS");
	unsetenv("LD_PRELOAD");
	pthread_t thread;
	if (pthread_create(&thread, nullptr, snapshots, nullptr) == 0) pthread_detach(thread);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size)
{
	count_allocation();
	return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size)
{
	count_allocation();
	return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void *realloc(void *p, size_t size)
{
	count_allocation();
	return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void *p)
{
	__libc_free(p);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size)
{
	count_allocation();
	return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size)
{
	count_allocation();
	return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment, size_t size)
{
	count_allocation();
	void *p = __libc_memalign(alignment, size);
	if (!p) return 12; // ENOMEM
	*out = p;
	return 0;
}

__attribute__((visibility("default"))) int nanosleep(const timespec *duration, timespec *left)
{
	static NanosleepFn next = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
	count_sleep();
	return next(duration, left);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                           const timespec *duration, timespec *left)
{
	static ClockNanosleepFn next =
	        reinterpret_cast<ClockNanosleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
	count_sleep();
	return next(clock, flags, duration, left);
}

__attribute__((visibility("default"))) int usleep(useconds_t us)
{
	static UsleepFn next = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
	count_sleep();
	return next(us);
}
}
