// How the process's allocator treats the buffers of large messages.
//
// A message of a megabyte passes through several buffers of its size on each side (the encoded
// property list, the frame, the bytes being written; the frame being read, the decoded value).
// Left to itself the allocator serves each of them with fresh pages, from mmap or by growing the
// heap, and gives them back as soon as they are freed, so that every large message pays a page
// fault per 4 KB touched and, in a process with several threads, a TLB shootdown per trim: on a
// loaded machine most of the cost of a large call. Keeping freed memory of up to a few frames in
// the heap lets the next message reuse pages that are already mapped.
//
// This bounds nothing: the limits on what a peer may make a process hold (frame.h,
// output_queue.h) stay as they are; freed memory of at most kMaxPartialFrameBytes is kept for
// reuse instead of being returned at once.
//
// Not for: sizing buffers. Any thread.
#pragma once

namespace tavrel::ipc {

// Sets the allocator up for large messages, once per process; later calls do nothing. Every
// frame decoder calls it, so a program that speaks framed messages needs nothing more.
void keepLargeMessageMemoryWarm();

} // namespace tavrel::ipc
