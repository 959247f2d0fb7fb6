// Giving freed memory back to the system. The server holds large buffers
// for a short time (request bodies, packed pieces, answers); without this the
// allocator keeps their pages after a burst, and a server that once held a
// gigabyte for slow clients would keep it after they have gone.
#pragma once

// Pieces and answers stay on the heap (a mapping of their own per block
// would cost page faults on every answer), the top of a heap is given back
// past a threshold. Call once at start, before any other thread begins.
void ConfigureMemoryRelease();

// Gives the free pages of every heap back to the system, also those between
// blocks still in use (cheap when there is nothing to give). Any thread.
void ReturnFreedMemory();
