// Stand-in for the recoverable-mutex helpers: a mutex that repairs itself when its owner died.
//
// Keeps: nothing of its own; the caller owns the `murel_mutex` record (main mutex, inner
// revival mutex, revival condition variable, revival flag). The main mutex is a robust
// error-checking pthread mutex, so a lock after the owner's death returns EOWNERDEAD (130).
// Thread-safety: the helpers are called with the main mutex held, as the lock protocol says.
#pragma once

#include <pthread.h>

#include <cstdint>

struct murel_mutex {
    pthread_mutex_t mutex;
    pthread_mutex_t revival_mutex;
    pthread_cond_t revival_cond;
    uint32_t reviving;
};

// ---- Set-up -------------------------------------------------------------------------------
// Makes both mutexes error-checking (the main one robust) and clears the flag; 0 or an errno.
int murel_mm_init(murel_mutex *m);

// ---- Revival ------------------------------------------------------------------------------
// Called by the thread that got EOWNERDEAD: makes the main mutex consistent, sets the revival
// flag and takes the inner mutex (the unlock then ends the revival). Returns 0 or an errno.
int murel_mm_revive_and_mark_mutex(murel_mutex *m);
// Waits until a revival in progress has ended; returns at once for the reviving thread itself.
int murel_mm_wait_on_revival_condvar(murel_mutex *m);

// ---- Diagnostics --------------------------------------------------------------------------
// Announce and end a blocking wait on a mutex (diagnostic only).
void ptd_set_mutex_block(void *mutex, const char *who, int line);
void ptd_unset_mutex_block(void *mutex);
