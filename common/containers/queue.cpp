/*
 * Chains elements through the pointer at their start, with head and tail both null when the queue
 * is empty. Adding at either end and removing from the head take constant time; each change
 * updates the count, and removing the last element also repairs the tail.
 */
#include "common/containers/queue.h"

static queue_link_t *link_of(void *elem)
{
    return static_cast<queue_link_t *>(elem);
}

void queue_init(queue_type_t *q, uint32_t maximum)
{
    if (!q)
        return;
    q->qhead = nullptr;
    q->qtail = nullptr;
    q->count = 0;
    q->maximum = maximum;
}

int queue_full(const queue_type_t *q)
{
    // The limit binds queue_requeue too, so a dequeued element may not fit back if another took
    // its place.
    return q && q->maximum != 0 && q->count >= q->maximum;
}

int queue_enqueue(queue_type_t *q, void *elem)
{
    if (!q || !elem || queue_full(q))
        return 0;
    // The new tail must end the chain, whatever its link held before.
    link_of(elem)->next = nullptr;
    if (q->qtail)
        link_of(q->qtail)->next = link_of(elem);
    else
        q->qhead = elem;
    q->qtail = elem;
    q->count++;
    return 1;
}

int queue_requeue(queue_type_t *q, void *elem)
{
    if (!q || !elem || queue_full(q))
        return 0;
    link_of(elem)->next = link_of(q->qhead);
    q->qhead = elem;
    if (!q->qtail)
        q->qtail = elem;
    q->count++;
    return 1;
}

void *queue_dequeue(queue_type_t *q)
{
    if (!q || !q->qhead)
        return nullptr;
    queue_link_t *first = link_of(q->qhead);
    q->qhead = first->next;
    if (!q->qhead)
        q->qtail = nullptr;
    first->next = nullptr;
    q->count--;
    return first;
}

int queue_unqueue(queue_type_t *q, void *elem)
{
    if (!q || !elem)
        return 0;
    queue_link_t *prev = nullptr;
    for (queue_link_t *cur = link_of(q->qhead); cur; prev = cur, cur = cur->next) {
        if (cur != elem)
            continue;
        if (prev)
            prev->next = cur->next;
        else
            q->qhead = cur->next;
        // Removing B from A, B makes A the tail; removing a sole element leaves `prev` null and so
        // clears it.
        if (q->qtail == cur)
            q->qtail = prev;
        cur->next = nullptr;
        q->count--;
        return 1;
    }
    return 0;
}

void *queue_get_next(const queue_type_t *q, const void *elem)
{
    if (!q)
        return nullptr;
    if (!elem)
        return q->qhead;
    // Membership is not checked: an element already taken off has a null link and ends the
    // iteration.
    return static_cast<const queue_link_t *>(elem)->next;
}

uint32_t queue_size(const queue_type_t *q)
{
    return q ? q->count : 0;
}

int queue_empty(const queue_type_t *q)
{
    return !q || q->count == 0;
}
