/*
 * Sets up a mutex that can outlive its owner's death and coordinates its revival. The reviving
 * thread returns still holding the inner mutex, so waiters block there first, then on the
 * condition variable while the flag is set.
 */
#include "platform/murel/murel.h"

#include <cerrno>

int murel_mm_init(murel_mutex *m)
{
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc)
        return rc;
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    rc = pthread_mutex_init(&m->mutex, &a);
    // The attribute object is reused: the inner mutex stays error-checking but is not robust.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_STALLED);
    if (!rc)
        rc = pthread_mutex_init(&m->revival_mutex, &a);
    pthread_mutexattr_destroy(&a);
    if (!rc)
        rc = pthread_cond_init(&m->revival_cond, nullptr);
    m->reviving = 0;
    return rc;
}

int murel_mm_revive_and_mark_mutex(murel_mutex *m)
{
    // Must precede unlocking the main mutex, which would otherwise become permanently unusable
    // (ENOTRECOVERABLE).
    int rc = pthread_mutex_consistent(&m->mutex);
    if (rc)
        return rc;
    rc = pthread_mutex_lock(&m->revival_mutex);
    if (rc)
        return rc;
    m->reviving = 1;
    return 0;
}

int murel_mm_wait_on_revival_condvar(murel_mutex *m)
{
    int rc = pthread_mutex_lock(&m->revival_mutex);
    // Error checking makes a relock by the holder fail with EDEADLK instead of hanging.
    if (rc == EDEADLK)
        return 0; // this thread is the reviver
    if (rc)
        return rc;
    // Rechecks the flag because condition waits can wake spuriously.
    while (m->reviving && rc == 0)
        rc = pthread_cond_wait(&m->revival_cond, &m->revival_mutex);
    pthread_mutex_unlock(&m->revival_mutex);
    return rc;
}

void ptd_set_mutex_block(void *, const char *, int) {}
void ptd_unset_mutex_block(void *) {}
